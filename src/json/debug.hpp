// The debug-quoted form of a text, used in refusal sentences ("invalid type: string
// \"...\"", NodeId("..."), scalar messages) and in Python representations.
//
// The text goes between double quotes. A double quote, a backslash, tab, carriage
// return, line feed and NUL are written \" \\ \t \r \n \0. Other control characters,
// characters that extend a preceding grapheme (wherever they stand) and characters
// that are not printable are written \u{h}: the code point in lowercase hex without
// leading zeros. Every other character, the single quote included, is copied as is.
//
// The input is expected to be valid UTF-8. A byte that does not start a valid sequence
// is written \x{hh} (lowercase, two digits) and quoting resumes at the next byte, so
// the output is always valid UTF-8 and nothing is read past the end.
#pragma once

#include <string>
#include <string_view>

namespace kernel::json {

// Appends the quoted form of `utf8` to `out`.
void debug_quote(std::string_view utf8, std::string& out);

// The quoted form of `utf8` as a new string.
std::string debug_quoted(std::string_view utf8);

}  // namespace kernel::json
