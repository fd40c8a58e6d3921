// A fast 64-bit hash of a text, for tables inside the process only (it is
// not stable across versions and not meant to resist chosen inputs: every
// table that uses it compares keys in full). Eight bytes per step, each
// step a 64x64->128-bit multiply folded back to 64 bits; texts under eight
// bytes take one step. It stands in for std::hash (murmur), which took
// more instructions on the hundred-byte messages and ten-byte names hashed
// for every record folded (bench_folding counts the table's cost).
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace twk::utils {

inline uint64_t HashMix(uint64_t a, uint64_t b) {
  const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}

inline uint64_t HashText(std::string_view s, uint64_t seed = 0) {
  constexpr uint64_t kStep = 0x9E3779B97F4A7C15ULL, kLast = 0xD6E8FEB86659FD93ULL;
  const char* p = s.data();
  const size_t n = s.size();
  // The seed is mixed before any byte comes in: xored straight into the
  // first word, a seed of 1 would equal a flipped lowest bit.
  uint64_t h = HashMix(seed + kStep, kLast ^ n);
  uint64_t w = 0;
  if (n >= 8) {
    // Every whole word but the last, then the last eight bytes, which may
    // overlap the word before them.
    for (size_t i = 0; i + 8 < n; i += 8) {
      std::memcpy(&w, p + i, 8);
      h = HashMix(h ^ w, kStep);
    }
    std::memcpy(&w, p + n - 8, 8);
  } else if (n >= 4) {
    uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + n - 4, 4);
    w = (static_cast<uint64_t>(lo) << 32) | hi;
  } else if (n > 0) {
    w = (static_cast<uint64_t>(static_cast<uint8_t>(p[0])) << 16) |
        (static_cast<uint64_t>(static_cast<uint8_t>(p[n / 2])) << 8) | static_cast<uint8_t>(p[n - 1]);
  }
  return HashMix(h ^ w, kLast);
}

}  // namespace twk::utils
