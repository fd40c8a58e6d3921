// How many states the search for a pattern can need.
//
// RE2 searches with a lazily built DFA whose states live in a cache of fixed
// size. A pattern such as `a[ab]{14}c` has a tiny program, but the DFA of its
// unanchored search has to remember where each of the last 15 `a`s was: 2^15
// states. On lines made of `a`s and `b`s the cache fills, RE2 gives up on the
// DFA and falls back to its NFA, and one 3 KB line costs a millisecond. The
// same holds for a pattern written out by hand (`a[ab][ab]...c`), so no scan
// of the text for large counts finds them all.
//
// MeasureSearch builds a byte-level position automaton of the pattern (one
// position per byte a match can consume, UTF-8 characters as their byte
// sequences) and runs the subset construction of its unanchored search, as
// RE2's DFA does (the threads of each start kept apart, in order), counting
// the states any input can reach. The language is over-approximated where
// that is simpler: Unicode classes and negated sets take every non-ASCII
// character, ^ $ \A \z match anywhere but at the start of an anchored
// pattern. \b and \B are kept as constraints on the bytes around them, since
// dropping one can hide states (the search must remember where the last
// boundaries were). Counts were checked against RE2's running time on
// crafted lines; they are an estimate of RE2's states, not RE2's own. The
// parse never fails: it runs on patterns RE2 has accepted, and a construct
// it does not know stands for one byte of any value.
#pragma once

#include <cstdint>
#include <string_view>

namespace twk::model {

struct SearchCost {
  int states = 0;           // limit + 1 once known to be over the limit
  int byte_classes = 0;     // bytes that no part of the pattern tells apart count as one
  int64_t cache_bytes = 0;  // about what these states take in RE2's DFA cache
};

// What the search for `pattern` (RE2 syntax, already accepted by RE2) can
// need: the DFA states any input can reach, and about how much of RE2's
// cache they take. The count stops at limit + 1, so the work is bounded by
// the limit and by the size of the pattern's expansion.
SearchCost MeasureSearch(std::string_view pattern, int limit);

}  // namespace twk::model
