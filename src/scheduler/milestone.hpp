// The milestone gate: the phase machine of a verification contract. A passed verdict
// mounts what the current phase unlocks and moves to the next phase (or completes the
// operation after the last); a failed one tells the agent why and the loop goes on.
#pragma once

#include <optional>
#include <string>

#include "scheduler/action.hpp"
#include "scheduler/semantic_kernel.hpp"

namespace kernel::scheduler {

// The host's verdict on one phase, as the driver forms it from the check result.
struct MilestoneVerdict {
  std::string phase_id;
  std::optional<std::string> notes;
  bool passed = false;
  bool operator==(const MilestoneVerdict&) const = default;
};

// Applies one verdict (the step's notes are emptied first) and returns the step's action.
KernelAction apply_milestone_verdict(SemanticKernel& k, MilestoneVerdict verdict);

}  // namespace kernel::scheduler
