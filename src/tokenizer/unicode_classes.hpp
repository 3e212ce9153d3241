// Character classes of the pre-tokenizer: letter, number, white space, other.
// The tables are generated (scripts/gen_unicode_classes.py) and committed.
#pragma once

#include <cstdint>

namespace kernel::tokenizer {

enum class CharClass : std::uint8_t { other = 0, letter = 1, number = 2, space = 3 };

namespace detail {
extern const std::uint8_t kClassBlockIndex[];  // one entry per 256 code points
extern const std::uint8_t kClassBlocks[];      // 256 classes per distinct block
}  // namespace detail

// The class of a code point; anything past U+10FFFF is other.
inline CharClass char_class(char32_t cp) noexcept {
  if (cp > 0x10FFFF) return CharClass::other;
  return static_cast<CharClass>(detail::kClassBlocks[detail::kClassBlockIndex[cp >> 8] * 256u + (cp & 0xFF)]);
}

}  // namespace kernel::tokenizer
