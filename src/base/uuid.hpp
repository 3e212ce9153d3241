// Version-4 UUIDs as text: 36 lowercase characters, 8-4-4-4-12.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace kernel::base {

// Formats 16 bytes as a version-4 UUID: the high nibble of byte 6 becomes 4 (the
// version) and the two high bits of byte 8 become 10 (the variant); the other 122
// bits are taken as given.
std::string format_uuid_v4(const std::array<std::uint8_t, 16>& bytes);

// A fresh version-4 UUID from the operating system's random source (getrandom).
// The one place the core reads randomness; a failing source is a broken invariant.
std::string random_uuid_v4();

}  // namespace kernel::base
