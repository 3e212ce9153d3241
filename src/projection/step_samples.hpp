// Sample records for the planned-step tests and benchmarks: effects of every kind (a
// provider call of any size among them), observations of many kinds and terminals.
// Test and benchmark support only; nothing in the kernel uses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "effects/effect.hpp"
#include "projection/observation.hpp"
#include "projection/terminal.hpp"

namespace kernel::projection::samples {

// The JSON text of a call_provider effect kind whose candidate lists `entries` history
// entries and whose rendered context holds `turns` messages of about `turn_bytes` bytes.
std::string call_provider_text(std::size_t entries, std::size_t turns, std::size_t turn_bytes);
// One effect of every kind, the first a small provider call.
std::vector<effects::KernelEffect> effects_of_every_kind();
effects::KernelEffect effect_from_kind_text(const std::string& kind_text, std::size_t n);
std::vector<KernelObservation> observations();
std::vector<KernelTerminal> terminals();

}  // namespace kernel::projection::samples
