/*
 * Expands message formats from typed arguments and matches level tokens. Sprintf passes an empty
 * string to AppendFormatted, which copies literal text and lets each verb take the next argument
 * through FmtArg::AppendTo. Mismatches become markers in the output instead of errors, so a bad
 * format still yields a message. UpperTrimmedToken gives the token readers one normal form to
 * compare.
 */
#include "lib/runtime/logger/format.h"

#include <charconv>
#include <cstdio>

#include "lib/runtime/logger/level.h"

namespace twk::logger {

// Renders the value by its kind first and the verb second. A verb that does not suit the kind
// leaves a marker with the value in it: %d with the text x gives %!d(string=x). Floats ignore the
// verb and print as %g. The 32 bytes hold any 64-bit integer (20 characters at most) and any %g
// result.
void FmtArg::AppendTo(std::string& out, char verb) const {
  char buf[32];
  switch (kind_) {
    case Kind::kText:
      if (verb == 'q') {
        out.push_back('"');
        for (char c : text_) {
          // The backslash is escaped along with the quote, so that a"b becomes "a\"b" and the
          // closing quote stays unambiguous.
          if (c == '"' || c == '\\') out.push_back('\\');
          out.push_back(c);
        }
        out.push_back('"');
      } else if (verb == 's' || verb == 'v') {
        out.append(text_);
      } else {
        out.append("%!").push_back(verb);
        out.append("(string=").append(text_).push_back(')');
      }
      return;
    case Kind::kInt: {
      // to_chars writes no terminating zero; r.ptr marks the end of the digits.
      auto r = std::to_chars(buf, buf + sizeof buf, i_);
      if (verb == 'd' || verb == 'v') {
        out.append(buf, r.ptr);
      } else {
        out.append("%!").push_back(verb);
        out.append("(int=").append(buf, r.ptr).push_back(')');
      }
      return;
    }
    case Kind::kUint: {
      auto r = std::to_chars(buf, buf + sizeof buf, u_);
      if (verb == 'd' || verb == 'v') {
        out.append(buf, r.ptr);
      } else {
        out.append("%!").push_back(verb);
        out.append("(uint=").append(buf, r.ptr).push_back(')');
      }
      return;
    }
    case Kind::kFloat: {
      int n = std::snprintf(buf, sizeof buf, "%g", d_);
      out.append(buf, static_cast<size_t>(n));
      return;
    }
    case Kind::kBool:
      if (verb == 'v' || verb == 't') {
        out.append(u_ ? "true" : "false");
      } else {
        out.append("%!").push_back(verb);
        out.append(u_ ? "(bool=true)" : "(bool=false)");
      }
      return;
    case Kind::kNil:
      out.append(verb == 'v' || verb == 's' ? "<nil>" : "%!" + std::string(1, verb) + "(<nil>)");
      return;
  }
}

void AppendFormatted(std::string& out, std::string_view f, std::span<const FmtArg> args) {
  size_t next = 0;
  size_t i = 0;
  while (i < f.size()) {
    size_t pct = f.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(f.substr(i));
      break;
    }
    out.append(f.substr(i, pct - i));
    i = pct + 1;
    if (i >= f.size()) {
      out.append("%!(NOVERB)");
      break;
    }
    // The verb is the single byte after the percent sign; flags and widths are not parsed. %5d
    // with 7 therefore gives %!5(int=7)d, the d being copied as literal text.
    const char verb = f[i++];
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    if (next >= args.size()) {
      out.append("%!").push_back(verb);
      out.append("(MISSING)");
      continue;
    }
    args[next++].AppendTo(out, verb);
  }
  // Format "a" with arguments 1 and 2 gives a%!(EXTRA 1, 2).
  if (next < args.size()) {
    out.append("%!(EXTRA ");
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out.append(", ");
      args[k].AppendTo(out, 'v');
    }
    out.push_back(')');
  }
}

std::string Sprintf(std::string_view format, std::span<const FmtArg> args) {
  std::string s;
  s.reserve(format.size() + 32);
  AppendFormatted(s, format, args);
  return s;
}

// Trims only outside the token: quotes, and blanks within them, stay. Case folding covers ASCII
// letters and does not depend on the locale.
std::string UpperTrimmedToken(std::string_view raw) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!raw.empty() && ws(raw.front())) raw.remove_prefix(1);
  while (!raw.empty() && ws(raw.back())) raw.remove_suffix(1);
  std::string up(raw);
  for (char& c : up) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return up;
}

// An unknown word gives nullopt, which lets a caller tell it from a real INFO; LevelFromJSON
// merges the two.
std::optional<LogLevel> NamedLevel(std::string_view raw) {
  const std::string up = UpperTrimmedToken(raw);
  for (const LogLevel& l : kLevels) {
    if (up == l.value) return l;
  }
  return std::nullopt;
}

LogLevel LevelFromJSON(std::string_view raw) { return NamedLevel(raw).value_or(INFO); }

}  // namespace twk::logger
