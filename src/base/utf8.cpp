/*
 * Validates, counts, truncates and repairs UTF-8 text on top of the header's inline decoder.
 * validate_utf8 skips ASCII a word at a time and hands each run of high bytes to
 * detail::decode_multibyte, so its first failure gives the same kind, index and length that
 * decoding character by character would. utf8_lossy uses the validator as a quick accept and
 * decodes character by character only when the text has an error. The counting and boundary
 * helpers look at a byte's top two bits alone, where 10 marks a continuation byte.
 */
#include "base/utf8.hpp"

#include <bit>
#include <cstring>

#include "base/invariant.hpp"

namespace kernel::base {
namespace {

// The top bit of each of eight bytes; a word ANDed with it is nonzero exactly when some byte is
// 0x80 or above.
constexpr std::uint64_t kHighBits = 0x8080808080808080ull;

std::uint64_t load64(const unsigned char* p) noexcept {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Index within an 8-byte word (as loaded) of its first byte with the high bit set.
unsigned first_high_byte(std::uint64_t high) noexcept {
  // On little-endian the first byte in memory is the lowest-order one, so trailing zeros count
  // from it. For example, a high bit only in the third byte is bit 23, and 23 / 8 gives index 2.
  if constexpr (std::endian::native == std::endian::little) {
    return static_cast<unsigned>(std::countr_zero(high)) / 8;
  } else {
    return static_cast<unsigned>(std::countl_zero(high)) / 8;
  }
}

}  // namespace

std::string Utf8Error::message() const {
  if (kind == Incomplete) return "incomplete utf-8 byte sequence from index " + std::to_string(index);
  return "invalid utf-8 sequence of " + std::to_string(length) + " bytes from index " + std::to_string(index);
}

std::optional<Utf8Error> validate_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    // ASCII runs go 16 bytes, then 8 bytes, at a time.
    while (n - i >= 16 && ((load64(p + i) | load64(p + i + 8)) & kHighBits) == 0) i += 16;
    if (n - i >= 8) {
      const std::uint64_t high = load64(p + i) & kHighBits;
      if (high == 0) {
        i += 8;
        continue;
      }
      i += first_high_byte(high);
    } else {
      while (i < n && p[i] < 0x80) ++i;
      if (i == n) break;
    }
    // p[i] starts a multi-byte sequence; decode characters until ASCII shows again.
    do {
      const Utf8Char c = detail::decode_multibyte(p + i, n - i);
      if (c.status != Utf8Char::Ok) {
        return Utf8Error{c.status == Utf8Char::Incomplete ? Utf8Error::Incomplete : Utf8Error::Invalid, i,
                         c.length};
      }
      i += c.length;
    } while (i < n && p[i] >= 0x80);
  }
  return std::nullopt;
}

void append_utf8(char32_t cp, std::string& out) {
  KERNEL_ASSERT(cp <= 0x10ffff && (cp < 0xd800 || cp > 0xdfff), "append_utf8: not a Unicode scalar value");
  char bytes[4];
  out.append(bytes, put_utf8(cp, bytes));
}

std::size_t utf8_char_count(std::string_view text) noexcept {
  std::size_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xc0) != 0x80 ? 1 : 0;
  return n;
}

bool is_utf8_boundary(std::string_view text, std::size_t pos) noexcept {
  if (pos == 0 || pos == text.size()) return true;
  if (pos > text.size()) return false;
  return (static_cast<unsigned char>(text[pos]) & 0xc0) != 0x80;
}

std::string_view truncate_utf8_prefix(std::string_view text, std::size_t max_bytes) noexcept {
  if (max_bytes >= text.size()) return text;
  // Steps back over continuation bytes to the lead byte. For example, in "a é € 😀" with max_bytes
  // 5, indexes 5 and 4 continue the € that starts at 3, so the prefix is 3 bytes.
  std::size_t end = max_bytes;
  while (end > 0 && !is_utf8_boundary(text, end)) --end;
  return text.substr(0, end);
}

std::string utf8_lossy(std::string_view text) {
  if (!validate_utf8(text)) return std::string(text);
  std::string shown;
  for (std::size_t pos = 0; pos < text.size();) {
    Utf8Char c = decode_utf8(text, pos);
    if (c.status == Utf8Char::Ok)
      shown.append(text.substr(pos, c.length));
    else
      append_utf8(U'\uFFFD', shown);
    pos += c.length == 0 ? 1 : c.length;
  }
  return shown;
}

}  // namespace kernel::base
