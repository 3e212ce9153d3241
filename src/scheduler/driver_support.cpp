/*
 * Helpers the kernel driver calls while applying an effect's outcome to the semantic kernel. They
 * find published provider calls in the drive state, build fatal outcomes for batch calls the host
 * never answered, and step the kernel with tool results and per-call token counts. They also file
 * external tool results as context handles, rebuild a provider-call action from current kernel
 * state, and drive the kernel after a syscall batch. Each works on the kernel or drive state
 * passed in and keeps no state of its own.
 */
#include "scheduler/driver_support.hpp"

#include "context/render.hpp"
#include "scheduler/agent.hpp"

namespace kernel::scheduler {
namespace {

using wire::KernelError;
using wire::KernelErrorCode;

constexpr std::string_view kBatchAbortText =
    "not executed: an earlier call in this batch failed fatally and the executor stopped. This call did not take "
    "effect \u2014 re-issue it only if the failure it followed does not make it pointless.";

}  // namespace

// The returned pointer points into state.provider_calls, so the caller can use it only while that
// entry stays in the map.
base::Result<const PendingProviderCall*, KernelError> require_published_provider_call(const DriveState& state,
                                                                                      std::string_view effect_id) {
  auto found = state.provider_calls.find(std::string(effect_id));
  if (found == state.provider_calls.end())
    return base::err(KernelError{KernelErrorCode::InvalidAuthority,
                                 "effect " + std::string(effect_id) +
                                     " is not a provider call this kernel published, so its result has no turn to "
                                     "continue (§7.6)"});
  return &found->second;
}

// Calls whose id is in answered are skipped, and every other call gets the same fatal error
// outcome, in batch order. An empty batch, or one whose calls are all answered, yields an empty
// vector.
std::vector<ToolOutcome> abort_remaining_batch_calls(const std::vector<types::ToolCall>& batch,
                                                     const std::set<std::string>& answered) {
  std::vector<ToolOutcome> out;
  for (const auto& call : batch) {
    if (answered.count(call.id)) continue;
    ToolOutcome o;
    o.content.v = std::string(kBatchAbortText);
    o.call_id = call.id;
    o.is_error = true;
    o.host_disposition = effects::ToolDisposition::Fatal;
    o.disposition = OutcomeDisposition::Fatal;
    out.push_back(std::move(o));
  }
  return out;
}

KernelAction step_with_tool_results(SemanticKernel& k, std::vector<ToolOutcome> outcomes,
                                    const std::vector<effects::ToolMeasurement>& measurements) {
  // Counts are written into call_tokens just before the step and the map is cleared right after,
  // so no count outlives this step. A repeated call_id keeps its last measurement, and clear()
  // also drops any entries that were there before the call.
  for (const auto& m : measurements) k.call_tokens[m.call_id] = m.tokens;
  KernelAction action = step(k, StepInput{StepInput::ToolResults{std::move(outcomes)}});
  k.call_tokens.clear();
  return action;
}

base::Result<void, KernelError> register_external_tool_results(SemanticKernel* k,
                                                               const std::vector<effects::ToolResultPayload>& results) {
  for (const auto& r : results) {
    const auto* ext = std::get_if<effects::ExternalToolResult>(&r.v);
    // Non-external payloads are skipped, so a null kernel is an error only when at least one
    // external result is present.
    if (ext == nullptr) continue;
    if (k == nullptr)
      return base::err(KernelError{KernelErrorCode::InvalidLifecycle,
                                   "the operation has no genesis configuration, so it has no semantic kernel to drive"});
    context::HandleResidency residency;
    residency.v = context::HandleResidency::External{ext->payload_ref.str(), ext->digest.str(), ext->original_size};
    // put_handle hands back the residency it replaced, if any, and that becomes the from side of
    // the observation; a first filing notes no previous residency.
    std::optional<context::HandleResidency> replaced =
        k->context.put_handle(ext->call_id.str(), std::move(residency), 0, context::HandleKind::ToolResult);
    std::optional<std::string> from;
    if (replaced) from = std::string(residency_name(*replaced));
    k->note(projection::obs::PayloadResidencyChanged{k->turn, ext->call_id.str(), std::move(from), "external",
                                                     ext->payload_ref.str(), ext->original_size});
  }
  return {};
}

void prepare_provider_call(SemanticKernel& k, KernelAction& action) {
  if (!std::holds_alternative<KernelAction::CallProvider>(action.v)) return;
  refresh_denied_tools_note(k);
  // The denied-tools refresh runs first, so any note it updates is in place before the prompt is
  // rendered against the context's input budget.
  context::RenderedPrompt prompt = context::render_prompt(k.context, k.context.input_budget());
  std::vector<config::ToolSchema> tools;
  // A pending termination advertises no tools, and advertised_tool_ids is rebuilt from exactly the
  // tools being sent.
  if (!k.pending_termination) tools = turn_tool_schemas(k);
  k.advertised_tool_ids.clear();
  for (const auto& t : tools) k.advertised_tool_ids.insert(t.name);
  action = KernelAction{KernelAction::CallProvider{std::move(prompt), std::move(tools)}};
}

base::Result<void, KernelError> check_syscall_batch_terminal(SemanticKernel* k, const DriveContext& ctx,
                                                             KernelAction action, bool check_workflow_completion,
                                                             std::uint32_t& effect_seq,
                                                             std::vector<effects::KernelEffect>& effects) {
  // Errors from driving the kernel propagate unchanged; on success the outcome holds either a
  // terminal or a list of effects.
  KTRY(auto outcome, drive_semantic_kernel(k, ctx, std::move(action), check_workflow_completion, effect_seq));
  if (std::holds_alternative<projection::KernelTerminal>(outcome.v))
    return base::err(KernelError{KernelErrorCode::InvalidLifecycle,
                                 "a syscall batch cannot terminate the operation; §7.12 admits effects or a terminal, "
                                 "never both in one step"});
  // Effects are appended rather than replacing the vector, so effects the caller gathered earlier
  // are kept.
  for (auto& e : std::get<std::vector<effects::KernelEffect>>(outcome.v)) effects.push_back(std::move(e));
  return {};
}

std::string_view residency_name(const context::HandleResidency& residency) {
  static constexpr std::string_view kNames[] = {"resident", "external", "paged_out", "collapsed"};
  // The name is picked by the variant's active index, so this list must keep the same order as
  // HandleResidency's alternatives.
  return kNames[residency.v.index()];
}

}  // namespace kernel::scheduler
