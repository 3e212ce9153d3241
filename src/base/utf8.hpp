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

// Decodes the character starting at text[pos]; requires pos < text.size(). Reads no
// byte at or past text.size().
Utf8Char decode_utf8(std::string_view text, std::size_t pos) noexcept;

// The text with each invalid or cut sequence replaced by U+FFFD (the text itself when it
// is valid UTF-8), for messages that show bytes as text.
std::string utf8_lossy(std::string_view text);

// Appends the UTF-8 form of `cp` (a scalar value: not a surrogate, at most U+10FFFF).
void append_utf8(char32_t cp, std::string& out);

// True when `pos` is 0, text.size(), or the index of a byte that is not a
// continuation byte; false past the end.
bool is_utf8_boundary(std::string_view text, std::size_t pos) noexcept;

// The longest prefix of at most `max_bytes` bytes that ends on a character boundary.
std::string_view truncate_utf8_prefix(std::string_view text, std::size_t max_bytes) noexcept;

}  // namespace kernel::base
