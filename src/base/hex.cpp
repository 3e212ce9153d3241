/*
 * Writes bytes and 32-bit numbers as lowercase hex; to_hex is append_hex into an empty string.
 */
#include "base/hex.hpp"

namespace kernel::base {

void append_hex(std::span<const std::uint8_t> bytes, std::string& out) {
  const std::size_t at = out.size();
  // Sized once, then each pair is written in place.
  out.resize(at + 2 * bytes.size());
  char* p = out.data() + at;
  for (std::uint8_t b : bytes) p = put_hex_byte(b, p);
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  append_hex(bytes, out);
  return out;
}

void append_hex_u32(std::uint32_t v, std::string& out) {
  char digits[8];
  int n = 0;
  // Digits come out low nibble first and are reversed below; the do-while gives "0" for zero.
  do {
    digits[n++] = hex_digit(v);
    v >>= 4;
  } while (v != 0);
  while (n > 0) out += digits[--n];
}

}  // namespace kernel::base
