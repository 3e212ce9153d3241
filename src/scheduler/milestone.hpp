// The milestone gate: the phase machine of a verification contract. A passed verdict
// mounts what the current phase unlocks and moves to the next phase (or completes the
// operation after the last); a failed one tells the agent why and the loop goes on.
#pragma once

#include <optional>
#include <cstdint>
#include <string>
#include <string_view>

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

// A failed-verdict count the checkpoint can carry: it stops at 2^32-1.
inline constexpr std::uint64_t kMaxBlockedCount = 0xFFFFFFFFull;

// Installs the phases of the named contract (unlock names resolved against the tool
// catalog, then the skill catalog, else bare tool entries) at the first phase.
void install_milestone_phases(SemanticKernel& k, const config::ResolvedOperationConfig& config,
                              std::string_view contract_id);

// The id of the current phase; none without a contract or once every phase passed.
std::optional<std::string> current_milestone_phase(const SemanticKernel& k);

// Applies one verdict (the step's notes are emptied first) and returns the step's action.
// A pass that would complete the operation while a critical interrupt waits for the model
// continues the turn instead: the model decided to finish before it saw the interrupt.
KernelAction apply_milestone_verdict(SemanticKernel& k, MilestoneVerdict verdict);

}  // namespace kernel::scheduler
