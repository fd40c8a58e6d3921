#include "src/model/pattern_cost.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace twk::model {
namespace {

// The bytes one position of the automaton accepts.
using ByteSet = std::array<uint64_t, 4>;

void Add(ByteSet& s, unsigned b) { s[b >> 6] |= uint64_t{1} << (b & 63); }
void AddRange(ByteSet& s, unsigned lo, unsigned hi) {
  for (unsigned b = lo; b <= hi; ++b) Add(s, b);
}
bool Has(const ByteSet& s, unsigned b) { return (s[b >> 6] >> (b & 63)) & 1; }
bool IsWordByte(unsigned b) {
  return (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || b == '_';
}

// The parse tree. Repetitions are kept as counts and expanded only when the
// positions are made, so each copy gets positions of its own.
struct Node {
  enum Kind : uint8_t { kEmpty, kBytes, kCat, kAlt, kRepeat, kBoundary, kNoBoundary } kind = kEmpty;
  ByteSet bytes{};
  std::vector<int> kids;
  int min = 0, max = 0;  // kRepeat; max -1: unbounded
};

// A set of characters as the parse sees it: which ASCII bytes, and whether
// any character past ASCII belongs to it (every such character is then
// taken, which over-approximates Unicode classes and ranges alike).
struct CharSet {
  ByteSet ascii{};
  bool non_ascii = false;
};

// RE2's nesting limit is 1000; the parse stops descending a little past it.
constexpr int kMaxDepth = 1100;
// RE2 refuses counts over 1000.
constexpr int kMaxCount = 1000;

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) { nodes.reserve(s.size() + 8); }

  int Parse() {
    const int root = ParseAlt(0);
    // Only RE2-accepted patterns arrive here, so this is for safety: what
    // is left (a stray ")") is taken as literal text.
    int n = root;
    while (pos_ < s_.size()) {
      ++pos_;
      n = Cat({n, Bytes(AnyByte())});
      n = Cat({n, ParseAlt(0)});
    }
    return n;
  }

  std::vector<Node> nodes;
  bool word_boundary = false;  // \b or \B: the search depends on the kind of the byte before
  bool anchored = false;       // the whole pattern starts with ^ or \A

 private:
  struct Flags {
    bool icase = false, dotnl = false, multiline = false;
  };

  int New(Node n) {
    nodes.push_back(std::move(n));
    return static_cast<int>(nodes.size()) - 1;
  }
  int Empty() { return New(Node{}); }
  int Bytes(const ByteSet& b) {
    Node n;
    n.kind = Node::kBytes;
    n.bytes = b;
    return New(std::move(n));
  }
  int Cat(std::vector<int> kids) {
    Node n;
    n.kind = Node::kCat;
    n.kids = std::move(kids);
    return New(std::move(n));
  }
  int Alt(std::vector<int> kids) {
    Node n;
    n.kind = Node::kAlt;
    n.kids = std::move(kids);
    return New(std::move(n));
  }
  int Repeat(int sub, int min, int max) {
    Node n;
    n.kind = Node::kRepeat;
    n.kids = {sub};
    n.min = std::min(min, kMaxCount);
    n.max = max < 0 ? -1 : std::max(n.min, std::min(max, kMaxCount));
    return New(std::move(n));
  }
  static ByteSet AnyByte() { return {~uint64_t{0}, ~uint64_t{0}, ~uint64_t{0}, ~uint64_t{0}}; }

  // Any character past ASCII, as RE2 compiles it: a lead byte and its
  // continuation bytes.
  int NonAscii() {
    ByteSet cont{};
    AddRange(cont, 0x80, 0xBF);
    std::vector<int> alts;
    const unsigned leads[3][2] = {{0xC2, 0xDF}, {0xE0, 0xEF}, {0xF0, 0xF4}};
    for (int len = 2; len <= 4; ++len) {
      ByteSet lead{};
      AddRange(lead, leads[len - 2][0], leads[len - 2][1]);
      std::vector<int> seq = {Bytes(lead)};
      for (int i = 1; i < len; ++i) seq.push_back(Bytes(cont));
      alts.push_back(Cat(std::move(seq)));
    }
    return Alt(std::move(alts));
  }

  int FromSet(CharSet c) {
    if (flags_.icase) Fold(c.ascii);
    if (!c.non_ascii) return Bytes(c.ascii);
    return Alt({Bytes(c.ascii), NonAscii()});
  }

  static void Fold(ByteSet& s) {
    for (unsigned b = 'a'; b <= 'z'; ++b) {
      if (Has(s, b) || Has(s, b - 32)) {
        Add(s, b);
        Add(s, b - 32);
      }
    }
  }

  // One character of the pattern as a literal: its UTF-8 bytes in sequence.
  int Literal(uint32_t cp) {
    if (cp < 0x80) {
      CharSet c;
      Add(c.ascii, cp);
      return FromSet(c);
    }
    // Case folding past ASCII reaches other sequences, of other lengths.
    if (flags_.icase) return NonAscii();
    unsigned char buf[4];
    int len;
    if (cp < 0x800) {
      buf[0] = static_cast<unsigned char>(0xC0 | (cp >> 6));
      len = 2;
    } else if (cp < 0x10000) {
      buf[0] = static_cast<unsigned char>(0xE0 | (cp >> 12));
      len = 3;
    } else {
      buf[0] = static_cast<unsigned char>(0xF0 | ((cp >> 18) & 7));
      len = 4;
    }
    for (int i = 1; i < len; ++i) buf[i] = static_cast<unsigned char>(0x80 | ((cp >> (6 * (len - 1 - i))) & 0x3F));
    std::vector<int> seq;
    for (int i = 0; i < len; ++i) {
      ByteSet b{};
      Add(b, buf[i]);
      seq.push_back(Bytes(b));
    }
    return Cat(std::move(seq));
  }

  bool More() const { return pos_ < s_.size(); }
  unsigned char Peek() const { return static_cast<unsigned char>(s_[pos_]); }

  // The next character of the pattern (UTF-8; a stray byte stands for itself).
  uint32_t NextChar() {
    const unsigned char b = Peek();
    ++pos_;
    int len = b < 0xC0 ? 0 : b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
    if (b < 0x80 || len == 0) return b;
    uint32_t cp = b & (0x3F >> len);
    while (len-- > 0 && More() && (Peek() & 0xC0) == 0x80) cp = (cp << 6) | (s_[pos_++] & 0x3F);
    return cp;
  }

  int ParseAlt(int depth) {
    std::vector<int> alts = {ParseCat(depth)};
    while (More() && Peek() == '|') {
      ++pos_;
      if (depth == 0) top_alternation_ = true;
      alts.push_back(ParseCat(depth));
    }
    if (depth == 0 && top_alternation_) anchored = false;
    return alts.size() == 1 ? alts[0] : Alt(std::move(alts));
  }

  int ParseCat(int depth) {
    std::vector<int> items;
    while (More() && Peek() != '|' && !(Peek() == ')' && depth > 0)) {
      const bool first_atom = depth == 0 && !seen_atom_;
      bool begin_anchor = false;
      int atom = ParseAtom(depth, begin_anchor);
      if (atom < 0) {
        // A flag group is no atom: RE2 applies a repetition after it to
        // the atom before it.
        if (!items.empty()) ParseQuantifiers(items.back());
        continue;
      }
      seen_atom_ = true;
      const bool quantified = ParseQuantifiers(atom);
      if (first_atom && begin_anchor && !quantified && !top_alternation_) anchored = true;
      items.push_back(atom);
    }
    if (items.empty()) return Empty();
    return items.size() == 1 ? items[0] : Cat(std::move(items));
  }

  // Applies every quantifier that follows an atom; true if there was one.
  bool ParseQuantifiers(int& atom) {
    bool any = false;
    while (More()) {
      const unsigned char c = Peek();
      if (c == '*' || c == '+' || c == '?') {
        ++pos_;
        atom = Repeat(atom, c == '+' ? 1 : 0, c == '?' ? 1 : -1);
      } else if (c == '{') {
        int min = 0, max = 0;
        if (!ParseCount(min, max)) break;
        atom = Repeat(atom, min, max);
      } else {
        break;
      }
      any = true;
      if (More() && Peek() == '?') ++pos_;  // lazy: the same automaton
    }
    return any;
  }

  // {n}, {n,} or {n,m} at pos_; anything else is a literal "{" to RE2.
  bool ParseCount(int& min, int& max) {
    size_t p = pos_ + 1;
    auto number = [&](int& out) {
      const size_t start = p;
      long v = 0;
      while (p < s_.size() && s_[p] >= '0' && s_[p] <= '9') {
        v = std::min<long>(v * 10 + (s_[p] - '0'), 100000);
        ++p;
      }
      out = static_cast<int>(v);
      return p > start;
    };
    if (!number(min)) return false;
    max = min;
    if (p < s_.size() && s_[p] == ',') {
      ++p;
      if (!number(max)) max = -1;
    }
    if (p >= s_.size() || s_[p] != '}') return false;
    pos_ = p + 1;
    return true;
  }

  // One atom; -1 for a group that only sets flags.
  int ParseAtom(int depth, bool& begin_anchor) {
    const unsigned char c = Peek();
    switch (c) {
      case '(':
        return ParseGroup(depth);
      case '[':
        ++pos_;
        return FromSet(ParseClass());
      case '.': {
        ++pos_;
        CharSet s;
        AddRange(s.ascii, 0, 0x7F);
        if (!flags_.dotnl) s.ascii[0] &= ~(uint64_t{1} << '\n');
        s.non_ascii = true;
        // Case folding adds nothing to a set of every character.
        const Flags saved = flags_;
        flags_.icase = false;
        const int n = FromSet(s);
        flags_ = saved;
        return n;
      }
      case '^':
      case '$':
        ++pos_;
        begin_anchor = c == '^' && !flags_.multiline;
        return Empty();
      case '\\':
        ++pos_;
        return ParseEscape(begin_anchor);
      default:
        return Literal(NextChar());
    }
  }

  int ParseGroup(int depth) {
    ++pos_;  // (
    const Flags saved = flags_;
    if (More() && Peek() == '?') {
      ++pos_;
      if (More() && (Peek() == 'P' || Peek() == '<')) {
        // (?P<name>...) or (?<name>...): a capturing group.
        while (More() && Peek() != '>') ++pos_;
        if (More()) ++pos_;
      } else {
        bool negate = false;
        while (More() && Peek() != ':' && Peek() != ')') {
          const unsigned char f = Peek();
          ++pos_;
          if (f == '-') negate = true;
          if (f == 'i') flags_.icase = !negate;
          if (f == 's') flags_.dotnl = !negate;
          if (f == 'm') flags_.multiline = !negate;
        }
        if (!More()) return Empty();
        if (Peek() == ')') {
          // (?i): the flags hold to the end of the enclosing group.
          ++pos_;
          return -1;
        }
        ++pos_;  // :
      }
    }
    int n;
    if (depth >= kMaxDepth) {
      // Past RE2's own nesting limit: skip to the end, one byte of anything.
      while (More()) ++pos_;
      n = Bytes(AnyByte());
    } else {
      n = ParseAlt(depth + 1);
    }
    if (More() && Peek() == ')') ++pos_;
    flags_ = saved;
    return n;
  }

  // After a backslash outside a class.
  int ParseEscape(bool& begin_anchor) {
    if (!More()) return Literal('\\');
    const unsigned char c = Peek();
    switch (c) {
      case 'b':
      case 'B': {
        ++pos_;
        word_boundary = true;
        Node n;
        n.kind = c == 'b' ? Node::kBoundary : Node::kNoBoundary;
        return New(std::move(n));
      }
      case 'A':
        ++pos_;
        begin_anchor = true;
        return Empty();
      case 'z':
      case 'Z':
      case 'E':
        ++pos_;
        return Empty();
      case 'C':
        ++pos_;
        return Bytes(AnyByte());
      case 'Q': {
        ++pos_;
        std::vector<int> seq;
        while (More() && !(Peek() == '\\' && pos_ + 1 < s_.size() && s_[pos_ + 1] == 'E')) {
          seq.push_back(Literal(NextChar()));
        }
        if (More()) pos_ += 2;
        if (seq.empty()) return Empty();
        return Cat(std::move(seq));
      }
      default: {
        CharSet s;
        uint32_t cp = 0;
        if (EscapeInto(s, cp)) return FromSet(s);
        return Literal(cp);
      }
    }
  }

  // An escape that may stand in a class or outside one, at pos_ (after the
  // backslash). A class escape fills `s` and returns true; a character
  // escape sets `cp`.
  bool EscapeInto(CharSet& s, uint32_t& cp) {
    const unsigned char c = Peek();
    ++pos_;
    switch (c) {
      case 'd':
      case 'D':
      case 'w':
      case 'W':
      case 's':
      case 'S': {
        ByteSet set{};
        const char lower = static_cast<char>(c | 0x20);
        if (lower == 'd') AddRange(set, '0', '9');
        if (lower == 'w') {
          for (unsigned b = 0; b < 0x80; ++b)
            if (IsWordByte(b)) Add(set, b);
        }
        if (lower == 's') {
          for (unsigned b : {'\t', '\n', '\f', '\r', ' '}) Add(set, b);
        }
        if (c == lower) {
          for (int i = 0; i < 4; ++i) s.ascii[i] |= set[i];
        } else {
          for (unsigned b = 0; b < 0x80; ++b)
            if (!Has(set, b)) Add(s.ascii, b);
          s.non_ascii = true;
        }
        return true;
      }
      case 'p':
      case 'P':
        // A Unicode class: its name, then letters, digits and every
        // character past ASCII, which covers what any class holds there.
        if (More() && Peek() == '{') {
          while (More() && Peek() != '}') ++pos_;
          if (More()) ++pos_;
        } else if (More()) {
          NextChar();
        }
        for (unsigned b = 0; b < 0x80; ++b)
          if (IsWordByte(b)) Add(s.ascii, b);
        if (c == 'P') AddRange(s.ascii, 0, 0x7F);
        s.non_ascii = true;
        return true;
      case 'x': {
        uint32_t v = 0;
        if (More() && Peek() == '{') {
          ++pos_;
          while (More() && Peek() != '}') v = (v << 4 | Hex(Peek())) & 0x1FFFFF, ++pos_;
          if (More()) ++pos_;
        } else {
          for (int i = 0; i < 2 && More(); ++i) v = v << 4 | Hex(Peek()), ++pos_;
        }
        cp = std::min<uint32_t>(v, 0x10FFFF);
        return false;
      }
      case 'a':
        cp = '\a';
        return false;
      case 'f':
        cp = '\f';
        return false;
      case 't':
        cp = '\t';
        return false;
      case 'n':
        cp = '\n';
        return false;
      case 'r':
        cp = '\r';
        return false;
      case 'v':
        cp = '\v';
        return false;
      default:
        if (c >= '0' && c <= '7') {
          uint32_t v = c - '0';
          for (int i = 0; i < 2 && More() && Peek() >= '0' && Peek() <= '7'; ++i) v = v * 8 + (Peek() - '0'), ++pos_;
          cp = v;
          return false;
        }
        --pos_;
        cp = NextChar();
        return false;
    }
  }

  static uint32_t Hex(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
  }

  // After "[", up to and past the closing "]".
  CharSet ParseClass() {
    CharSet s;
    bool negate = false;
    if (More() && Peek() == '^') {
      negate = true;
      ++pos_;
    }
    bool first = true;
    while (More() && (Peek() != ']' || first)) {
      first = false;
      if (Peek() == '[' && pos_ + 1 < s_.size() && s_[pos_ + 1] == ':') {
        const size_t end = s_.find(":]", pos_ + 2);
        if (end != std::string_view::npos) {
          NamedClass(s_.substr(pos_ + 2, end - pos_ - 2), s);
          pos_ = end + 2;
          continue;
        }
      }
      uint32_t lo;
      if (Peek() == '\\') {
        ++pos_;
        if (!More()) break;
        if (EscapeInto(s, lo)) continue;
      } else {
        lo = NextChar();
      }
      uint32_t hi = lo;
      if (More() && Peek() == '-' && pos_ + 1 < s_.size() && s_[pos_ + 1] != ']') {
        ++pos_;
        if (Peek() == '\\') {
          ++pos_;
          CharSet ignored;
          if (More() && EscapeInto(ignored, hi)) hi = lo;
        } else {
          hi = NextChar();
        }
      }
      if (hi < lo) std::swap(lo, hi);
      if (lo < 0x80) AddRange(s.ascii, lo, std::min<uint32_t>(hi, 0x7F));
      if (hi >= 0x80) s.non_ascii = true;
    }
    if (More()) ++pos_;  // ]
    if (flags_.icase) Fold(s.ascii);
    if (negate) {
      ByteSet all{};
      AddRange(all, 0, 0x7F);
      for (int i = 0; i < 4; ++i) s.ascii[i] = all[i] & ~s.ascii[i];
      s.non_ascii = true;
    }
    return s;
  }

  static void NamedClass(std::string_view name, CharSet& s) {
    bool negate = false;
    if (!name.empty() && name[0] == '^') {
      negate = true;
      name.remove_prefix(1);
    }
    ByteSet set{};
    for (unsigned b = 0; b < 0x80; ++b) {
      const bool alpha = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z');
      const bool digit = b >= '0' && b <= '9';
      bool in;
      if (name == "alpha")
        in = alpha;
      else if (name == "digit")
        in = digit;
      else if (name == "alnum")
        in = alpha || digit;
      else if (name == "word")
        in = IsWordByte(b);
      else if (name == "upper")
        in = b >= 'A' && b <= 'Z';
      else if (name == "lower")
        in = b >= 'a' && b <= 'z';
      else if (name == "space")
        in = b == ' ' || (b >= '\t' && b <= '\r');
      else if (name == "blank")
        in = b == ' ' || b == '\t';
      else if (name == "xdigit")
        in = digit || (b >= 'a' && b <= 'f') || (b >= 'A' && b <= 'F');
      else if (name == "cntrl")
        in = b < 0x20 || b == 0x7F;
      else if (name == "print")
        in = b >= 0x20 && b < 0x7F;
      else if (name == "graph")
        in = b > 0x20 && b < 0x7F;
      else if (name == "punct")
        in = b > 0x20 && b < 0x7F && !alpha && !digit;
      else
        in = true;  // ascii, or a name this parse does not know
      if (in) Add(set, b);
    }
    for (unsigned b = 0; b < 0x80; ++b)
      if (Has(set, b) != negate) Add(s.ascii, b);
    if (negate) s.non_ascii = true;
  }

  std::string_view s_;
  size_t pos_ = 0;
  Flags flags_;
  bool seen_atom_ = false;
  bool top_alternation_ = false;
};

// The position automaton (Glushkov): one position per byte consumed, the
// positions a match can start and end with, and which may follow which (a
// bit matrix). Past kMaxPositions the pattern counts as too big.
constexpr int64_t kMaxPositions = 4096;

struct Frag {
  std::vector<int> first, last;
  bool nullable = true;
};

class Positions {
 public:
  Positions(const std::vector<Node>& nodes, int root) : nodes_(nodes) {
    const int64_t n = Expanded(root);
    if (n > kMaxPositions) {
      overflow = true;
      return;
    }
    // One bit more than the positions: the match, which RE2 keeps in a
    // state like any instruction.
    words = static_cast<size_t>(n + 1 + 63) / 64;
    follow.assign(static_cast<size_t>(n) * words, 0);
    bytes.reserve(static_cast<size_t>(n));
  }

  Frag Build(int n) {
    const Node& node = nodes_[static_cast<size_t>(n)];
    Frag f;
    if (overflow) return f;
    switch (node.kind) {
      case Node::kEmpty:
        return f;
      case Node::kBytes:
      case Node::kBoundary:
      case Node::kNoBoundary: {
        // An assertion is a position of no byte, resolved into the edges
        // around it once the automaton is built.
        const int p = static_cast<int>(bytes.size());
        bytes.push_back(node.bytes);
        assertion.push_back(node.kind == Node::kBoundary ? 1 : node.kind == Node::kNoBoundary ? 2 : 0);
        any_assertion = any_assertion || assertion.back() != 0;
        return Frag{{p}, {p}, false};
      }
      case Node::kCat:
        for (int k : node.kids) f = Cat(std::move(f), Build(k));
        return f;
      case Node::kAlt: {
        f.nullable = false;
        for (int k : node.kids) {
          Frag a = Build(k);
          f.first.insert(f.first.end(), a.first.begin(), a.first.end());
          f.last.insert(f.last.end(), a.last.begin(), a.last.end());
          f.nullable = f.nullable || a.nullable;
        }
        return f;
      }
      case Node::kRepeat: {
        const int sub = node.kids[0];
        if (node.max < 0) {
          for (int i = 0; i + 1 < node.min && !overflow; ++i) f = Cat(std::move(f), Build(sub));
          Frag loop = Build(sub);
          Link(loop.last, loop.first);
          if (node.min == 0) loop.nullable = true;
          return Cat(std::move(f), std::move(loop));
        }
        for (int i = 0; i < node.min && !overflow; ++i) f = Cat(std::move(f), Build(sub));
        // x{0,3} as (x(x(x)?)?)?, the way RE2 expands it.
        Frag optional;
        for (int i = 0; i < node.max - node.min && !overflow; ++i) {
          optional = Cat(Build(sub), std::move(optional));
          optional.nullable = true;
        }
        return Cat(std::move(f), std::move(optional));
      }
    }
    return f;
  }

  std::vector<ByteSet> bytes;
  std::vector<uint8_t> assertion;  // per position: 0 a byte, 1 \b, 2 \B
  bool any_assertion = false;
  size_t words = 1;
  std::vector<uint64_t> follow;  // words per position: the positions that may come next
  bool overflow = false;

 private:
  // The positions the expansion makes, saturated past the limit.
  int64_t Expanded(int n) const {
    const Node& node = nodes_[static_cast<size_t>(n)];
    int64_t total = 0;
    switch (node.kind) {
      case Node::kEmpty:
        return 0;
      case Node::kBytes:
      case Node::kBoundary:
      case Node::kNoBoundary:
        return 1;
      case Node::kCat:
      case Node::kAlt:
        for (int k : node.kids) total = std::min(total + Expanded(k), kMaxPositions + 1);
        return total;
      case Node::kRepeat:
        return std::min(Expanded(node.kids[0]) * std::max(node.max < 0 ? node.min : node.max, 1), kMaxPositions + 1);
    }
    return 0;
  }

  void Link(const std::vector<int>& from, const std::vector<int>& to) {
    for (int p : from) {
      uint64_t* f = &follow[static_cast<size_t>(p) * words];
      for (int q : to) f[q >> 6] |= uint64_t{1} << (q & 63);
    }
  }

  Frag Cat(Frag a, Frag b) {
    Link(a.last, b.first);
    if (a.nullable) a.first.insert(a.first.end(), b.first.begin(), b.first.end());
    if (b.nullable) b.last.insert(b.last.end(), a.last.begin(), a.last.end());
    return Frag{std::move(a.first), std::move(b.last), a.nullable && b.nullable};
  }

  const std::vector<Node>& nodes_;
};

// The states of the search, as RE2's DFA builds them lazily. A state is
// what RE2 keeps: the instructions that may take the next byte (here: the
// positions), and the match once one is complete. For the unanchored search
// a new thread starts at every byte, and RE2 keeps the threads of each start
// apart, oldest first (its leftmost match needs the order): a state is a
// sequence of disjoint sets, one per start that still has threads, each
// position in the set of the oldest start that reached it. A state that
// holds the match is left once, on the next byte, and the search stops in
// the state it reaches. A pattern with \b also keeps whether the last byte
// was a word byte.
class Subsets {
 public:
  Subsets(Positions& a, const Frag& f, bool anchored, bool word_boundary)
      : words_(a.words),
        planes_(a.any_assertion ? 3 : 1),
        set_words_(words_ * planes_),
        match_(static_cast<int>(a.bytes.size())),
        anchored_(anchored) {
    const size_t np = a.bytes.size();
    start_.assign(set_words_, 0);
    last_.assign(words_, 0);
    if (!a.any_assertion) {
      follow_ = std::move(a.follow);
      for (int p : f.first) Set(start_.data(), p);
      if (f.nullable) Set(start_.data(), match_);
      for (int p : f.last) Set(last_.data(), p);
    } else {
      ResolveAssertions(a, f);
    }

    // Byte classes: bytes that no position tells apart go together. Each
    // position's set splits the classes it meets: its bytes move to new
    // classes, one per class they came from.
    std::array<int, 256> cls{};
    std::array<int, 512> moved;
    moved.fill(-1);
    int ids = 1;
    auto refine = [&](const ByteSet& s) {
      std::array<int, 256> touched;
      int ntouched = 0;
      for (unsigned w = 0; w < 4; ++w) {
        for (uint64_t bits = s[w]; bits != 0; bits &= bits - 1) {
          const unsigned b = w * 64 + static_cast<unsigned>(__builtin_ctzll(bits));
          int& to = moved[static_cast<size_t>(cls[b])];
          if (to < 0) {
            touched[static_cast<size_t>(ntouched++)] = cls[b];
            to = ids++;
          }
          cls[b] = to;
        }
      }
      for (int i = 0; i < ntouched; ++i) moved[static_cast<size_t>(touched[static_cast<size_t>(i)])] = -1;
    };
    const ByteSet* previous = nullptr;
    for (const ByteSet& s : a.bytes) {
      if (previous == nullptr || *previous != s) refine(s);
      previous = &s;
      // Ids only grow; renumber densely before they outgrow the table.
      if (ids > 256) ids = Renumber(cls);
    }
    if (word_boundary) {
      ByteSet w{};
      for (unsigned b = 0; b < 256; ++b)
        if (IsWordByte(b)) Add(w, b);
      refine(w);
    }
    classes_ = static_cast<size_t>(Renumber(cls));
    mask_.assign(classes_ * words_, 0);
    word_class_.assign(classes_, false);
    for (unsigned b = 0; b < 256; ++b) word_class_[static_cast<size_t>(cls[b])] = word_boundary && IsWordByte(b);
    for (size_t p = 0; p < np; ++p) {
      const ByteSet& s = a.bytes[p];
      for (unsigned w = 0; w < 4; ++w)
        for (uint64_t bits = s[w]; bits != 0; bits &= bits - 1)
          Set(&mask_[static_cast<size_t>(cls[w * 64 + static_cast<unsigned>(__builtin_ctzll(bits))]) * words_],
              static_cast<int>(p));
    }
  }

  // With \b or \B, a set has three planes: the positions that may take
  // the next byte whatever it is, those that may take it only at a word
  // boundary (when its kind differs from the last byte's), and those only
  // at none. The edges through an assertion go to its plane.
  void ResolveAssertions(const Positions& a, const Frag& f) {
    const size_t np = a.bytes.size();
    std::vector<uint8_t> is_last(np, 0);
    for (int p : f.last) is_last[static_cast<size_t>(p)] = 1;
    follow_.assign(np * set_words_, 0);
    std::vector<uint32_t> visited(np * 3, 0);
    uint32_t generation = 0;
    std::vector<std::pair<size_t, int>> stack;
    // Into `out` (one set), what `succ` leads to through assertions; true
    // if an assertion that ends the pattern is among them.
    auto close = [&](const uint64_t* succ, uint64_t* out) {
      ++generation;
      bool final = false;
      auto visit = [&](const uint64_t* bits, int label) {
        for (size_t w = 0; w < words_; ++w) {
          for (uint64_t b = bits[w]; b != 0; b &= b - 1) {
            const size_t q = w * 64 + static_cast<size_t>(__builtin_ctzll(b));
            if (q >= np) continue;
            const int kind = a.assertion[q];
            if (kind == 0) {
              out[static_cast<size_t>(label) * words_ + w] |= uint64_t{1} << (q & 63);
              continue;
            }
            // Both a boundary and none at one place: no path.
            const int next = label == 0 ? kind : label == kind ? label : -1;
            if (next < 0 || visited[q * 3 + static_cast<size_t>(next)] == generation) continue;
            visited[q * 3 + static_cast<size_t>(next)] = generation;
            final = final || is_last[q];
            stack.emplace_back(q, next);
          }
        }
      };
      visit(succ, 0);
      while (!stack.empty()) {
        const auto [q, label] = stack.back();
        stack.pop_back();
        visit(&a.follow[q * words_], label);
      }
      return final;
    };
    for (size_t p = 0; p < np; ++p) {
      if (a.assertion[p] != 0) continue;
      const bool final = close(&a.follow[p * words_], &follow_[p * set_words_]);
      if (is_last[p] || final) Set(last_.data(), static_cast<int>(p));
    }
    std::vector<uint64_t> first(words_, 0);
    for (int p : f.first) Set(first.data(), p);
    if (close(first.data(), start_.data()) || f.nullable) Set(start_.data(), match_);
  }

  SearchCost Count(int limit) {
    SearchCost cost;
    store_.reserve(32 * (set_words_ + 1));
    offsets_.reserve(32);
    cost.byte_classes = static_cast<int>(classes_);
    // A state in the store: its flags, then its sets of set_words_ words.
    std::vector<uint64_t> next = {0};
    Append(next, start_.data());
    Insert(next);
    std::vector<uint64_t> seen(set_words_), set(set_words_), consumed(words_);
    const uint64_t match_bit = uint64_t{1} << (match_ & 63);
    const size_t match_word = static_cast<size_t>(match_) >> 6;
    for (size_t i = 0; i < offsets_.size() && offsets_.size() <= static_cast<size_t>(limit); ++i) {
      const size_t at = offsets_[i], end = i + 1 < offsets_.size() ? offsets_[i + 1] : store_.size();
      const uint64_t flags = store_[at];
      const size_t sets = (end - at - 1) / set_words_;
      const bool last_word = flags & kLastWord;
      // The state's share of RE2's cache: its header, one transition per
      // class and the end of text, its instructions and the marks between
      // the starts' sets (and the start's loop).
      int64_t held = static_cast<int64_t>(sets) + 1;
      for (size_t w = at + 1; w < end; ++w) held += __builtin_popcountll(store_[w]);
      cost.cache_bytes += 34 + 8 * (static_cast<int64_t>(classes_) + 1) + 4 * held;
      if (flags & kMatched) continue;
      if (sets == 0) continue;  // the dead state of an anchored search
      bool holds_match = false;
      for (size_t k = 0; k < sets && !holds_match; ++k)
        holds_match = store_[at + 1 + k * set_words_ + match_word] & match_bit;
      for (size_t c = 0; c < classes_ && offsets_.size() <= static_cast<size_t>(limit); ++c) {
        const uint64_t* m = &mask_[c * words_];
        next.assign(1, (word_class_[c] ? kLastWord : 0) | (holds_match ? kMatched : 0));
        bool survived = false;
        // Restricted: the sets built here alias none of the tables read.
        uint64_t* __restrict seen_words = seen.data();
        uint64_t* __restrict set_words = set.data();
        uint64_t* __restrict took = consumed.data();
        // Which plane may take this byte: a boundary lies between the last
        // byte and this one when their kinds differ.
        const size_t gated = word_class_[c] != last_word ? 1 : 2;
        for (size_t w = 0; w < set_words_; ++w) seen_words[w] = 0;
        for (size_t k = 0; k < sets; ++k) {
          const uint64_t* from = &store_[at + 1 + k * set_words_];
          bool consumes = false;
          for (size_t w = 0; w < words_; ++w) {
            took[w] = from[w] & m[w];
            if (planes_ > 1) took[w] |= from[gated * words_ + w] & m[w];
            consumes = consumes || took[w] != 0;
          }
          if (!consumes) continue;
          for (size_t w = 0; w < set_words_; ++w) set_words[w] = 0;
          bool final = false, any = false;
          for (size_t w = 0; w < words_; ++w) {
            for (uint64_t bits = took[w]; bits != 0; bits &= bits - 1) {
              const size_t p = w * 64 + static_cast<size_t>(__builtin_ctzll(bits));
              const uint64_t* f = &follow_[p * set_words_];
              for (size_t v = 0; v < set_words_; ++v) set_words[v] |= f[v];
              final = final || ((last_[w] >> (p & 63)) & 1);
            }
          }
          if (final) set_words[match_word] |= match_bit;
          for (size_t w = 0; w < set_words_; ++w) {
            set_words[w] &= ~seen_words[w];
            seen_words[w] |= set_words[w];
            any = any || set_words[w] != 0;
          }
          if (any) Append(next, set_words);
          survived = survived || any;
        }
        // Most bytes end every thread but the newest: that state is known
        // by its flags, without a lookup.
        if (!survived && fresh_[next[0]] >= 0) continue;
        if (!anchored_) {
          bool any = false;
          for (size_t w = 0; w < set_words_; ++w) {
            set_words[w] = start_[w] & ~seen_words[w];
            any = any || set_words[w] != 0;
          }
          if (any) Append(next, set_words);
        }
        const int32_t k = Insert(next);
        if (!survived) fresh_[next[0]] = k;
      }
    }
    cost.states = offsets_.size() > static_cast<size_t>(limit) ? limit + 1 : static_cast<int>(offsets_.size());
    return cost;
  }

 private:
  static constexpr uint64_t kLastWord = 1, kMatched = 2;

  static void Set(uint64_t* bits, int p) { bits[p >> 6] |= uint64_t{1} << (p & 63); }
  void Append(std::vector<uint64_t>& state, const uint64_t* set) const {
    state.insert(state.end(), set, set + set_words_);
  }

  // Makes the class ids 0..n-1 in order of first use; returns n.
  static int Renumber(std::array<int, 256>& cls) {
    std::array<int, 512> to;
    to.fill(-1);
    int n = 0;
    for (int& c : cls) {
      int& t = to[static_cast<size_t>(c)];
      if (t < 0) t = n++;
      c = t;
    }
    return n;
  }

  static uint64_t Hash(const uint64_t* s, size_t n) {
    uint64_t h = 0x9E3779B97F4A7C15ull ^ n;
    for (size_t w = 0; w < n; ++w) {
      h ^= s[w];
      h *= 0xFF51AFD7ED558CCDull;
      h ^= h >> 32;
    }
    return h;
  }

  size_t Length(size_t k) const { return (k + 1 < offsets_.size() ? offsets_[k + 1] : store_.size()) - offsets_[k]; }

  // The state's index, added if it is new.
  int32_t Insert(const std::vector<uint64_t>& s) {
    if (table_.empty() || 2 * (offsets_.size() + 1) > table_.size()) Grow();
    const size_t mask = table_.size() - 1;
    for (size_t i = Hash(s.data(), s.size()) & mask;; i = (i + 1) & mask) {
      const int32_t k = table_[i];
      if (k < 0) {
        table_[i] = static_cast<int32_t>(offsets_.size());
        offsets_.push_back(store_.size());
        store_.insert(store_.end(), s.begin(), s.end());
        return table_[i];
      }
      const size_t n = Length(static_cast<size_t>(k));
      if (n == s.size() && std::equal(s.begin(), s.end(),
                                      store_.begin() + static_cast<std::ptrdiff_t>(offsets_[static_cast<size_t>(k)])))
        return k;
    }
  }

  void Grow() {
    table_.assign(std::max<size_t>(64, table_.size() * 2), -1);
    const size_t mask = table_.size() - 1;
    for (size_t k = 0; k < offsets_.size(); ++k) {
      size_t i = Hash(&store_[offsets_[k]], Length(k)) & mask;
      while (table_[i] >= 0) i = (i + 1) & mask;
      table_[i] = static_cast<int32_t>(k);
    }
  }

  size_t words_;      // of one plane
  size_t planes_;     // 3 with assertions, else 1
  size_t set_words_;  // of one set: its planes
  int match_;         // the match's bit, after the positions'
  bool anchored_;
  std::vector<uint64_t> follow_, start_, last_, mask_;
  size_t classes_ = 0;
  std::vector<uint8_t> word_class_;
  std::vector<uint64_t> store_;
  std::vector<size_t> offsets_;
  std::vector<int32_t> table_;
  std::array<int32_t, 4> fresh_ = {-1, -1, -1, -1};  // by flags: the state of the newest start alone
};

}  // namespace

SearchCost MeasureSearch(std::string_view pattern, int limit) {
  Parser parser(pattern);
  const int root = parser.Parse();
  Positions positions(parser.nodes, root);
  if (positions.overflow) return SearchCost{limit + 1, 0, 0};
  const Frag f = positions.Build(root);
  return Subsets(positions, f, parser.anchored, parser.word_boundary).Count(limit);
}

}  // namespace twk::model
