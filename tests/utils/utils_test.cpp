// Identifiers, checksums, durations, base64, the text hash and time forms.
#include "lib/utils/utils.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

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
    // A UUID is written in groups of 8, 4, 4, 4 and 12 digits, which puts the dashes at 8, 13, 18
    // and 23.
    for (size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[i], '-');
    for (char c : id) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
  }
  // Index 14 is the first digit of the third group and holds the version: 4 for random, 1 for
  // time-based.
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
  for (size_t len = 0; len <= 200; ++len) {
    const std::string path = dir / ("in" + std::to_string(len));
    twk::testing::WriteFile(path, text);
    FILE* p = ::popen(("md5sum " + path).c_str(), "r");
    ASSERT_NE(p, nullptr);
    // Only the 32 hex digits are read; md5sum's file name after them is ignored. The 33rd byte
    // stays zero.
    char out[33] = {};
    ASSERT_EQ(std::fread(out, 1, 32, p), 32u);
    ::pclose(p);
    EXPECT_EQ(utils::GetChecksum(text), std::string(out, 32)) << "length " << len;
    // Appending last keeps text.size() equal to `len` at the top of the loop. The bytes run 11,
    // 48, 85 and so on, pass 127 at length 4 (159) and reach a zero byte at length 145 (5376 &
    // 0xff).
    text.push_back(static_cast<char>((len * 37 + 11) & 0xff));
  }
}

TEST(Duration, Parse) {
  struct Case {
    const char* text;
    bool ok;
    int64_t ns;
  };
  // A number needs a unit unless it is a plain "0". The last row is exactly INT64_MAX: 2562047 h
  // are 9223369200 s, 47 m add 2820, and 16.854775807 s bring it to 9223372036.854775807 s. The
  // far larger 9999999999h has to be refused, not wrapped around.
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
  // Line breaks are skipped wherever they stand; other characters outside the alphabet, like the
  // "!" below, are refused.
  EXPECT_EQ(*utils::Base64Decode("YW\r\nJj\n"), "abc");
  // "YWF=" has the right length and padding, but F is 000101 and its last two bits belong to no
  // byte. They must be zero, as in "YWE=".
  for (const char* bad : {"YWJ", "YW=j", "YWI", "Y", "YWJj=", "YW!j", "YWJ=YWJj", "YWF="}) {
    EXPECT_FALSE(utils::Base64Decode(bad).ok()) << bad;
  }
}

// Every byte of a text takes part in its hash, at every length the word
// loop and the short forms handle: a changed bit anywhere, a different
// length or another seed gives another hash.
TEST(HashText, EveryByteLengthAndSeedCounts) {
  std::set<uint64_t> seen;
  size_t made = 0;
  for (size_t n = 0; n <= 40; ++n) {
    std::string text(n, '\0');
    for (size_t i = 0; i < n; ++i) text[i] = static_cast<char>('a' + (i * 7) % 26);
    seen.insert(utils::HashText(text));
    seen.insert(utils::HashText(text, 1));
    made += 2;
    for (size_t i = 0; i < n; ++i) {
      for (int bit : {0, 7}) {
        std::string changed = text;
        changed[i] = static_cast<char>(changed[i] ^ (1 << bit));
        seen.insert(utils::HashText(changed));
        ++made;
      }
    }
  }
  // Two equal hashes would leave the set smaller than the count. Each length n adds 2 + 2n hashes,
  // so lengths 0 to 40 make 82 + 1640 = 1722.
  EXPECT_EQ(seen.size(), made);
}

TEST(Time, RFC3339) {
  // The first field counts seconds in UTC, here 08:00, and the third is the offset that is added
  // for display: 7200 shows 10:00, and -16200 (minus 4 h 30 min) shows 03:30. Trailing zeros of
  // the fraction are dropped, and a zero offset is written as Z.
  const int64_t ten = utils::DaysFromCivil(2026, 4, 10) * 86400 + 8 * 3600;  // 10:00 at +02:00
  struct Case {
    utils::Time t;
    const char* want;
  };
  const Case cases[] = {
      {{ten, 0, 7200}, "2026-04-10T10:00:00+02:00"},
      {{ten, 500'000'000, 7200}, "2026-04-10T10:00:00.5+02:00"},
      {{ten, 123'456'000, -16200}, "2026-04-10T03:30:00.123456-04:30"},
      {{ten, 1, 0}, "2026-04-10T08:00:00.000000001Z"},
      {utils::Time{}, "0001-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(utils::FormatRFC3339Nano(c.t), c.want);
  std::string out;
  // The years 10000 and -1 do not fit the form's four digits: the call returns false and must
  // leave `out` as it was.
  EXPECT_FALSE(utils::AppendRFC3339Nano(out, utils::Time{utils::DaysFromCivil(10000, 1, 1) * 86400, 0, 0}));
  EXPECT_FALSE(utils::AppendRFC3339Nano(out, utils::Time{utils::DaysFromCivil(-1, 12, 31) * 86400, 0, 0}));
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(utils::Time{}.IsZero());
}

}  // namespace
}  // namespace twk
