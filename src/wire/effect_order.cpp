/*
 * Builds the sort key for an effect id by pulling the step and effect numbers out of its text. A
 * missing marker or a number that fails to parse leaves the largest u64, which places the id after
 * ids whose numbers parse.
 */
#include "wire/effect_order.hpp"

#include <limits>

#include "base/decimal.hpp"

namespace kernel::wire {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t parse_or_max(std::string_view t) { return base::parse_decimal_u64(t).value_or(kMax); }

}  // namespace

EffectIdOrderKey effect_id_order_key(std::string_view id) {
  EffectIdOrderKey key{kMax, kMax, id};
  constexpr std::string_view kStep = ":step:";
  constexpr std::string_view kEffect = ":effect:";
  if (auto at = id.find(kStep); at != std::string_view::npos) {
    std::string_view rest = id.substr(at + kStep.size());
    // For example, "op:step:12:effect:3" gives step 12 from the text "12" and effect 3; only the
    // first ":step:" is used.
    key.step = parse_or_max(rest.substr(0, rest.find(':')));
  }
  if (auto at = id.find(kEffect); at != std::string_view::npos) key.effect = parse_or_max(id.substr(at + kEffect.size()));
  return key;
}

}  // namespace kernel::wire
