/*
 * Drives the command-line front end in-process: app::Run gets an argument vector and a string
 * stream, and the tests compare what it prints, the error it returns and whether it called the
 * default action. One table covers plain arguments, help, version and undefined options. A further
 * test passes two tools and follows their arguments and exit status through FindTool and Run. The
 * remaining tests cover the version record: its JSON form, the cached metadata, the decoder and
 * the build-time parser. Product strings and version numbers are spelled out as literals, so a
 * change to the version record has to be repeated here.
 */
#include "lib/app/app.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "lib/app/version.h"

namespace twk::app_test {
namespace {

// What one call of app::Run left behind. The defaults describe a run in which the default action
// was not called.
struct Outcome {
  bool ran = false;
  std::vector<std::string> action_args;
  std::string out;
  std::string err;
};

// Calls Run without tools. The action records its arguments and returns an empty Error, so any
// text in err comes from Run itself and not from the action.
Outcome RunWith(const std::vector<std::string>& args) {
  Outcome o;
  std::ostringstream out;
  Error e = app::Run(
      [&](const std::vector<std::string>& rest) {
        o.ran = true;
        o.action_args = rest;
        return Error();
      },
      args, out);
  o.out = out.str();
  o.err = e.Text();
  return o;
}

// One row of the table. An empty error string means that Run must succeed, because the text of the
// returned Error is compared as it is.
struct Case {
  const char* name;
  std::vector<std::string> args;
  bool runs_action;
  // An empty string would not do for this, since it is a prefix of whatever was printed.
  const char* out_starts;  // nullptr: no output expected
  const char* error;
};

// Each row becomes a test of its own, named after the row's name field, so names must be unique
// and hold only letters, digits and underscores.
class CommandLineTest : public ::testing::TestWithParam<Case> {};

TEST_P(CommandLineTest, Behaviour) {
  const Case& c = GetParam();
  Outcome o = RunWith(c.args);
  EXPECT_EQ(o.ran, c.runs_action);
  if (c.out_starts == nullptr) {
    EXPECT_EQ(o.out, "");
  } else {
    // With position 0, rfind can match at the very start or not at all, which makes this a
    // starts-with test. Rows therefore give just the opening of long help pages.
    EXPECT_EQ(o.out.rfind(c.out_starts, 0), 0u) << o.out;
  }
  EXPECT_EQ(o.err, c.error);
}

// Starts with the program name taken from argument 0, so it fits just those rows whose first
// argument is tarnwick.
const char* const kAppHelp = "NAME:\n   tarnwick\n\nUSAGE:\n   tarnwick [global options] command";

// The first plain argument ends the option scan: after /etc/cfg.json, even --bogus and -h reach
// the action without an error. Command names are matched with case, so Version prints the record
// while version counts as a path. An unknown help topic and an undefined option both print a
// message and return an error.
INSTANTIATE_TEST_SUITE_P(
    Table, CommandLineTest,
    ::testing::Values(
        Case{"none", {"/opt/x/tarnwick"}, true, nullptr, ""},
        Case{"paths", {"tarnwick", "cfg.json", "tarnwick.log", "p1", "p2", "p3"}, true, nullptr, ""},
        Case{"lowercase_version", {"tarnwick", "version"}, true, nullptr, ""},
        Case{"option_after_path", {"tarnwick", "/etc/cfg.json", "--bogus", "-h"}, true, nullptr, ""},
        Case{"Version", {"tarnwick", "Version"}, false, "{\"name\":\"tarnwick\",", ""},
        Case{"help", {"tarnwick", "help"}, false, kAppHelp, ""}, Case{"h", {"tarnwick", "h"}, false, kAppHelp, ""},
        Case{"dash_help", {"tarnwick", "--help"}, false, kAppHelp, ""},
        Case{"dash_h", {"tarnwick", "-h", "cfg.json"}, false, kAppHelp, ""},
        Case{"help_Version",
             {"tarnwick", "help", "Version"},
             false,
             "NAME:\n   tarnwick Version - Binary Version Information\n",
             ""},
        Case{"Version_help", {"tarnwick", "Version", "--help"}, false, "NAME:\n   tarnwick Version - ", ""},
        Case{
            "help_unknown", {"tarnwick", "h", "nope"}, false, "No help topic for 'nope'\n", "No help topic for 'nope'"},
        Case{"dash_version", {"tarnwick", "--version"}, false, "tarnwick version 1.0.1133\n", ""},
        Case{"dash_v", {"tarnwick", "-v"}, false, "tarnwick version 1.0.1133\n", ""},
        Case{"bogus",
             {"tarnwick", "--bogus"},
             false,
             "Incorrect Usage. flag provided but not defined: -bogus\n\nNAME:\n   tarnwick\n",
             "flag provided but not defined: -bogus"},
        Case{"bogus_before_path",
             {"tarnwick", "-x=1", "cfg.json"},
             false,
             "Incorrect Usage. flag provided but not defined: -x\n\n",
             "flag provided but not defined: -x"}),
    [](const auto& info) { return std::string(info.param.name); });

// Uses a renamed binary under a directory: the usage line must show the last path component,
// tarnwick-copy, while the section title keeps the product's name.
TEST(CommandLine, HelpPageContents) {
  Outcome o = RunWith({"/usr/local/bin/tarnwick-copy", "--help"});
  const std::string& h = o.out;
  for (const char* part : {"USAGE:\n   tarnwick-copy [global options]", "VERSION:\n   1.0.1133\n",
                           "   help, h  Shows a list of commands or help for one command",
                           "   Tarnwick Syslog Plugin:\n     Version  Binary Version Information",
                           "GLOBAL OPTIONS:\n   --help, -h     show help\n   --version, -v  print the version\n",
                           "COPYRIGHT:\n   Copyright (c) 2026 The Tarnwick Authors\n"}) {
    EXPECT_NE(h.find(part), std::string::npos) << part << "\n---\n" << h;
  }
}

// The program's own checks: listed on the help page in their own section,
// run instead of the default action when named among the leading options,
// and their result is the exit status.
TEST(CommandLine, ToolsRunInsteadOfTheDefaultAction) {
  // Filled by the first tool through a reference, so each pass of the loop below must clear it
  // before looking at it.
  std::vector<std::string> got;
  const std::vector<app::Tool> tools = {
      {"--check-config", "FILE [--strict]", "check FILE",
       [&](const std::vector<std::string>& a) {
         got = a;
         // Neither 0 nor the -1 the status starts from, so finding 3 afterwards proves that the
         // tool's own result was handed on.
         return 3;
       }},
      {"--match", "FILE [LINE...]", "explain lines", [](const std::vector<std::string>&) { return 0; }}};
  // Hides the outer Case inside this test. tool_args is what the tool must receive: the other
  // arguments in their order, without the program name and the tool's option. So --strict
  // --check-config cfg.json --x gives --strict, cfg.json, --x, and a value joined with = becomes
  // an argument.
  struct Case {
    std::vector<std::string> args;
    bool tool;
    std::vector<std::string> tool_args;
  } cases[] = {
      {{"tarnwick", "--check-config", "cfg.json"}, true, {"cfg.json"}},
      {{"tarnwick", "--strict", "--check-config", "cfg.json", "--x"}, true, {"--strict", "cfg.json", "--x"}},
      {{"tarnwick", "--check-config=cfg.json"}, true, {"cfg.json"}},
      {{"tarnwick", "cfg.json", "--check-config"}, false, {}},
      {{"tarnwick", "--", "--check-config"}, false, {}},
      {{"tarnwick", "--check-configs"}, false, {}},
  };
  for (const auto& c : cases) {
    got.clear();
    // FindTool and Run must agree on every row: start-up asks FindTool first, to choose a logger
    // that writes nowhere, and Run decides later what is executed.
    EXPECT_EQ(app::FindTool(c.args, tools) != nullptr, c.tool) << c.args[1];
    bool ran = false;
    int status = -1;
    std::ostringstream out;
    Error e = app::Run(
        [&](const std::vector<std::string>&) {
          ran = true;
          return Error();
        },
        c.args, out, tools, status);
    if (c.tool) {
      EXPECT_FALSE(ran);
      EXPECT_EQ(status, 3);
      EXPECT_EQ(got, c.tool_args);
      EXPECT_EQ(out.str(), "");
    } else {
      // Without a tool Run must leave the caller's status alone; -1 would otherwise be
      // overwritten.
      EXPECT_EQ(status, -1) << c.args[1];
    }
  }

  std::ostringstream out;
  int status = -1;
  ASSERT_FALSE(
      app::Run([](const std::vector<std::string>&) { return Error(); }, {"tarnwick", "--help"}, out, tools, status));
  // The description column follows the longest entry: --check-config FILE [--strict] takes 30
  // characters plus two blanks, so --match FILE [LINE...], with 22, is padded by ten.
  EXPECT_NE(out.str().find("GLOBAL OPTIONS:\n   --help, -h     show help\n   --version, -v  print the version\n\n"
                           "CHECKS:\n   --check-config FILE [--strict]  check FILE\n"
                           "   --match FILE [LINE...]          explain lines\n\nCOPYRIGHT:"),
            std::string::npos)
      << out.str();
  // The program's own argument usage comes first under USAGE.
  out.str("");
  ASSERT_FALSE(app::Run([](const std::vector<std::string>&) { return Error(); }, {"/usr/sbin/tarnwick", "--help"}, out,
                        tools, status, "CONFIG_FILE LOG_FILE PLUGIN_PIPE AGENT_PIPE LOGGER_PIPE"));
  EXPECT_NE(out.str().find("USAGE:\n   tarnwick CONFIG_FILE LOG_FILE PLUGIN_PIPE AGENT_PIPE LOGGER_PIPE\n"
                           "   tarnwick [global options] command [command options] [arguments...]\n\n"),
            std::string::npos)
      << out.str();
  // Without tools the page has no such section.
  EXPECT_EQ(RunWith({"tarnwick", "--help"}).out.find("CHECKS:"), std::string::npos);
}

TEST(Version, JsonKeysAndValues) {
  std::ostringstream out;
  ASSERT_FALSE(app::WriteVersion(out));
  const std::string v = out.str();
  // regex_match has to cover the whole text, so key order and spacing are fixed too. The build
  // hash and the start time vary between builds and runs and are matched by shape; the other
  // values are literal.
  const std::regex shape(
      R"re(\{"name":"tarnwick","file_version":"1\.0\.1133\.0","product_version":"1\.0\.1133",)re"
      R"re("lastModifiedOn":"0001-01-01T00:00:00Z","build_sha":"([0-9a-f]{40}|unknown)","compiled_on":"2026-04-10T09:18:55Z",)re"
      R"re("running_since":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d)"\})re");
  EXPECT_TRUE(std::regex_match(v, shape)) << v;
  EXPECT_NE(v.back(), '\n');
}

TEST(Version, MetadataIsMadeOnce) {
  Error first;
  app::Metadata a = app::GetMetadata(&first);
  Error second;
  app::Metadata b = app::GetMetadata(&second);
  EXPECT_FALSE(second);
  // Equal start times show that the second call returned the stored record instead of taking the
  // time again.
  EXPECT_EQ(a.RunningSince, b.RunningSince);
  EXPECT_EQ(a.FixedFileInfo.FileVersion.String(), "1.0.1133.0");
  EXPECT_EQ(a.FixedFileInfo.FileType, "01");
  EXPECT_EQ(a.StringFileInfo.ProductName, "Tarnwick Syslog Plugin");
  EXPECT_EQ(a.StringFileInfo.Copyright, "Copyright (c) 2026 The Tarnwick Authors");
}

TEST(Version, DecodingMatchesKeysWithoutCaseAndReportsMismatches) {
  app::Metadata m;
  // Keys match whatever their case, the unknown key Other is ignored, and version parts that are
  // absent stay 0, which gives 2.3.0.0.
  EXPECT_FALSE(app::DecodeVersionRecord(
      R"({"fixedfileinfo":{"fileversion":{"MAJOR":2,"minor":3}},"STRINGFILEINFO":{"originalfilename":"x"},"Other":1})",
      m));
  EXPECT_EQ(m.FixedFileInfo.FileVersion.String(), "2.3.0.0");
  EXPECT_EQ(m.StringFileInfo.Filename, "x");
  app::Metadata bad;
  EXPECT_TRUE(app::DecodeVersionRecord(R"({"StringFileInfo":{"ProductName":5,"ProductVersion":"9"}})", bad));
  EXPECT_EQ(bad.StringFileInfo.ProductVersion, "9");  // decoding goes on after a mismatch
  EXPECT_TRUE(app::DecodeVersionRecord("{not json", bad));
  // 4294967296 is 2^32, one more than an unsigned 32-bit number can hold; it must be reported, not
  // wrapped to 0.
  EXPECT_TRUE(app::DecodeVersionRecord(R"({"FixedFileInfo":{"FileVersion":{"Major":4294967296}}})", bad));
}

TEST(Version, CompileTimeForm) {
  auto t = app::ParseRFC1123Z("Fri, 10 Apr 2026 09:18:55 +0000");
  // Fatal on failure, because the lines below dereference the result.
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(utils::FormatRFC3339Nano(*t), "2026-04-10T09:18:55Z");
  auto z = app::ParseRFC1123Z("Fri, 10 Apr 2026 11:18:55 +0200");
  ASSERT_TRUE(z.ok());
  // 11:18:55 at +0200 is 09:18:55 UTC, so both texts must give the same second.
  EXPECT_EQ(z->sec, t->sec);
  // In turn: empty text, a zone name where a numeric offset is needed, an unknown month and an
  // hour past 23.
  for (const char* bad :
       {"", "Fri, 10 Apr 2026 09:18:55 UTC", "Fri, 10 Foo 2026 09:18:55 +0000", "Fri, 10 Apr 2026 25:18:55 +0000"}) {
    EXPECT_FALSE(app::ParseRFC1123Z(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace twk::app_test
