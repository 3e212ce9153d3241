/*
 * Tests the UTF-8 helpers with tables whose rows sit on the edges of each rule, and with seeded
 * random strings checked against a plain reference. The validator's error rows are a parameterised
 * suite, so each row runs and fails on its own. The random tests compare the word-at-a-time
 * validator with decode_utf8 run from the start, and utf8_char_length with the validator. This
 * makes any disagreement about where an error falls show up as a differing index, kind or length.
 */
#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <string_view>

namespace kernel::base {
namespace {

using namespace std::string_view_literals;

// One validator row: the input and the exact error expected from it, with its kind, index and
// length as in Utf8Error.
struct ErrorCase {
  const char* name;
  std::string_view in;
  Utf8Error::Kind kind;
  std::size_t index;
  std::uint8_t length;
};

// gtest prints a parameter through this, so a failing row is shown by its name rather than as raw
// bytes.
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

constexpr auto I = Utf8Error::Invalid;
constexpr auto E = Utf8Error::Incomplete;

// Traces: in "four-byte cut by a new lead", F0 9F passes and the third byte F0 is outside 80..BF,
// so the result is Invalid with length 2. E0 80 is Invalid even at the end, because 80 is below
// E0's floor of A0, while E0 A0 could still go on and so is Incomplete. The 28-byte ASCII row
// skips 16 bytes, then 8, then checks the last 4 byte by byte, stopping at 27.
const ErrorCase kErrorCases[] = {
    {"0xff then ascii", "\xff\x7b"sv, I, 0, 1},
    {"stray continuation", "ab\x80"sv, I, 2, 1},
    {"C0 overlong lead", "\xc0\xaf"sv, I, 0, 1},
    {"C1 overlong lead", "\xc1\xbf"sv, I, 0, 1},
    {"F5 lead", "\xf5\x80\x80\x80"sv, I, 0, 1},
    {"three-byte overlong E0 80", "\xe0\x80\x80"sv, I, 0, 1},
    {"four-byte overlong F0 80", "\xf0\x80\x80\x80"sv, I, 0, 1},
    {"surrogate ED A0 80", "x\xed\xa0\x80"sv, I, 1, 1},
    {"above U+10FFFF F4 90", "\xf4\x90\x80\x80"sv, I, 0, 1},
    {"two-byte lead then ascii", "\xc3(a"sv, I, 0, 1},
    {"three-byte cut by ascii", "\xe2\x82("sv, I, 0, 2},
    {"four-byte cut by ascii after 3", "\xf0\x9f\x98 "sv, I, 0, 3},
    {"four-byte cut by a new lead", "\xf0\x9f\xf0\x9f\x98\x80"sv, I, 0, 2},
    {"two-byte lead at end", "abc\xc3"sv, E, 3, 1},
    {"three-byte cut at end after 2", "\xe2\x82"sv, E, 0, 2},
    {"four-byte cut at end after 3", "ok \xf0\x9f\x98"sv, E, 3, 3},
    {"E0 A0 at end is incomplete", "\xe0\xa0"sv, E, 0, 2},
    {"E0 80 at end is invalid", "\xe0\x80"sv, I, 0, 1},
    {"ED A0 at end is invalid", "\xed\xa0"sv, I, 0, 1},
    {"F4 90 at end is invalid", "\xf4\x90"sv, I, 0, 1},
    // The ASCII fast path must stop on the right byte inside a word and across words.
    {"error after a long ascii run", "0123456789abcdefghijklmnopq\xff"sv, I, 27, 1},
    {"error at the last byte of a word", "0123456\xfe"
                                         "89abcdef"sv, I, 7, 1},
    {"error after valid multibyte text", "\xe4\xb8\xad\xe6\x96\x87\xe4\xb8\xad\xe6\x96\x87 \x80"sv, I, 13, 1},
};

class Utf8Validate : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(Utf8Validate, ReportsTheFirstError) {
  const ErrorCase& c = GetParam();
  const auto e = validate_utf8(c.in);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->kind, c.kind);
  EXPECT_EQ(e->index, c.index);
  EXPECT_EQ(e->length, c.length);
}

INSTANTIATE_TEST_SUITE_P(Rows, Utf8Validate, ::testing::ValuesIn(kErrorCases));

// Covers the empty text, an embedded NUL kept by the sv literal, the lowest and highest value of
// each length, and both sides of the surrogate gap.
TEST(Utf8Validate, AcceptsValidText) {
  for (std::string_view s : {""sv, "plain ascii of more than sixteen bytes, quite a few more"sv,
                             "\x00\x7f"sv, "\xc2\x80\xdf\xbf"sv, "\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf"sv,
                             "\xf0\x90\x80\x80\xf4\x8f\xbf\xbf"sv, "mixed \xe4\xb8\xad text \xf0\x9f\x98\x80 end"sv}) {
    EXPECT_FALSE(validate_utf8(s).has_value()) << s;
  }
}

// The word-at-a-time ASCII skipping must agree with plain character-by-character decoding
// wherever the first error falls relative to word boundaries.
TEST(Utf8Validate, FastPathAgreesWithCharacterDecoding) {
  // The first five pieces are valid characters of one to four bytes. The last five are a stray
  // continuation byte, FF, two cut sequences and an encoded surrogate.
  const std::string_view pieces[] = {"a"sv, "0123456789"sv, "\xc3\xa9"sv, "\xe2\x82\xac"sv, "\xf0\x9f\x98\x80"sv,
                                     "\x80"sv, "\xff"sv, "\xe2\x82"sv, "\xed\xa0\x80"sv, "\xf0\x9f"sv};
  std::mt19937 rng(12345);
  for (int round = 0; round < 2000; ++round) {
    std::string s;
    const int n = static_cast<int>(rng() % 12);
    for (int k = 0; k < n; ++k) {
      // Mostly valid pieces, so that errors land at many offsets.
      const std::size_t pick = rng() % 40 < 37 ? rng() % 5 : 5 + rng() % 5;
      s += pieces[pick];
    }
    std::optional<Utf8Error> expect;
    // Reference: decode from the start, and the first non-Ok character gives the expected error.
    for (std::size_t i = 0; i < s.size();) {
      const Utf8Char c = decode_utf8(s, i);
      if (c.status != Utf8Char::Ok) {
        expect = Utf8Error{c.status == Utf8Char::Incomplete ? Utf8Error::Incomplete : Utf8Error::Invalid, i, c.length};
        break;
      }
      i += c.length;
    }
    const auto got = validate_utf8(s);
    ASSERT_EQ(got.has_value(), expect.has_value()) << s;
    if (got) {
      EXPECT_EQ(got->index, expect->index) << s;
      EXPECT_EQ(got->kind, expect->kind) << s;
      EXPECT_EQ(got->length, expect->length) << s;
    }
  }
}

TEST(Utf8Error, Messages) {
  EXPECT_EQ((Utf8Error{Utf8Error::Invalid, 0, 1}).message(), "invalid utf-8 sequence of 1 bytes from index 0");
  EXPECT_EQ((Utf8Error{Utf8Error::Invalid, 12, 3}).message(), "invalid utf-8 sequence of 3 bytes from index 12");
  EXPECT_EQ((Utf8Error{Utf8Error::Incomplete, 7, 2}).message(), "incomplete utf-8 byte sequence from index 7");
}

// ED caps its second byte at 9F, so ED A0 fails at that byte with length 1. Starting at index 1 of
// the emoji makes 9F a lead byte, which is Invalid with length 1.
TEST(Utf8Decode, DecodesEachLengthAndReportsErrors) {
  struct Row {
    std::string_view in;
    std::size_t pos;
    Utf8Char::Status status;
    std::uint8_t length;
    char32_t cp;
  } rows[] = {
      {"a"sv, 0, Utf8Char::Ok, 1, U'a'},
      {"x\xc3\xa9"sv, 1, Utf8Char::Ok, 2, 0xe9},
      {"\xe2\x82\xac"sv, 0, Utf8Char::Ok, 3, 0x20ac},
      {"\xf0\x9f\x98\x80"sv, 0, Utf8Char::Ok, 4, 0x1f600},
      {"\xf4\x8f\xbf\xbf"sv, 0, Utf8Char::Ok, 4, 0x10ffff},
      {"\xed\xa0\x80"sv, 0, Utf8Char::Invalid, 1, 0xfffd},
      {"\xf0\x9f\x98"sv, 0, Utf8Char::Incomplete, 3, 0xfffd},
      {"\xf0\x9f\x98\x80"sv, 1, Utf8Char::Invalid, 1, 0xfffd},
  };
  for (const Row& r : rows) {
    const Utf8Char c = decode_utf8(r.in, r.pos);
    EXPECT_EQ(c.status, r.status) << r.in;
    EXPECT_EQ(c.length, r.length) << r.in;
    EXPECT_EQ(c.cp, r.cp) << r.in;
  }
}

TEST(Utf8Decode, DecodesWhatAppendEncodes) {
  // Values on both sides of each length boundary (7F/80, 7FF/800, FFFF/10000) and of the surrogate
  // gap, plus 0 and the highest scalar value.
  for (char32_t cp : {0x0u, 0x7fu, 0x80u, 0x7ffu, 0x800u, 0xd7ffu, 0xe000u, 0xffffu, 0x10000u, 0x10ffffu}) {
    std::string s;
    append_utf8(cp, s);
    EXPECT_FALSE(validate_utf8(s).has_value()) << static_cast<std::uint32_t>(cp);
    const Utf8Char c = decode_utf8(s, 0);
    EXPECT_EQ(c.status, Utf8Char::Ok);
    EXPECT_EQ(c.length, s.size());
    EXPECT_EQ(c.cp, cp);
  }
}

// The scanners' check (the JSON reader's strings): the length of a well-formed character,
// 0 for anything else, with the bytes given exactly as available so that a read past
// them shows under the address sanitizer.
TEST(Utf8CharLength, LengthOfAWellFormedCharacterOrZero) {
  const struct {
    std::string_view in;
    std::size_t length;
  } rows[] = {
      {"a"sv, 1},
      {"\x7f"sv, 1},
      {"\xc2\x80"sv, 2},
      {"\xdf\xbf"sv, 2},
      {"\xe0\xa0\x80"sv, 3},
      {"\xed\x9f\xbf"sv, 3},
      {"\xef\xbf\xbf"sv, 3},
      {"\xf0\x90\x80\x80"sv, 4},
      {"\xf4\x8f\xbf\xbf"sv, 4},
      {"\xc3\xa9 and more"sv, 2},  // only the first character counts
      {"\x80"sv, 0},              // a continuation byte as lead
      {"\xc0\x80"sv, 0},          // overlong leads
      {"\xc1\xbf"sv, 0},
      {"\xe0\x9f\xbf"sv, 0},      // overlong three-byte form
      {"\xed\xa0\x80"sv, 0},      // a surrogate
      {"\xf0\x8f\xbf\xbf"sv, 0},  // overlong four-byte form
      {"\xf4\x90\x80\x80"sv, 0},  // above U+10FFFF
      {"\xf5\x80\x80\x80"sv, 0},
      {"\xff"sv, 0},
      {"\xc3"sv, 0},              // cut by the end of the bytes
      {"\xe2\x82"sv, 0},
      {"\xf0\x9f\x98"sv, 0},
      {"\xe2\x82("sv, 0},         // cut by another byte
      {"\xf0\x9f\x98\xf0"sv, 0},
  };
  for (const auto& r : rows) {
    // A string literal has a readable NUL after its bytes, which would hide a read of one byte
    // past the end; an exact-size heap copy has none.
    const auto bytes = std::make_unique<unsigned char[]>(r.in.size());
    std::memcpy(bytes.get(), r.in.data(), r.in.size());
    EXPECT_EQ(utf8_char_length(bytes.get(), r.in.size()), r.length) << testing::PrintToString(r.in);
  }
}

// The scanners and the validator accept the same texts, character by character.
TEST(Utf8CharLength, AgreesWithTheValidator) {
  std::mt19937 rng(777);
  for (int round = 0; round < 5000; ++round) {
    // Lengths of 1 to 5 bytes. Each byte is ASCII about one time in three and otherwise
    // 0x80..0xFF, so leads, continuations and invalid bytes mix at random.
    std::string s(1 + rng() % 5, '\0');
    for (char& c : s) c = static_cast<char>(rng() % 3 == 0 ? rng() % 0x80 : 0x80 + rng() % 0x80);
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    bool valid = true;
    for (std::size_t i = 0; i < s.size() && valid;) {
      const std::size_t n = utf8_char_length(p + i, s.size() - i);
      valid = n != 0;
      i += n;
    }
    EXPECT_EQ(valid, !validate_utf8(s).has_value()) << testing::PrintToString(s);
  }
}

TEST(Utf8CharCount, CountsCharactersNotBytes) {
  const struct {
    std::string_view in;
    std::size_t chars;
  } rows[] = {
      {""sv, 0},
      {"abc"sv, 3},
      {"a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"sv, 4},  // a é € 😀
      {"\xe7\xba\xa6\xe6\x9d\x9f"sv, 2},
      {"\x00\x7f"sv, 2},
  };
  // The "\x00\x7f" row relies on the sv literal keeping its embedded NUL, so it counts as 2
  // characters.
  for (const auto& r : rows) EXPECT_EQ(utf8_char_count(r.in), r.chars) << testing::PrintToString(r.in);
}

TEST(Utf8Boundary, BoundariesAndTruncation) {
  const std::string_view s = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";  // a é € 😀 at 0, 1, 3, 6; size 10
  // One entry per position 0..10; positions 2, 4, 5, 7, 8 and 9 hold continuation bytes.
  const bool expect[] = {true, true, false, true, false, false, true, false, false, false, true};
  for (std::size_t i = 0; i <= s.size(); ++i) EXPECT_EQ(is_utf8_boundary(s, i), expect[i]) << i;
  EXPECT_FALSE(is_utf8_boundary(s, 11));

  // Entries for max 0..11: for example, max 9 walks back to the emoji's lead at 6. Max 10 and 11
  // take the max_bytes >= size shortcut and return the whole text.
  const std::size_t prefix[] = {0, 1, 1, 3, 3, 3, 6, 6, 6, 6, 10, 10};
  for (std::size_t max = 0; max <= 11; ++max) EXPECT_EQ(truncate_utf8_prefix(s, max), s.substr(0, prefix[max])) << max;
}

}  // namespace
}  // namespace kernel::base
