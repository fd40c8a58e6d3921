#include "src/services/literal_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace twk::services {
namespace {

// What the scan must find: every literal that occurs, ASCII case ignored.
std::set<uint32_t> Expected(const std::vector<std::string>& literals, std::string_view text) {
  std::string lowered(text);
  for (char& ch : lowered)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch | 0x20);
  std::set<uint32_t> want;
  for (uint32_t i = 0; i < literals.size(); ++i)
    if (lowered.find(literals[i]) != std::string::npos) want.insert(i);
  return want;
}

constexpr LiteralScan::Pass kPasses[] = {LiteralScan::Pass::kTable, LiteralScan::Pass::kBlocks16,
                                         LiteralScan::Pass::kBlocks32};

// What the scan found, the same by every pass the scan has.
std::set<uint32_t> Found(const LiteralScan& scan, std::string_view text, bool* ascii = nullptr) {
  std::vector<uint32_t> found;
  const bool ok = scan.Scan(text, found);
  if (ascii) *ascii = ok;
  const std::set<uint32_t> got(found.begin(), found.end());
  for (LiteralScan::Pass pass : kPasses) {
    if (!scan.Has(pass)) continue;
    EXPECT_EQ(scan.ScanBy(pass, text, found), ok) << static_cast<int>(pass);
    EXPECT_EQ(std::set<uint32_t>(found.begin(), found.end()), got) << static_cast<int>(pass);
  }
  return got;
}

struct ScanCase {
  const char* name;
  std::vector<std::string> literals;
  std::vector<std::string> texts;
};

class Scans : public ::testing::TestWithParam<ScanCase> {};

TEST_P(Scans, FindEveryLiteralThatOccurs) {
  const ScanCase& c = GetParam();
  const LiteralScan scan(c.literals);
  for (const std::string& text : c.texts) {
    SCOPED_TRACE(text);
    bool ascii = false;
    EXPECT_EQ(Found(scan, text, &ascii), Expected(c.literals, text));
    EXPECT_TRUE(ascii);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Literals, Scans,
    ::testing::Values(
        ScanCase{"one",
                 {"disk full"},
                 {"", "disk", "disk full", "DISK FULL now", "the disk is full", "a disk ful", "xxdisk fullxx"}},
        // Found at the start, at the end, across the 16- and 32-byte blocks
        // and in the last bytes that are looked at twice.
        ScanCase{"positions",
                 {"abc"},
                 {"abc", std::string(13, '.') + "abc", std::string(14, '.') + "abc" + std::string(20, '.'),
                  std::string(30, '.') + "abc", std::string(31, '.') + "abc", std::string(45, '.') + "abc",
                  std::string(61, '.') + "abc" + std::string(3, '.'), std::string(100, '.') + "ab"}},
        // Many literals with one prefix: one anchor, told apart by their key.
        ScanCase{"shared prefix",
                 {"no line says 1", "no line says 12", "no line says 123", "no line says 2", "no line says 9"},
                 {"no line says 12", "No Line Says 123!", "no line says", "no line says 3", "yes no line says 9"}},
        ScanCase{"one inside another", {"abcd", "bc", "bcd", "cd"}, {"abcd", "xbcdx", "cd", "abc"}},
        ScanCase{"the same bytes", {"aaa", "aaaa"}, {"aa", "aaa", "aaaaa", "baaab"}},
        // More distinct rare bytes than the block pass takes: the table pass.
        ScanCase{"many anchors",
                 {"qq1", "zz2", "xx3", "jj4", "kk5", "vv6", "ww7", "yy8", "bb9", "pp0", "gg!", "ff?", "mm#", "uu%",
                  "cc&", "dd*", "hh+", "ll;"},
                 {"qq1 zz2", "nothing here", "ll;", "HH+ and FF?", "mm#uu%cc&dd*"}},
        ScanCase{"punctuation", {"[err]", "a_b", "x@y", "~^"}, {"[ERR] a_b", "x@y", "{err}", "A_B", "~^~"}}),
    [](const auto& info) {
      std::string n = info.param.name;
      std::replace(n.begin(), n.end(), ' ', '_');
      return n;
    });

TEST(LiteralScan, ByteOutsideAsciiMakesTheAnswerUnusable) {
  const LiteralScan scan({"kelvin"});
  const std::string texts[] = {
      "\xe2\x84\xaa"
      "elvin",
      "kelvin \xff", std::string(40, 'a') + "\xc3\xa9"};
  for (const std::string& text : texts) {
    std::vector<uint32_t> found;
    for (LiteralScan::Pass pass : kPasses) EXPECT_FALSE(scan.ScanBy(pass, text, found)) << text;
  }
}

TEST(LiteralScan, ManyAnchorsAreFoldedIntoFewWhereTheLiteralsAllow) {
  std::vector<std::string> literals;
  for (char ch = 'a'; ch <= 'z'; ++ch) literals.push_back(std::string("q") + ch + "z");
  const LiteralScan scan(literals);
  EXPECT_LE(scan.Anchors().size(), LiteralScan::kBlockAnchors);
  EXPECT_TRUE(scan.ByBlocks());
  EXPECT_EQ(Found(scan, "aqmz bqzz"), Expected(literals, "aqmz bqzz"));

  // Literals of one byte each, twenty bytes: no fold is possible, and the
  // scan looks each byte up instead.
  std::vector<std::string> apart;
  for (char ch = 'a'; ch < 'a' + 20; ++ch) apart.push_back(std::string(3, ch));
  const LiteralScan table(apart);
  EXPECT_FALSE(table.ByBlocks());
  for (const std::string text : {"aaa", "xx ccc ttt", "AAA bb", "sss"})
    EXPECT_EQ(Found(table, text), Expected(apart, text));
}

// Random literals from a small alphabet (so that they overlap and share
// bytes) against random texts of every length around the block sizes.
TEST(LiteralScan, AgreesWithASearchForEachLiteral) {
  std::mt19937 rng(20261220);
  const std::string alphabet = "abcAB .:=01";
  auto random_text = [&](size_t len) {
    std::string s;
    for (size_t i = 0; i < len; ++i) s += alphabet[rng() % alphabet.size()];
    return s;
  };
  for (int round = 0; round < 200; ++round) {
    std::vector<std::string> literals;
    for (size_t k = 1 + rng() % 30; k > 0; --k) {
      std::string lit = random_text(1 + rng() % 6);
      for (char& ch : lit)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch | 0x20);
      literals.push_back(lit);
    }
    const LiteralScan scan(literals);
    for (int t = 0; t < 20; ++t) {
      const std::string text = random_text(rng() % 80);
      SCOPED_TRACE(text);
      ASSERT_EQ(Found(scan, text), Expected(literals, text));
    }
  }
}

}  // namespace
}  // namespace twk::services
