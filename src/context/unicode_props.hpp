// Unicode character properties of the context manager's text views. The tables are
// generated (scripts/gen_context_unicode.py) and committed.
#pragma once

#include <cstddef>

namespace kernel::context {

bool is_alphabetic(char32_t cp) noexcept;  // the Alphabetic property
bool is_numeric(char32_t cp) noexcept;     // general category N
bool is_white_space(char32_t cp) noexcept; // the White_Space property
// The full lower-case mapping of one character (one to three characters), without
// context or language rules; returns how many were written.
std::size_t lower_case(char32_t cp, char32_t (&out)[3]) noexcept;

}  // namespace kernel::context
