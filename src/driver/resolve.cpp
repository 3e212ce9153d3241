// The resolve_effect body: an outcome is matched to the effect it answers and applied to
// the driver's ledgers and the semantic kernel, and the next step is planned.
#include <algorithm>
#include <limits>
#include <set>
#include <string_view>
#include <utility>

#include "base/saturating.hpp"
#include "base/variant.hpp"
#include "context/measure.hpp"
#include "driver/driver.hpp"
#include "driver/internal.hpp"
#include "governance/memory.hpp"
#include "orchestration/step.hpp"
#include "scheduler/agent.hpp"
#include "scheduler/authority_view.hpp"
#include "scheduler/join.hpp"
#include "scheduler/milestone.hpp"
#include "scheduler/tool_round.hpp"
#include "scheduler/workflow.hpp"

namespace kernel::driver {
namespace {

using detail::error;
using detail::no_root_error;
using detail::unauthored_effect_error;
using scheduler::KernelAction;
using scheduler::SemanticKernel;
using wire::KernelError;
using wire::KernelErrorCode;
namespace obs = projection::obs;

using Transition = base::Result<PlannedTransition, KernelError>;

// The error resolve_effect_body returns when a resolution succeeded but the driver holds no
// semantic kernel to wake waiters in.
KernelError no_kernel() {
  return error(KernelErrorCode::InvalidLifecycle,
               "the operation has no genesis configuration, so it has no semantic kernel to drive");
}

// Every drive starts its effect sequence at 0 and plans with the driver's root kind.
Transition drive(Driver& d, const TransitionContext& ctx, KernelAction action) {
  std::uint32_t effect_seq = 0;
  return drive_and_settle_focus(d, ctx, std::move(action), d.root_kind, effect_seq);
}

// A drive whose focus stays the committed one (memory and payload answers).
Transition drive_keeping_focus(Driver& d, const TransitionContext& ctx, KernelAction action) {
  // The focus that drive planned is replaced by the driver's committed one, so a memory or payload
  // answer never moves the focus.
  KTRY(PlannedTransition t, drive(d, ctx, std::move(action)));
  t.focus = d.focus;
  return t;
}

// After a side-effect answer: the turn goes on only when nothing else it published is
// still outstanding; otherwise the answer is recorded and the last one continues it.
KernelAction continue_turn_if_settled(Driver& d, const TransitionContext& ctx, SemanticKernel& k) {
  // Both branches clear k.notes (resume_root_turn clears them too), so any note a caller wants
  // kept must be written after this call.
  if (!detail::turn_outstanding(d, ctx)) return resume_root_turn(k);
  k.notes.clear();
  return KernelAction{KernelAction::AwaitingResume{}};
}

// The scope has an empty first field and the binding id as its second; each memory note in this
// file that carries a scope builds it here.
projection::MemoryScope memory_scope(const std::string& binding_id) { return projection::MemoryScope{"", binding_id}; }

// The messages that answer a side effect wait for the turn's other results; the answer to
// the last side effect still out completes them.
void hold_answer(Driver& d, SemanticKernel& k, const std::string& effect_id, std::vector<std::string> texts) {
  // Every caller erases its own query or load entry before calling, so last is true exactly when
  // no other memory query or payload load is still out.
  const bool last = d.authored_memory_queries.empty() && d.pending_payload_loads.empty();
  scheduler::hold_side_effect_answer(k, effect_id, std::move(texts), last);
}

// ---- provider results ----

std::string_view kAcknowledgements[][2] = {
    {"skill", "skill activated: its guidance and tools are in this turn's context"},
    {"memory", "memory search issued: matching records are added to this conversation before your next turn"},
    {"update_plan", "plan updated: the new state renders in [TASK STATE] from here on"},
    {"read_result", "page-in requested"},
    {"read_object", "local state returned"},
    {"send_message", "local handle routed"},
    {"start_workflow", "workflow accepted: its ready nodes are scheduled; each result arrives as that node completes"},
    {"publish_channel", "local handle routed"},
    {"receive_mailbox", "local state returned"},
    {"receive_channel", "local state returned"},
    {"submit_workflow_nodes", "nodes appended to the running workflow; each result arrives as that node completes"},
};

// Scans the table by tool name; a name that is not listed gets an empty acknowledgement, which is
// used only when a completed syscall returns no text.
std::string acknowledgement(std::string_view tool) {
  for (const auto& [name, text] : kAcknowledgements)
    if (name == tool) return std::string(text);
  return {};
}

// Keeps the call order and copies each call's id, name and argument JSON text.
std::vector<types::ToolCall> tool_calls_to_core(const std::vector<effects::WireToolCall>& calls) {
  std::vector<types::ToolCall> out;
  out.reserve(calls.size());
  for (const auto& c : calls) out.push_back(types::ToolCall{c.call_id.str(), c.name, c.arguments.json()});
  return out;
}

// The provider call must be published for this effect id before anything changes. The reported
// prompt size is stored before recover_context_overflow plans the recovery, and the ledger entry
// is erased only after that, so an error in the earlier checks leaves it published.
Transition resolve_context_overflow(Driver& d, const TransitionContext& ctx, const std::string& effect_id,
                                    const effects::ProviderContextOverflow& o) {
  if (!d.root_kind) return base::err(no_root_error());
  KTRY_VOID(scheduler::require_published_provider_call(d.drive.provider_calls, effect_id));
  KTRY(SemanticKernel * k, require_genesis_configuration(d));
  if (o.observed_input_tokens) k->context.observed_prompt_tokens = *o.observed_input_tokens;
  KernelAction action = scheduler::recover_context_overflow(*k);
  d.drive.provider_calls.erase(effect_id);
  return drive(d, ctx, std::move(action));
}

// Checks the model's syscall calls against the tools the turn exposed, runs them one by one
// through execute_syscall, holds their answers as tool results, then steps the kernel with the
// model message and places the syscall effects in front of the planned batch.
Transition resolve_provider_completed(Driver& d, const TransitionContext& ctx, const std::string& effect_id,
                                      const effects::ProviderCompleted& c) {
  if (!d.root_kind) return base::err(no_root_error());
  KTRY(scheduler::PendingProviderCall entry, scheduler::require_published_provider_call(d.drive.provider_calls, effect_id));
  const std::string& task_id = entry.task_id;
  const std::set<std::string>& exposed = entry.exposed_tools;

  // The last, tool-less call after a limit ends the root whatever the answer names: its
  // syscall calls run no more than its ordinary ones.
  const bool last_call = d.semantic_kernel && d.semantic_kernel->pending_termination.has_value();
  // Every exposure and causation check runs before any syscall executes.
  std::vector<const effects::WireToolCall*> selected;
  // seen catches an id repeated among this message's syscall calls; consumed_call_ids catches one
  // already used by an earlier answer.
  std::set<std::string_view> seen;
  for (const auto& call : c.message.tool_calls) {
    // Calls that are not syscalls are left for the ordinary tool batch; after a limit, none are
    // selected at all.
    if (last_call || !control::is_syscall_tool_name(call.name)) continue;
    if (!exposed.count(call.name))
      return base::err(error(KernelErrorCode::InvalidAuthority,
                             "the turn behind effect " + effect_id + " exposed no tool named " + call.name +
                                 "; a caller is derived from the surface the kernel published, never from the name a "
                                 "result carries (§7.6)"));
    const std::string& id = call.call_id.str();
    // Both kinds of reuse get the same error, and the message is rejected before any syscall runs.
    if (d.consumed_call_ids.count(id) || !seen.insert(id).second)
      return base::err(error(KernelErrorCode::InvalidAuthority,
                             "call " + id + " already produced a syscall; a causation is consumed once (§7.6)"));
    selected.push_back(&call);
  }
  // Each call of the message is answered by its own result under its id: a message that
  // names one id twice could never be answered in a prompt a provider accepts.
  std::set<std::string_view> named;
  // This scan covers every call, syscall or not, so a duplicated id among ordinary calls is
  // refused as well; a duplicated syscall id has already been caught above with its own message.
  for (const auto& call : c.message.tool_calls)
    if (!named.insert(call.call_id.str()).second)
      return base::err(error(KernelErrorCode::InvalidAuthority, "the model's message names call " + call.call_id.str() +
                                                                    " twice; a call id names one call"));

  // The history message keeps every tool call, syscall calls included, so each one is later
  // answered under its own id.
  types::CoreMessage message;
  message.role = c.message.role;
  message.content.v = c.message.content;
  message.tool_calls = tool_calls_to_core(c.message.tool_calls);

  KTRY(SemanticKernel * k, require_genesis_configuration(d));
  if (c.observed_input_tokens) k->context.observed_prompt_tokens = *c.observed_input_tokens;
  // Set on every completion, so a completion that stops for another reason clears an earlier limit
  // hit.
  k->output_limit_hit = c.stop_reason == effects::StopReason::MaxTokens;

  std::uint32_t effect_seq = 0;
  // published_this_step starts empty for the syscalls and is emptied again once they have run.
  d.published_this_step.clear();
  scheduler::HeldToolResults held;
  std::vector<effects::KernelEffect> syscall_effects;
  std::optional<projection::ExecutionFocus> syscall_focus;
  std::optional<std::string> appended_by;
  for (const effects::WireToolCall* call : selected) {
    auto task = wire::TaskId::make(task_id);
    // The task id comes from the ledger entry and is checked once per call; an invalid id fails
    // the whole resolution.
    if (!task.ok()) return base::err(error(KernelErrorCode::MalformedEnvelope, task.error().message));
    effects::SyscallCausation causation{effects::ProviderToolCausation{
        wire::EffectId(wire::EffectId::make(effect_id).value()), call->call_id, wire::TaskId(std::move(task).value())}};
    auto request = control::SyscallRequest::from_tool_call(call->name, call->arguments.root());
    // A request that fails to parse is treated like a refusal, reported under the tool named in
    // the parse error.
    SyscallOutcome outcome =
        request.ok() ? execute_syscall(d, ctx, causation, request.value(), effect_seq)
                     : SyscallOutcome{SyscallOutcome::Refused{request.error().message, request.error().tool}};
    // A Failed outcome aborts the whole resolution with its error; a refusal becomes an error tool
    // result plus a rejection notice in the prompt, and the loop goes on with the next call.
    if (auto* failed = std::get_if<SyscallOutcome::Failed>(&outcome.v)) return base::err(std::move(failed->error));
    if (auto* refused = std::get_if<SyscallOutcome::Refused>(&outcome.v)) {
      held.results.push_back({call->call_id.str(), refused->message, true});
      reject_control_request(d, refused->operation, refused->message, task_id);
      continue;
    }
    auto& done = std::get<SyscallOutcome::Completed>(outcome.v);
    // A completed call answers with its own text or the tool's acknowledgement; effects gather in
    // call order, the last focus change wins, and nodes_appended records the calling task.
    held.results.push_back({call->call_id.str(), done.text ? *done.text : acknowledgement(call->name), false});
    for (auto& e : done.effects) syscall_effects.push_back(std::move(e));
    if (done.focus_change) syscall_focus = std::move(done.focus_change);
    if (done.nodes_appended) appended_by = task_id;
  }
  d.published_this_step.clear();
  // The kernel is fetched again from the driver because the syscalls acted through d rather than
  // through this pointer.
  k = &*d.semantic_kernel;

  // A workflow started by an earlier call of this turn has already published its spawn
  // batch; a second batch in the same step could never be published (one pending effect
  // per kind), so the appended nodes wait for the workflow's next advance instead.
  const bool spawned_this_turn =
      std::any_of(syscall_effects.begin(), syscall_effects.end(),
                  [](const effects::KernelEffect& e) { return e.effect.kind() == wire::HostEffectKind::SpawnTasks; });
  // The advance for the appending task goes through the same effect sequence and the same batch
  // check as the syscalls' own effects, and k is fetched again afterwards.
  if (appended_by && !spawned_this_turn) {
    KernelAction advanced = scheduler::advance_workflow_after_turn(*k, *appended_by);
    KTRY_VOID(scheduler::check_syscall_batch_terminal(k, detail::drive_context(d, ctx), std::move(advanced),
                                                      d.root_kind == projection::RootKind::Workflow, effect_seq,
                                                      syscall_effects));
    k = &*d.semantic_kernel;
  }

  // A run the turn opened holds it, whether its first launch went out or its ready nodes
  // wait for places that stragglers of an earlier run hold.
  const bool run_opened = syscall_focus.has_value();
  // The held results wait for a resume whenever the syscalls published effects, appended nodes or
  // opened a run.
  held.awaiting_resume = !syscall_effects.empty() || appended_by.has_value() || run_opened;
  k->held_tool_results = std::move(held);
  // Notes raised by the syscalls are set aside so the step starts from no notes; they are put back
  // in front of the step's own notes afterwards, keeping their order.
  std::vector<projection::KernelObservation> set_aside = std::exchange(k->notes, {});
  KernelAction action = scheduler::step(*k, scheduler::StepInput{scheduler::StepInput::ModelResponse{std::move(message)}});
  KTRY(PlannedTransition t, drive_and_settle_focus(d, ctx, std::move(action), d.root_kind, effect_seq));
  if (!set_aside.empty()) {
    auto& notes = d.semantic_kernel->notes;
    notes.insert(notes.begin(), std::make_move_iterator(set_aside.begin()), std::make_move_iterator(set_aside.end()));
  }
  // A focus change made by a syscall overrides the focus the step planned.
  if (syscall_focus) t.focus = std::move(syscall_focus);
  if (!syscall_effects.empty() || run_opened) {
    // The syscall effects can only travel in an effects disposition; a step that planned a
    // terminal one is an error.
    auto* effects = std::get_if<projection::EffectsDisposition>(&t.disposition.v);
    if (effects == nullptr)
      return base::err(error(KernelErrorCode::InvalidLifecycle,
                             "a provider turn that terminates the operation cannot also publish the effects its "
                             "syscalls asked for (§7.12)"));
    // The turn's own batch is withheld until the syscalls' answers are in: the answer
    // that settles them publishes it again from the history's unanswered calls.
    const auto withheld = std::erase_if(effects->effects, [](const effects::KernelEffect& e) {
      return e.effect.kind() == wire::HostEffectKind::ExecuteTools;
    });
    // Dropping the execute_tools effect also clears the kernel's tool_batch, so no batch is
    // recorded as published.
    if (withheld != 0) d.semantic_kernel->tool_batch.reset();
    // Final order: the syscall effects first, then whatever the step planned apart from the
    // withheld tools batch.
    syscall_effects.insert(syscall_effects.end(), std::make_move_iterator(effects->effects.begin()),
                           std::make_move_iterator(effects->effects.end()));
    effects->effects = std::move(syscall_effects);
  }
  // The ledgers change only here: an error returned above leaves the provider call published and
  // the call ids unconsumed.
  d.drive.provider_calls.erase(effect_id);
  for (const effects::WireToolCall* call : selected) d.consumed_call_ids.insert(call->call_id.str());
  return t;
}

// ---- tool results ----

bool is_sha256_digest(std::string_view d) {
  // Accepts exactly 71 characters: the 7-character prefix followed by 64 lowercase hex digits, so
  // uppercase hex is refused.
  if (d.size() != 71 || d.substr(0, 7) != "sha256:") return false;
  return std::all_of(d.begin() + 7, d.end(), [](char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'); });
}

// Fatal wins whatever is_error says; otherwise an error result is Recoverable and a success has no
// failure class.
scheduler::OutcomeDisposition failure_class(effects::ToolDisposition d, bool is_error) {
  if (d == effects::ToolDisposition::Fatal) return scheduler::OutcomeDisposition::Fatal;
  return is_error ? scheduler::OutcomeDisposition::Recoverable : scheduler::OutcomeDisposition::None;
}

// The results with every declared original size saturated as the kernel keeps it (a
// copy only when one is that large).
const std::vector<effects::ToolResultPayload>& with_plain_sizes(const std::vector<effects::ToolResultPayload>& results,
                                                                std::vector<effects::ToolResultPayload>& storage) {
  const auto too_large = [](const effects::ToolResultPayload& r) {
    const auto* ex = std::get_if<effects::ExternalToolResult>(&r.v);
    // A size is too large when saturate_safe_integer would change it.
    return ex != nullptr && ex->original_size != base::saturate_safe_integer(ex->original_size);
  };
  // The common case returns the input itself with no copy; otherwise storage is filled and the
  // returned reference points into it, so storage must outlive every use of the result.
  if (std::none_of(results.begin(), results.end(), too_large)) return results;
  storage = results;
  for (auto& r : storage)
    if (auto* ex = std::get_if<effects::ExternalToolResult>(&r.v))
      ex->original_size = base::saturate_safe_integer(ex->original_size);
  return storage;
}

// Builds the UnexpectedEffectOutcome error text from the effect, a verb phrase, the call id and a
// tail.
KernelError unmatched_tool_result(const std::string& effect_id, std::string_view what, const std::string& call_id,
                                  std::string_view tail) {
  return error(KernelErrorCode::UnexpectedEffectOutcome,
               "the tools outcome of effect " + effect_id + " " + std::string(what) + " call " + call_id + std::string(tail));
}

// A tools outcome answers the batch its effect published: each call once, no other call,
// and every call unless a fatal result stopped the executor (the kernel answers the rest).
std::optional<KernelError> unmatched_batch(const std::string& effect_id, const effects::ExecuteToolsEffect& published,
                                           const std::vector<effects::ToolResultPayload>& results) {
  std::set<std::string_view> calls, answered;
  // calls holds the ids the published batch asked for; answered collects each id seen in the
  // results.
  for (const auto& c : published.calls) calls.insert(c.call_id.str());
  bool fatal = false;
  for (const auto& r : results) {
    const std::string* id = nullptr;
    if (const auto* in = std::get_if<effects::InlineToolResult>(&r.v)) {
      id = &in->call_id.str();
      // Any fatal result, inline or external, lifts the requirement that every call be answered.
      fatal = fatal || in->result.disposition == effects::ToolDisposition::Fatal;
    } else {
      const auto& ex = std::get<effects::ExternalToolResult>(r.v);
      id = &ex.call_id.str();
      fatal = fatal || ex.disposition == effects::ToolDisposition::Fatal;
    }
    // An id the effect did not publish is refused before a repeated one.
    if (!calls.count(*id)) return unmatched_tool_result(effect_id, "answers", *id, ", which that effect did not publish");
    if (!answered.insert(*id).second) return unmatched_tool_result(effect_id, "answers", *id, " twice");
  }
  // Without a fatal result, a published call with no result is refused.
  if (!fatal)
    for (const auto& c : published.calls)
      if (!answered.count(c.call_id.str())) return unmatched_tool_result(effect_id, "has no result for", c.call_id.str(),
                                                                           ", which that effect published");
  return std::nullopt;
}

// The batch check runs only when the pending effect is an execute_tools effect. Each result is
// validated on its own arm and turned into a ToolOutcome before the kernel is touched, so one
// malformed result rejects the whole batch and changes nothing.
Transition resolve_tools(Driver& d, const TransitionContext& ctx, const std::string& effect_id,
                         const effects::ToolsSuccess& s) {
  if (!d.root_kind) return base::err(no_root_error());
  if (ctx.pending_effect != nullptr)
    if (const auto* batch = std::get_if<effects::ExecuteToolsEffect>(&ctx.pending_effect->effect.v))
      if (auto bad = unmatched_batch(effect_id, *batch, s.results)) return base::err(std::move(*bad));
  const auto& policy = ctx.config.payload_policy;
  std::vector<scheduler::ToolOutcome> outcomes;
  outcomes.reserve(s.results.size());
  bool fatal = false;
  std::set<std::string> answered;
  for (const auto& r : s.results) {
    scheduler::ToolOutcome o;
    if (const auto* in = std::get_if<effects::InlineToolResult>(&r.v)) {
      const std::string& id = in->call_id.str();
      std::size_t size = in->result.output.size();
      // With durable content the size tested is the larger of the output and the blocks' JSON
      // encoding: a 100-byte output whose blocks encode to 5000 bytes counts as 5000.
      if (in->result.durable_content) {
        for (const auto& block : in->result.durable_content->blocks)
          if (auto v = types::DurableSource::validate(block); !v.ok())
            return base::err(error(KernelErrorCode::MalformedEnvelope, "inline tool result " + id +
                                                                           " carries invalid durable content: " +
                                                                           v.error().message()));
        std::string encoded;
        types::DurableContent::write_json(in->result.durable_content->blocks, encoded);
        size = std::max(size, encoded.size());
      }
      // The threshold itself is refused inline: with a threshold of 4096 an inline result of 4095
      // bytes passes and one of 4096 is refused.
      if (size >= policy.inline_threshold_bytes)
        return base::err(error(KernelErrorCode::ResourceLimitExceeded,
                               "tool result " + id + " is " + std::to_string(size) +
                                   " bytes and this operation's payload policy externalises at " +
                                   std::to_string(policy.inline_threshold_bytes) +
                                   "; the host persists the body and submits an external result \u2014 the kernel does "
                                   "not spool on its behalf (§7.10)"));
      o.content.v = in->result.output;
      o.durable = in->result.durable_content;
      o.call_id = id;
      o.is_error = in->result.is_error;
      o.host_disposition = in->result.disposition;
    } else {
      const auto& ex = std::get<effects::ExternalToolResult>(r.v);
      const std::string& id = ex.call_id.str();
      if (!is_sha256_digest(ex.digest.str()))
        return base::err(error(KernelErrorCode::MalformedEnvelope,
                               "external tool result " + id + " carries digest " + ex.digest.str() +
                                   ", which this kernel cannot verify; a paged-in body is checked by recomputing "
                                   "sha256:<64 hex> over it"));
      // The mirror rule for external results: a declared size below the threshold is refused, and
      // exactly the threshold is accepted, so every size belongs to one arm only.
      if (ex.original_size < policy.inline_threshold_bytes)
        return base::err(error(KernelErrorCode::MalformedEnvelope,
                               "external tool result " + id + " declares " + std::to_string(ex.original_size) +
                                   " bytes but this operation's payload policy inlines below " +
                                   std::to_string(policy.inline_threshold_bytes) +
                                   "; the threshold is the single arbiter of which arm a result takes (§7.10)"));
      // A preview of exactly preview_bytes is accepted; one byte more is refused.
      if (ex.preview.size() > policy.preview_bytes)
        return base::err(error(KernelErrorCode::ResourceLimitExceeded,
                               "external tool result " + id + " carries a " + std::to_string(ex.preview.size()) +
                                   "-byte preview and this operation keeps " + std::to_string(policy.preview_bytes) +
                                   " bytes resident"));
      // Only the preview enters the context as the outcome's content; the body stays with the
      // host.
      o.content.v = ex.preview;
      o.call_id = id;
      o.is_error = ex.is_error;
      o.host_disposition = ex.disposition;
    }
    o.disposition = failure_class(o.host_disposition, o.is_error);
    if (o.host_disposition == effects::ToolDisposition::Fatal) fatal = true;
    answered.insert(o.call_id);
    outcomes.push_back(std::move(o));
  }
  KTRY(SemanticKernel * k, require_genesis_configuration(d));
  // After a fatal result, abort_remaining_batch_calls supplies outcomes for the batch calls the
  // host did not answer, appended after the host's own results.
  if (fatal)
    for (auto& o : scheduler::abort_remaining_batch_calls(*k, answered)) outcomes.push_back(std::move(o));
  // Of the handles' sources before the step, only the external results' call ids are ever
  // asked about: a batch without external results reads no handle.
  std::set<std::string_view> external_ids;
  for (const auto& r : s.results)
    if (const auto* ex = std::get_if<effects::ExternalToolResult>(&r.v)) external_ids.insert(ex->call_id.str());
  std::set<std::string> sources_before;
  // Only sources that match an external result's call id are recorded, and they are read before
  // the step runs.
  if (!external_ids.empty())
    for (const auto& h : k->context.handles)
      if (h.source && external_ids.count(*h.source)) sources_before.insert(*h.source);
  KernelAction action = scheduler::step_with_tool_results(*k, std::move(outcomes), s.measurements);
  // sized is the storage that with_plain_sizes may fill; it lives until the end of this function,
  // past its single use on the next line.
  std::vector<effects::ToolResultPayload> sized;
  KTRY_VOID(scheduler::register_external_tool_results(k, with_plain_sizes(s.results, sized), &sources_before));
  // The kernel pointer is checked again after the external results are registered.
  KTRY(k, require_genesis_configuration(d));
  scheduler::prepare_provider_call(*k, action);
  scheduler::prepare_provider_call(*k, action);
  return drive(d, ctx, std::move(action));
}

// ---- memory ----

Transition resolve_memory_write(Driver& d, const std::string& effect_id,
                                const std::optional<effects::MemoryPersistReceipt>& receipt, std::string failure) {
  if (!d.root_kind) return base::err(no_root_error());
  auto found = d.authored_memory_writes.find(effect_id);
  if (found == d.authored_memory_writes.end()) return base::err(unauthored_effect_error(effect_id, "memory write"));
  AuthoredMemoryWrite entry = std::move(found->second);
  d.authored_memory_writes.erase(found);
  KTRY(SemanticKernel * k, require_genesis_configuration(d));
  if (receipt)
    k->note(obs::MemoryWritten{k->turn, receipt->record_ref.str(), memory_scope(entry.binding_id), entry.kind,
                               entry.name, entry.size_bytes});
  else
    k->note(obs::MemoryWriteFailed{k->turn, entry.name, std::move(failure)});
  return step_without_effects(d);
}

Transition resolve_memory_queried(Driver& d, const TransitionContext& ctx, const std::string& effect_id,
                                  const effects::MemoryQueriedSuccess& s) {
  if (!d.root_kind) return base::err(no_root_error());
  auto found = d.authored_memory_queries.find(effect_id);
  if (found == d.authored_memory_queries.end()) return base::err(unauthored_effect_error(effect_id, "memory query"));
  AuthoredMemoryQuery entry = std::move(found->second);
  d.authored_memory_queries.erase(found);
  KTRY(SemanticKernel * k, require_genesis_configuration(d));
  std::vector<std::string> texts;
  texts.reserve(s.recalls.size());
  // Each recall becomes one text: a header with its record_ref and kind name, followed by its
  // content.
  for (const auto& r : s.recalls)
    texts.push_back("[MEMORY record_ref=" + r.record_ref.str() + " kind=" +
                    std::string(control::memory_kind_name(r.kind)) + "] " + r.content);
  hold_answer(d, *k, effect_id, std::move(texts));
  // The notes below are written after continue_turn_if_settled, which clears k->notes, so they
  // survive into the drive.
  KernelAction action = continue_turn_if_settled(d, ctx, *k);
  const projection::MemoryScope scope = memory_scope(entry.binding_id);
  k->note(obs::MemoryQueried{k->turn, scope, entry.query, entry.requested_k, false});
  std::vector<governance::MemoryRecallPrior> priors;
  priors.reserve(s.recalls.size());
  for (const auto& r : s.recalls) priors.push_back({r.record_ref.str(), r.recall_count, r.pinned});
  // Recall counts and pinning of the prior records, the observation time and the promotion
  // threshold decide which records count as recalled and which are suggested for promotion.
  governance::MemoryRecalls derived = governance::derive_memory_recalls(
      priors, ctx.input.observed_at_ms, ctx.config.memory_policy.promotion_recall_threshold);
  // An empty recall list writes no note; each promotion gets its own note.
  if (!derived.recalls.empty()) k->note(obs::MemoryRecalled{k->turn, scope, std::move(derived.recalls)});
  for (auto& p : derived.promotions) k->note(obs::PromotionSuggested{k->turn, std::move(p.record_id), p.recall_count});
  return drive_keeping_focus(d, ctx, std::move(action));
}

// ---- page-out and page-in ----

Transition resolve_page_out_archived(Driver& d, const TransitionContext& ctx, const std::string& effect_id,
                                     const effects::ArchiveReceipt& receipt) {
  // The pending effect must be an archive page-out, and the receipt must repeat its handle, digest
  // and original size; any differing field is refused before the kernel changes.
  if (!d.root_kind) return base::err(no_root_error());
  const auto* published = ctx.pending_effect == nullptr
                              ? nullptr
                              : std::get_if<effects::ArchivePageOutEffect>(&ctx.pending_effect->effect.v);
  if (published == nullptr) return base::err(unauthored_effect_error(effect_id, "page-out archive"));
  if (receipt.handle_id != published->handle_id || receipt.digest != published->payload.digest ||
      receipt.original_size != published->payload.original_size)
    return base::err(error(KernelErrorCode::UnexpectedEffectOutcome,
                           "the archive receipt for effect " + effect_id + " names handle " + receipt.handle_id.str() +
                               " / digest " + receipt.digest.str() + ", but the kernel published handle " +
                               published->handle_id.str() + " / digest " + published->payload.digest.str()));
  KTRY(SemanticKernel * k, require_genesis_configuration(d));
  // apply_page_out_result can fail, and the handle is rewritten only after it succeeds.
  KTRY(KernelAction action, scheduler::apply_page_out_result(*k, receipt.payload_ref.str()));
  context::HandleResidency residency;
  residency.v = context::HandleResidency::PagedOut{receipt.payload_ref.str(), receipt.digest.str()};
  // The handle becomes a paged-out MemoryPage with a token count of 0; the name of the residency
  // it replaced, if any, goes into the note as its previous state.
  auto replaced = k->context.put_handle(receipt.handle_id.str(), std::move(residency), 0, context::HandleKind::MemoryPage);
  std::optional<std::string> from;
  if (replaced) from = std::string(replaced->name());
  k->note(obs::PayloadResidencyChanged{k->turn, receipt.handle_id.str(), std::move(from), "paged_out",
                                       receipt.payload_ref.str(), receipt.original_size});
  return drive(d, ctx, std::move(action));
}

KernelError payload_mismatch(const std::string& effect_id, const std::string& detail) {
  return error(KernelErrorCode::UnexpectedEffectOutcome,
               "the payload loaded for effect " + effect_id + " is not the body the kernel paged out: " + detail);
}

Transition resolve_payload_loaded(Driver& d, const TransitionContext& ctx, const std::string& effect_id,
                                  const effects::PayloadLoadedSuccess& s) {
  // Four checks run in order before anything changes: the handle matches the request, the declared
  // size equals the bytes carried, the handle's recorded size (when known) matches, and the
  // content's sha256 equals the recorded digest.
  if (!d.root_kind) return base::err(no_root_error());
  auto found = d.pending_payload_loads.find(effect_id);
  if (found == d.pending_payload_loads.end()) return base::err(unauthored_effect_error(effect_id, "payload load"));
  const PendingPayloadLoad& entry = found->second;
  const std::string& content = s.payload.content;
  const std::uint64_t length = content.size();
  if (s.handle_id.str() != entry.handle_id)
    return base::err(payload_mismatch(effect_id, "it names handle " + s.handle_id.str() + ", but the effect addressed " +
                                                     entry.handle_id));
  if (length != s.payload.original_size)
    return base::err(payload_mismatch(effect_id, "it declares " + std::to_string(s.payload.original_size) +
                                                     " bytes and carries " + std::to_string(length)));
  if (entry.size && *entry.size != length)
    return base::err(payload_mismatch(effect_id, "it carries " + std::to_string(length) + " bytes and the handle records " +
                                                     std::to_string(*entry.size)));
  const std::string computed = wire::sha256_digest_string(content);
  if (computed != entry.digest)
    return base::err(
        payload_mismatch(effect_id, "its content digests to " + computed + ", and the handle records " + entry.digest));
  // The handle is copied before the erase because entry refers into the map entry that the erase
  // removes.
  const std::string handle = entry.handle_id;
  d.pending_payload_loads.erase(found);
  KTRY(SemanticKernel * k, require_genesis_configuration(d));
  std::string text = "[PAYLOAD handle_id=" + handle + "]\n" + content;
  // The token count covers the header as well as the content, and becomes the resident handle's
  // count.
  const std::uint32_t tokens = scheduler::user_text_tokens(*k, text);
  hold_answer(d, *k, effect_id, {std::move(text)});
  auto replaced = k->context.put_handle(handle, context::HandleResidency{}, tokens, context::HandleKind::MemoryPage);
  // Notes are written only after continue_turn_if_settled, which clears k->notes.
  KernelAction action = continue_turn_if_settled(d, ctx, *k);
  std::optional<std::string> from;
  if (replaced) from = std::string(replaced->name());
  k->note(obs::PayloadResidencyChanged{k->turn, handle, std::move(from), "resident", std::nullopt, length});
  return drive_keeping_focus(d, ctx, std::move(action));
}

// ---- child launches and preemptions ----

// An outcome may only speak of the attempts its effect named: a launch or preemption
// outcome for any other task would finish or fail a task the effect never concerned.
template <class Outcome, class Ref>
std::optional<KernelError> unpublished_attempt(const std::string& effect_id, const std::vector<Outcome>& outcomes,
                                               const std::vector<Ref>& published) {
  // Pairs of task and attempt are compared, so the right task with another attempt id is refused
  // too.
  std::set<std::pair<std::string_view, std::string_view>> named;
  for (const Ref& r : published) named.emplace(r.task_id.str(), r.attempt_id.str());
  for (const auto& o : outcomes) {
    if (!named.count({o.task_id.str(), o.attempt_id.str()}))
      return error(KernelErrorCode::UnexpectedEffectOutcome,
                   "the outcome of effect " + effect_id + " names task " + o.task_id.str() + " attempt " +
                       o.attempt_id.str() + ", which that effect did not publish");
  }
  return std::nullopt;
}

// A launch or preemption answer gives one outcome for each task its effect named: a task
// left out would stay starting with no launch out (or be ended while the host still runs
// it), and a task named twice would be settled twice.
template <class Outcome, class Ref>
std::optional<KernelError> partial_task_answer(const std::string& effect_id, const std::vector<Outcome>& outcomes,
                                               const std::vector<Ref>& named, std::string_view answer,
                                               std::string_view verb) {
  const auto refusal = [&](const std::string& what) {
    return error(KernelErrorCode::MalformedEnvelope, "the " + std::string(answer) + " outcome of effect " + effect_id +
                                                         " " + what + "; a " + std::string(answer) +
                                                         " answer gives one outcome for each task it " +
                                                         std::string(verb));
  };
  // Repeated tasks are refused first, then missing ones; tasks the effect did not name are left to
  // unpublished_attempt, which callers run first.
  std::set<std::string_view> answered;
  for (const auto& o : outcomes)
    if (!answered.insert(o.task_id.str()).second) return refusal("names task " + o.task_id.str() + " twice");
  for (const auto& t : named)
    if (!answered.count(t.task_id.str()))
      return refusal("has no outcome for task " + t.task_id.str() + ", which that effect " + std::string(verb));
  return std::nullopt;
}

// The launch outcome of a run that is over (a preemption took it out while the launch
// was out): the run launches nothing more. A failed launch ends its child, which keeps no
// attempt and no place among the running children; a started child that the preemption
// did not stop runs on as a straggler. A workflow root's end stops waiting for a child
// that never ran; an agent's turn, which the launch held, goes on once nothing else
// holds it.
Transition settle_launch_of_ended_run(Driver& d, const TransitionContext& ctx, SemanticKernel& k,
                                      const std::vector<std::string>& started, const std::vector<std::string>& failed) {
  // Whether a launch held the turn is read before pending_spawn is cleared.
  const bool held_turn = k.pending_spawn.has_value();
  k.pending_spawn.reset();
  for (const auto& id : failed) {
    // Only a live child is marked ended, but every failed id has its grant refunded.
    if (scheduler::TaskControlBlock* t = k.tasks.find(id); t != nullptr && t->live())
      t->lifecycle = types::done_with(types::TerminationReason::Error);
    k.tasks.refund_child_grant(id);
  }
  for (const auto& id : started)
    if (scheduler::TaskControlBlock* t = k.tasks.find(id); t != nullptr && t->live())
      t->lifecycle = scheduler::TaskLifecycle::Running;
  if (k.workflow_end) {
    // The end's terminal is written by the input that leaves it waiting for nothing.
    scheduler::WorkflowEnd& end = *k.workflow_end;
    const bool waited = !end.children.empty();
    for (const auto& id : failed) std::erase(end.children, id);
    // WorkflowCompleted is noted only when this outcome empties a list that was waiting:
    // failed=[x] with children=[x] writes it, while an end already waiting for nothing writes no
    // second note.
    if (waited && end.children.empty()) k.note(obs::WorkflowCompleted{k.turn, end.outcomes});
    return step_without_effects(d);
  }
  // With no launch holding the turn, the kernel simply waits.
  if (!held_turn) return drive(d, ctx, KernelAction{KernelAction::AwaitingResume{}});
  // Notes are set aside around continue_turn_if_settled, which clears them, and restored in front
  // afterwards.
  std::vector<projection::KernelObservation> set_aside = std::exchange(k.notes, {});
  KernelAction action = continue_turn_if_settled(d, ctx, k);
  k.notes.insert(k.notes.begin(), std::make_move_iterator(set_aside.begin()), std::make_move_iterator(set_aside.end()));
  return drive(d, ctx, std::move(action));
}

// Applies a launch outcome: the children of `failed` never started (their attempts are
// gone), those of `started` run.
Transition apply_launch_outcome(Driver& d, const TransitionContext& ctx, std::vector<std::string> started,
                                std::vector<std::string> failed) {
  KTRY(SemanticKernel * k, require_genesis_configuration(d));
  // A run that ended while its launch was out has no workflow left and is settled separately.
  if (!k->workflow) return settle_launch_of_ended_run(d, ctx, *k, started, failed);
  scheduler::AuthorityView view(*k);
  // The spawn outcome is applied to the run through an authority view of the kernel, and
  // workflow_step_action plans what follows from it.
  KernelAction action = scheduler::workflow_step_action(
      *k, orchestration::apply_spawn_outcome(view, std::move(started), std::move(failed)));
  return drive(d, ctx, std::move(action));
}

Transition resolve_tasks_spawned(Driver& d, const TransitionContext& ctx, const std::string& effect_id,
                                 const effects::TasksSpawnedSuccess& s) {
  // The answer is checked against the published spawn effect only when the pending effect is one.
  if (ctx.pending_effect != nullptr)
    if (const auto* spawn = std::get_if<effects::SpawnTasksEffect>(&ctx.pending_effect->effect.v)) {
      if (auto bad = unpublished_attempt(effect_id, s.attempts, spawn->tasks)) return base::err(std::move(*bad));
      if (auto bad = partial_task_answer(effect_id, s.attempts, spawn->tasks, "launch", "launched"))
        return base::err(std::move(*bad));
    }
  std::vector<std::string> started, failed;
  for (const auto& a : s.attempts) {
    // A failed launch loses its attempt in the driver's ledger; a started one keeps it.
    if (std::holds_alternative<effects::TaskLaunchStarted>(a.outcome.v)) {
      started.push_back(a.task_id.str());
    } else {
      d.drive.attempts.erase(a.task_id.str());
      failed.push_back(a.task_id.str());
    }
  }
  if (!d.root_kind) return base::err(no_root_error());
  return apply_launch_outcome(d, ctx, std::move(started), std::move(failed));
}

Transition resolve_tasks_preempted(Driver& d, const TransitionContext& ctx, const std::string& effect_id,
                                   const effects::TasksPreemptedSuccess& s) {
  // The answer is checked against the published preemption before the kernel is read.
  if (!d.root_kind) return base::err(no_root_error());
  if (ctx.pending_effect != nullptr)
    if (const auto* preempt = std::get_if<effects::PreemptTasksEffect>(&ctx.pending_effect->effect.v)) {
      if (auto bad = unpublished_attempt(effect_id, s.attempts, preempt->attempts)) return base::err(std::move(*bad));
      if (auto bad = partial_task_answer(effect_id, s.attempts, preempt->attempts, "preemption", "named"))
        return base::err(std::move(*bad));
    }
  KTRY(SemanticKernel * k, require_genesis_configuration(d));
  // A victim whose preemption failed is still running: it keeps its attempt and is
  // neither finished nor refunded, so its later completion is accepted as usual. A victim
  // reported already finished whose completion has not been reported keeps its attempt
  // too, and its report is accepted when it comes (its result is not lost to the
  // preemption); while its launch is still out, the launch's answer says whether it ran
  // (and runs on) or never started.
  std::set<std::string> launching;
  // Tasks whose launch is still out count as awaiting their answer even before they are live.
  if (k->pending_spawn)
    for (const auto& node : k->pending_spawn->nodes) launching.insert(node.agent_id);
  std::set<std::string> still_running, awaiting_report;
  // Each outcome falls into one class: a failed preemption stays running, an already-finished task
  // that is launching or still live waits for its report, and any other task loses its attempt.
  for (const auto& a : s.attempts) {
    const std::string& id = a.task_id.str();
    if (std::holds_alternative<effects::TaskPreemptFailed>(a.outcome.v)) {
      still_running.insert(id);
    } else if (std::holds_alternative<effects::TaskAlreadyFinished>(a.outcome.v) &&
               (launching.count(id) != 0 || [&] {
                 const scheduler::TaskControlBlock* t = k->tasks.find(id);
                 return t != nullptr && t->live();
               }())) {
      awaiting_report.insert(id);
    } else {
      d.drive.attempts.erase(id);
    }
  }
  std::optional<scheduler::PendingPreemption> pending = std::exchange(k->pending_preemption, std::nullopt);
  // With no preemption pending, only the attempt ledger changes and the kernel waits.
  if (!pending) return drive(d, ctx, KernelAction{KernelAction::AwaitingResume{}});
  // Each failed preemption gets its own note with the prompt of the pending preemption.
  for (const auto& a : s.attempts)
    if (const auto* f = std::get_if<effects::TaskPreemptFailed>(&a.outcome.v))
      k->note(obs::AgentPreemptFailed{k->turn, {a.task_id.str()}, pending->prompt,
                                      host_failure_text(effects::HostEffectFailure{f->failure.kind, f->failure.message,
                                                                                    std::nullopt})});
  std::vector<std::string> victims;
  // Victims are the preemption's tasks minus those whose preemption failed, sorted by depth in the
  // task table.
  for (auto& id : pending->task_ids)
    if (!still_running.count(id)) victims.push_back(std::move(id));
  scheduler::sort_tasks_by_depth(victims, k->tasks);
  // The victims that end now: all but those whose own report (or launch answer) decides.
  std::vector<std::string> stopped;
  for (const auto& id : victims)
    if (!awaiting_report.count(id)) stopped.push_back(id);
  for (const auto& id : stopped) {
    std::optional<orchestration::ChildProcessRecord> record;
    if (scheduler::TaskControlBlock* t = k->tasks.find(id)) {
      // A victim whose completion was already joined keeps its own end and result.
      if (!t->live()) continue;
      t->lifecycle = types::done_with(types::TerminationReason::UserAbort);
      // The completion record is built after the lifecycle is set, so it carries the UserAbort
      // end.
      record = orchestration::child_completion_record(scheduler::child_task_facts(*t));
    }
    // A joined victim skips this through the continue above; a stopped id missing from the task
    // table still has its grant refunded.
    k->tasks.refund_child_grant(id);
    if (record) k->note(orchestration::deliver_child_completion(k->turn, std::move(*record)));
  }
  // The first victim that runs a node of the workflow takes the workflow out. A workflow
  // root's run ends cancelled, and its terminal waits for the children that still run (a
  // preemption that failed, or one that named other children), which are joined and
  // listed as they end, and for every effect still out, the run's launch among them. That
  // launch stays pending with its batch, which holds an agent's turn until its answer
  // settles the children.
  bool run_taken_out = false;
  // Only the first victim found in flight takes the run out; the loop stops there.
  for (const auto& id : victims)
    if (k->workflow && k->workflow->in_flight.count(id)) {
      if (k->workflow_root) {
        // The end is built from the run's node results and marked cancelled; its children are the
        // in-flight children still live, in node order.
        scheduler::WorkflowEnd end = detail::run_end(d, scheduler::node_results(*k->workflow), true);
        for (auto& [node, child] : k->workflow->in_flight_in_node_order())
          if (const scheduler::TaskControlBlock* t = k->tasks.find(child); t != nullptr && t->live())
            end.children.push_back(std::move(child));
        k->workflow_end = std::move(end);
        k->workflow.reset();
      } else {
        // The run's children that still run are stragglers from now on, whose completions
        // are recorded and never move the turn, and a later run must not wait for them.
        scheduler::take_out_nested_run(*k);
      }
      run_taken_out = true;
      break;
    }
  // A child the ended run waited for that is preempted now leaves it unlisted; the run is
  // over once it waits for no child.
  if (k->workflow_end) {
    scheduler::WorkflowEnd& end = *k->workflow_end;
    const bool waited = !end.children.empty();
    const std::set<std::string_view> finished(stopped.begin(), stopped.end());
    std::erase_if(end.children, [&](const std::string& id) { return finished.count(id) != 0; });
    // The note is written when this preemption took the run out or the end was already waiting,
    // and nothing is left: an end waiting for [x, y] with stopped = [x, y] completes here.
    if ((run_taken_out || waited) && end.children.empty()) k->note(obs::WorkflowCompleted{k->turn, end.outcomes});
  }
  // A finished victim never joins: the join stops waiting for it.
  if (k->pending_join) {
    const std::set<std::string_view> finished(stopped.begin(), stopped.end());
    std::erase_if(*k->pending_join, [&](const std::string& id) { return finished.count(id) != 0; });
    // A join left waiting for nobody is removed rather than kept empty.
    if (k->pending_join->empty()) k->pending_join.reset();
  }
  // One note lists every victim, stopped now or waiting for its report.
  if (!victims.empty()) k->note(obs::AgentPreempted{k->turn, victims, pending->prompt});
  scheduler::discard_deferred_action(*k);
  // A workflow root's ended run writes its terminal once nothing it waits for is out.
  if (k->workflow_end) return step_without_effects(d);
  // after_preemption learns whether this preemption took a workflow run out.
  return drive(d, ctx, scheduler::after_preemption(*k, run_taken_out));
}

// ---- approvals and milestone verdicts ----

std::vector<std::string> call_ids(const std::vector<wire::CallId>& ids) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (const auto& id : ids) out.push_back(id.str());
  return out;
}

// An approval outcome answers the request its effect published: every id it names is one
// of the calls the request asked about, named once, in one of the two lists.
std::optional<KernelError> unmatched_approval(const std::string& effect_id, const effects::RequestApprovalEffect& published,
                                              const effects::ApprovalSuccess& s) {
  std::set<std::string_view> asked, approved, denied;
  for (const auto& r : published.requests) asked.insert(r.call_id.str());
  const auto refusal = [&](const std::string& call_id, std::string_view tail) {
    return error(KernelErrorCode::UnexpectedEffectOutcome,
                 "approval outcome for effect " + effect_id + " names call " + call_id + std::string(tail));
  };
  // The approved list is walked before the denied one, so an id in both lists is caught when the
  // denied list reaches it.
  for (const auto* list : {&s.approved_call_ids, &s.denied_call_ids}) {
    const bool approving = list == &s.approved_call_ids;
    for (const auto& id : *list) {
      const std::string& call_id = id.str();
      // A call that was asked about but named in neither list passes this check.
      if (!asked.count(call_id)) return refusal(call_id, ", which the approval did not ask about");
      if (!(approving ? approved : denied).insert(call_id).second) return refusal(call_id, " twice");
      if (!approving && approved.count(call_id)) return refusal(call_id, " as both approved and denied");
    }
  }
  return std::nullopt;
}

Transition resolve_approval(Driver& d, const TransitionContext& ctx, const std::string& effect_id,
                            const effects::ApprovalSuccess& s) {
  if (!d.root_kind) return base::err(no_root_error());
  if (ctx.pending_effect != nullptr)
    if (const auto* request = std::get_if<effects::RequestApprovalEffect>(&ctx.pending_effect->effect.v))
      if (auto bad = unmatched_approval(effect_id, *request, s)) return base::err(std::move(*bad));
  KTRY(SemanticKernel * k, require_genesis_configuration(d));
  // The approved and denied ids go to the kernel as plain strings.
  KernelAction action = scheduler::resolve_approval(*k, call_ids(s.approved_call_ids), call_ids(s.denied_call_ids));
  // Tasks waiting on the pending approval are woken once the verdict is applied.
  k->tasks.wake_waiters(scheduler::WaitKey{scheduler::WaitKey::Kind::Approval, "pending", 0});
  return drive(d, ctx, std::move(action));
}

Transition resolve_milestone(Driver& d, const TransitionContext& ctx, const effects::MilestoneCheckResult& r) {
  if (!d.root_kind) return base::err(no_root_error());
  KTRY(SemanticKernel * k, require_genesis_configuration(d));
  std::optional<std::string> detail;
  // A failed verdict's detail is the notes when no criteria are listed, else the criteria joined
  // by "; " after a prefix: ["a", "b"] gives "unmet criteria: a; b". A pass carries no detail.
  if (!r.passed) {
    if (r.failed_criteria.empty()) {
      detail = r.notes;
    } else {
      std::string joined;
      for (std::size_t i = 0; i < r.failed_criteria.size(); ++i) {
        if (i) joined += "; ";
        joined += r.failed_criteria[i];
      }
      detail = "unmet criteria: " + joined;
    }
  }
  KernelAction action = scheduler::apply_milestone_verdict(*k, scheduler::MilestoneVerdict{r.phase_id, detail, r.passed});
  return drive(d, ctx, std::move(action));
}

// ---- failed outcomes ----

Transition host_effect_failure_terminal(Driver& d, wire::HostEffectKind kind, const effects::HostEffectFailure& f) {
  if (!d.root_kind) return base::err(no_root_error());
  projection::UsageReport usage;
  // Without a kernel the usage report keeps its defaults; otherwise the root is marked ended by
  // error and its token total and turn are reported.
  if (d.semantic_kernel) {
    auto& k = *d.semantic_kernel;
    k.set_root_lifecycle(types::done_with(types::TerminationReason::Error));
    usage.input_tokens = k.total_tokens;
    usage.turns = k.turn;
  }
  std::string message = "the host could not execute this operation's " + std::string(wire::wire_name(kind)) +
                        " effect (" + std::string(host_failure_kind_name(f.kind)) + ")";
  // The host's message is appended only when it is non-empty.
  if (!f.message.empty()) message += ": " + f.message;
  PlannedTransition t;
  t.disposition.v = projection::TerminalDisposition{projection::KernelTerminal{projection::FailedTerminal{
      projection::KernelFailure{projection::KernelFailureCode::HostEffectFailed, std::move(message)}, usage}}};
  // The terminal keeps the committed focus and the root kind.
  t.focus = d.focus;
  t.root_kind = d.root_kind;
  return t;
}

Transition resolve_failed_effect(Driver& d, const TransitionContext& ctx, const std::string& effect_id,
                                 const effects::KernelEffect& pending, const effects::HostEffectFailure& f) {
  using K = wire::HostEffectKind;
  const K kind = pending.effect.kind();
  // A failed provider call or milestone evaluation ends the operation; the provider call's ledger
  // entry is erased first. A failed memory write goes through the ordinary write path with the
  // failure text.
  if (kind == K::CallProvider) {
    d.drive.provider_calls.erase(effect_id);
    return host_effect_failure_terminal(d, kind, f);
  }
  if (kind == K::EvaluateMilestone) return host_effect_failure_terminal(d, kind, f);
  if (kind == K::PersistMemory) return resolve_memory_write(d, effect_id, std::nullopt, host_failure_text(f));
  if (!d.root_kind) return base::err(no_root_error());
  switch (kind) {
    case K::ExecuteTools: {
      KTRY(SemanticKernel * k, require_genesis_configuration(d));
      std::vector<scheduler::ToolOutcome> outcomes;
      const std::string text = "not executed: the executor could not run this batch (" +
                               std::string(host_failure_kind_name(f.kind)) +
                               "). The call did not take effect \u2014 try a different approach or a smaller step.";
      // Every call of the kernel's current batch gets the same error outcome, classed Fatal; with
      // no batch held, the step receives no outcomes.
      if (k->tool_batch)
        for (const auto& call : *k->tool_batch) {
          scheduler::ToolOutcome o;
          o.content.v = text;
          o.call_id = call.id;
          o.is_error = true;
          o.host_disposition = effects::ToolDisposition::Recoverable;
          o.disposition = scheduler::OutcomeDisposition::Fatal;
          outcomes.push_back(std::move(o));
        }
      KernelAction action =
          scheduler::step(*k, scheduler::StepInput{scheduler::StepInput::ToolResults{std::move(outcomes)}});
      return drive(d, ctx, std::move(action));
    }
    case K::RequestApproval: {
      KTRY(SemanticKernel * k, require_genesis_configuration(d));
      // The failure note carries the turn read before resolve_approval runs.
      const std::uint32_t turn = k->turn;
      // A failed approval request resolves with no call approved and none denied.
      KernelAction action = scheduler::resolve_approval(*k, {}, {});
      k->note(obs::ApprovalResolutionFailed{turn, host_failure_text(f)});
      return drive(d, ctx, std::move(action));
    }
    case K::PreemptTasks: {
      KTRY(SemanticKernel * k, require_genesis_configuration(d));
      const auto& effect = std::get<effects::PreemptTasksEffect>(pending.effect.v);
      std::vector<std::string> ids;
      for (const auto& a : effect.attempts) ids.push_back(a.task_id.str());
      k->note(obs::AgentPreemptFailed{k->turn, std::move(ids), effect.reason, host_failure_text(f)});
      // No victim stopped: the preemption no longer holds the turn, which goes on as after
      // an outcome whose every preemption failed (unless a provider call is already out).
      k->pending_preemption.reset();
      // While a provider call is still out, the kernel steps without new effects instead of
      // planning what follows a preemption.
      if (!d.drive.provider_calls.empty()) return step_without_effects(d);
      return drive(d, ctx, scheduler::after_preemption(*k, false));
    }
    case K::QueryMemory: {
      // An unknown effect id is an error here, while a failed payload load below proceeds without
      // a ledger entry.
      auto found = d.authored_memory_queries.find(effect_id);
      if (found == d.authored_memory_queries.end()) return base::err(unauthored_effect_error(effect_id, "memory query"));
      AuthoredMemoryQuery entry = std::move(found->second);
      d.authored_memory_queries.erase(found);
      KTRY(SemanticKernel * k, require_genesis_configuration(d));
      hold_answer(d, *k, effect_id, {});
      KernelAction action = continue_turn_if_settled(d, ctx, *k);
      k->note(obs::MemoryQueryFailed{k->turn, memory_scope(entry.binding_id), entry.query, host_failure_text(f)});
      return drive_keeping_focus(d, ctx, std::move(action));
    }
    case K::ArchivePageOut: {
      KTRY(SemanticKernel * k, require_genesis_configuration(d));
      KTRY(KernelAction action, scheduler::apply_page_out_failure(*k, host_failure_text(f)));
      return drive(d, ctx, std::move(action));
    }
    case K::LoadPayload: {
      std::string handle;
      // A load missing from the ledger still gets its answer and note, with an empty handle name.
      if (auto found = d.pending_payload_loads.find(effect_id); found != d.pending_payload_loads.end()) {
        handle = found->second.handle_id;
        d.pending_payload_loads.erase(found);
      }
      KTRY(SemanticKernel * k, require_genesis_configuration(d));
      hold_answer(d, *k, effect_id, {});
      KernelAction action = continue_turn_if_settled(d, ctx, *k);
      k->note(obs::PayloadLoadFailed{k->turn, std::move(handle), host_failure_text(f)});
      return drive_keeping_focus(d, ctx, std::move(action));
    }
    default: {  // spawn_tasks: the failure of every launch the effect published
      std::vector<std::string> failed;
      // Each published launch loses its attempt and is reported as failed; then the same path as a
      // launch answer settles them.
      if (const auto* spawn = std::get_if<effects::SpawnTasksEffect>(&pending.effect.v))
        for (const auto& task : spawn->tasks) {
          d.drive.attempts.erase(task.task_id.str());
          failed.push_back(task.task_id.str());
        }
      return apply_launch_outcome(d, ctx, {}, std::move(failed));
    }
  }
}

Transition resolve_succeeded_effect(Driver& d, const TransitionContext& ctx, const std::string& effect_id,
                                    const effects::EffectSuccess& s) {
  // Routes each success arm to its resolver; a provider success is either a completion or a
  // context overflow.
  return std::visit(
      base::Overloaded{
          [&](const effects::ProviderSuccess& p) -> Transition {
            if (const auto* c = std::get_if<effects::ProviderCompleted>(&p.outcome.v))
              return resolve_provider_completed(d, ctx, effect_id, *c);
            return resolve_context_overflow(d, ctx, effect_id, std::get<effects::ProviderContextOverflow>(p.outcome.v));
          },
          [&](const effects::ToolsSuccess& t) -> Transition { return resolve_tools(d, ctx, effect_id, t); },
          [&](const effects::ApprovalSuccess& a) -> Transition { return resolve_approval(d, ctx, effect_id, a); },
          [&](const effects::TasksSpawnedSuccess& t) -> Transition { return resolve_tasks_spawned(d, ctx, effect_id, t); },
          [&](const effects::TasksPreemptedSuccess& t) -> Transition { return resolve_tasks_preempted(d, ctx, effect_id, t); },
          [&](const effects::MemoryPersistedSuccess& m) -> Transition { return resolve_memory_write(d, effect_id, m.receipt, {}); },
          [&](const effects::MemoryQueriedSuccess& m) -> Transition { return resolve_memory_queried(d, ctx, effect_id, m); },
          [&](const effects::PageOutArchivedSuccess& p) -> Transition {
            return resolve_page_out_archived(d, ctx, effect_id, p.receipt);
          },
          [&](const effects::PayloadLoadedSuccess& p) -> Transition { return resolve_payload_loaded(d, ctx, effect_id, p); },
          [&](const effects::MilestoneEvaluatedSuccess& m) -> Transition { return resolve_milestone(d, ctx, m.result); },
      },
      s.v);
}

}  // namespace

std::string_view host_failure_kind_name(effects::HostFailureKind kind) { return json::unit_name(kind); }

// The failure kind's name, followed by ": message" when the host gave a message.
std::string host_failure_text(const effects::HostEffectFailure& failure) {
  std::string text(host_failure_kind_name(failure.kind));
  if (!failure.message.empty()) text += ": " + failure.message;
  return text;
}

KernelAction resume_root_turn(SemanticKernel& k) {
  // Notes are cleared on every call, before either branch is chosen.
  k.notes.clear();
  // A root waiting on its workflow or children keeps the answer for the turn that resumes
  // when they end; the root of a workflow operation never runs a model turn, nor does an
  // agent whose end waits for what is still out.
  if (k.workflow_root || k.workflow || k.agent_end || (k.pending_join && !k.pending_join->empty()))
    return KernelAction{KernelAction::AwaitingResume{}};
  return scheduler::resume_withheld_calls(k);
}

void reject_control_request(Driver& driver, std::string_view operation, std::string_view reason,
                            std::string_view subject) {
  // With no kernel there is nowhere to record the rejection, so nothing happens.
  if (!driver.semantic_kernel) return;
  SemanticKernel& k = *driver.semantic_kernel;
  // system_notice_style chooses between a bracketed system notice and a plain request to choose a
  // different approach.
  std::string notice = k.context.system_notice_style
                           ? "[SYSTEM] Control request rejected: " + std::string(operation) + ": " + std::string(reason)
                           : "Action `" + std::string(operation) + "` was not allowed (" + std::string(reason) +
                                 "). Please choose a different approach.";
  k.context.bump_generation();
  // The context's generation is bumped before the notice is added as a pending prompt.
  k.context.push_pending_prompt(std::move(notice));
  k.note(obs::ControlRequestRejected{k.turn, std::string(operation), std::string(subject), std::string(reason)});
}

base::Result<PlannedTransition, KernelError> resolve_effect_body(Driver& driver, const TransitionContext& ctx,
                                                                 const effects::ResolveEffect& resolve) {
  const std::string& effect_id = resolve.effect_id.str();
  // A success is routed by its own kind; a failure needs the pending effect, because only that
  // effect says what kind of work failed.
  Transition t = [&]() -> Transition {
    if (const auto* s = std::get_if<effects::EffectSucceeded>(&resolve.outcome.v))
      return resolve_succeeded_effect(driver, ctx, effect_id, s->result);
    if (ctx.pending_effect == nullptr) return base::err(unauthored_effect_error(effect_id, "effect"));
    return resolve_failed_effect(driver, ctx, effect_id, *ctx.pending_effect,
                                 std::get<effects::EffectFailed>(resolve.outcome.v).failure);
  }();
  // An error returns at once, before any waiter is woken.
  if (!t.ok()) return t;
  if (!driver.semantic_kernel) return base::err(no_kernel());
  SemanticKernel& k = *driver.semantic_kernel;
  // Tasks waiting on this effect id are woken only after the resolution succeeded.
  k.tasks.wake_waiters(scheduler::WaitKey{scheduler::WaitKey::Kind::Effect, effect_id, 0});
  return t;
}

}  // namespace kernel::driver
