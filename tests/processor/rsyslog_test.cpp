/*
 * Checks how the rsyslog and logrotate drop-ins are installed, without writing to the host's own
 * /etc. The setup tests take the templates from DropInTable, point the paths at a temporary
 * directory, let configureRSyslog walk that table with a command runner that only records, and
 * then compare the files, their modes and the recorded restarts. Other tests cover what feeds that
 * walk: the root and rotate command from the environment, the check of the output path and the
 * filling in of templates. The last ones run real processes through CMD. Environment and umask
 * belong to the whole process, so the tests change them through ScopedEnv or set the umask back.
 */
#include "src/services/rsyslog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>

#include "tests/processor/test_support.h"
#include "tests/support/env.h"

namespace twk::services {
namespace {

using testing::TempDir;

// The exact bytes rsyslog and logrotate must find, for output path /var/log/x.log.
constexpr std::string_view kRSyslogBytes =
    "$template my-rfc5424,\"<%PRI%>1 %TIMESTAMP:::date-rfc3339% %HOSTNAME% %APP-NAME% %PROCID% %MSGID% "
    "%STRUCTURED-DATA% %msg%\\n\"\n"
    "\t\t\taction(template=\"my-rfc5424\" type=\"omfile\" dirCreateMode=\"0700\" FileCreateMode=\"0640\" "
    "File=\"/var/log/x.log\")";
// Holds the default postrotate command, so a test that compares with these bytes needs
// TARNWICK_RSYSLOG_ROTATE unset or empty.
constexpr std::string_view kLogrotateBytes =
    "/var/log/x.log {\n\t\t\tweekly\n\t\t\trotate 1\n\t\t\tmaxsize 50M\n\t\t\tnocreate\n\t\t\tpostrotate\n"
    "\t\t\t\t/usr/lib/rsyslog/rsyslog-rotate\n\t\t\tendscript\n\t\t}";

// Stands in for the real command runner, so that no test restarts the host's rsyslog. A call is
// kept as one string joined with blanks, which means an argument holding a blank looks the same as
// two arguments.
class FakeCMDer : public CMDer {
 public:
  explicit FakeCMDer(bool fail = false) : fail_(fail) {}
  Result<std::string> Exec(const std::string& name, const std::vector<std::string>& args) override {
    std::string call = name;
    for (const auto& a : args) call += " " + a;
    // Recorded before the failure is returned, so a restart that fails still counts as a call.
    calls.push_back(call);
    if (fail_) return MakeError("exit status 1");
    return std::string("restarted\n");
  }
  std::vector<std::string> calls;

 private:
  bool fail_;
};

// One starting state of the two drop-ins and what the walk must leave behind. The walk handles the
// rsyslog file first and the logrotate file second, and restarts rsyslog after each file it
// writes.
struct SetupCase {
  std::string name;
  bool drop_in_exists;
  bool logrotate_exists;
  bool restart_fails;
  bool rsyslog_dir_missing;
  // Restarts attempted, the failed one included.
  int restarts;
  // Can be true together with `error`: the file is written before the restart, and a failed
  // restart does not take it away again.
  bool drop_in_written;  // holds the plugin's bytes afterwards
  bool logrotate_written;
  bool error;
};

// Keeps the body of a case in a method so that one parameter can run under several umasks, each
// with a fresh directory.
class ConfigureRSyslog : public ::testing::TestWithParam<SetupCase> {
 protected:
  void RunCase(const SetupCase& c, mode_t mask);
};

TEST_P(ConfigureRSyslog, InstallsOnlyMissingFiles) {
  const SetupCase& c = GetParam();
  // The agent may start us under any umask; 000 would make the files
  // world-writable if the mode came from it.
  for (mode_t mask : {mode_t{027}, mode_t{0}}) {
    // Printed in octal to match how masks are written: 027 gives "umask 027", where decimal would
    // show 23.
    SCOPED_TRACE(::testing::Message() << "umask 0" << std::oct << mask);
    RunCase(c, mask);
  }
}

void ConfigureRSyslog::RunCase(const SetupCase& c, mode_t mask) {
  testing::ScopedEnv env;
  // The templates below come from RotateCommand(), which reads this variable; a value set on the
  // host would change the logrotate bytes expected.
  env.Unset("TARNWICK_RSYSLOG_ROTATE");
  TempDir tmp;
  const std::string root = tmp.Path();
  std::filesystem::create_directories(tmp / "logrotate.d");
  // Leaving this directory out is how a case makes the first drop-in impossible to create;
  // logrotate.d is there in every case.
  if (!c.rsyslog_dir_missing) std::filesystem::create_directories(tmp / "rsyslog.d");
  // Does not mention the output path, so the cases also show that an existing file is kept
  // whatever it says, not only when it is the plugin's own.
  const std::string foreign = "foreign content naming /other/path";
  if (c.drop_in_exists) testing::WriteFile(tmp / "rsyslog.d/100-agent.conf", foreign);
  if (c.logrotate_exists) testing::WriteFile(tmp / "logrotate.d/agent", foreign);

  // Only the templates are taken from the real table; its paths would lead to /etc. The order must
  // stay rsyslog, then logrotate, because the cases that stop early expect the second file to be
  // untouched.
  std::vector<DropIn> table = {{root + "/rsyslog.d/100-agent.conf", DropInTable(EtcDir(), RotateCommand())[0].Template},
                               {root + "/logrotate.d/agent", DropInTable(EtcDir(), RotateCommand())[1].Template}};
  FakeCMDer cmd(c.restart_fails);
  // Set just around the call, with no return in between, so that the mask cannot leak into the
  // checks or into later tests.
  mode_t old = ::umask(mask);
  std::string missing_dir;
  Error e = configureRSyslog(table, cmd, "/var/log/x.log", &missing_dir);
  ::umask(old);

  EXPECT_EQ(static_cast<bool>(e), c.error) << e.Text();
  // Only a directory that is not there is named; every other failure names none.
  EXPECT_EQ(missing_dir, c.rsyslog_dir_missing ? root + "/rsyslog.d" : std::string());
  EXPECT_EQ(cmd.calls.size(), static_cast<size_t>(c.restarts));
  for (const auto& call : cmd.calls) EXPECT_EQ(call, "service rsyslog restart");

  // Three outcomes for a file: written with exactly `bytes`, there before and still holding the
  // foreign text, or absent throughout. A failed ASSERT in here leaves only the lambda, so the
  // other file is still checked.
  auto check = [&](const std::string& path, bool existed, bool written, std::string_view bytes) {
    if (written) {
      EXPECT_EQ(testing::ReadFile(path), bytes) << path;
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      // Must be the same under both masks. Creating with mode 0644 under umask 027 would give
      // 0640, and creating with 0666 under umask 0 would give 0666, so the mode has to be set
      // independently of the mask.
      EXPECT_EQ(st.st_mode & 07777, 0644u) << path;
    } else if (existed) {
      EXPECT_EQ(testing::ReadFile(path), foreign) << path;
    } else {
      EXPECT_FALSE(std::filesystem::exists(path)) << path;
    }
  };
  check(tmp / "rsyslog.d/100-agent.conf", c.drop_in_exists, c.drop_in_written, kRSyslogBytes);
  check(tmp / "logrotate.d/agent", c.logrotate_exists, c.logrotate_written, kLogrotateBytes);
}

// In FailedRestartStopsTheWalk the first file is written and its restart fails, so there is one
// call, not two, and no logrotate file. In UncreatableDropInStopsTheWalk the first write already
// fails, so nothing is restarted or written.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigureRSyslog,
    ::testing::Values(SetupCase{"FirstStartWritesBothAndRestartsTwice", false, false, false, false, 2, true, true,
                                false},
                      SetupCase{"SecondStartTouchesNothing", true, true, false, false, 0, false, false, false},
                      SetupCase{"OnlyMissingLogrotateFile", true, false, false, false, 1, false, true, false},
                      SetupCase{"OnlyMissingDropIn", false, true, false, false, 1, true, false, false},
                      SetupCase{"FailedRestartStopsTheWalk", false, false, true, false, 1, true, false, true},
                      SetupCase{"UncreatableDropInStopsTheWalk", false, false, false, true, 0, false, false, true}),
    [](const auto& info) { return info.param.name; });

// A link where a drop-in belongs reads as a missing file when it dangles;
// it is not followed: the file it names is not created, the walk stops
// with the error, and rsyslog is not restarted.
TEST(ConfigureRSyslogSafety, DanglingLinkInPlaceOfADropInIsNotFollowed) {
  TempDir tmp;
  std::filesystem::create_directories(tmp / "rsyslog.d");
  std::filesystem::create_directories(tmp / "logrotate.d");
  std::vector<DropIn> table = {{tmp / "rsyslog.d/100-agent.conf", DropInTable(EtcDir(), RotateCommand())[0].Template},
                               {tmp / "logrotate.d/agent", DropInTable(EtcDir(), RotateCommand())[1].Template}};
  ASSERT_EQ(::symlink((tmp / "elsewhere.conf").c_str(), table[0].Path.c_str()), 0);
  FakeCMDer cmd;
  Error e = configureRSyslog(table, cmd, "/var/log/x.log");
  ASSERT_TRUE(e);
  // The text for EEXIST, which open() with O_CREAT and O_EXCL gives for a symbolic link even when
  // it dangles. Without O_EXCL the link would be followed and elsewhere.conf created.
  EXPECT_EQ(e.Text(), "open " + table[0].Path + ": File exists");
  EXPECT_FALSE(std::filesystem::exists(tmp / "elsewhere.conf"));
  EXPECT_FALSE(std::filesystem::exists(table[1].Path));
  EXPECT_TRUE(cmd.calls.empty());
}

// The path goes between quotes in the rsyslog action and stands bare before the brace in the
// logrotate file. A quote, line feed, blank, brace or backslash could therefore end it early or
// change what follows.
TEST(ConfigureRSyslogSafety, RefusesOutputPathsThatCouldInjectDirectives) {
  TempDir tmp;
  std::filesystem::create_directories(tmp / "rsyslog.d");
  std::filesystem::create_directories(tmp / "logrotate.d");
  std::vector<DropIn> table = {{tmp / "rsyslog.d/100-agent.conf", DropInTable(EtcDir(), RotateCommand())[0].Template},
                               {tmp / "logrotate.d/agent", DropInTable(EtcDir(), RotateCommand())[1].Template}};
  // The last entry gives its length, 15 (10 bytes, the NUL, 4 bytes), because a string made from
  // the bare literal would end at the NUL and test plain "/var/log/x".
  const std::string bad[] = {
      "",
      "relative/x.log",
      "/var/log/x.log\")\naction(type=\"omprog\" binary=\"/bin/sh",
      "/var/log/x .log",
      "/var/log/x\t.log",
      "/var/log/x\\.log",
      "/var/log/x{.log",
      "/var/log/x}.log",
      "/var/log/x\x7f.log",
      std::string("/var/log/x\0.log", 15),
  };
  for (const auto& path : bad) {
    FakeCMDer cmd;
    Error e = configureRSyslog(table, cmd, path);
    EXPECT_TRUE(e) << path;
    EXPECT_NE(e.Text().find("RSyslogFilePath"), std::string::npos);
    // One of the paths holds a line feed itself, so the error cannot simply repeat the path as
    // given.
    EXPECT_EQ(e.Text().find('\n'), std::string::npos) << "error text must stay one line";
    EXPECT_TRUE(cmd.calls.empty());
    // The table is shared by all rounds of the loop, so a refused path must leave no file that the
    // next round would find.
    EXPECT_FALSE(std::filesystem::exists(table[0].Path));
    EXPECT_FALSE(std::filesystem::exists(table[1].Path));
  }
  EXPECT_FALSE(CheckOutputPath("/var/log/agent-rfc5424.log"));
}

// logrotate reads the path of its file as a glob: "/var/log/*.log" would
// make it truncate and rotate every matching file, and rsyslog would write
// to a file literally named so.
TEST(ConfigureRSyslogSafety, GlobPathWritesNoDropIn) {
  TempDir tmp;
  std::filesystem::create_directories(tmp / "rsyslog.d");
  std::filesystem::create_directories(tmp / "logrotate.d");
  std::vector<DropIn> table = {{tmp / "rsyslog.d/100-agent.conf", DropInTable(EtcDir(), RotateCommand())[0].Template},
                               {tmp / "logrotate.d/agent", DropInTable(EtcDir(), RotateCommand())[1].Template}};
  // Covers each of the three characters that open a pattern, and a wildcard in a directory name as
  // well as in the file name.
  for (const std::string path : {"/var/log/*.log", "/var/log/agent?.log", "/var/log/[ab]gent.log", "/var/*/x.log"}) {
    FakeCMDer cmd;
    Error e = configureRSyslog(table, cmd, path);
    ASSERT_TRUE(e) << path;
    EXPECT_NE(e.Text().find("RSyslogFilePath \"" + path + "\""), std::string::npos) << e.Text();
    EXPECT_NE(e.Text().find("glob"), std::string::npos) << e.Text();
    EXPECT_TRUE(cmd.calls.empty());
    EXPECT_FALSE(std::filesystem::exists(table[0].Path)) << path;
    EXPECT_FALSE(std::filesystem::exists(table[1].Path)) << path;
  }
  // A closing bracket alone opens no pattern, and stays accepted.
  EXPECT_FALSE(CheckOutputPath("/var/log/agent]x.log"));
}

TEST(DropIns, TableFollowsEtcDirEnvironment) {
  testing::ScopedEnv env;
  env.Unset("TARNWICK_ETC_DIR");
  auto t = DropInTable(EtcDir(), RotateCommand());
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].Path, "/etc/rsyslog.d/100-agent.conf");
  EXPECT_EQ(t[1].Path, "/etc/logrotate.d/agent");
  env.Set("TARNWICK_ETC_DIR", "/tmp/etc-root");
  t = DropInTable(EtcDir(), RotateCommand());
  EXPECT_EQ(t[0].Path, "/tmp/etc-root/rsyslog.d/100-agent.conf");
  EXPECT_EQ(t[1].Path, "/tmp/etc-root/logrotate.d/agent");
  // "%%" becomes one percent sign and "%s" the path. The inserted path is not scanned again, so
  // its own "%s" stays as it is.
  EXPECT_EQ(FormatDropIn("100%% %s", "/p%s"), "100% /p%s");
}

// The table is built from what it is given, whatever the environment says:
// start-up reads the environment once and the run carries the values.
TEST(DropIns, TableTakesTheRootAndCommandItIsGiven) {
  testing::ScopedEnv env;
  // Decoy values: if the table looked at the environment itself, they would turn up in the paths
  // or the template checked below.
  env.Set("TARNWICK_ETC_DIR", "/tmp/from-the-environment");
  env.Set("TARNWICK_RSYSLOG_ROTATE", "/tmp/from-the-environment/hup");
  // An empty command stands for the default one, as the first row shows.
  const struct {
    const char* root;
    const char* command;
    const char* runs;
  } cases[] = {
      {"/srv/etc", "", "/usr/lib/rsyslog/rsyslog-rotate"},
      {"/srv/etc", "/srv/bin/hup", "/srv/bin/hup"},
      {"/etc", "/usr/lib/rsyslog/rsyslog-rotate", "/usr/lib/rsyslog/rsyslog-rotate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.root) + " " + c.command);
    const std::vector<DropIn> t = DropInTable(c.root, c.command);
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0].Path, std::string(c.root) + "/rsyslog.d/100-agent.conf");
    EXPECT_EQ(t[1].Path, std::string(c.root) + "/logrotate.d/agent");
    EXPECT_NE(t[1].Template.find("\tpostrotate\n\t\t\t\t" + std::string(c.runs) + "\n"), std::string::npos)
        << t[1].Template;
    EXPECT_EQ(t[1].Template.find("from-the-environment"), std::string::npos) << t[1].Template;
  }
}

// Having no `value` and having an empty one are separate cases: the first removes the variable,
// the second sets it to "". Both give the default command without an error. When `refused` is
// true, `command` is the default too.
struct RotateCommandCase {
  std::string name;
  std::optional<std::string> value;  // TARNWICK_RSYSLOG_ROTATE; unset when empty
  std::string command;               // the command the logrotate file runs
  bool refused;
};

class RotateCommandEnv : public ::testing::TestWithParam<RotateCommandCase> {};

// The postrotate command a test can point at its own rsyslogd. What the
// logrotate file holds is what logrotate runs as root: a value that could
// end the script line (and add directives) or is no absolute path is
// refused with a one-line error, and the default stays.
TEST_P(RotateCommandEnv, ChoosesTheCommandTheLogrotateFileRuns) {
  const RotateCommandCase& c = GetParam();
  testing::ScopedEnv env;
  if (c.value) {
    env.Set("TARNWICK_RSYSLOG_ROTATE", *c.value);
  } else {
    env.Unset("TARNWICK_RSYSLOG_ROTATE");
  }
  Error refused;
  EXPECT_EQ(RotateCommand(&refused), c.command);
  EXPECT_EQ(static_cast<bool>(refused), c.refused) << refused.Text();
  if (c.refused) {
    EXPECT_NE(refused.Text().find("TARNWICK_RSYSLOG_ROTATE"), std::string::npos) << refused.Text();
    EXPECT_NE(refused.Text().find("/usr/lib/rsyslog/rsyslog-rotate"), std::string::npos) << refused.Text();
    EXPECT_EQ(refused.Text().find('\n'), std::string::npos) << "error text must stay one line";
  }
  // The command stands alone on the script's line, its percent signs
  // doubled in the template so that the written file holds them once.
  std::string command_text;
  for (char ch : c.command) {
    command_text.push_back(ch);
    if (ch == '%') command_text.push_back('%');
  }
  const std::string tmpl = DropInTable(EtcDir(), RotateCommand())[1].Template;
  EXPECT_NE(tmpl.find("\tpostrotate\n\t\t\t\t" + command_text + "\n\t\t\tendscript\n"), std::string::npos) << tmpl;
  // Follows the command through to the final file: "/tmp/100%/hup" is "/tmp/100%%/hup" in the
  // template and has its single percent sign again here.
  EXPECT_EQ(
      FormatDropIn(tmpl, "/var/log/x.log"),
      "/var/log/x.log {\n\t\t\tweekly\n\t\t\trotate 1\n\t\t\tmaxsize 50M\n\t\t\tnocreate\n\t\t\tpostrotate\n\t\t\t\t" +
          c.command + "\n\t\t\tendscript\n\t\t}");
}

// The LineFeed value shows what is at stake: written as it is, it would close the script and the
// block, then open a block of its own for /etc/passwd.
INSTANTIATE_TEST_SUITE_P(
    Cases, RotateCommandEnv,
    ::testing::Values(RotateCommandCase{"Unset", std::nullopt, "/usr/lib/rsyslog/rsyslog-rotate", false},
                      RotateCommandCase{"Empty", "", "/usr/lib/rsyslog/rsyslog-rotate", false},
                      RotateCommandCase{"AbsolutePath", "/tmp/t-1/hup-rsyslogd.sh", "/tmp/t-1/hup-rsyslogd.sh", false},
                      RotateCommandCase{"PercentSign", "/tmp/100%/hup", "/tmp/100%/hup", false},
                      RotateCommandCase{"Relative", "hup.sh", "/usr/lib/rsyslog/rsyslog-rotate", true},
                      RotateCommandCase{"Blank", "/tmp/hup.sh /etc/shadow", "/usr/lib/rsyslog/rsyslog-rotate", true},
                      RotateCommandCase{"Tab", "/tmp/hup.sh\t", "/usr/lib/rsyslog/rsyslog-rotate", true},
                      RotateCommandCase{"LineFeed", "/tmp/hup.sh\nendscript\n}\n/etc/passwd {\ncopytruncate",
                                        "/usr/lib/rsyslog/rsyslog-rotate", true},
                      RotateCommandCase{"CarriageReturn", "/tmp/hup.sh\r", "/usr/lib/rsyslog/rsyslog-rotate", true},
                      RotateCommandCase{"Delete", "/tmp/hup\x7f", "/usr/lib/rsyslog/rsyslog-rotate", true},
                      RotateCommandCase{"NonASCII", "/tmp/h\xc3\xbcp", "/usr/lib/rsyslog/rsyslog-rotate", true}),
    [](const auto& info) { return info.param.name; });

struct ExecCase {
  std::string name;
  std::vector<std::string> argv;
  bool ok;
  std::vector<std::string> output_has;  // substrings of the output, or of the error text
};

class CMDExec : public ::testing::TestWithParam<ExecCase> {};

TEST_P(CMDExec, CapturesOutputAndReportsFailures) {
  const ExecCase& c = GetParam();
  CMD cmd;
  // CMD takes the program apart from its arguments, so argv[0] is split off; argv must not be
  // empty.
  auto r = cmd.Exec(c.argv[0], std::vector<std::string>(c.argv.begin() + 1, c.argv.end()));
  ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? *r : r.error().Text());
  const std::string text = r.ok() ? *r : r.error().Text();
  for (const auto& part : c.output_has) EXPECT_NE(text.find(part), std::string::npos) << text;
}

// printf repeats its format for each argument, so "a b", "$HOME" and ";" come out as "a
// b|$HOME|;|" only if no shell splits or expands them. In KilledBySignal, $$ is the shell itself,
// which then ends without an exit status.
INSTANTIATE_TEST_SUITE_P(
    Cases, CMDExec,
    ::testing::Values(
        ExecCase{"StdoutAndStderrCombined", {"sh", "-c", "echo out; echo err >&2"}, true, {"out\n", "err\n"}},
        ExecCase{"ArgumentsAreNotShellWords", {"printf", "%s|", "a b", "$HOME", ";"}, true, {"a b|$HOME|;|"}},
        ExecCase{"NonZeroExit", {"sh", "-c", "echo partial; exit 3"}, false, {"exit status 3"}},
        ExecCase{"MissingCommand", {"twk-no-such-command-xyz"}, false, {"twk-no-such-command-xyz", "not found"}},
        ExecCase{"KilledBySignal", {"sh", "-c", "kill -KILL $$"}, false, {"signal"}}),
    [](const auto& info) { return info.param.name; });

// A restart script may leave a daemon behind that inherited the output
// pipe; the call still returns when the command itself has ended.
TEST(CMDExecDaemon, ReturnsWhenTheCommandEndsEvenIfAChildKeepsThePipe) {
  CMD cmd;
  // The sleep inherits standard output and holds it open for 60 seconds, so reading until end of
  // file would wait for it. The shell prints the sleep's process id and ends at once.
  auto r = cmd.Exec("sh", {"-c", "sleep 60 & echo $!"});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  pid_t child = static_cast<pid_t>(std::stol(*r));
  // Guards the kill below: an id of 0 would send SIGKILL to the test's own process group, and a
  // negative one to other processes.
  ASSERT_GT(child, 0);
  ::kill(child, SIGKILL);
}

}  // namespace
}  // namespace twk::services
