#include "src/model/pattern_cost.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <random>
#include <string>

namespace twk::model {
namespace {

constexpr int kLimit = 100000;

int States(const std::string& pattern, int limit = kLimit) { return MeasureSearch(pattern, limit).states; }

// Patterns that RE2 reads as the same expression, written another way, need
// the same search: a parse fault shows as a difference.
TEST(PatternCost, SpellingsOfOneExpressionCountTheSame) {
  struct Case {
    const char* a;
    const char* b;
  } const cases[] = {
      {"a[ab]{9}c", "a[ab][ab][ab][ab][ab][ab][ab][ab][ab]c"},
      {"a[ab]{9}c", "a(?:a|b){9}c"},
      {"a[ab]{9}c", "a(?P<x>[ab]){9}c"},
      {"a[ab]{9}c", "a[ba]{9}?c"},
      {"a[ab]{9}c", R"(\x61[\x{61}\x62]{9}\143)"},
      {"a[ab]{9}c", R"(\Qa\E[ab]{9}c)"},
      {"(?i)abc", "[aA][bB][cC]"},
      {"(?i:ab)c", "[aA][bB]c"},
      {"(?i)a(?-i)bc", "[aA]bc"},
      {"((?i)a)bc", "[aA]bc"},
      {"x{2,4}y", "xx(?:x(?:x)?)?y"},
      {"x{2,}y", "xx+y"},
      {"x{0,}y", "x*y"},
      {"x{1,}y", "x+y"},
      {"x*?y+?z??", "x*y+z?"},
      {R"(\d{3})", "[0-9][0-9][0-9]"},
      {R"(\w)", "[0-9A-Za-z_]"},
      {R"(\s)", "[\t\n\f\r ]"},
      {"[[:digit:]]x", "[0-9]x"},
      {"[[:alpha:][:digit:]]x", "[[:alnum:]]x"},
      {"[a-c]", "[abc]"},
      {"[]a]x", R"([\]a]x)"},
      {R"(a\.b)", "a[.]b"},
      {R"(\*+)", R"([*]+)"},
      {"a{,3}", R"(a\{,3\})"},
      {"(?s).x", R"([\x00-\x{10FFFF}]x)"},
      {".x", R"([^\n]x)"},
      {"é", "\xc3\xa9"},
      {R"(\x{e9})", "é"},
      {R"(\pN+x)", R"(\p{Greek}+x)"},
      {R"(\bfoo\b)", R"(\b(?:foo)\b)"},
      {"a(?i){2}b", "a{2}b"},
      {"^abc", R"(\Aabc)"},
      {"abc$", R"(abc\z)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    ASSERT_TRUE(RE2(c.a).ok());
    ASSERT_TRUE(RE2(c.b).ok());
    EXPECT_EQ(MeasureSearch(c.a, kLimit).states, MeasureSearch(c.b, kLimit).states);
    EXPECT_EQ(MeasureSearch(c.a, kLimit).byte_classes, MeasureSearch(c.b, kLimit).byte_classes);
  }
}

// Counts worked out by hand. "abc": the empty set, {a}, {b}, {c} (a match),
// and what follows the match: {a} and the empty set, marked as matched.
// a[ab]{k}c remembers which of the last k + 1 bytes were `a`s: 2^(k+1) sets,
// the match {c}, and the two after it. Anchored, the search starts once.
TEST(PatternCost, CountsOfKnownSearches) {
  EXPECT_EQ(States("abc"), 6);
  EXPECT_EQ(States("^abc"), 6);  // start, {a}, {b}, {c}, dead, dead after the match
  EXPECT_EQ(States(""), 2);      // matches at once: the start and the state after it
  for (int k = 1; k <= 12; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(States("a[ab]{" + std::to_string(k) + "}c"), (1 << (k + 1)) + 3);
  }
  // Anchored, the same pattern needs one state per byte of the match.
  EXPECT_LT(States("^a[ab]{12}c"), 30);
  // A word boundary is no empty string to the search: before a word it lets
  // only the word's first byte start a thread, and before a gap of any
  // bytes the state must remember where the last boundaries were.
  EXPECT_LT(States(R"(\ba[ab]{12}c)"), 50);
  EXPECT_GT(States(R"(\b.{12}x)"), 100 * States(".{12}x"));
  // A repetition after a flag group repeats the atom before it, as in RE2.
  EXPECT_EQ(States("a[ab](?i){9}c"), States("a[ab]{9}c"));
}

// The count stops at the limit, so a pattern of a billion states costs no
// more to refuse than the limit's worth.
TEST(PatternCost, StopsPastTheLimit) {
  EXPECT_EQ(States("a[ab]{30}c", 2000), 2001);
  EXPECT_EQ(States(".{0,18}x.{0,18}y.{0,18}z", 2000), 2001);
  EXPECT_EQ(States("(a|b)*a(a|b){12}", 2000), 2001);
  // An expansion past the position limit counts as over it.
  EXPECT_EQ(States("(?:(?:(?:x{1000}){1000}){1000})", 2000), 2001);
}

// The size of a state (the positions it holds) is what the cache estimate
// grows with: a run of one letter holds every start at once.
TEST(PatternCost, CacheEstimateGrowsWithTheStatesSize) {
  const SearchCost run = MeasureSearch("a{200}", kLimit);
  const SearchCost literal = MeasureSearch(std::string(200, 'a').replace(100, 1, "b"), kLimit);
  EXPECT_EQ(run.byte_classes, 2);
  EXPECT_GT(run.cache_bytes, 8 * 200 * 200 / 4);
  EXPECT_LT(literal.cache_bytes, run.cache_bytes);
}

// Whatever RE2 accepts, the parse takes without crashing: a stream of random
// patterns made of the syntax's pieces, and a few odd ones written out.
TEST(PatternCost, EveryPatternRE2AcceptsIsMeasured) {
  const char* odd[] = {
      "",
      "()",
      "(?:)",
      "(|)",
      "a|",
      "|",
      "[]a]",
      "[^]a]",
      "[a-]",
      "[-a]",
      "[\\-]",
      "[[:^alpha:]]",
      "[[:word:]]",
      "\\Q",
      "\\Qab",
      "\\Qa\\E\\E",
      "\\E",
      "\\C+",
      "\\pL",
      "\\PL",
      "\\p{^Han}",
      "[\\pL\\d]",
      "[^\\PN]",
      "\\x{10FFFF}",
      "\\x00",
      "\\0",
      "\\177",
      "[\\x{100}-\\x{10FFFF}]",
      "(?i)\xce\xb1",
      "(?i)[k]",
      "(?s-m:.)",
      "(?U)a+",
      "(?P<n>x)+",
      "a{2}{3}",
      "(a{2}){3}",
      "x{1000}",
      "x{0,1000}",
      "a**",
      "(?:a*)*",
      "^$",
      "^*",
      "$$^^",
      "\\b\\B\\A\\z",
      "(?m)^a$",
      "[\\n\\t]",
      "\\{",
      "{",
      "a{",
      "a{1",
      "a{1,",
      "a{x}",
      "\\}",
      "\xf0\x9f\x98\x80+",
  };
  for (const char* p : odd) {
    SCOPED_TRACE(p);
    if (!RE2(p, RE2::Quiet).ok()) continue;
    const SearchCost c = MeasureSearch(p, 5000);
    EXPECT_GE(c.states, 1);
    EXPECT_LE(c.states, 5001);
  }
  std::string nested;
  for (int i = 0; i < 999; ++i) nested += "(";
  nested += "a";
  for (int i = 0; i < 999; ++i) nested += ")";
  if (RE2(nested, RE2::Quiet).ok()) {
    EXPECT_EQ(States(nested), States("a"));
  }

  const char* pieces[] = {
      "a",    "b",  "é",    ".",    "\\d",  "\\W",   "\\b",         "^",  "$", "[ab]", "[^a]", "[a-z]",
      "(",    ")",  "(?:",  "(?i)", "(?i:", "(?s)",  "|",           "*",  "+", "?",    "{2}",  "{1,3}",
      "{2,}", "*?", "\\pL", "\\Q",  "\\E",  "\\x41", "[[:alpha:]]", "\\", "[", "]",    "-",    "{",
  };
  std::mt19937 rng(25);
  int accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string p;
    const int n = 1 + static_cast<int>(rng() % 12);
    for (int k = 0; k < n; ++k) p += pieces[rng() % std::size(pieces)];
    RE2::Options opts;
    opts.set_log_errors(false);
    opts.set_max_mem(1 << 20);
    if (!RE2(p, opts).ok()) continue;
    ++accepted;
    const SearchCost c = MeasureSearch(p, 2000);
    ASSERT_GE(c.states, 1) << p;
    ASSERT_LE(c.states, 2001) << p;
  }
  EXPECT_GT(accepted, 2000);
}

}  // namespace
}  // namespace twk::model
