/*
 * Runs the phase machine of a verification contract: install_milestone_phases loads one contract's
 * phases at index 0, current_milestone_phase reads the phase at milestone_index, and
 * apply_milestone_verdict moves that index on a pass or counts a block on a failure. The verdict's
 * phase_id only appears in the blocked prompt and note; which phase advances depends on
 * milestone_index alone. Each branch that goes on with the turn drops any held tool batch before
 * calling continue_or_terminate.
 */
#include "scheduler/milestone.hpp"

#include <utility>

#include "base/saturating.hpp"
#include "scheduler/agent.hpp"

namespace kernel::scheduler {
namespace {

namespace obs = projection::obs;

// The end of the contract: the operation completes, unless an interrupt the model has not
// seen is pending, which it sees at the turn that goes on instead.
KernelAction complete_or_continue(SemanticKernel& k) {
  // Without an interrupt the model has not seen, the root ends as Completed; otherwise the turn
  // goes on so the model sees it.
  if (!interrupt_pending(k)) return terminate_root(k, types::TerminationReason::Completed, std::nullopt);
  k.tool_batch.reset();
  return continue_or_terminate(k);
}

}  // namespace

void install_milestone_phases(SemanticKernel& k, const config::ResolvedOperationConfig& config,
                              std::string_view contract_id) {
  // Only the first contract whose id matches is installed; an unknown id leaves the phases, index
  // and block count as they were.
  for (const auto& c : config.verification_contracts) {
    if (c.contract_id != contract_id) continue;
    k.milestone_phases = governance::build_tool_entries(c.phases, config.tool_catalog, config.skill_catalog);
    k.milestone_index = 0;
    k.blocked_count = 0;
    return;
  }
}

std::optional<std::string> current_milestone_phase(const SemanticKernel& k) {
  // milestone_index can pass the end (a pass with no phases left still increments it), so both
  // cases give none.
  if (!k.milestone_phases || k.milestone_index >= k.milestone_phases->size()) return std::nullopt;
  return (*k.milestone_phases)[static_cast<std::size_t>(k.milestone_index)].phase_id;
}

KernelAction apply_milestone_verdict(SemanticKernel& k, MilestoneVerdict verdict) {
  begin_step(k);
  if (!verdict.passed) {
    // At kMaxBlockedCount a further failure leaves the count where it is.
    if (k.blocked_count < kMaxBlockedCount) ++k.blocked_count;
    std::string reason = verdict.notes ? std::move(*verdict.notes) : std::string("milestone criteria not met");
    k.context.push_pending_prompt("[MILESTONE BLOCKED: " + verdict.phase_id + " \u2014 " + reason +
                                  ". Address the criteria and try again.]");
    k.note(obs::MilestoneBlocked{k.turn, std::move(verdict.phase_id), std::move(reason)});
    k.tool_batch.reset();
    return continue_or_terminate(k);
  }
  const std::size_t count = k.milestone_phases ? k.milestone_phases->size() : 0;
  // No contract, or every phase already passed: the index still moves on (0 to 1 without a
  // contract) and the operation tries to complete.
  if (!k.milestone_phases || k.milestone_index >= count) {
    k.milestone_index = base::sat_inc(k.milestone_index);
    k.blocked_count = 0;
    return complete_or_continue(k);
  }
  const KernelMilestonePhase& phase = (*k.milestone_phases)[static_cast<std::size_t>(k.milestone_index)];
  const std::string mounted_by = "milestone:" + phase.phase_id;
  std::vector<std::string> unlocked;
  unlocked.reserve(phase.entries.size());
  for (const auto& e : phase.entries) {
    unlocked.push_back(governance::registry_key(e.kind, e.name));
    k.note(k.context.registry.mount(e, mounted_by, std::string("phase_advance"), k.turn));
  }
  k.note(obs::MilestoneAdvanced{k.turn, phase.phase_id, std::move(unlocked)});
  ++k.milestone_index;
  k.blocked_count = 0;
  // With two phases, passing index 0 leaves 1 < 2 and prompts for the second; passing index 1
  // reaches 2 and completes.
  if (k.milestone_index >= count) return complete_or_continue(k);
  k.context.push_pending_prompt("[NEXT MILESTONE PHASE: " +
                                (*k.milestone_phases)[static_cast<std::size_t>(k.milestone_index)].phase_id + "]");
  k.tool_batch.reset();
  return continue_or_terminate(k);
}

}  // namespace kernel::scheduler
