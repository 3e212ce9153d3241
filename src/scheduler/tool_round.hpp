// What the agent loop does with a model response's tool calls and with the results the
// host brings back: the loop-round pace call, the repeat fuse, the toolset check and
// per-call governance (one batch, one approval request, or refusals answered at once),
// the user's approval, and the tool-result batch with its measurements, fatal cut-offs
// and external results. Every refusal here is a tool result the model reads.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "effects/outcome.hpp"
#include "scheduler/action.hpp"
#include "scheduler/semantic_kernel.hpp"
#include "wire/errors.hpp"

namespace kernel::scheduler {

// ---- the tool round ----

// The whole round over one response's calls (the response is already in the history and
// its recent-action line recorded): pace when the run has loop-round settings and a call
// named "pace", else the repeat fuse, the toolset check and per-call governance.
KernelAction run_tool_round(SemanticKernel& k, std::vector<types::ToolCall> calls);

// Applies one pace call: a rejection, the criteria gate, or an accepted decision that
// ends the round with the model's next response.
KernelAction apply_pace(SemanticKernel& k, const types::ToolCall& pace);

// None: the calls pass. Otherwise the response's action (every call refused).
std::optional<KernelAction> check_repeat_fuse(SemanticKernel& k, const std::vector<types::ToolCall>& calls);

// The accepted calls, in order (refusals wait in `deferred_tool_results`), or the
// response's action when no call was accepted.
std::variant<std::vector<types::ToolCall>, KernelAction> check_toolset(SemanticKernel& k,
                                                                       const std::vector<types::ToolCall>& calls);

// Asks the authority about each call: the admitted batch, an approval request, or the
// nested step over the refusals.
KernelAction govern_tool_calls(SemanticKernel& k, std::vector<types::ToolCall> calls);

// Runs a tool-result step over kernel-made results; the observations noted so far stay
// ahead of the nested step's.
KernelAction step_with_deferred_results(SemanticKernel& k, std::vector<ToolOutcome> results);

// The excerpt of a call's arguments: empty for null and "{}", the compact text up to 48
// scalar values, else its first 48 followed by "…#" and an 8-hex-digit FNV-1a fold.
std::string call_arguments_excerpt(const json::Json& arguments);
// The call's name, or "{name}({excerpt})".
std::string call_label(const types::ToolCall& call);
// The labels of the calls that are not kernel tools, joined by ", ".
std::string call_signature(const std::vector<types::ToolCall>& calls);

// One refusal per call, in call order: the repeat text with `count`, an error, disposition none.
std::vector<ToolOutcome> repeat_refusal_results(const std::vector<types::ToolCall>& calls, std::uint32_t count);

// The approval requests of the calls whose id has an ask reason, in call order.
std::vector<ToolApprovalRequest> approval_requests(const std::vector<types::ToolCall>& calls,
                                                   const std::map<std::string, std::string>& ask_reasons);

// "skill", "memory", "knowledge", "update_plan", "read_result".
bool is_kernel_meta_tool(std::string_view name);

// ---- approvals ----

// The host's answer to a request_approval effect (two empty lists when the effect
// failed): approved awaited calls run with the allowed ones, the other awaited calls are
// denied with the reason governance gave.
KernelAction resolve_approval(SemanticKernel& k, std::vector<std::string> approved_call_ids,
                              std::vector<std::string> denied_call_ids);

// ---- tool-result batches ----

// The results of the batch calls the host never ran because an earlier call failed
// fatally: one per call of `tool_batch` whose id is not answered, in batch order.
std::vector<ToolOutcome> abort_remaining_batch_calls(const SemanticKernel& k, const std::set<std::string>& answered);


// The tool-result step with the host's per-call token counts at hand (a later
// measurement of an id replaces an earlier one); `call_tokens` is empty afterwards.
KernelAction step_with_tool_results(SemanticKernel& k, std::vector<ToolOutcome> results,
                                    const std::vector<effects::ToolMeasurement>& measurements);

// Files the external results as context handles of residency external and records each
// residency change. Without a kernel only a list without external results succeeds. When
// `sources_before` is given, a handle whose source it does not hold is new (the step that
// appended its result made it): its change has no `from`.
base::Result<void, wire::KernelError> register_external_tool_results(
    SemanticKernel* k, const std::vector<effects::ToolResultPayload>& payloads,
    const std::set<std::string>* sources_before = nullptr);

}  // namespace kernel::scheduler
