// What one filter costs on a line written to be expensive for it, for
// patterns right under the loader's limits (the largest accepted of each
// family whose search needs many states; and the patterns real rules use,
// for scale). Each pattern is searched the way the matcher searches it
// (an unanchored PartialMatch of the message) over 256 different 3 KB lines
// of the bytes it is most sensitive to, so that a DFA cache warmed by one
// line does not hide the cost of the next. Time per iteration is per line.
#include <benchmark/benchmark.h>
#include <re2/re2.h>

#include <random>
#include <string>
#include <vector>

#include "src/model/config.h"
#include "src/model/pattern_cost.h"

namespace twk {
namespace {

struct Crafted {
  const char* name;
  std::string pattern;
  std::string alphabet;   // the lines' bytes, drawn at random
  std::string unit = "";  // or: the line is this, repeated (each line starts at another offset)
};

std::string Repeat(const char* before, int count, const char* after) { return before + std::to_string(count) + after; }
std::string Times(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

const std::vector<Crafted>& Cases() {
  static const std::vector<Crafted> cases = [] {
    std::vector<Crafted> c = {
        // Counted repetition: the DFA has to remember where each `a` was,
        // 2^(k+1) states; k = 9 is the largest the state limit accepts.
        {"counted_class_largest_accepted", "a[ab]{9}c", "ab"},
        {"counted_class_largest_accepted_with_c", "a[ab]{9}c", "abababababababc"},
        {"counted_class_by_hand", "a" + Times("[ab]", 9) + "c", "ab"},
        {"counted_class_8", "a[ab]{8}c", "ab"},
        // Bounded gaps between literals: n = 3 is the largest accepted; the
        // second line mixes in UTF-8 sequences and stray continuation bytes.
        {"bounded_gaps_largest_accepted", Repeat(".{0,", 3, "}x.{0,3}y.{0,3}z"), "abxy"},
        {"bounded_gaps_largest_accepted_utf8", Repeat(".{0,", 3, "}x.{0,3}y.{0,3}z"),
         "abxy\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\x80\xbf"},
        {"bounded_gaps_2", ".{0,2}x.{0,2}y.{0,2}z", "abxy"},
        // A long literal run: every state holds every `a` seen so far, so the
        // states' size, not their number, reaches the cache's limit first;
        // a{245} is the largest accepted. The line: runs of 244 `a`s.
        {"literal_run_largest_accepted", "a{245}", "", std::string(244, 'a') + "b"},
        // A word boundary before a gap: the state keeps where the last
        // boundaries were; \b.{6}x is the largest accepted.
        {"boundary_gap_largest_accepted", R"(\b.{6}x)", "ab \xc3\xa9"},
        // The program-size limit's edge, a 496-byte literal.
        {"program_size_limit", "(?:abcdefghij){49}xyzwvu", "abcdefghij"},
        // Patterns real rules use.
        {"ssh_failures", "Failed (password|publickey) for", "Failed passwordpublickey for "},
        {"ssh_failures_gaps", R"(Failed .* from .* port \d+)", "Failed from port 0123456789"},
        {"disk_full", "(No space left on device|is [0-9]+% full)", "No space left on device is 0123456789% full"},
        {"ipv4", R"(\b(?:\d{1,3}\.){3}\d{1,3}\b)", "0123456789. "},
        {"uuid", "[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}", "0123456789abcdef-"},
        {"daemons_30_case_folded",
         "(?i)(sshd|sudo|cron|kernel|systemd|dbus|polkitd|NetworkManager|dhclient|chronyd|rsyslogd|postfix|dovecot|"
         "nginx|apache2|mysqld|postgres|redis|docker|containerd|kubelet|snapd|udisksd|avahi|cups|bluetoothd|"
         R"(wpa_supplicant|ModemManager|colord|gdm)\[\d+\]: (error|failed|denied|refused|timeout|segfault))",
         "sSHdUDoCRonKErnelsyStemDbus[]0123456789: eRrorFailed"},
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
  if (static_cast<size_t>(state.range(0)) >= Cases().size()) {
    state.SkipWithError("no such case");
    return;
  }
  const Crafted& k = Cases()[static_cast<size_t>(state.range(0))];
  auto re = model::Regexp::Compile(k.pattern);
  std::mt19937 rng(1);
  std::vector<std::string> lines(256);
  for (size_t n = 0; n < lines.size(); ++n) {
    std::string& l = lines[n];
    l.resize(3000);
    for (size_t j = 0; j < l.size(); ++j)
      l[j] = k.unit.empty() ? k.alphabet[rng() % k.alphabet.size()] : k.unit[(n + j) % k.unit.size()];
  }
  size_t i = 0, hits = 0;
  for (auto _ : state) hits += RE2::PartialMatch(lines[i++ & 255], *re->Compiled);
  benchmark::DoNotOptimize(hits);
  const model::SearchCost cost = model::MeasureSearch(k.pattern, model::kPatternMaxStates);
  state.SetLabel(std::string(k.name) + " program " + std::to_string(re->Compiled->ProgramSize()) + " states " +
                 std::to_string(cost.states) + " cache " + std::to_string(cost.cache_bytes >> 10) + " KiB");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 3000);
}
// One run per case of Cases(), by index.
BENCHMARK(BM_CraftedLine)->DenseRange(0, 15)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace twk

BENCHMARK_MAIN();
