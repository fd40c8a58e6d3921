// MD5 (RFC 1321), for the checksums the agent expects in header names. Not
// for anything that needs a secure hash. Written out here rather than taken
// from a crypto library: that library's initialisation alone cost the
// plugin a third of its memory and a good part of its start-up.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace twk::utils {

std::array<uint8_t, 16> MD5(std::string_view bytes);

}  // namespace twk::utils
