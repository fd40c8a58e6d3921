// Which of a fixed set of short literals occur in a text, ASCII letters
// compared without regard to case: the pass that lets the rule walk skip
// every rule whose expression needs a literal the line does not hold.
//
// Built once per rule set (not cheap); a scan allocates nothing once its
// output vector has grown, and may run on any thread (it changes nothing).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace twk::services {

class LiteralScan {
 public:
  // Anchors compared a block of text at a time; past this many distinct
  // anchors the scan looks each byte up in a table instead.
  static constexpr size_t kBlockAnchors = 16;

  LiteralScan() = default;
  // `literals`: lowercase ASCII (no byte of 'A'..'Z' or 0x80 and above),
  // none empty; a literal's id is its place in the list.
  explicit LiteralScan(std::vector<std::string> literals);

  size_t Size() const { return literals_.size(); }
  const std::string& Literal(uint32_t id) const { return literals_[id]; }

  // Writes into `found` (cleared first) the id of every literal that
  // occurs in `text`, ignoring the case of ASCII letters; an id may come
  // more than once. Returns false when `text` holds a byte of 0x80 or
  // above: what `found` then holds means nothing, and the caller must not
  // rely on it (a case-insensitive expression can match a non-ASCII
  // character whose lower case is ASCII, such as the Kelvin sign).
  bool Scan(std::string_view text, std::vector<uint32_t>& found) const {
    found.clear();
    return (this->*scan_)(text, found);
  }

  // The ways through a text, each with the same answer: a table look-up
  // per byte, or the anchors compared 16 or 32 bytes at a time (where the
  // anchors are few enough and the processor has the instructions). Scan
  // takes the fastest there is; ScanBy takes `pass` where there is one,
  // else the table (for tests).
  enum class Pass { kTable, kBlocks16, kBlocks32 };
  bool Has(Pass pass) const;
  bool ScanBy(Pass pass, std::string_view text, std::vector<uint32_t>& found) const;

  // The anchors the scan looks for, folded (byte | 0x20); for tests.
  const std::vector<uint8_t>& Anchors() const { return anchors_; }
  bool ByBlocks() const { return by_blocks_; }

 private:
  // The literals anchored at one byte value at one offset: a text byte that
  // folds to the anchor puts the start of each at the same place, and a key
  // taken there (bytes of the group's shortest literal, the last eight)
  // picks the few worth comparing.
  struct Group {
    uint32_t offset = 0;          // the anchor's place in each literal of the group
    uint32_t shortest = 0;        // the length of its shortest literal
    uint32_t key_at = 0;          // from a literal's start: where its key begins
    uint32_t key_len = 0;         // 1..8
    uint32_t begin = 0, end = 0;  // its members in keyed_, sorted by key
    uint64_t keys_seen = 0;       // bit KeyBit(key) set for each member's key
  };
  struct Keyed {
    uint64_t key;
    uint32_t literal;
  };

  using ScanFn = bool (LiteralScan::*)(std::string_view, std::vector<uint32_t>&) const;
  // The way ScanBy takes for `pass`, chosen once per rule set (Scan's is
  // kept in scan_) rather than for every text.
  ScanFn PassFn(Pass pass) const;
  Pass FastestPass() const;
  bool ScanTable(std::string_view text, std::vector<uint32_t>& found) const;
  template <size_t kAnchors>
  bool ScanWide(std::string_view text, std::vector<uint32_t>& found) const;
  template <size_t kAnchors>
  bool ScanBlocks(std::string_view text, std::vector<uint32_t>& found) const;
  // The literals that may start at `at - offset` for an anchor at `at`.
  void Probe(std::string_view text, size_t at, std::vector<uint32_t>& found) const;

  std::vector<std::string> literals_;
  std::vector<uint8_t> anchors_;  // distinct, folded
  bool by_blocks_ = true;         // anchors_.size() <= kBlockAnchors
  std::vector<Group> groups_;     // grouped by anchor byte
  // Per folded byte: its groups, [first, second); empty for a non-anchor.
  std::array<std::pair<uint32_t, uint32_t>, 256> groups_of_{};
  std::vector<Keyed> keyed_;
  ScanFn scan_ = &LiteralScan::ScanTable;
};

}  // namespace twk::services
