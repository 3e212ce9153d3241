// The per-operation semantic kernel: the agent loop's state, built from the resolved
// configuration by the genesis step and driven one input at a time. It is a value: the
// transaction layer snapshots it before a step and restores the copy when the step is
// refused, so a copy must never see its original's later changes.
//
// For now it holds what the transaction frame reads (the noted observations and the
// kernel clock); the agent loop fills it in place.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "config/resolved.hpp"
#include "projection/observation.hpp"

namespace kernel::scheduler {

struct SemanticKernel {
  // Observations noted while a step runs; the driver moves them out after each step.
  std::vector<projection::KernelObservation> noted_observations;
  // The kernel clock, from the inputs' observed_at_ms: the start time is fixed by the
  // first input after configuration, the current time follows every input.
  std::optional<std::uint64_t> start_time_ms;
  std::optional<std::uint64_t> current_time_ms;
  // The time idle compaction measures from.
  std::uint64_t last_activity_ms = 0;

  bool operator==(const SemanticKernel&) const = default;

  static SemanticKernel from_config(const config::ResolvedOperationConfig& config);
};

}  // namespace kernel::scheduler
