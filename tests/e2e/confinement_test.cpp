// The plugin binary confines itself once start-up is done: no_new_privs,
// capabilities dropped (bounding set included) on every thread, and a
// Landlock ruleset that allows writes only in its own directories. Checked
// from outside (/proc of each thread, the counters), and by what the
// confined process can and cannot do: deliver to the agent's pathname
// socket, re-execute itself to name the frames of an error, and not write
// through a link swapped into its directory after start to a file elsewhere.
#include <dirent.h>
#include <gtest/gtest.h>
#include <linux/landlock.h>
#include <simdjson.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "tests/support/harness.h"

namespace twk::harness {
namespace {

constexpr const char* kRule =
    R"({"collector":"syslog","originID":"conf","eventDetails":{"facility":1,"severity":[5],"fetchTime":"1h"}})";
constexpr const char* kOtherRule =
    R"({"collector":"syslog","originID":"other","eventDetails":{"facility":2,"severity":[3],"fetchTime":"1h"}})";

int KernelLandlockABI() {
  long v = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  return v > 0 ? static_cast<int>(v) : 0;
}

std::string Config(const PluginLayout& l, const std::string& extra = {}) {
  return R"({"rSyslogFilePath": ")" + l.syslog_file + R"(", "shutdownTimeout": "10s", "timeCheck": 100,
 "maxTime": 0, "rules": [)" +
         std::string(kRule) + "]" + extra + "}";
}

// One value of the plugin's /eventlog/stats.
struct Stats {
  int64_t landlock_abi = -1;
  bool no_new_privs = false;
  std::string caps;
  int64_t answers200 = 0;
  bool ok = false;
};
Stats ReadStats(const PluginLayout& l) {
  Stats s;
  RunResult r = CurlPlugin(l, "/eventlog/stats");
  simdjson::dom::parser p;
  simdjson::dom::element doc;
  if (r.code != 0 || p.parse(r.out).get(doc) != simdjson::SUCCESS) return s;
  std::string_view caps;
  s.ok = doc["landlockAbi"].get_int64().get(s.landlock_abi) == simdjson::SUCCESS &&
         doc["noNewPrivs"].get_bool().get(s.no_new_privs) == simdjson::SUCCESS &&
         doc["capabilitiesKept"].get_string().get(caps) == simdjson::SUCCESS &&
         doc["answers200"].get_int64().get(s.answers200) == simdjson::SUCCESS;
  s.caps = caps;
  return s;
}

std::vector<std::string> Threads(pid_t pid) {
  std::vector<std::string> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') out.push_back(dir + "/" + e->d_name + "/status");
    }
    ::closedir(d);
  }
  return out;
}

// A raw request the plugin cannot read: its answer is a coded error whose
// body names the frames of the error's stack.
std::string SendGarbage(const std::string& pipe) {
  const int fd = DialUnix(pipe);
  std::string out;
  if (fd >= 0) {
    const std::string req = "NOT-HTTP\r\n\r\n";
    (void)!::write(fd, req.data(), req.size());
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  }
  if (fd >= 0) ::close(fd);
  return out;
}

class Confinement : public ::testing::Test {
 protected:
  void Start(const std::string& extra_config = {}, const std::vector<std::string>& env = {}) {
    WriteServiceShim(l_.shim_bin, l_.service_calls);
    ASSERT_TRUE(WriteConfig(l_.config, Config(l_, extra_config)));
    ASSERT_TRUE(WriteFile(l_.syslog_file, ""));
    agent_ = StartAgent(l_.agent_pipe, 200, 0, l_.agent_out);
    ASSERT_TRUE(IsSocket(l_.agent_pipe));
    plugin_ = StartPlugin(l_, env);
    ASSERT_TRUE(IsSocket(l_.plugin_pipe)) << ReadFile(l_.plugin_stderr);
    // The request server answers only once the confinement is in force.
    ASSERT_TRUE(WaitUntil([&] { return (stats_ = ReadStats(l_)).ok; })) << ReadFile(l_.log);
  }
  void Deliver(const std::string& msg) {
    ASSERT_TRUE(AppendFile(l_.syslog_file, Rfc5424Line(1, 5, "app", msg) + "\n"));
  }
  void Shutdown() {
    RunResult r = AgentSend(l_, "shutdown");
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    Exit e = plugin_.Wait();
    EXPECT_TRUE(e.exited);
    EXPECT_EQ(e.code, 0);
  }

  TempDir t_{"twk-", twk::testing::TrustedParent()};
  PluginLayout l_{t_};
  Process agent_;
  Process plugin_;
  Stats stats_;
};

// Every thread, not just the one that confined itself: a thread left
// unconfined would open the whole process again.
TEST_F(Confinement, EveryThreadIsConfinedAndTheCountersSaySo) {
  Start();
  EXPECT_EQ(stats_.landlock_abi, KernelLandlockABI());
  EXPECT_TRUE(stats_.no_new_privs);
  // Every directory of the run is root's; the followed file exists but is
  // root's too, so nothing beyond plain root file access is kept.
  EXPECT_EQ(stats_.caps, "") << ReadFile(l_.log);

  const std::vector<std::string> threads = Threads(plugin_.Pid());
  ASSERT_GE(threads.size(), 3u);
  for (const std::string& status : threads) {
    SCOPED_TRACE(status);
    EXPECT_EQ(twk::testing::ProcStatusField(status, "NoNewPrivs"), "1");
    EXPECT_EQ(twk::testing::ProcStatusField(status, "CapEff"), "0000000000000000");
    EXPECT_EQ(twk::testing::ProcStatusField(status, "CapPrm"), "0000000000000000");
    EXPECT_EQ(twk::testing::ProcStatusField(status, "CapInh"), "0000000000000000");
    EXPECT_EQ(twk::testing::ProcStatusField(status, "CapBnd"), "0000000000000000");
    EXPECT_EQ(twk::testing::ProcStatusField(status, "CapAmb"), "0000000000000000");
  }

  RunResult m = CurlPlugin(l_, "/eventlog/metrics");
  EXPECT_NE(m.out.find("\ntarnwick_landlock_abi " + std::to_string(KernelLandlockABI()) + "\n"), std::string::npos)
      << m.out;
  EXPECT_NE(m.out.find("\ntarnwick_no_new_privs 1\n"), std::string::npos);
  EXPECT_NE(m.out.find("\ntarnwick_capabilities_info{kept=\"\"} 1\n"), std::string::npos);

  // Still works: a delivery over the agent's pathname socket, a rule edit
  // written back beside the configuration, a reload, and an error answer
  // whose frames the re-executed binary named (function, file and line).
  Deliver("confined delivery");
  ASSERT_TRUE(WaitUntil([&] { return ReadStats(l_).answers200 >= 1; })) << ReadFile(l_.log);
  EXPECT_EQ(AgentSend(l_, "add-rule", kOtherRule).code, 0) << ReadFile(l_.log);
  EXPECT_NE(ReadFile(l_.config).find("\"other\""), std::string::npos);
  // The setting is on by default and not written into a file that does not
  // name it.
  EXPECT_EQ(ReadFile(l_.config).find("\"landlock\""), std::string::npos);
  EXPECT_EQ(AgentSend(l_, "reload").code, 0);
  const std::string garbage = SendGarbage(l_.plugin_pipe);
  EXPECT_NE(garbage.find("ErrEventLogMsgListener"), std::string::npos) << garbage;
  EXPECT_NE(garbage.find(".cpp:"), std::string::npos) << "frames not symbolised:\n" << garbage;
  Shutdown();
  EXPECT_TRUE(Exists(l_.status));
}

// A word the setting does not know keeps Landlock on, and says so.
TEST_F(Confinement, AnUnknownSettingKeepsLandlockOn) {
  Start(R"(, "landlock": "maybe")");
  EXPECT_EQ(stats_.landlock_abi, KernelLandlockABI());
  EXPECT_EQ(CountOccurrences(ReadFile(l_.log), "unknown landlock setting \"maybe\" Landlock stays on"), 1u)
      << ReadFile(l_.log);
  Shutdown();
}

// The log in a directory of its own, one write short of its limit: the
// first line after start-up (the start line, written once confined)
// rotates it, and the rotated copy is compressed, all by the confined
// process; a report's line lands in the new file.
TEST_F(Confinement, LogRotatesWhileConfined) {
  l_.log = t_.Dir("logs") + "/tarnwick.log";
  twk::testing::WriteFile(l_.log, std::string(1024 * 1024 - 16, 'x') + "\n");
  Start(R"(, "maxLogFileSizeInMB": 1, "oldLogFileToKeep": 1)");
  ASSERT_EQ(stats_.landlock_abi, KernelLandlockABI());
  Deliver("a line that rotates the log");
  ASSERT_TRUE(WaitCounter(l_, "answers200", 1)) << ReadFile(l_.log);
  auto compressed = [&] {
    size_t gz = 0, plain = 0;
    for (const auto& e : std::filesystem::directory_iterator(t_ / "logs")) {
      const std::string name = e.path().filename().string();
      if (name.rfind("tarnwick-", 0) != 0) continue;
      (name.size() > 3 && name.substr(name.size() - 3) == ".gz" ? gz : plain) += 1;
    }
    return gz == 1 && plain == 0;
  };
  ASSERT_TRUE(WaitUntil(compressed)) << ReadFile(l_.log);
  EXPECT_NE(ReadFile(l_.log).find("a line that rotates the log"), std::string::npos);
  EXPECT_LT(ReadFile(l_.log).size(), 1024u * 1024u);
  Shutdown();
}

// The configuration's directory is root's and closed to others, and so is
// the directory the link leads to: a link check of the write-back accepts
// such a link. Only the confinement stands between the plugin and the file.
struct OutsideCase {
  const char* name;
  bool config_link;  // the configuration (an add-rule writes it) or the status file (a delivery)
  bool landlock;
  const char* refusal;  // what the log says of the refused write
};

class OutsideWrite : public Confinement, public ::testing::WithParamInterface<OutsideCase> {};

TEST_P(OutsideWrite, LinkSwappedInAfterStart) {
  const OutsideCase& c = GetParam();
  // Both folders must be closed to others all the way from "/", so that the
  // write-back's own check of the link passes and only the ruleset refuses.
  if (twk::testing::TrustedParent().empty()) GTEST_SKIP() << "no folder closed to others for the test's links";
  TempDir elsewhere("twk-out-", twk::testing::TrustedParent());
  ASSERT_EQ(::chmod(elsewhere.Path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(t_.Path().c_str(), 0755), 0);
  const std::string victim = elsewhere / "victim.json";
  const std::string before = "{\"untouched\": true}";
  ASSERT_TRUE(WriteFile(victim, before, 0644));

  Start(c.landlock ? "" : R"(, "landlock": "off")");
  EXPECT_EQ(stats_.landlock_abi, c.landlock ? KernelLandlockABI() : 0);

  const std::string swapped = c.config_link ? l_.config : l_.status;
  std::error_code ec;
  std::filesystem::remove(swapped, ec);
  std::filesystem::create_symlink(victim, swapped, ec);
  ASSERT_FALSE(ec) << ec.message();

  if (c.config_link) {
    RunResult r = AgentSend(l_, "add-rule", kOtherRule);
    if (c.landlock) {
      EXPECT_NE(r.code, 0) << r.out;
    }
  } else {
    Deliver("a delivery that rewrites the status file");
    ASSERT_TRUE(WaitUntil([&] { return ReadStats(l_).answers200 >= 1; })) << ReadFile(l_.log);
  }
  // The shutdown writes the status file once more before the process ends.
  Shutdown();

  if (c.landlock) {
    EXPECT_EQ(ReadFile(victim), before);
    EXPECT_NE(ReadFile(l_.log).find(c.refusal), std::string::npos) << ReadFile(l_.log);
  } else {
    // Without Landlock the same link is followed: this is what the
    // confinement stops.
    EXPECT_NE(ReadFile(victim), before);
  }
  struct stat st {};
  ASSERT_EQ(::lstat(swapped.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  // Nothing left behind in the other directory either.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(elsewhere.Path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

INSTANTIATE_TEST_SUITE_P(Links, OutsideWrite,
                         ::testing::Values(OutsideCase{"ConfigConfined", true, true, "Permission denied"},
                                           OutsideCase{"StatusConfined", false, true, "ErrJSONFileCreateError"},
                                           OutsideCase{"ConfigUnconfined", true, false, ""},
                                           OutsideCase{"StatusUnconfined", false, false, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

// Landlock turned off (by the file or by the environment): one log line,
// the capability drop and no_new_privs alone, and the plugin works.
struct OffCase {
  const char* name;
  std::string config;
  std::vector<std::string> env;
};

class LandlockOff : public Confinement, public ::testing::WithParamInterface<OffCase> {};

TEST_P(LandlockOff, CapabilitiesDroppedAlone) {
  Start(GetParam().config, GetParam().env);
  EXPECT_EQ(stats_.landlock_abi, 0);
  EXPECT_TRUE(stats_.no_new_privs);
  for (const std::string& status : Threads(plugin_.Pid()))
    EXPECT_EQ(twk::testing::ProcStatusField(status, "CapBnd"), "0000000000000000");
  RunResult m = CurlPlugin(l_, "/eventlog/metrics");
  EXPECT_NE(m.out.find("\ntarnwick_landlock_abi 0\n"), std::string::npos) << m.out;

  Deliver("unconfined delivery");
  ASSERT_TRUE(WaitUntil([&] { return ReadStats(l_).answers200 >= 1; })) << ReadFile(l_.log);
  EXPECT_EQ(AgentSend(l_, "add-rule", kOtherRule).code, 0) << ReadFile(l_.log);
  Shutdown();
  EXPECT_EQ(CountOccurrences(ReadFile(l_.log), "Landlock is turned off by the configuration"), 1u) << ReadFile(l_.log);
}

INSTANTIATE_TEST_SUITE_P(Setting, LandlockOff,
                         ::testing::Values(OffCase{"ByConfiguration", R"(, "landlock": "off")", {}},
                                           OffCase{"ByEnvironment", "", {"TWK_LANDLOCK=OFF"}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace twk::harness
