// UTF-8: validation with the first error located, single-character decoding for
// scanners, encoding, and character-boundary helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kernel::base {

// The first bad sequence of a text.
struct Utf8Error {
  enum Kind : std::uint8_t {
    Invalid,     // a sequence that can never be valid, whatever follows
    Incomplete,  // the text ends inside a sequence that would be valid if it went on
  };
  Kind kind;
  std::size_t index;    // offset of the first bad byte = length of the valid prefix
  std::uint8_t length;  // Invalid: bytes of the maximal invalid subpart (1 to 3);
                        // Incomplete: bytes present of the cut sequence (1 to 3)

  // "invalid utf-8 sequence of {length} bytes from index {index}" or
  // "incomplete utf-8 byte sequence from index {index}".
  std::string message() const;
};

// Nothing when `text` is valid UTF-8 (no surrogates, no overlongs, nothing above
// U+10FFFF); otherwise the first error.
std::optional<Utf8Error> validate_utf8(std::string_view text);

// One character decoded at a position.
struct Utf8Char {
  enum Status : std::uint8_t { Ok, Invalid, Incomplete };
  Status status;
  std::uint8_t length;  // Ok: bytes of the character; otherwise as in Utf8Error
  char32_t cp;          // the code point when Ok, U+FFFD otherwise
};

namespace detail {

// Decodes a sequence whose lead byte p[0] >= 0x80; `avail` >= 1 bytes are readable.
// Each byte is checked against the range that keeps the sequence valid (which rules out
// overlongs, surrogates and code points above U+10FFFF), so the byte count at the
// first failure is the maximal invalid subpart.
inline Utf8Char decode_multibyte(const unsigned char* p, std::size_t avail) noexcept {
  const unsigned char b0 = p[0];
  unsigned len;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xbf;  // valid range of the second byte
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    len = 2, cp = b0 & 0x1f;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    len = 3, cp = b0 & 0x0f;
    if (b0 == 0xe0) lo = 0xa0;  // overlong below U+0800
    if (b0 == 0xed) hi = 0x9f;  // surrogates U+D800..U+DFFF
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    len = 4, cp = b0 & 0x07;
    if (b0 == 0xf0) lo = 0x90;  // overlong below U+10000
    if (b0 == 0xf4) hi = 0x8f;  // above U+10FFFF
  } else {
    return {Utf8Char::Invalid, 1, 0xfffd};  // continuation byte, C0, C1, F5..FF
  }
  for (unsigned k = 1; k < len; ++k) {
    if (k == avail) return {Utf8Char::Incomplete, static_cast<std::uint8_t>(k), 0xfffd};
    const unsigned char b = p[k];
    if (b < lo || b > hi) return {Utf8Char::Invalid, static_cast<std::uint8_t>(k), 0xfffd};
    cp = (cp << 6) | (b & 0x3f);
    lo = 0x80, hi = 0xbf;
  }
  return {Utf8Char::Ok, static_cast<std::uint8_t>(len), cp};
}

}  // namespace detail

// Decodes the character starting at text[pos]; requires pos < text.size(). Reads no
// byte at or past text.size().
inline Utf8Char decode_utf8(std::string_view text, std::size_t pos) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + pos;
  if (p[0] < 0x80) return {Utf8Char::Ok, 1, p[0]};
  return detail::decode_multibyte(p, text.size() - pos);
}

// The byte length (1 to 4) of the well-formed character at p[0], or 0 when the bytes
// there start no character (the scanners' check); reads at most `avail` >= 1 bytes.
inline std::size_t utf8_char_length(const unsigned char* p, std::size_t avail) noexcept {
  if (p[0] < 0x80) return 1;
  const Utf8Char c = detail::decode_multibyte(p, avail);
  return c.status == Utf8Char::Ok ? c.length : 0;
}

// The text with each invalid or cut sequence replaced by U+FFFD (the text itself when it
// is valid UTF-8), for messages that show bytes as text.
std::string utf8_lossy(std::string_view text);

// Writes the UTF-8 form of `cp` (a scalar value: not a surrogate, at most U+10FFFF) at
// `out`, which has room for 4 bytes; returns its length (1 to 4).
inline std::size_t put_utf8(char32_t cp, char* out) noexcept {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xc0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3f));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xe0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out[2] = static_cast<char>(0x80 | (cp & 0x3f));
    return 3;
  }
  out[0] = static_cast<char>(0xf0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
  out[3] = static_cast<char>(0x80 | (cp & 0x3f));
  return 4;
}

// Appends the UTF-8 form of `cp`, which must be a scalar value.
void append_utf8(char32_t cp, std::string& out);

// The number of characters of valid UTF-8 text: its bytes that continue no sequence.
std::size_t utf8_char_count(std::string_view text) noexcept;

// True when `pos` is 0, text.size(), or the index of a byte that is not a
// continuation byte; false past the end.
bool is_utf8_boundary(std::string_view text, std::size_t pos) noexcept;

// The longest prefix of at most `max_bytes` bytes that ends on a character boundary.
std::string_view truncate_utf8_prefix(std::string_view text, std::size_t max_bytes) noexcept;

}  // namespace kernel::base
