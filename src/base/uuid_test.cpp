/*
 * Checks the exact text made from given bytes, and the shape and fixed nibbles of random UUIDs.
 */
#include "base/uuid.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

namespace kernel::base {
namespace {

TEST(Uuid, FormatsAndSetsVersionAndVariant) {
  const struct {
    std::array<std::uint8_t, 16> bytes;
    const char* text;
  } rows[] = {
      {{}, "00000000-0000-4000-8000-000000000000"},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
       "ffffffff-ffff-4fff-bfff-ffffffffffff"},
      {{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef},
       "01234567-89ab-4def-8123-456789abcdef"},
      {{0, 0, 0, 0, 0, 0, 0x4a, 0, 0x9b, 0, 0, 0, 0, 0, 0, 0}, "00000000-0000-4a00-9b00-000000000000"},
  };
  // 0xff at byte 6 becomes (0x0f | 0x40) = 0x4f, and at byte 8 becomes (0x3f | 0x80) = 0xbf. The
  // last row's 0x4a and 0x9b already carry version and variant, so they come through unchanged.
  for (const auto& r : rows) EXPECT_EQ(format_uuid_v4(r.bytes), r.text);
}

TEST(Uuid, RandomHasTheV4Shape) {
  const std::string a = random_uuid_v4();
  ASSERT_EQ(a.size(), 36u);
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(a[i], '-') << a;
    } else {
      EXPECT_TRUE((a[i] >= '0' && a[i] <= '9') || (a[i] >= 'a' && a[i] <= 'f')) << a;
    }
  }
  // Position 14 is byte 6's high nibble, forced to 4. Position 19 is byte 8's high nibble, whose
  // bits are 10xx, so it is one of 8 to b.
  EXPECT_EQ(a[14], '4') << a;
  EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos) << a;
  EXPECT_NE(random_uuid_v4(), a);  // 122 random bits
}

}  // namespace
}  // namespace kernel::base
