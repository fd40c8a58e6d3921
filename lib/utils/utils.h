// Small shared operations: identifiers, checksums, durations, base64.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/exception/result.h"

namespace twk::utils {

// A new random (version 4) UUID from the OS's cryptographic source, in
// canonical lower-case form. Ends the process when the source fails.
std::string GetTransactionID();
// A new time-based (version 1) UUID in canonical lower-case form.
std::string NewTimeUUID();
// MD5 of the bytes as 32 lower-case hexadecimal digits.
std::string GetChecksum(std::string_view bytes);

// Parses a duration text ("15m", "1h30m", "-1.5s", "0") into nanoseconds.
// Accepts an optional sign, then numbers with optional fractions, each with
// one of the units ns, us, µs, μs, ms, s, m, h.
Result<int64_t> ParseDuration(std::string_view text);

// ASCII letters compared without regard to case (how JSON keys are matched).
bool EqualFoldASCII(std::string_view a, std::string_view b);
// An on/off setting: "" and "on" (any case) are on, "off" is off; anything
// else is on, with *unknown set so the caller can say so.
bool SwitchOn(std::string_view setting, bool* unknown = nullptr);

// Standard base64 (RFC 4648) with padding.
std::string Base64Encode(std::string_view bytes);
// Strict standard base64 with padding; CR and LF anywhere are skipped.
Result<std::string> Base64Decode(std::string_view text);

}  // namespace twk::utils
