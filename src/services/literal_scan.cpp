#include "src/services/literal_scan.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <map>
#include <optional>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace twk::services {

namespace {

// Every text byte is compared folded: `b | 0x20` makes an ASCII letter
// lower case (and puts a few other bytes together with a control
// character, which only costs a rare extra probe).
constexpr uint8_t Fold(uint8_t b) { return b | 0x20; }

// How common a folded byte is in log text, most common first: an anchor
// should be a byte the scan seldom meets, so that it rarely stops.
// Bytes not listed count as rarer than all of these.
constexpr std::string_view kCommonFirst = " etaoinsr01lcdhu2mp.354fg6879:-wyb=/vk_,[]x()jqz\"'#+*;<>@!?&%|$~^`\\{}\t";

struct Rarity {
  std::array<uint16_t, 256> rank{};  // higher: rarer
  Rarity() {
    rank.fill(static_cast<uint16_t>(kCommonFirst.size()));
    for (size_t i = kCommonFirst.size(); i-- > 0;)
      rank[Fold(static_cast<uint8_t>(kCommonFirst[i]))] = static_cast<uint16_t>(i);
  }
};
const Rarity kRarity;

// Upper-case ASCII letters of the eight bytes of `x` made lower case, and
// nothing else changed (bytes of 0x80 and above included).
uint64_t LowerWord(uint64_t x) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  const uint64_t heptets = x & (0x7f * kOnes);
  const uint64_t above_z = heptets + (0x7f - 'Z') * kOnes;  // high bit: byte > 'Z'
  const uint64_t from_a = heptets + (0x80 - 'A') * kOnes;   // high bit: byte >= 'A'
  const uint64_t upper = (from_a ^ above_z) & ~x & (0x80 * kOnes);
  return x | (upper >> 2);
}

// `len` (1..8) bytes at `p` as one word, lower-cased, zero-padded; `avail`
// bytes may be read from `p` (at least `len`).
uint64_t KeyAt(const char* p, size_t len, size_t avail) {
  uint64_t w = 0;
  if (avail >= 8) {
    std::memcpy(&w, p, 8);
    if (len < 8) w &= (uint64_t{1} << (8 * len)) - 1;
  } else {
    for (size_t i = 0; i < len; ++i) w |= uint64_t{static_cast<uint8_t>(p[i])} << (8 * i);
  }
  return LowerWord(w);
}

// One of 64 bits for a key: most probes meet a key no literal has, and
// this turns them away before the search among the group's keys.
int KeyBit(uint64_t key) { return static_cast<int>((key * 0x9E3779B97F4A7C15ull) >> 58); }

bool EqualsLowered(const char* text, std::string_view lit) {
  for (size_t i = 0; i < lit.size(); ++i) {
    uint8_t b = static_cast<uint8_t>(text[i]);
    if (b >= 'A' && b <= 'Z') b = static_cast<uint8_t>(b | 0x20);
    if (b != static_cast<uint8_t>(lit[i])) return false;
  }
  return true;
}

// The rarest byte of `lit` among those `allowed` admits, as an offset.
template <typename Allowed>
std::optional<uint32_t> RarestOffset(std::string_view lit, Allowed&& allowed) {
  std::optional<uint32_t> best;
  for (uint32_t i = 0; i < lit.size(); ++i) {
    const uint8_t f = Fold(static_cast<uint8_t>(lit[i]));
    if (!allowed(f)) continue;
    if (!best || kRarity.rank[f] > kRarity.rank[Fold(static_cast<uint8_t>(lit[*best]))]) best = i;
  }
  return best;
}

}  // namespace

LiteralScan::LiteralScan(std::vector<std::string> literals) : literals_(std::move(literals)) {
  const size_t n = literals_.size();
  // Each literal's anchor: its rarest byte.
  std::vector<uint32_t> offset(n);
  for (size_t i = 0; i < n; ++i) offset[i] = *RarestOffset(literals_[i], [](uint8_t) { return true; });
  auto anchor = [&](size_t i) { return Fold(static_cast<uint8_t>(literals_[i][offset[i]])); };

  // Fewer anchors make a cheaper pass over every block of text: while
  // there are too many to compare a block at a time, the literals of the
  // least used anchor move to the rarest of their bytes that is already an
  // anchor, if each has one.
  std::array<uint32_t, 256> users{};
  for (size_t i = 0; i < n; ++i) ++users[anchor(i)];
  std::array<bool, 256> kept{};
  for (;;) {
    size_t distinct = 0;
    for (uint32_t u : users) distinct += u != 0;
    if (distinct <= kBlockAnchors) break;
    int drop = -1;
    for (int b = 0; b < 256; ++b) {
      if (users[b] != 0 && !kept[b] && (drop < 0 || users[b] < users[drop])) drop = b;
    }
    if (drop < 0) break;
    std::vector<std::pair<size_t, uint32_t>> moves;
    bool movable = true;
    for (size_t i = 0; i < n && movable; ++i) {
      if (anchor(i) != drop) continue;
      auto to = RarestOffset(literals_[i], [&](uint8_t f) { return f != drop && users[f] != 0; });
      if (to) {
        moves.emplace_back(i, *to);
      } else {
        movable = false;
      }
    }
    if (!movable) {
      kept[drop] = true;
      continue;
    }
    for (auto [i, to] : moves) {
      offset[i] = to;
      ++users[anchor(i)];
    }
    users[drop] = 0;
  }

  // Groups by anchor byte and offset, each with its members sorted by key.
  std::map<std::pair<uint8_t, uint32_t>, std::vector<uint32_t>> members;
  for (size_t i = 0; i < n; ++i) members[{anchor(i), offset[i]}].push_back(static_cast<uint32_t>(i));
  for (auto& [where, ids] : members) {
    Group g;
    g.offset = where.second;
    g.shortest = static_cast<uint32_t>(literals_[ids[0]].size());
    for (uint32_t id : ids) g.shortest = std::min(g.shortest, static_cast<uint32_t>(literals_[id].size()));
    g.key_len = std::min<uint32_t>(8, g.shortest);
    g.key_at = g.shortest - g.key_len;
    g.begin = static_cast<uint32_t>(keyed_.size());
    for (uint32_t id : ids) keyed_.push_back({KeyAt(literals_[id].data() + g.key_at, g.key_len, g.key_len), id});
    g.end = static_cast<uint32_t>(keyed_.size());
    for (uint32_t k = g.begin; k < g.end; ++k) g.keys_seen |= uint64_t{1} << KeyBit(keyed_[k].key);
    std::sort(keyed_.begin() + g.begin, keyed_.end(), [](const Keyed& a, const Keyed& b) { return a.key < b.key; });
    auto& range = groups_of_[where.first];
    if (range.first == range.second) {
      anchors_.push_back(where.first);
      range.first = static_cast<uint32_t>(groups_.size());
    }
    groups_.push_back(g);
    range.second = static_cast<uint32_t>(groups_.size());
  }
  by_blocks_ = anchors_.size() <= kBlockAnchors;
  scan_ = PassFn(FastestPass());
}

void LiteralScan::Probe(std::string_view text, size_t at, std::vector<uint32_t>& found) const {
  const auto [first, last] = groups_of_[Fold(static_cast<uint8_t>(text[at]))];
  for (uint32_t k = first; k < last; ++k) {
    const Group& g = groups_[k];
    if (at < g.offset) continue;
    const size_t start = at - g.offset;
    if (text.size() - start < g.shortest) continue;
    const size_t key_at = start + g.key_at;
    const uint64_t key = KeyAt(text.data() + key_at, g.key_len, text.size() - key_at);
    if (!((g.keys_seen >> KeyBit(key)) & 1)) continue;
    auto it = std::lower_bound(keyed_.begin() + g.begin, keyed_.begin() + g.end, key,
                               [](const Keyed& e, uint64_t k) { return e.key < k; });
    for (; it != keyed_.begin() + g.end && it->key == key; ++it) {
      const std::string& lit = literals_[it->literal];
      if (text.size() - start >= lit.size() && EqualsLowered(text.data() + start, lit)) found.push_back(it->literal);
    }
  }
}

#if defined(__SSE2__)
// The pass a block of 16 bytes at a time: the folded bytes compared with
// every anchor at once. `kAnchors` fixes the count where it is small (the
// common case, and the loop is then unrolled); 0 takes it from anchors_.
template <size_t kAnchors>
bool LiteralScan::ScanBlocks(std::string_view text, std::vector<uint32_t>& found) const {
  const size_t count = kAnchors != 0 ? kAnchors : anchors_.size();
  __m128i wanted[kBlockAnchors];
  for (size_t k = 0; k < count; ++k) wanted[k] = _mm_set1_epi8(static_cast<char>(anchors_[k]));
  const __m128i fold = _mm_set1_epi8(0x20);
  auto hits = [&](__m128i raw) {
    const __m128i folded = _mm_or_si128(raw, fold);
    __m128i hit = _mm_cmpeq_epi8(folded, wanted[0]);
    for (size_t k = 1; k < count; ++k) hit = _mm_or_si128(hit, _mm_cmpeq_epi8(folded, wanted[k]));
    return static_cast<uint32_t>(_mm_movemask_epi8(hit));
  };
  auto load = [](const uint8_t* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); };
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  __m128i high = _mm_setzero_si128();
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m128i a = load(p + i), b = load(p + i + 16);
    high = _mm_or_si128(high, _mm_or_si128(a, b));
    for (uint32_t mask = hits(a) | hits(b) << 16; mask != 0; mask &= mask - 1)
      Probe(text, i + static_cast<size_t>(std::countr_zero(mask)), found);
  }
  if (i + 16 <= n) {
    const __m128i a = load(p + i);
    high = _mm_or_si128(high, a);
    for (uint32_t mask = hits(a); mask != 0; mask &= mask - 1)
      Probe(text, i + static_cast<size_t>(std::countr_zero(mask)), found);
    i += 16;
  }
  if (i < n) {
    // The last bytes: the 16 that end the text, those already looked at
    // masked off; a text shorter than that from a copy (a load past its
    // end could cross into a page that is not mapped).
    size_t at;
    __m128i a;
    uint32_t mask;
    if (n >= 16) {
      at = n - 16;
      a = load(p + at);
      mask = hits(a) & ~((uint32_t{1} << (i - at)) - 1);
    } else {
      alignas(16) uint8_t tail[16] = {};
      std::memcpy(tail, p, n);
      at = 0;
      a = load(tail);
      mask = hits(a) & ((uint32_t{1} << n) - 1);
    }
    high = _mm_or_si128(high, a);
    for (; mask != 0; mask &= mask - 1) Probe(text, at + static_cast<size_t>(std::countr_zero(mask)), found);
  }
  return _mm_movemask_epi8(high) == 0;
}
#endif

#if defined(__x86_64__)
// The bytes of a block of 32 that fold to one of the anchors, a bit each.
[[gnu::target("avx2"), gnu::always_inline]] inline uint32_t WideHits(__m256i raw, __m256i fold, const __m256i* wanted,
                                                                     size_t count) {
  const __m256i folded = _mm256_or_si256(raw, fold);
  __m256i hit = _mm256_cmpeq_epi8(folded, wanted[0]);
  for (size_t k = 1; k < count; ++k) hit = _mm256_or_si256(hit, _mm256_cmpeq_epi8(folded, wanted[k]));
  return static_cast<uint32_t>(_mm256_movemask_epi8(hit));
}

// The same pass 32 bytes at a time, on a processor with AVX2 (asked once):
// half the steps over a text.
template <size_t kAnchors>
[[gnu::target("avx2")]] bool LiteralScan::ScanWide(std::string_view text, std::vector<uint32_t>& found) const {
  const size_t count = kAnchors != 0 ? kAnchors : anchors_.size();
  __m256i wanted[kBlockAnchors];
  for (size_t k = 0; k < count; ++k) wanted[k] = _mm256_set1_epi8(static_cast<char>(anchors_[k]));
  const __m256i fold = _mm256_set1_epi8(0x20);
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  __m256i high = _mm256_setzero_si256();
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i raw = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    high = _mm256_or_si256(high, raw);
    for (uint32_t mask = WideHits(raw, fold, wanted, count); mask != 0; mask &= mask - 1)
      Probe(text, i + static_cast<size_t>(std::countr_zero(mask)), found);
  }
  if (i < n) {
    size_t at;
    __m256i raw;
    uint32_t keep;
    if (n >= 32) {
      // The 32 bytes that end the text, those already looked at masked off.
      at = n - 32;
      raw = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + at));
      keep = ~((uint32_t{1} << (i - at)) - 1);
    } else {
      // A short text from a copy: a load past its end could cross into a
      // page that is not mapped.
      alignas(32) uint8_t tail[32] = {};
      std::memcpy(tail, p, n);
      at = 0;
      raw = _mm256_load_si256(reinterpret_cast<const __m256i*>(tail));
      keep = (uint32_t{1} << n) - 1;
    }
    high = _mm256_or_si256(high, raw);
    for (uint32_t mask = WideHits(raw, fold, wanted, count) & keep; mask != 0; mask &= mask - 1)
      Probe(text, at + static_cast<size_t>(std::countr_zero(mask)), found);
  }
  return _mm256_movemask_epi8(high) == 0;
}

// Asked once, on first use, which may come during static initialisation
// and before libgcc's own: hence the explicit init.
bool WideBlocks() {
  static const bool wide = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return wide;
}
#endif

bool LiteralScan::ScanTable(std::string_view text, std::vector<uint32_t>& found) const {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  bool ascii = true;
  for (size_t i = 0; i < text.size(); ++i) {
    ascii &= p[i] < 0x80;
    const auto [first, last] = groups_of_[Fold(p[i])];
    if (first != last) Probe(text, i, found);
  }
  return ascii;
}

LiteralScan::ScanFn LiteralScan::PassFn(Pass pass) const {
  if (literals_.empty() || !Has(pass)) pass = Pass::kTable;
#if defined(__x86_64__)
  if (pass == Pass::kBlocks32) {
    switch (anchors_.size()) {
      case 1:
        return &LiteralScan::ScanWide<1>;
      case 2:
        return &LiteralScan::ScanWide<2>;
      case 3:
        return &LiteralScan::ScanWide<3>;
      case 4:
        return &LiteralScan::ScanWide<4>;
      default:
        return &LiteralScan::ScanWide<0>;
    }
  }
#endif
#if defined(__SSE2__)
  if (pass == Pass::kBlocks16) {
    switch (anchors_.size()) {
      case 1:
        return &LiteralScan::ScanBlocks<1>;
      case 2:
        return &LiteralScan::ScanBlocks<2>;
      case 3:
        return &LiteralScan::ScanBlocks<3>;
      case 4:
        return &LiteralScan::ScanBlocks<4>;
      default:
        return &LiteralScan::ScanBlocks<0>;
    }
  }
#endif
  return &LiteralScan::ScanTable;
}

LiteralScan::Pass LiteralScan::FastestPass() const {
#if defined(__x86_64__)
  if (by_blocks_ && WideBlocks()) return Pass::kBlocks32;
#endif
  return by_blocks_ ? Pass::kBlocks16 : Pass::kTable;
}

bool LiteralScan::Has(Pass pass) const {
  switch (pass) {
    case Pass::kTable:
      return true;
    case Pass::kBlocks16:
#if defined(__SSE2__)
      return by_blocks_;
#else
      return false;
#endif
    case Pass::kBlocks32:
#if defined(__x86_64__)
      return by_blocks_ && WideBlocks();
#else
      return false;
#endif
  }
  return false;
}

bool LiteralScan::ScanBy(Pass pass, std::string_view text, std::vector<uint32_t>& found) const {
  found.clear();
  return (this->*PassFn(pass))(text, found);
}

}  // namespace twk::services
