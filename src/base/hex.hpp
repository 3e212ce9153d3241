// Lowercase hexadecimal digits: the one hex writer of the digests, ids and escapes.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace kernel::base {

inline constexpr char kHexDigits[] = "0123456789abcdef";

// The digit of the low four bits of `v`.
constexpr char hex_digit(unsigned v) noexcept { return kHexDigits[v & 0xf]; }

// Writes the two digits of `byte` at `out` (high half first); returns the end.
inline char* put_hex_byte(std::uint8_t byte, char* out) noexcept {
  out[0] = hex_digit(byte >> 4);
  out[1] = hex_digit(byte);
  return out + 2;
}

// Appends the two digits of `byte`.
inline void append_hex_byte(std::uint8_t byte, std::string& out) {
  char two[2];
  put_hex_byte(byte, two);
  out.append(two, 2);
}

// Appends two digits per byte, in order.
void append_hex(std::span<const std::uint8_t> bytes, std::string& out);

// Two digits per byte, in order.
std::string to_hex(std::span<const std::uint8_t> bytes);

// Appends `v` with no leading zeros ("0" for zero).
void append_hex_u32(std::uint32_t v, std::string& out);

}  // namespace kernel::base
