// The programs and the maintainer script of an unpacked Debian package, run
// in a temporary folder: an error answer of the packaged plugin names the
// functions of its stack, and the postrm removes on purge the rsyslog and
// logrotate files the packaged plugin wrote, keeps the ones an operator
// changed, and restarts rsyslog through a shim.
//
// check_package.sh runs it after unpacking the package, with TWK_BIN_DIR a
// folder that holds the package's two programs and TWK_PACKAGE_CONTROL its
// unpacked control files (dpkg-deb -e); without those it skips.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/harness.h"

namespace twk::harness {
namespace {

constexpr const char* kRule =
    R"({"collector": "syslog", "originID": "pkg", "eventDetails": {"facility": 1, "severity": [5], "fetchTime": "1h"}})";

std::string ControlDir() {
  const char* d = std::getenv("TWK_PACKAGE_CONTROL");
  return d == nullptr ? std::string() : std::string(d);
}

class Packaged : public ::testing::Test {
 protected:
  void SetUp() override {
    if (ControlDir().empty()) GTEST_SKIP() << "no unpacked package (check_package.sh runs this test)";
  }

  // The packaged plugin with an agent, started in the folder; it writes the
  // two drop-ins under the folder's etc/ and restarts rsyslog through the
  // shim.
  void StartPlugin() {
    WriteServiceShim(l_.shim_bin, l_.service_calls);
    ASSERT_TRUE(WriteConfig(l_.config, R"({"rSyslogFilePath": ")" + l_.syslog_file +
                                           R"(", "shutdownTimeout": "10s", "rules": [)" + kRule + "]}"));
    ASSERT_TRUE(WriteFile(l_.syslog_file, ""));
    agent_ = StartAgent(l_.agent_pipe, 200, 0, l_.agent_out);
    ASSERT_TRUE(IsSocket(l_.agent_pipe));
    plugin_ = harness::StartPlugin(l_);
    ASSERT_TRUE(Listening(l_.plugin_pipe)) << ReadFile(l_.plugin_stdout) << ReadFile(l_.plugin_stderr);
  }
  void Shutdown() {
    RunResult r = AgentSend(l_, "shutdown");
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    Exit e = plugin_.Wait();
    EXPECT_TRUE(e.exited);
  }

  TempDir t_{"twk-pkg-"};
  PluginLayout l_{t_};
  Process agent_;
  Process plugin_;
};

// A request the plugin cannot read is answered with a coded error whose
// body lists the stack; from the packaged binary (no debug information,
// the symbol table kept) the frames still name their functions.
TEST_F(Packaged, ErrorAnswerNamesTheFunctionsOfItsStack) {
  ASSERT_NO_FATAL_FAILURE(StartPlugin());
  const int fd = DialUnix(l_.plugin_pipe);
  ASSERT_GE(fd, 0);
  const std::string req = "NOT-HTTP\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<size_t>(n));
  ::close(fd);
  std::printf("error answer of the packaged plugin:\n%s\n", answer.c_str());
  ASSERT_EQ(answer.rfind("HTTP/1.1 500 Internal Server Error\r\n", 0), 0u) << answer;
  EXPECT_NE(answer.find("ErrEventLogMsgListener"), std::string::npos) << answer;
  EXPECT_NE(answer.find("\t\ttwk::handler::"), std::string::npos) << "frames without function names:\n" << answer;
  Shutdown();
}

struct PurgeCase {
  const char* what;
  std::string action;         // postrm's argument
  bool edit_rsyslog = false;  // an operator's line appended to the drop-in
  bool edit_logrotate = false;
  bool link_rsyslog = false;  // the drop-in replaced by a link to a copy of itself
  int restart_status = 0;     // what the restart shim answers
  bool rsyslog_removed = false;
  bool logrotate_removed = false;
  bool restarted = false;
  bool older_version = false;  // the files as versions before the renaming rotation wrote them
};

// The drop-ins come from the packaged plugin itself, so a change of what it
// writes that the postrm does not follow fails here.
TEST_F(Packaged, PostrmRemovesOnPurgeOnlyTheFilesThePluginWrote) {
  ASSERT_NO_FATAL_FAILURE(StartPlugin());
  const std::string conf = l_.etc + "/rsyslog.d/100-agent.conf";
  const std::string rotate = l_.etc + "/logrotate.d/agent";
  ASSERT_TRUE(WaitUntil([&] { return Exists(conf) && Exists(rotate); })) << ReadFile(l_.log);
  Shutdown();
  const std::string conf_text = ReadFile(conf);
  const std::string rotate_text = ReadFile(rotate);
  ASSERT_NE(conf_text.find(l_.syslog_file), std::string::npos) << conf_text;

  const std::vector<PurgeCase> cases = {
      {"purge of the files as written", "purge", false, false, false, 0, true, true, true},
      {"purge with rsyslog not restartable", "purge", false, false, false, 100, true, true, true},
      {"purge with an edited drop-in", "purge", true, false, false, 0, false, true, false},
      {"purge with an edited logrotate file", "purge", false, true, false, 0, true, false, true},
      {"purge with a link in the drop-in's place", "purge", false, false, true, 0, false, true, false},
      {"remove", "remove", false, false, false, 0, false, false, false},
      {"upgrade", "upgrade", false, false, false, 0, false, false, false},
      {"purge of the files an older version wrote", "purge", false, false, false, 0, true, true, true, true},
  };
  // Hosts keep the files an older version wrote (0644, copytruncate): a
  // purge removes those as well.
  auto older = [](std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  };
  const std::string old_conf_text = older(conf_text, "FileCreateMode=\"0640\"", "FileCreateMode=\"0644\"");
  const std::string old_rotate_text = older(
      rotate_text,
      "\t\t\tmaxsize 50M\n\t\t\tnocreate\n\t\t\tpostrotate\n\t\t\t\t/usr/lib/rsyslog/rsyslog-rotate\n\t\t\tendscript\n",
      "\t\t\tsize 50M\n\t\t\tcopytruncate\n");
  ASSERT_NE(old_conf_text, conf_text);
  ASSERT_EQ(old_rotate_text,
            l_.syslog_file + " {\n\t\t\tweekly\n\t\t\trotate 1\n\t\t\tsize 50M\n\t\t\tcopytruncate\n\t\t}");
  // The restart goes through invoke-rc.d, as Debian's maintainer scripts
  // must; `service` and systemctl are shimmed as well, so that no path of
  // the script reaches the host's daemons.
  const std::string calls = t_ / "restart.calls";
  for (const PurgeCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::remove(calls.c_str());
    for (const char* name : {"invoke-rc.d", "service", "systemctl"}) {
      ASSERT_TRUE(WriteFile(l_.shim_bin + "/" + name,
                            "#!/bin/sh\necho \"" + std::string(name) + " $*\" >>'" + calls + "'\nexit " +
                                std::to_string(c.restart_status) + "\n",
                            0755));
    }
    std::remove(conf.c_str());
    std::remove(rotate.c_str());
    const std::string& conf_bytes = c.older_version ? old_conf_text : conf_text;
    const std::string& rotate_bytes = c.older_version ? old_rotate_text : rotate_text;
    if (c.link_rsyslog) {
      ASSERT_TRUE(WriteFile(t_ / "copy.conf", conf_bytes));
      ASSERT_EQ(::symlink((t_ / "copy.conf").c_str(), conf.c_str()), 0);
    } else {
      ASSERT_TRUE(WriteFile(conf, conf_bytes + (c.edit_rsyslog ? "\n*.* /var/log/operator.log\n" : "")));
    }
    ASSERT_TRUE(WriteFile(rotate, c.edit_logrotate ? rotate_bytes + "\n# compress\n" : rotate_bytes));

    RunResult r = RunCommand({"/bin/sh", ControlDir() + "/postrm", c.action}, t_.Path(),
                             {"DPKG_ROOT=" + l_.root, "PATH=" + l_.shim_bin + ":/usr/bin:/bin"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(!Exists(conf), c.rsyslog_removed) << r.err;
    EXPECT_EQ(!Exists(rotate), c.logrotate_removed) << r.err;
    EXPECT_EQ(ReadFile(calls), c.restarted ? "invoke-rc.d rsyslog restart\n" : "");
    if (c.restart_status != 0) {
      EXPECT_NE(r.err.find("rsyslog was not restarted"), std::string::npos) << r.err;
    }
    if (c.edit_rsyslog || c.edit_logrotate) {
      EXPECT_NE(r.err.find("it is not the file tarnwick wrote"), std::string::npos) << r.err;
    }
  }
}

}  // namespace
}  // namespace twk::harness
