/*
 * Checks the helper code the plugin builds on against known answers: identifiers, checksums and
 * hashes, durations and timestamps, Base64, JSON text, paths, the cached host name and file
 * replacement. Tables of input and expected output cover the formats. Loops over lengths and
 * offsets cover code that works in blocks, where mistakes depend on position. The file tests work
 * on real temporary folders and processes, because their results depend on links, modes and
 * whether a process still exists.
 */
#include "lib/utils/utils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "lib/json/writer.h"
#include "lib/runtime/util/util.h"
#include "lib/utils/fileio.h"
#include "lib/utils/hash.h"
#include "lib/utils/timeutil.h"
#include "tests/support/files.h"

namespace twk {
namespace {

TEST(Identifiers, RandomAndTimeBasedUUIDs) {
  const std::string a = utils::GetTransactionID(), b = utils::GetTransactionID();
  EXPECT_NE(a, b);
  for (const std::string& id : {a, b, utils::NewTimeUUID()}) {
    ASSERT_EQ(id.size(), 36u);
    // The dashes sit at these indexes because the groups have 8, 4, 4, 4 and 12 digits: 8, then 8
    // + 1 + 4 = 13, then 18 and 23.
    for (size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[i], '-');
    for (char c : id) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
  }
  // Index 14 is the first digit of the third group, which holds the UUID version: 4 for random, 1
  // for time-based.
  EXPECT_EQ(a[14], '4');
  EXPECT_EQ(utils::NewTimeUUID()[14], '1');
}

TEST(Checksum, MD5Hex) {
  EXPECT_EQ(utils::GetChecksum(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(utils::GetChecksum("app"), "d2a57dc1d883fd21fb9951699df71cc7");
  // RFC 1321's own test suite.
  EXPECT_EQ(utils::GetChecksum("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(utils::GetChecksum("message digest"), "f96b697d7cb7938d525a2f31aaf161d0");
  EXPECT_EQ(utils::GetChecksum("12345678901234567890123456789012345678901234567890123456789012345678901234567890"),
            "57edf4a22be3c955ac49da2e2107b67a");
}

// Every length around the padding's edges (55/56 bytes in the last block,
// whole blocks, two blocks) and some binary bytes, against coreutils'
// md5sum.
TEST(Checksum, MD5AgreesWithMd5sumAtEveryPaddingEdge) {
  twk::testing::TempDir dir("twk-md5-");
  std::string text;
  // The text gains one byte at the end of each round, so its size equals len here. The range
  // passes 55/56, 64, 119/120 and 128, the lengths where padding spills into another block or a
  // block fills up.
  for (size_t len = 0; len <= 200; ++len) {
    const std::string path = dir / ("in" + std::to_string(len));
    twk::testing::WriteFile(path, text);
    FILE* p = ::popen(("md5sum " + path).c_str(), "r");
    ASSERT_NE(p, nullptr);
    // md5sum prints 32 hex digits and then the file name. Only the digits are read, and the 33rd
    // byte stays zero.
    char out[33] = {};
    ASSERT_EQ(std::fread(out, 1, 32, p), 32u);
    ::pclose(p);
    EXPECT_EQ(utils::GetChecksum(text), std::string(out, 32)) << "length " << len;
    // The step of 37 modulo 256 soon gives bytes above 0x7f, for example 4 * 37 + 11 = 159, so
    // signed characters are covered.
    text.push_back(static_cast<char>((len * 37 + 11) & 0xff));
  }
}

TEST(Duration, Parse) {
  struct Case {
    const char* text;
    bool ok;
    int64_t ns;
  };
  // A number needs a unit, with a bare "0" as the exception. The final row adds up to
  // 9223372036854775807 ns, the largest value that fits, while 9999999999h would overflow and must
  // be an error instead of wrapping.
  const Case cases[] = {
      {"15m", true, 900'000'000'000},
      {"1h30m", true, 5'400'000'000'000},
      {"90s", true, 90'000'000'000},
      {"-5m", true, -300'000'000'000},
      {"+2s", true, 2'000'000'000},
      {"0", true, 0},
      {"1.5s", true, 1'500'000'000},
      {".5ms", true, 500'000},
      {"1.s", true, 1'000'000'000},
      {"500ms", true, 500'000'000},
      {"3us", true, 3'000},
      {"3\xC2\xB5s", true, 3'000},
      {"7ns", true, 7},
      {"1m30s", true, 90'000'000'000},
      {"0s", true, 0},
      {"", false, 0},
      {"abc", false, 0},
      {"5", false, 0},
      {"1x", false, 0},
      {".s", false, 0},
      {"-", false, 0},
      {" 5s", false, 0},
      {"9999999999h", false, 0},
      {"2562047h47m16.854775807s", true, INT64_MAX},
  };
  for (const Case& c : cases) {
    auto r = utils::ParseDuration(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.text;
    // The value is read only when parsing succeeded and was meant to; a wrong outcome has already
    // been reported by the line above.
    if (r.ok() && c.ok) {
      EXPECT_EQ(*r, c.ns) << c.text;
    }
  }
  EXPECT_EQ(utils::ParseDuration("abc").error().Text(), "time: invalid duration \"abc\"");
}

TEST(Base64, RoundTripAndStrictDecoding) {
  for (std::string s : {"", "a", "ab", "abc", "abcd", "\x00\xff\x10 rule"}) {
    auto r = utils::Base64Decode(utils::Base64Encode(s));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, s);
  }
  EXPECT_EQ(utils::Base64Encode("abc"), "YWJj");
  EXPECT_EQ(utils::Base64Encode("ab"), "YWI=");
  // Line breaks inside or after the text are skipped, as in wrapped Base64; other foreign
  // characters such as "!" are errors.
  EXPECT_EQ(*utils::Base64Decode("YW\r\nJj\n"), "abc");
  // Rejected here are missing or surplus padding, data after padding, and a last digit with bits
  // that belong to no byte. In "YWF=" the F is 000101: four bits finish the second byte and the
  // remaining 01 must be zero, as it is in "YWI=".
  for (const char* bad : {"YWJ", "YW=j", "YWI", "Y", "YWJj=", "YW!j", "YWJ=YWJj", "YWF="}) {
    EXPECT_FALSE(utils::Base64Decode(bad).ok()) << bad;
  }
}

TEST(JsonWriter, StringEscaping) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"<a>&", R"("\u003ca\u003e\u0026")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"bad\xff\xC3", R"("bad\ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const Case& c : cases) {
    std::string out;
    json::AppendString(out, c.in);
    EXPECT_EQ(out, c.out);
    // The same text at every offset of a longer run, so that it falls at
    // each place of the sixteen- and eight-byte blocks plain stretches are
    // passed in, and in the bytes after the last whole block.
    for (size_t at = 0; at <= 33; ++at) {
      const std::string before(at, 'a'), after(19, 'b');
      out.clear();
      json::AppendString(out, before + c.in + after);
      // The expected text has its own quotes cut off before it is placed between the plain runs,
      // since one pair of quotes surrounds the whole string.
      EXPECT_EQ(out, "\"" + before + c.out.substr(1, c.out.size() - 2) + after + "\"") << "at " << at;
      // ByteCount takes the same calls as a string but is asked only for a size. The two must
      // agree, or a length computed in advance would not match the text.
      json::ByteCount counted;
      json::AppendString(counted, before + c.in + after);
      EXPECT_EQ(counted.size(), out.size()) << "at " << at;
    }
  }
  std::string raw;
  // Passing false turns off the HTML escapes, so <, & and > stay as they are.
  json::AppendString(raw, "<&>", false);
  EXPECT_EQ(raw, R"("<&>")");
  // The log records' form: no HTML or separator escapes, \b as \u0008.
  std::string log;
  json::AppendLogString(log, "<&>\b\n\xff\xE2\x80\xA8\"");
  EXPECT_EQ(log, "\"<&>\\u0008\\n\\ufffd\xE2\x80\xA8\\\"\"");
}

// Every byte of a text takes part in its hash, at every length the word
// loop and the short forms handle: a changed bit anywhere, a different
// length or another seed gives another hash.
TEST(HashText, EveryByteLengthAndSeedCounts) {
  // The set drops duplicates, so it ends up as large as the number of hashes made only if no two
  // are equal. For lengths 0 to 40 that is 82 plain hashes and 2 * 820 changed ones, 1722 in all.
  std::set<uint64_t> seen;
  size_t made = 0;
  for (size_t n = 0; n <= 40; ++n) {
    std::string text(n, '\0');
    for (size_t i = 0; i < n; ++i) text[i] = static_cast<char>('a' + (i * 7) % 26);
    seen.insert(utils::HashText(text));
    seen.insert(utils::HashText(text, 1));
    made += 2;
    for (size_t i = 0; i < n; ++i) {
      // Bits 0 and 7 are the two ends of a byte, where a shift or mask that loses bits would show.
      for (int bit : {0, 7}) {
        std::string changed = text;
        changed[i] = static_cast<char>(changed[i] ^ (1 << bit));
        seen.insert(utils::HashText(changed));
        ++made;
      }
    }
  }
  EXPECT_EQ(seen.size(), made);
}

TEST(JsonWriter, IndentedLayouts) {
  json::Value v = json::Value::MakeObject();
  // Members must come out in the order they are added. The empty object "e" is there because it
  // stays {} on one line in the indented forms as well.
  v.Add("a", 1);
  auto& inner = v.Add("b", json::Value::MakeObject());
  inner.Add("c", json::Value::MakeArray()).Push("x");
  inner.Add("e", json::Value::MakeObject());
  v.Add("n", nullptr);
  // In the indented layouts below, each line after the first begins with the prefix, followed by
  // one indent per level. With a prefix of two spaces and an indent of one, "a" therefore stands
  // three spaces in and the closing brace two.
  EXPECT_EQ(json::Encode(v), R"({"a":1,"b":{"c":["x"],"e":{}},"n":null})");
  EXPECT_EQ(
      json::Encode(v, {.prefix = "  ", .indent = " "}),
      "{\n   \"a\": 1,\n   \"b\": {\n    \"c\": [\n     \"x\"\n    ],\n    \"e\": {}\n   },\n   \"n\": null\n  }");
  EXPECT_EQ(json::Encode(v, {.prefix = "", .indent = "   "}),
            "{\n   \"a\": 1,\n   \"b\": {\n      \"c\": [\n         \"x\"\n      ],\n      \"e\": {}\n   },\n   "
            "\"n\": null\n}");
}

TEST(Time, RFC3339) {
  const int64_t ten = utils::DaysFromCivil(2026, 4, 10) * 86400 + 8 * 3600;  // 10:00 at +02:00
  struct Case {
    utils::Time t;
    const char* want;
  };
  // The offset is in seconds and is added for display: 08:00 UTC at -16200 prints as 03:30 with
  // -04:30. Fractions lose their trailing zeros, and a zero offset is written as Z.
  const Case cases[] = {
      {{ten, 0, 7200}, "2026-04-10T10:00:00+02:00"},
      {{ten, 500'000'000, 7200}, "2026-04-10T10:00:00.5+02:00"},
      {{ten, 123'456'000, -16200}, "2026-04-10T03:30:00.123456-04:30"},
      {{ten, 1, 0}, "2026-04-10T08:00:00.000000001Z"},
      {utils::Time{}, "0001-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(utils::FormatRFC3339Nano(c.t), c.want);
  std::string out;
  // Years beyond four digits and years before 0 are refused, and the output string must not be
  // left with a partial timestamp.
  EXPECT_FALSE(utils::AppendRFC3339Nano(out, utils::Time{utils::DaysFromCivil(10000, 1, 1) * 86400, 0, 0}));
  EXPECT_FALSE(utils::AppendRFC3339Nano(out, utils::Time{utils::DaysFromCivil(-1, 12, 31) * 86400, 0, 0}));
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(utils::Time{}.IsZero());
}

TEST(Paths, CleanAndSplit) {
  EXPECT_EQ(util::CleanPath("a//b/./c/../d"), "a/b/d");
  // The root has no parent, so ".." is dropped there; in a relative path a leading ".." has to be
  // kept.
  EXPECT_EQ(util::CleanPath("/../x"), "/x");
  EXPECT_EQ(util::CleanPath("../x"), "../x");
  EXPECT_EQ(util::CleanPath(""), ".");
  EXPECT_EQ(util::DirName("/opt/agent/agentd"), "/opt/agent");
  EXPECT_EQ(util::DirName("agentd"), ".");
  EXPECT_EQ(util::BaseName("/opt/agent/agentd"), "agentd");
}

TEST(Hostname, FallbackIsNotCached) {
  std::function<bool(std::string&)> query = [](std::string&) { return false; };
  // The source holds a reference to query, so assigning a new function below changes what the same
  // object asks next.
  util::HostnameSource host([&](std::string& out) { return query(out); });
  EXPECT_EQ(host.Get("-"), "-");
  query = [](std::string& out) {
    out = "web01";
    return true;
  };
  EXPECT_EQ(host.Get("-"), "web01");
  query = [](std::string&) { return false; };
  // The query fails again, yet the name found earlier is returned: a success is remembered, while
  // the fallback was not.
  EXPECT_EQ(host.Get("-"), "web01");
}

TEST(FileIO, SysErrorNamesTheOperationAndThePath) {
  EXPECT_EQ(utils::SysError("open", "/x/y", ENOENT).Text(), "open /x/y: No such file or directory");
  // An empty path leaves out both the path and the space before it.
  EXPECT_EQ(utils::SysError("poll", "", EINTR).Text(), "poll: Interrupted system call");
}

class FileIOTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  void Touch(const std::string& name) const { std::ofstream(dir_ / name) << "x"; }
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    // Directory order is unspecified, so the names are sorted before they are compared with a
    // list.
    std::sort(out.begin(), out.end());
    return out;
  }
  testing::TempDir tmp_{"twk-fileio-"};
  // Members are initialized in the order of declaration, so this must stay after tmp_, whose path
  // it copies.
  std::filesystem::path dir_{tmp_.Path()};
};

// Only this file's temporaries, of the writer's own name pattern, whose
// writer is gone (or is this process, which has not begun a write).
TEST_F(FileIOTest, StaleTemporariesOfTheFileAreRemoved) {
  // A child that exits at once supplies a process id that was real and is now gone. waitpid() is
  // needed because an exited child keeps its id until it is reaped.
  const pid_t gone = ::fork();
  ASSERT_GE(gone, 0);
  // _exit() ends the child without running exit handlers or flushing buffers copied from the
  // parent, so test output is not printed twice.
  if (gone == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const std::string dead = std::to_string(gone), self = std::to_string(::getpid());
  Touch("cfg.json");
  Touch(".cfg.json.tmp-" + dead + "-3");    // removed: its writer is gone
  Touch(".cfg.json.tmp-" + self + "-0");    // removed: ours, from before this start
  Touch(".cfg.json.tmp-1-2");               // kept: process 1 is alive
  Touch(".cfg.json.tmp-" + dead + "-x");    // kept: not the pattern
  Touch(".cfg.json.tmp-" + dead);           // kept: not the pattern
  Touch("cfg.json.tmp-" + dead + "-1");     // kept: not the pattern
  Touch(".other.json.tmp-" + dead + "-1");  // kept: another file's
  EXPECT_EQ(utils::RemoveStaleTemporaries(Path("cfg.json")), 2);
  std::vector<std::string> kept = {".cfg.json.tmp-" + dead,
                                   ".cfg.json.tmp-" + dead + "-x",
                                   ".cfg.json.tmp-1-2",
                                   ".other.json.tmp-" + dead + "-1",
                                   "cfg.json",
                                   "cfg.json.tmp-" + dead + "-1"};
  // Where the names with the dead process id sort depends on its digits, so the expected list is
  // sorted at run time as well.
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(Names(), kept);
}

// Through a symbolic link, the temporaries sit beside the link's target.
// The link lives in the build tree: only there is every directory on its
// way one that no other user can change, which a followed link needs.
TEST(FileIO, ReplaceThroughALinkAndItsTemporaries) {
  const std::string parent = testing::TrustedParent();
  if (parent.empty()) GTEST_SKIP() << "the build tree is writable by others; no trusted place for a link";
  testing::TempDir tmp("twk-fileio-", parent);
  const std::filesystem::path dir_ = tmp.Path();
  auto Path = [&](const std::string& name) { return (dir_ / name).string(); };
  std::filesystem::create_directory(dir_ / "real");
  ASSERT_EQ(::symlink("real/target.json", Path("link.json").c_str()), 0);  // dangling until written
  // The link's target does not exist yet, so there is no mode to keep and the new file gets 0640.
  ASSERT_FALSE(utils::ReplaceFile(Path("link.json"), "one", utils::FileMode::KeepOr(0640)));
  struct stat st {};
  ASSERT_EQ(::lstat(Path("link.json").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(::stat(Path("real/target.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // The leftover carries the target's name, not the link's, and sits in "real". The cleanup is
  // given the link's path and has to follow it to find this file.
  std::ofstream(dir_ / "real" / (".target.json.tmp-" + std::to_string(::getpid()) + "-9")) << "half";
  EXPECT_EQ(utils::RemoveStaleTemporaries(Path("link.json")), 1);
  ASSERT_FALSE(utils::ReplaceFile(Path("link.json"), "two", utils::FileMode::KeepOr(0640)));
  std::ifstream in(dir_ / "real" / "target.json");
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "two");
  // Only target.json may remain after two writes and a cleanup.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_ / "real"), {}), 1);
}

}  // namespace
}  // namespace twk
