/*
 * Tests the hex writers: byte spans through all three byte paths, every single byte value read
 * back, and numbers without leading zeros.
 */
#include "base/hex.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace kernel::base {
namespace {

TEST(Hex, BytesAreTwoLowercaseDigitsHighHalfFirst) {
  const struct {
    std::vector<std::uint8_t> bytes;
    const char* text;
  } rows[] = {
      {{}, ""},
      {{0x00}, "00"},
      {{0x0f, 0xf0}, "0ff0"},
      {{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}, "0123456789abcdef"},
      {{0xff, 0x7f, 0x80}, "ff7f80"},
  };
  // Each row checks to_hex, append_hex after existing text (which must stay untouched), and
  // byte-by-byte appends, so all three paths agree.
  for (const auto& r : rows) {
    EXPECT_EQ(to_hex(r.bytes), r.text);
    std::string appended = "x:";
    append_hex(r.bytes, appended);
    EXPECT_EQ(appended, std::string("x:") + r.text);
    std::string one_by_one;
    for (std::uint8_t b : r.bytes) append_hex_byte(b, one_by_one);
    EXPECT_EQ(one_by_one, r.text);
  }
}

TEST(Hex, EveryByteWritesItsOwnPair) {
  // The pair of each byte reads back as that byte: no digit table slip for any value.
  for (unsigned b = 0; b < 256; ++b) {
    // The third char stays zero so stoul sees a terminated two-digit string.
    char two[3] = {};
    EXPECT_EQ(put_hex_byte(static_cast<std::uint8_t>(b), two), two + 2);
    // Parsing back in base 16 must give the byte, e.g. 0xab writes "ab", which reads as 171.
    EXPECT_EQ(std::stoul(two, nullptr, 16), b);
    EXPECT_TRUE((two[0] >= '0' && two[0] <= '9') || (two[0] >= 'a' && two[0] <= 'f')) << two;
  }
}

TEST(Hex, NumbersHaveNoLeadingZeros) {
  const struct {
    std::uint32_t v;
    const char* text;
  } rows[] = {{0, "0"}, {0xa, "a"}, {0x10, "10"}, {0x7f, "7f"}, {0x10ffff, "10ffff"}, {0xffffffff, "ffffffff"}};
  for (const auto& r : rows) {
    // The "<" prefix shows that append_hex_u32 appends rather than overwrites.
    std::string out = "<";
    append_hex_u32(r.v, out);
    EXPECT_EQ(out, std::string("<") + r.text);
  }
}

}  // namespace
}  // namespace kernel::base
