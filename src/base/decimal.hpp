// Decimal numbers in ids and host texts: one optional leading '+', then digits only.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kernel::base {

// The u64 `text` spells: one optional leading '+', then at least one digit 0-9 (leading
// zeros allowed); nothing for any other byte, an empty text, or a value above 2^64 - 1.
std::optional<std::uint64_t> parse_decimal_u64(std::string_view text) noexcept;

}  // namespace kernel::base
