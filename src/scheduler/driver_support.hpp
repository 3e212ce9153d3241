// The semantic kernel's services the kernel driver calls when it applies an effect's
// outcome: the provider-call ledger lookup, the tool-result batch step, the filing of
// external tool results, the refresh of a continuing turn's provider call and the drive
// after a syscall batch.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "context/records.hpp"
#include "effects/outcome.hpp"
#include "scheduler/action.hpp"
#include "scheduler/semantic_kernel.hpp"
#include "wire/errors.hpp"

namespace kernel::scheduler {

// The provider call recorded under `effect_id`, or "effect {} is not a provider call this
// kernel published, so its result has no turn to continue (§7.6)" (invalid_authority).
base::Result<const PendingProviderCall*, wire::KernelError> require_published_provider_call(const DriveState& state,
                                                                                            std::string_view effect_id);

// The result of every batch call the host's results do not answer, in batch order: the
// host stopped after an earlier call failed fatally.
std::vector<ToolOutcome> abort_remaining_batch_calls(const std::vector<types::ToolCall>& batch,
                                                     const std::set<std::string>& answered);

// Steps the kernel with a tool-result batch, the host's per-call token counts in force
// for the step only.
KernelAction step_with_tool_results(SemanticKernel& k, std::vector<ToolOutcome> outcomes,
                                    const std::vector<effects::ToolMeasurement>& measurements);

// Files every external tool result as a context handle with residency external and
// notes the residency change. Refuses (invalid_lifecycle) only when an external result
// meets no kernel.
base::Result<void, wire::KernelError> register_external_tool_results(SemanticKernel* k,
                                                                     const std::vector<effects::ToolResultPayload>& results);

// Rewrites a call_provider action against the kernel's current state (denied-tools note,
// prompt, tools, advertised names); other actions are left alone.
void prepare_provider_call(SemanticKernel& k, KernelAction& action);

// Drives the kernel after a syscall batch: the effects it publishes join `effects`; a
// terminal is refused, since a step carries effects or a terminal, never both.
base::Result<void, wire::KernelError> check_syscall_batch_terminal(SemanticKernel* k, const DriveContext& ctx,
                                                                   KernelAction action, bool check_workflow_completion,
                                                                   std::uint32_t& effect_seq,
                                                                   std::vector<effects::KernelEffect>& effects);

// "resident", "external", "paged_out" or "collapsed".
std::string_view residency_name(const context::HandleResidency& residency);

}  // namespace kernel::scheduler
