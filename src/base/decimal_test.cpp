#include "base/decimal.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace kernel::base {
namespace {

TEST(Decimal, ParsesDigitsWithOneOptionalPlus) {
  using O = std::optional<std::uint64_t>;
  const struct {
    std::string_view text;
    O value;
  } rows[] = {
      {"0", 0},
      {"7", 7},
      {"+7", 7},
      {"007", 7},  // leading zeros are allowed
      {"18446744073709551615", 18446744073709551615ull},
      {"+18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},  // one past the maximum
      {"18446744073709551620", std::nullopt},  // past it in the last digit only
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1a", std::nullopt},
      {"1/", std::nullopt},  // the bytes on either side of the digits
      {"1:", std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(parse_decimal_u64(r.text), r.value) << "\"" << r.text << "\"";
}

}  // namespace
}  // namespace kernel::base
