/*
 * Parses an optional '+' then decimal digits into a u64, refusing overflow.
 */
#include "base/decimal.hpp"

#include <limits>

namespace kernel::base {

std::optional<std::uint64_t> parse_decimal_u64(std::string_view text) noexcept {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // With v = 1844674407370955161, d = 5 gives 2^64 - 1, while d = 6 is refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace kernel::base
