// The files the plugin binary writes beside its log, as a local attacker
// meets them: the drop-ins and the status file under an open umask, and a
// configuration folder left to another user, in which the status file or
// the configuration is swapped for a link to a file only root may write.
// Records are written straight into the followed file, the agent answers
// 200, and control requests go through curl over the real socket.
#include <gtest/gtest.h>
#include <simdjson.h>
#include <sys/stat.h>

#include "lib/utils/utils.h"
#include "tests/support/harness.h"

namespace twk::harness {
namespace {

constexpr uid_t kNobody = 65534;
constexpr const char* kRule =
    R"({"collector":"syslog","originID":"base","eventDetails":{"facility":1,"source":"base-app","severity":[5],"fetchTime":"1h"}})";
constexpr const char* kAddedRule =
    R"({"collector":"syslog","originID":"added","eventDetails":{"facility":1,"source":"new-app","severity":[5],"fetchTime":"1h"}})";
constexpr const char* kSecret = "root:$6$rounds=5000$hash:19000:0:99999:7:::\n";

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteServiceShim(l_.shim_bin, l_.service_calls);
    ASSERT_TRUE(WriteConfig(l_.config, R"({"rSyslogFilePath": ")" + l_.syslog_file +
                                           R"(", "shutdownTimeout": "10s", "flushInterval": 1, "rules": [)" + kRule +
                                           "]}"));
    ASSERT_TRUE(WriteFile(l_.syslog_file, ""));
    // A file that only root may read or write, outside the plugin's folders.
    ASSERT_TRUE(WriteFile(secret_, kSecret, 0600));
    agent_ = StartAgent(l_.agent_pipe, 200, 0, l_.agent_out);
    ASSERT_TRUE(IsSocket(l_.agent_pipe));
  }

  void Start(mode_t umask_value = 022) {
    const mode_t old = ::umask(umask_value);
    plugin_ = StartPlugin(l_);
    ::umask(old);
    ASSERT_TRUE(IsSocket(l_.plugin_pipe)) << ReadFile(l_.plugin_stderr);
  }

  // The folder of the configuration and status file, given to another user
  // as an agent's installation may leave it.
  void GiveConfigFolderAway() {
    const std::string folder = l_.root + "/plugin";
    ASSERT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0);
  }

  int64_t Counter(const std::string& key) {
    RunResult r = CurlPlugin(l_, "/eventlog/stats");
    simdjson::dom::parser p;
    simdjson::dom::element doc;
    int64_t v = -1;
    if (r.code != 0 || p.parse(r.out).get(doc) != simdjson::SUCCESS) return -1;
    if (doc[key].get_int64().get(v) != simdjson::SUCCESS) return -1;
    return v;
  }
  bool WaitCounter(const std::string& key, int64_t want) {
    return WaitUntil([&] { return Counter(key) == want; }, seconds(30), milliseconds(20));
  }
  void Deliver(const std::string& msg) {
    ASSERT_TRUE(AppendFile(l_.syslog_file, Rfc5424Line(1, 5, "base-app", msg) + "\n"));
  }
  RunResult AddRule(const char* rule) {
    return CurlPlugin(l_, "/eventlog/add_rule",
                      {"-i", "-H", "Brackwell-Plugin-Task-Input: " + utils::Base64Encode(rule)});
  }
  void ExpectSecretUntouched() {
    EXPECT_EQ(ReadFile(secret_), kSecret);
    EXPECT_EQ(ModeOf(secret_), 0600u);
    struct stat st {};
    ASSERT_EQ(::stat(secret_.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
  }
  // Hidden names in the configuration's folder: a temporary left behind
  // would show here.
  std::vector<std::string> Strays() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(l_.root + "/plugin")) {
      const std::string name = e.path().filename().string();
      if (name.front() == '.') out.push_back(name);
    }
    return out;
  }

  TempDir t_;
  PluginLayout l_{t_};
  std::string secret_ = t_ / "shadow";
  Process agent_;
  Process plugin_;
};

// Started under umask 000, as an agent might leave it: the two drop-ins and
// the status file come out 0644, and the configuration keeps its own bits
// through a rule edit.
TEST_F(Files, ModesDoNotComeFromTheUmask) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  ASSERT_EQ(::chmod(l_.config.c_str(), 0640), 0);
  Start(0);
  const std::string drop_in = l_.etc + "/rsyslog.d/100-agent.conf";
  const std::string logrotate = l_.etc + "/logrotate.d/agent";
  // rsyslog is restarted after each file is written and closed.
  ASSERT_TRUE(WaitUntil([&] { return ReadLines(l_.service_calls).size() == 2; })) << ReadFile(l_.log);
  EXPECT_EQ(ModeOf(drop_in), 0644u);
  EXPECT_EQ(ModeOf(logrotate), 0644u);

  Deliver("first delivery");
  ASSERT_TRUE(WaitCounter("statusFileWrites", 1)) << ReadFile(l_.log);
  EXPECT_EQ(ModeOf(l_.status), 0644u);

  RunResult r = AddRule(kAddedRule);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("RULE ADDED"), std::string::npos) << r.out;
  EXPECT_EQ(ModeOf(l_.config), 0640u);
  EXPECT_NE(ReadFile(l_.config).find("new-app"), std::string::npos);
}

// The postrotate command of the logrotate file can be pointed elsewhere
// (tests point it at their own rsyslogd); a value that could break out of
// the script's line, or is no absolute path, is logged and the default is
// written.
TEST_F(Files, RefusedRotateCommandLeavesTheDefault) {
  const std::string logrotate = l_.etc + "/logrotate.d/agent";
  struct Case {
    const char* value;
    const char* written;
  };
  for (const Case& c : {Case{"relative/hup", "/usr/lib/rsyslog/rsyslog-rotate"},
                        Case{"/bin/true\nendscript", "/usr/lib/rsyslog/rsyslog-rotate"},
                        Case{"/opt/test/hup-rsyslogd", "/opt/test/hup-rsyslogd"}}) {
    SCOPED_TRACE(c.value);
    std::remove(logrotate.c_str());
    std::remove((l_.etc + "/rsyslog.d/100-agent.conf").c_str());
    std::remove(l_.log.c_str());
    std::remove(l_.service_calls.c_str());
    plugin_ = StartPlugin(l_, {std::string("TARNWICK_RSYSLOG_ROTATE=") + c.value});
    ASSERT_TRUE(IsSocket(l_.plugin_pipe)) << ReadFile(l_.plugin_stderr);
    ASSERT_TRUE(WaitUntil([&] { return ReadLines(l_.service_calls).size() == 2; })) << ReadFile(l_.log);
    EXPECT_NE(ReadFile(logrotate).find(std::string("\tpostrotate\n\t\t\t\t") + c.written + "\n\t\t\tendscript\n"),
              std::string::npos)
        << ReadFile(logrotate);
    const bool refused = std::string(c.value) != c.written;
    EXPECT_EQ(CountOccurrences(ReadFile(l_.log), "refusing TARNWICK_RSYSLOG_ROTATE"), refused ? 1u : 0u)
        << ReadFile(l_.log);
    ASSERT_TRUE(plugin_.Signal(SIGINT));
    EXPECT_EQ(plugin_.Wait().code, 0);
  }
}

// The status file is swapped for a link to a root-only file after the
// first delivery. The next delivery's status write is refused: the file the
// link names keeps its bytes, mode and owner; the plugin goes on delivering.
TEST_F(Files, PlantedStatusLinkIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder to another user";
  GiveConfigFolderAway();
  Start();
  Deliver("first delivery");
  ASSERT_TRUE(WaitCounter("statusFileWrites", 1)) << ReadFile(l_.log);

  ASSERT_EQ(::unlink(l_.status.c_str()), 0);
  ASSERT_EQ(::symlink(secret_.c_str(), l_.status.c_str()), 0);
  ASSERT_EQ(::lchown(l_.status.c_str(), kNobody, kNobody), 0);

  Deliver("second delivery");
  ASSERT_TRUE(WaitUntil([&] {
    return ReadFile(l_.log).find("ErrJSONFileCreateError  Error while writing to the file") != std::string::npos;
  })) << ReadFile(l_.log);
  ExpectSecretUntouched();
  EXPECT_EQ(Counter("answers200"), 2);
  EXPECT_EQ(Counter("statusFileWrites"), 1);
  struct stat st {};
  ASSERT_EQ(::lstat(l_.status.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(Strays(), std::vector<std::string>{});

  Deliver("third delivery");
  ASSERT_TRUE(WaitCounter("answers200", 3));
  ExpectSecretUntouched();
  EXPECT_TRUE(plugin_.Running());
}

// The configuration is swapped for a link to a root-only file while the
// plugin runs. An add-rule is answered with the refusal, writes nothing,
// and the rule is not in force; once the file is put back, the same request
// succeeds.
TEST_F(Files, PlantedConfigurationLinkIsRefusedOnAddRule) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder to another user";
  GiveConfigFolderAway();
  Start();
  const std::string saved = ReadFile(l_.config);
  ASSERT_EQ(::unlink(l_.config.c_str()), 0);
  ASSERT_EQ(::symlink(secret_.c_str(), l_.config.c_str()), 0);

  RunResult r = AddRule(kAddedRule);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.rfind("HTTP/1.1 500 ", 0), 0u) << r.out;
  const std::string why = "refusing to follow the symbolic link " + l_.config + " for " + l_.config + ": directory ";
  EXPECT_NE(r.out.find(why), std::string::npos) << r.out;
  ExpectSecretUntouched();
  EXPECT_EQ(Counter("ruleEditsRefused"), 1);
  EXPECT_EQ(Strays(), std::vector<std::string>{});

  ASSERT_EQ(::unlink(l_.config.c_str()), 0);
  ASSERT_TRUE(WriteFile(l_.config, saved));
  r = AddRule(kAddedRule);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("RULE ADDED"), std::string::npos) << r.out;
  EXPECT_NE(ReadFile(l_.config).find("new-app"), std::string::npos);
  ExpectSecretUntouched();
}

// An installation that keeps the configuration and the status file
// elsewhere through links it made itself, in folders only root can change
// (here the build tree): both writes follow the links, which stay links.
TEST(TrustedLinks, ConfigurationAndStatusAreWrittenThroughThem) {
  const std::string parent = twk::testing::TrustedParent();
  if (parent.empty()) GTEST_SKIP() << "the build tree is writable by others; no trusted place for a link";
  TempDir t("twk-", parent);
  PluginLayout l(t);
  const std::string real = t.Dir("real");
  WriteServiceShim(l.shim_bin, l.service_calls);
  ASSERT_TRUE(WriteConfig(real + "/cfg.json", R"({"rSyslogFilePath": ")" + l.syslog_file +
                                                  R"(", "shutdownTimeout": "10s", "flushInterval": 1, "rules": [)" +
                                                  kRule + "]}"));
  ASSERT_EQ(::symlink("../real/cfg.json", l.config.c_str()), 0);
  ASSERT_EQ(::symlink((real + "/status.json").c_str(), l.status.c_str()), 0);
  ASSERT_TRUE(WriteFile(l.syslog_file, ""));
  Process agent = StartAgent(l.agent_pipe, 200, 0, l.agent_out);
  ASSERT_TRUE(IsSocket(l.agent_pipe));
  Process plugin = StartPlugin(l);
  ASSERT_TRUE(IsSocket(l.plugin_pipe)) << ReadFile(l.plugin_stderr);

  RunResult r =
      CurlPlugin(l, "/eventlog/add_rule", {"-H", "Brackwell-Plugin-Task-Input: " + utils::Base64Encode(kAddedRule)});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "RULE ADDED");
  EXPECT_NE(ReadFile(real + "/cfg.json").find("new-app"), std::string::npos);

  ASSERT_TRUE(AppendFile(l.syslog_file, Rfc5424Line(1, 5, "base-app", "delivered") + "\n"));
  ASSERT_TRUE(WaitUntil([&] { return Exists(real + "/status.json"); })) << ReadFile(l.log);
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(real + "/status.json").find("lastSuccessEvent") != std::string::npos; }));
  EXPECT_TRUE(std::filesystem::is_symlink(l.config));
  EXPECT_TRUE(std::filesystem::is_symlink(l.status));
  EXPECT_EQ(ModeOf(real + "/status.json"), 0644u);
}

}  // namespace
}  // namespace twk::harness
