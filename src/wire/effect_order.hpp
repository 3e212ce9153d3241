// The order in which the host sees pending effects: by the step number minted into the
// effect id, then the effect number, then the id's bytes. Numbers compare as numbers, so
// step 9 precedes step 10; an id whose numbers do not parse sorts after those that do.
#pragma once

#include <cstdint>
#include <string_view>

namespace kernel::wire {

struct EffectIdOrderKey {
  std::uint64_t step = 0;
  std::uint64_t effect = 0;
  std::string_view id;

  auto operator<=>(const EffectIdOrderKey&) const = default;
};

// The key of an id minted as "{operation}:step:{n}:effect:{m}". The step text runs from
// ":step:" to the next ":"; the effect text runs from ":effect:" to the end of the id.
// Each is an optional "+" and one or more digits within u64, else the largest u64.
EffectIdOrderKey effect_id_order_key(std::string_view id);

}  // namespace kernel::wire
