/*
 * Decodes and writes the u64 number forms of observations, switching to a decimal string only in
 * canonical output above 2^53 - 1.
 */
#include "projection/number.hpp"

#include "json/write.hpp"
#include "wire/numeric.hpp"

namespace kernel::projection {

json::Res<void> SafeU64::decode(json::Src& s, std::uint64_t& v) { return json::decode(s, v); }

json::Res<void> SafeCount::decode(json::Src& s, std::uint64_t& v) {
  KTRY(v, json::decode_unsigned(s, ~std::uint64_t{0}, "usize"));
  return {};
}

void SafeU64::write(std::uint64_t v, json::Writer& w) {
  // Example: 2^53 stays an integer in the text form but becomes its decimal string in canonical
  // bytes.
  if (w.canonical && v > json::kMaxSafeInteger)
    wire::write_decimal_u64(v, w.out);
  else
    json::append_u64(v, w.out);
}

}  // namespace kernel::projection
