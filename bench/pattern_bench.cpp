// What one filter costs on a line written to be expensive for it, for
// patterns right under the loader's limits (and the patterns real rules
// use, for scale). Each pattern is searched the way the matcher searches it
// (an unanchored PartialMatch of the message) over 256 different 3 KB lines
// of the bytes it is most sensitive to, so that a DFA cache warmed by one
// line does not hide the cost of the next. Time per iteration is per line.
#include <benchmark/benchmark.h>
#include <re2/re2.h>

#include <random>
#include <string>
#include <vector>

#include "src/model/config.h"

namespace twk {
namespace {

struct Crafted {
  const char* name;
  std::string pattern;
  std::string alphabet;  // the lines' bytes, drawn at random
};

// The largest count each family may have under the program-size limit.
std::string Repeat(const char* before, int count, const char* after) { return before + std::to_string(count) + after; }

const std::vector<Crafted>& Cases() {
  static const std::vector<Crafted> cases = [] {
    std::vector<Crafted> c = {
        // Counted repetition: the DFA has to remember where each `a` was.
        {"counted_class_under_limit", Repeat("a[ab]{", 490, "}c"), "ab"},
        {"counted_class_under_limit_with_c", Repeat("a[ab]{", 490, "}c"), "abababababababc"},
        {"counted_class_14", "a[ab]{14}c", "ab"},
        {"counted_class_10", "a[ab]{10}c", "ab"},
        // Bounded gaps between literals.
        {"bounded_gaps_under_limit", ".{0,18}x.{0,18}y.{0,18}z", "abxy"},
        {"bounded_gaps_3", ".{0,3}x.{0,3}y.{0,3}z", "abxy"},
        // Patterns real rules use.
        {"ssh_failures", "Failed (password|publickey) for", "Failed passwordpublickey for "},
        {"disk_full", "(No space left on device|is [0-9]+% full)", "No space left on device is 0123456789% full"},
        {"ipv4", R"(\b(?:\d{1,3}\.){3}\d{1,3}\b)", "0123456789. "},
        {"uuid", "[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}", "0123456789abcdef-"},
    };
    for (const Crafted& k : c) {
      auto re = model::Regexp::Compile(k.pattern);
      if (!re) {
        std::fprintf(stderr, "refused, not measured: %s\n", re.error().Text().c_str());
        std::abort();
      }
    }
    return c;
  }();
  return cases;
}

void BM_CraftedLine(benchmark::State& state) {
  const Crafted& k = Cases()[static_cast<size_t>(state.range(0))];
  auto re = model::Regexp::Compile(k.pattern);
  std::mt19937 rng(1);
  std::vector<std::string> lines(256);
  for (std::string& l : lines) {
    l.resize(3000);
    for (char& ch : l) ch = k.alphabet[rng() % k.alphabet.size()];
  }
  size_t i = 0, hits = 0;
  for (auto _ : state) hits += RE2::PartialMatch(lines[i++ & 255], *re->Compiled);
  benchmark::DoNotOptimize(hits);
  state.SetLabel(std::string(k.name) + " program " + std::to_string(re->Compiled->ProgramSize()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 3000);
}
BENCHMARK(BM_CraftedLine)->DenseRange(0, 9)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace twk

BENCHMARK_MAIN();
