/*
 * Tests the saturating helpers with tables of edge rows: sums, differences and products at and
 * around each type's bound, increments at the maximum, optional sums, narrowing of integers and
 * doubles, and the 2^53 - 1 cap.
 */
#include "base/saturating.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>

namespace kernel::base {
namespace {

constexpr std::uint32_t kU32 = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kU64 = std::numeric_limits<std::uint64_t>::max();

// The edges where a hand-written clamp goes wrong: one below the bound, the bound itself,
// and sums whose wrapped value would look small (or even equal to an operand).
TEST(Saturating, AddStopsAtTheBoundOfTheFirstOperandsType) {
  const struct {
    std::uint32_t a, b, sum;
  } u32_rows[] = {
      {0, 0, 0}, {1, 2, 3}, {kU32 - 1, 1, kU32}, {kU32 - 1, 2, kU32}, {kU32, 1, kU32},
      {1, kU32, kU32}, {kU32, kU32, kU32}, {0x80000000u, 0x80000000u, kU32}, {0x80000000u, 0x7fffffffu, kU32},
  };
  // Each row runs in both orders, since saturation must not depend on which operand is near the
  // bound.
  for (const auto& r : u32_rows) {
    EXPECT_EQ(sat_add(r.a, r.b), r.sum) << r.a << " + " << r.b;
    EXPECT_EQ(sat_add(r.b, r.a), r.sum) << r.b << " + " << r.a;
  }
  const struct {
    std::uint64_t a, b, sum;
  } u64_rows[] = {
      {kU64 - 5, 5, kU64}, {kU64 - 5, 6, kU64}, {kU64, kU64, kU64}, {std::uint64_t{kU32}, 1, std::uint64_t{kU32} + 1},
  };
  // Rows near the u64 bound, plus the u32 maximum plus 1, which must widen rather than saturate at
  // the u32 bound.
  for (const auto& r : u64_rows) EXPECT_EQ(sat_add(r.a, r.b), r.sum);
  // A u32 sum past the u32 bound saturates there, not at the u64 bound.
  static_assert(std::is_same_v<decltype(sat_add(std::uint32_t{1}, 1u)), std::uint32_t>);
  // b is an int converted to the first operand's type; 200 + 100 exceeds 255 for uint8_t, so the
  // result is 255.
  static_assert(sat_add(std::uint8_t{200}, 100) == 255);
}

TEST(Saturating, SubStopsAtZero) {
  const struct {
    std::uint32_t a, b, diff;
  } rows[] = {{5, 3, 2}, {3, 5, 0}, {3, 3, 0}, {0, kU32, 0}, {kU32, 0, kU32}, {kU32, kU32 - 1, 1}};
  // For example, 0 - kU32 would wrap to 1 in plain u32 arithmetic; here it stops at 0.
  for (const auto& r : rows) EXPECT_EQ(sat_sub(r.a, r.b), r.diff) << r.a << " - " << r.b;
}

TEST(Saturating, MulStopsAtTheBound) {
  const struct {
    std::uint64_t a, b, product;
  } rows[] = {
      {0, kU64, 0},          {kU64, 0, 0},          {kU64 / 3, 3, kU64 / 3 * 3}, {kU64 / 3 + 1, 3, kU64},
      {1ull << 32, 1ull << 31, 1ull << 63}, {1ull << 32, 1ull << 32, kU64}, {kU64, 1, kU64},
  };
  // kU64 / 3 + 1 times 3 passes the bound since a > max / b; 2^32 times 2^32 overflows, while 2^32
  // times 2^31 is exactly 2^63 and fits.
  for (const auto& r : rows) EXPECT_EQ(sat_mul(r.a, r.b), r.product) << r.a << " * " << r.b;
}

TEST(Saturating, IncStaysAtTheMaximum) {
  EXPECT_EQ(sat_inc(std::uint32_t{0}), 1u);
  EXPECT_EQ(sat_inc(kU32 - 1), kU32);
  EXPECT_EQ(sat_inc(kU32), kU32);
  EXPECT_EQ(sat_inc(kU64), kU64);
}

TEST(Saturating, SumOfOptionalFiguresCountsAMissingOneAsNothing) {
  using O = std::optional<std::uint32_t>;
  const struct {
    O a, b, sum;
  } rows[] = {
      {std::nullopt, std::nullopt, std::nullopt}, {O{4}, std::nullopt, O{4}}, {std::nullopt, O{4}, O{4}},
      {O{4}, O{5}, O{9}}, {O{kU32}, O{1}, O{kU32}}, {O{0}, std::nullopt, O{0}},
  };
  // A present zero still counts as present, so {0, missing} gives 0 rather than missing.
  for (const auto& r : rows) EXPECT_EQ(sat_add_present(r.a, r.b), r.sum);
}

TEST(Saturating, NarrowingKeepsWhatFitsAndClampsTheRest) {
  EXPECT_EQ(saturate_cast<std::uint32_t>(std::uint64_t{0}), 0u);
  EXPECT_EQ(saturate_cast<std::uint32_t>(std::uint64_t{kU32}), kU32);
  EXPECT_EQ(saturate_cast<std::uint32_t>(std::uint64_t{kU32} + 1), kU32);  // would wrap to 0
  EXPECT_EQ(saturate_cast<std::uint32_t>(kU64), kU32);
  EXPECT_EQ(saturate_cast<std::uint32_t>(std::size_t{123}), 123u);
  EXPECT_EQ(saturate_cast<std::uint64_t>(kU64), kU64);
}

TEST(Saturating, DoublesTruncateTowardZeroWithinTheRange) {
  // NaN fails v > 0, so it takes the zero branch along with negatives and -0.0.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double v;
    std::uint32_t u32;
    std::uint64_t u64;
  } rows[] = {
      {nan, 0, 0},
      {-inf, 0, 0},
      {-1.5, 0, 0},
      {-0.0, 0, 0},
      {0.99, 0, 0},
      {1.99, 1, 1},
      {4294967294.5, kU32 - 1, 4294967294},
      {4294967295.0, kU32, 4294967295},
      {4294967296.0, kU32, 4294967296},
      {1e300, kU32, kU64},
      {inf, kU32, kU64},
      {18446744073709549568.0, kU32, 18446744073709549568ull},  // the largest double below 2^64
      {18446744073709551616.0, kU32, kU64},                     // 2^64
  };
  // Every row goes through both target widths, so a double between the two bounds clamps for u32
  // yet converts exactly for u64.
  for (const auto& r : rows) {
    EXPECT_EQ(saturate_cast<std::uint32_t>(r.v), r.u32) << r.v;
    // 2^64 equals the double cast of the u64 maximum, so the >= test catches it before a cast that
    // would be undefined.
    EXPECT_EQ(saturate_cast<std::uint64_t>(r.v), r.u64) << r.v;
  }
}

TEST(Saturating, SafeIntegerStopsAtTwoToTheFiftyThreeMinusOne) {
  // Checks the constant against its definition rather than trusting the literal.
  EXPECT_EQ(kMaxSafeInteger, (1ull << 53) - 1);
  EXPECT_EQ(saturate_safe_integer(0), 0u);
  EXPECT_EQ(saturate_safe_integer(kMaxSafeInteger), kMaxSafeInteger);
  EXPECT_EQ(saturate_safe_integer(kMaxSafeInteger + 1), kMaxSafeInteger);
  EXPECT_EQ(saturate_safe_integer(kU64), kMaxSafeInteger);
}

}  // namespace
}  // namespace kernel::base
