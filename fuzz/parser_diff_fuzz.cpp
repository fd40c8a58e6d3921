// libFuzzer target that holds the parser's shortcuts to its byte-by-byte
// rules: every input is parsed both ways (rfc5424::Parse and
// rfc5424::ParsePlain), and any difference in the result, an error text,
// a value or a view is a failure. The seeds are mostly lines in the shape
// rsyslog writes, the shape the shortcuts take.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/parse_agreement.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace r = twk::services::rfc5424;
  // Lines longer than the considered prefix only add bytes the parser skips.
  if (size > 4 * r::kMaxConsidered) return 0;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const std::string d = r::ParseDisagreement(line);
  if (!d.empty()) {
    std::fprintf(stderr, "the two ways of parsing disagree on %s\n", d.c_str());
    std::abort();
  }
  return 0;
}
