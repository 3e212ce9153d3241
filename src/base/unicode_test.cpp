#include "base/unicode.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

namespace kernel::base {
namespace {

TEST(Unicode, PrintableAndGraphemeExtendRangeEdges) {
  // Ends of ranges are where an off-by-one in the table or the search shows.
  EXPECT_TRUE(is_printable(U' '));
  EXPECT_TRUE(is_printable(U'~'));
  EXPECT_FALSE(is_printable(0x7f));
  EXPECT_FALSE(is_printable(0x9f));
  EXPECT_FALSE(is_printable(0xa0));
  EXPECT_TRUE(is_printable(0xa1));
  EXPECT_FALSE(is_printable(0xd800));
  EXPECT_FALSE(is_printable(0x110000));
  EXPECT_TRUE(is_printable(0x4e00));
  EXPECT_TRUE(is_printable(0x9fff));
  EXPECT_TRUE(is_printable(0x1f600));
  EXPECT_FALSE(is_grapheme_extend(0x2ff));
  EXPECT_TRUE(is_grapheme_extend(0x300));
  EXPECT_TRUE(is_grapheme_extend(0x36f));
  EXPECT_FALSE(is_grapheme_extend(0x370));
  EXPECT_TRUE(is_grapheme_extend(0xe01ef));  // last variation selector
  EXPECT_FALSE(is_grapheme_extend(0xe01f0));
  EXPECT_FALSE(is_grapheme_extend(0x10ffff));
}

TEST(Unicode, ContextPropertiesAtTheirEdges) {
  // Each row sits on or just past an end of a range, or on an ASCII shortcut's border.
  const struct {
    char32_t cp;
    bool alphabetic, numeric, white_space;
  } rows[] = {
      {U'@', false, false, false},  {U'A', true, false, false},   {U'Z', true, false, false},
      {U'[', false, false, false},  {U'`', false, false, false},  {U'z', true, false, false},
      {U'/', false, false, false},  {U'0', false, true, false},   {U'9', false, true, false},
      {U':', false, false, false},  {U'\t', false, false, true},  {U'\r', false, false, true},
      {0x0e, false, false, false},  {U' ', false, false, true},   {0x85, false, false, true},
      {0xa0, false, false, true},   {0xaa, true, false, false},   {0xb2, false, true, false},
      {0x345, true, false, false},  {0x2167, true, true, false},  {0x3000, false, false, true},
      {0x4e00, true, false, false}, {0x200b, false, false, false}, {0x10ffff, false, false, false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(is_alphabetic(r.cp), r.alphabetic) << std::hex << static_cast<unsigned>(r.cp);
    EXPECT_EQ(is_numeric(r.cp), r.numeric) << std::hex << static_cast<unsigned>(r.cp);
    EXPECT_EQ(is_white_space(r.cp), r.white_space) << std::hex << static_cast<unsigned>(r.cp);
  }
}

TEST(Unicode, LowerCaseMapsOneCharacterToUpToThree) {
  const struct {
    char32_t cp;
    std::vector<char32_t> lower;
  } rows[] = {
      {U'A', {U'a'}},
      {U'a', {U'a'}},
      {U'@', {U'@'}},
      {0xc0, {0xe0}},            // À
      {0x130, {0x69, 0x307}},    // İ: the unconditional special casing
      {0x3a3, {0x3c3}},          // Σ: no final-sigma rule
      {0x4e00, {0x4e00}},        // inside the gap without mappings
      {0x2cf2, {0x2cf3}},        // the last mapping below the gap
      {0xa640, {0xa641}},        // the first mapping above it
      {0x10400, {0x10428}},      // outside the basic plane
      {0x10ffff, {0x10ffff}},
  };
  for (const auto& r : rows) {
    char32_t out[3] = {};
    const std::size_t n = lower_case(r.cp, out);
    EXPECT_EQ(std::vector<char32_t>(out, out + n), r.lower) << std::hex << static_cast<unsigned>(r.cp);
  }
}

}  // namespace
}  // namespace kernel::base
