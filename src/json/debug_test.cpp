/*
 * Table-driven tests for debug_quote and debug_quoted. Each QuoteCase gives an input and the
 * expected output without its surrounding quotes. The parameterized test adds those quotes and
 * compares. A separate test checks that debug_quote appends to text already in the string.
 */
#include "json/debug.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>


namespace kernel::json {
namespace {

using namespace std::string_view_literals;

struct QuoteCase {
  const char* name;
  std::string_view in;
  // The quotes are added in the test body, so rows list only the escaped content.
  std::string_view out;  // without the surrounding quotes
};

// Makes gtest print the case name for a failing row instead of dumping the raw bytes of the
// struct.
void PrintTo(const QuoteCase& c, std::ostream* os) { *os << c.name; }

const QuoteCase kQuoteCases[] = {
    {"empty", ""sv, ""sv},
    {"ascii", "wf-a b.c"sv, "wf-a b.c"sv},
    {"double quote", "say \"hi\""sv, "say \\\"hi\\\""sv},
    {"single quote unchanged", "it's"sv, "it's"sv},
    {"backslash", "a\\b"sv, "a\\\\b"sv},
    {"tab", "a\tb"sv, "a\\tb"sv},
    {"carriage return", "a\rb"sv, "a\\rb"sv},
    {"line feed", "a\nb"sv, "a\\nb"sv},
    {"nul", "a\0b"sv, "a\\0b"sv},
    {"other C0 control", "\x01"sv, "\\u{1}"sv},
    {"escape control", "\x1b[0m"sv, "\\u{1b}[0m"sv},
    {"unit separator", "\x1f"sv, "\\u{1f}"sv},
    {"DEL", "\x7f"sv, "\\u{7f}"sv},
    {"C1 control U+0085", "\xc2\x85"sv, "\\u{85}"sv},
    {"no-break space U+00A0 (Zs)", "a\xc2\xa0" "b"sv, "a\\u{a0}b"sv},
    {"soft hyphen U+00AD (Cf)", "\xc2\xad"sv, "\\u{ad}"sv},
    {"latin-1 letter", "caf\xc3\xa9"sv, "caf\xc3\xa9"sv},
    {"zero width space U+200B", "a\xe2\x80\x8b"sv, "a\\u{200b}"sv},
    {"byte order mark U+FEFF", "\xef\xbb\xbfx"sv, "\\u{feff}x"sv},
    {"line separator U+2028", "a\xe2\x80\xa8"sv, "a\\u{2028}"sv},
    {"paragraph separator U+2029", "\xe2\x80\xa9"sv, "\\u{2029}"sv},
    {"combining acute at start", "\xcc\x81" "a"sv, "\\u{301}a"sv},
    {"combining acute after a letter", "e\xcc\x81"sv, "e\\u{301}"sv},
    {"enclosing circle U+20DD (Me)", "1\xe2\x83\x9d"sv, "1\\u{20dd}"sv},
    {"zero width non-joiner U+200C", "\xe2\x80\x8c"sv, "\\u{200c}"sv},
    {"CJK", "\xe4\xb8\xad\xe6\x96\x87"sv, "\xe4\xb8\xad\xe6\x96\x87"sv},
    {"hangul syllable", "\xea\xb0\x80"sv, "\xea\xb0\x80"sv},
    {"emoji", "\xf0\x9f\x98\x80!"sv, "\xf0\x9f\x98\x80!"sv},
    // A skin tone modifier joins the grapheme before it but is a symbol, not Grapheme_Extend.
    {"emoji with skin tone modifier", "\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd"sv, "\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd"sv},
    {"variation selector 16 U+FE0F", "\xe2\x9d\xa4\xef\xb8\x8f"sv, "\xe2\x9d\xa4\\u{fe0f}"sv},
    {"zero width joiner U+200D (Cf)", "\xe2\x80\x8d"sv, "\\u{200d}"sv},
    {"ideographic space U+3000 (Zs)", "\xe3\x80\x80"sv, "\\u{3000}"sv},
    {"private use U+E000", "\xee\x80\x80"sv, "\\u{e000}"sv},
    {"noncharacter U+FFFF", "\xef\xbf\xbf"sv, "\\u{ffff}"sv},
    {"unassigned plane 3 U+3FFFD", "\xf0\xbf\xbf\xbd"sv, "\\u{3fffd}"sv},
    {"last code point U+10FFFF", "\xf4\x8f\xbf\xbf"sv, "\\u{10ffff}"sv},
    {"replacement character U+FFFD", "\xef\xbf\xbd"sv, "\xef\xbf\xbd"sv},
    // Bytes that are not valid UTF-8 are written \x{hh} one at a time, never read past the end.
    {"stray continuation", "a\x80z"sv, "a\\x{80}z"sv},
    {"0xff", "\xff"sv, "\\x{ff}"sv},
    {"truncated at end", "a\xe4\xb8"sv, "a\\x{e4}\\x{b8}"sv},
    {"truncated before ascii", "\xe4\xb8z"sv, "\\x{e4}\\x{b8}z"sv},
    {"overlong slash", "\xc0\xaf"sv, "\\x{c0}\\x{af}"sv},
    {"surrogate", "\xed\xa0\x80"sv, "\\x{ed}\\x{a0}\\x{80}"sv},
    {"above U+10FFFF", "\xf4\x90\x80\x80"sv, "\\x{f4}\\x{90}\\x{80}\\x{80}"sv},
    {"lone lead at end", "\xf0"sv, "\\x{f0}"sv},
};

class DebugQuote : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(DebugQuote, Quotes) {
  const QuoteCase& c = GetParam();
  // Wraps the expected content in double quotes, the only part the table leaves out.
  EXPECT_EQ(debug_quoted(c.in), "\"" + std::string(c.out) + "\"") << c.name;
}

// Runs one Quotes test per row of kQuoteCases under the prefix Rows.
INSTANTIATE_TEST_SUITE_P(Rows, DebugQuote, ::testing::ValuesIn(kQuoteCases));

// debug_quote keeps what is already in out and adds the quoted text after it. That lets callers
// build forms such as NodeId("...") without a temporary string.
TEST(DebugQuote, AppendsToExistingText) {
  std::string out = "NodeId(";
  debug_quote("wf-a", out);
  out += ')';
  EXPECT_EQ(out, "NodeId(\"wf-a\")");
}

}  // namespace
}  // namespace kernel::json
