// The transition driver: one KernelAction becomes a terminal, at most one published effect,
// or a refusal. Page-outs queued by compaction are interposed before the next effect.
#include <span>
#include <utility>

#include "base/saturating.hpp"
#include "base/variant.hpp"
#include "context/dispatch.hpp"
#include "context/snapshot.hpp"
#include "orchestration/run.hpp"
#include "json/write.hpp"
#include "scheduler/agent.hpp"
#include "scheduler/spawn.hpp"
#include "types/convert.hpp"
#include "wire/branded.hpp"
#include "wire/digest.hpp"

namespace kernel::scheduler {
namespace {

using wire::KernelError;
using wire::KernelErrorCode;
using wire::HostEffectKind;

KernelError error(KernelErrorCode code, std::string message) { return {code, std::move(message)}; }

// Every failure while preparing a provider call is reported as InvalidLifecycle, with the detail
// appended after a fixed prefix.
KernelError provider_preparation_error(std::string_view detail) {
  return error(KernelErrorCode::InvalidLifecycle, "provider context preparation failed: " + std::string(detail));
}

std::string record_rejected(std::string_view cause) { return "kernel record rejected: " + std::string(cause); }

// A value that BoundedJson::make rejects becomes a default-constructed BoundedJson, so the caller
// carries on instead of failing.
wire::BoundedJson bounded_or_null(const json::Json& value) {
  auto b = wire::BoundedJson::make(value.root());
  if (!b.ok()) return wire::BoundedJson{};
  return std::move(b).value();
}

// nullopt when B::make rejects the text.
template <class B>
std::optional<B> branded(std::string_view text) {
  auto b = B::make(text);
  if (!b.ok()) return std::nullopt;
  return B(std::move(b).value());
}

// The task a provider call belongs to: the step's focus, else the root focus, else "root".
std::string execution_focus_task_id(const DriveContext& ctx) {
  // A focus pointer is chosen only when both the pointer and the optional it points to are
  // engaged.
  const std::optional<projection::ExecutionFocus>* focus = nullptr;
  if (ctx.step_focus && *ctx.step_focus)
    focus = ctx.step_focus;
  else if (ctx.root_focus && *ctx.root_focus)
    focus = ctx.root_focus;
  if (focus == nullptr) return "root";
  // An agent turn names its own task. Otherwise the focus must hold a workflow controller focus,
  // because std::get throws on any other alternative.
  if (const auto* a = std::get_if<projection::AgentTurnFocus>(&(*focus)->v)) return a->task_id;
  const auto& w = std::get<projection::WorkflowControllerFocus>((*focus)->v);
  return w.parent_task_id.value_or("root");
}

// loop_terminal handles UserAbort and Error before calling this; Timeout maps to Deadline, and
// every reason not listed maps to Completed.
projection::AgentTermination agent_termination(types::TerminationReason r) {
  using R = types::TerminationReason;
  using A = projection::AgentTermination;
  switch (r) {
    case R::MaxTurns:
      return A::MaxTurns;
    case R::TokenBudget:
      return A::TokenBudget;
    case R::Timeout:
      return A::Deadline;
    case R::MilestoneExceeded:
      return A::MilestoneExceeded;
    case R::ContextOverflow:
      return A::ContextOverflow;
    case R::NoProgress:
      return A::NoProgress;
    default:
      return A::Completed;
  }
}

}  // namespace

// Every terminal carries the same usage report: the loop's total tokens, a second field of 0, and
// the turns used. UserAbort becomes a user cancellation, Error becomes an InvariantViolated
// failure, and every other reason becomes an agent terminal.
projection::KernelTerminal loop_terminal(const types::LoopResult& r) {
  projection::UsageReport usage{r.total_tokens_used, 0, r.turns_used, std::nullopt};
  using R = types::TerminationReason;
  if (r.termination == R::UserAbort)
    return projection::KernelTerminal{projection::CancelledTerminal{control::CancelReason::User, usage}};
  if (r.termination == R::Error)
    return projection::KernelTerminal{projection::FailedTerminal{
        projection::KernelFailure{projection::KernelFailureCode::InvariantViolated, "the agent loop ended in an error state"},
        usage}};
  projection::AgentLoopResult result;
  result.termination = agent_termination(r.termination);
  if (r.final_message) result.final_message = provider_message_from_core(*r.final_message);
  result.turns_used = r.turns_used;
  result.pace_decision = r.pace_decision;
  return projection::KernelTerminal{projection::AgentTerminal{std::move(result), usage}};
}

namespace {

// Copies the list element by element into a plain vector.
std::vector<std::string> node_id_list(const base::CowList<std::string>& ids) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) out.push_back(ids[i]);
  return out;
}

// The workflow terminal of a workflow-rooted operation whose step observed the run's end.
// A run whose end is held (children or effects still out) is over only when the driver's
// settled end says so: that end carries its own id and nodes, and its terminal waits.
std::optional<projection::KernelTerminal> workflow_completion_terminal(const SemanticKernel& k, const DriveState& state) {
  // Nothing when the operation is not workflow-rooted or the kernel already holds a settled
  // workflow end. Otherwise the first WorkflowCompleted note found wins and yields a terminal that
  // is not cancelled.
  if (!state.root_workflow_id || k.workflow_end) return std::nullopt;
  for (const auto& n : k.notes)
    if (const auto* done = std::get_if<projection::obs::WorkflowCompleted>(&n.v))
      return workflow_terminal(k, *state.root_workflow_id, node_id_list(state.root_workflow_node_ids),
                               done->node_outcomes, false);
  return std::nullopt;
}

// The provider message of a rendered turn, converted once per message and shared by every
// provider call that renders it.
const base::Shared<effects::ProviderMessage>& provider_turn(const context::RenderedTurn& turn) {
  // The forms are reached through a pointer, so the cache fills even though the turn is const;
  // later calls return the same Shared message.
  context::MessageForms& f = *turn.forms;
  if (!f.provider) f.provider = base::Shared<effects::ProviderMessage>(provider_message_from_core(*turn.message));
  return *f.provider;
}

// The written forms of a rendered turn, made once per message; none when the canonical
// encoder refuses its bytes.
const std::shared_ptr<const context::TurnText>& provider_turn_text(const context::RenderedTurn& turn) {
  context::MessageForms& f = *turn.forms;
  // A separate written flag is needed because make may return null when the encoder refuses;
  // testing the pointer alone would rerun the encoder for each call.
  if (!f.provider_text_written) {
    f.provider_text = context::TurnText::make(provider_turn(turn));
    f.provider_text_written = true;
  }
  return f.provider_text;
}

// The canonical bytes of a rendered turn as the provider projection writes it (a turn
// stands at level 4 there); none when the encoder refuses them. Bytes that stand within
// the bound at level 4 are the same at level 3, where the cache prefix writes them.
const std::string* provider_turn_bytes(const context::RenderedTurn& turn) {
  const auto& text = provider_turn_text(turn);
  // Null when the text was refused or canonical_at yields no bytes.
  return text ? text->canonical_at(4) : nullptr;
}

// Hashes the canonical context policy and builds the step's context candidate, checks that the
// given prompt matches the candidate's, then converts each rendered turn. It then replaces the
// candidate's cache-prefix and snapshot digests with digests of the provider projection. For
// example, operation "op1" at step 3 uses step id "op1:step:3".
base::Result<effects::CallProviderEffect, KernelError> build_call_provider_effect(SemanticKernel& k,
                                                                                  const DriveContext& ctx,
                                                                                  const context::RenderedPrompt& prompt,
                                                                                  const std::vector<config::ToolSchema>& tools) {
  auto policy = json::canonical_bytes(ctx.config.context_policy);
  if (!policy.ok()) return base::err(provider_preparation_error(record_rejected(policy.error().message)));
  const std::string policy_digest = wire::sha256_digest_string(policy.value());
  const std::string step_id = ctx.input.operation_id.str() + ":step:" + std::to_string(ctx.step_seq);
  // The candidate's snapshot and prefix digests are replaced below by those of the
  // provider projection, so it need not compute them.
  auto built = context::build_context_candidate(k.context, ctx.input.operation_id.str(), step_id, ctx.step_seq,
                                                policy_digest, false);
  // The candidate is the step's last render: the manager's memory of it would only keep
  // this step's lists alive into the next input, which changes them.
  k.context.render_memo.ptr.reset();
  if (!built.ok()) return base::err(provider_preparation_error(built.error().display()));
  // The same prompt writes the same record, and the candidate already wrote this one.
  if (!(built.value().prompt == prompt)) {
    auto fresh = context::rendered_prompt_record(built.value().prompt);
    if (!fresh.ok()) return base::err(provider_preparation_error(record_rejected(fresh.error().display())));
    auto given = context::rendered_prompt_record(prompt);
    if (!given.ok()) return base::err(provider_preparation_error(record_rejected(given.error().display())));
    if (fresh.value() != given.value())
      return base::err(provider_preparation_error("rendered projection changed after selection"));
  }

  context::ContextCandidate candidate = std::move(built.value().candidate);
  context::RenderedContext rendered;
  rendered.system_stable = prompt.system_stable;
  rendered.system_knowledge = prompt.system_knowledge;
  rendered.turns.reserve(prompt.turns.size());
  rendered.kept.list.reserve(prompt.turns.size());
  std::vector<const std::string*> turn_bytes;
  turn_bytes.reserve(prompt.turns.size());
  // One turn without canonical bytes turns this false, which switches both the cache prefix and
  // the snapshot to the message-based writers.
  bool all_bytes = true;
  for (const auto& t : prompt.turns) {
    rendered.turns.push_back(provider_turn(t));
    rendered.kept.list.push_back(provider_turn_text(t));
    const std::string* bytes = provider_turn_bytes(t);
    all_bytes = all_bytes && bytes != nullptr;
    turn_bytes.push_back(bytes);
  }
  if (prompt.state_turn) rendered.state_turn = provider_message_from_core(*prompt.state_turn);
  // Lengths above the uint32 maximum are clamped to that maximum.
  if (prompt.frozen_prefix_len)
    rendered.frozen_prefix_len = base::saturate_cast<std::uint32_t>(*prompt.frozen_prefix_len);
  // Schema parameters are bounded when the configuration is read.
  std::vector<config::ToolSchema> offered = tools;
  // The prefix is cleared so that a cache boundary exists only when the prompt names a frozen
  // prefix length.
  candidate.cache_prefix.reset();
  if (prompt.frozen_prefix_len) {
    const std::uint64_t n = *prompt.frozen_prefix_len;
    // n may equal the turn count, which caches the whole projection; with 5 turns, n = 6 is
    // rejected and n = 0 covers only the system parts.
    if (n > rendered.turns.size())
      return base::err(provider_preparation_error("cache prefix exceeds rendered projection"));
    std::string bytes;
    if (all_bytes) {
      bytes = context::cache_prefix_projection(rendered.system_stable, rendered.system_knowledge,
                                               std::span<const std::string* const>(turn_bytes.data(), n));
    } else {
      auto written =
          context::cache_prefix_projection(rendered.system_stable, rendered.system_knowledge,
                                           std::span<const base::Shared<effects::ProviderMessage>>(rendered.turns.data(), n));
      if (!written.ok()) return base::err(provider_preparation_error(record_rejected(written.error())));
      bytes = std::move(written).value();
    }
    // The cache-prefix digest goes through the kernel's digest memo; n is at most the turn count,
    // as checked above.
    candidate.cache_prefix = context::CachePrefixBoundary{context::digest_memo(k.context).cache_prefix.digest_string(bytes),
                                                          static_cast<std::uint32_t>(n)};
  }
  // When every turn has canonical bytes, the snapshot reuses them instead of writing each message
  // again.
  auto snapshot = all_bytes ? context::provider_projection_value(rendered, turn_bytes, offered)
                            : context::provider_projection_value(rendered, offered);
  if (!snapshot.ok()) return base::err(provider_preparation_error(record_rejected(snapshot.error())));
  candidate.rendered_snapshot = context::digest_memo(k.context).projection.digest_string(snapshot.value());
  effects::CallProviderEffect effect;
  effect.context_candidate = base::Shared<context::ContextCandidate>(std::move(candidate));
  effect.context = base::Shared<context::RenderedContext>(std::move(rendered));
  effect.tools = std::move(offered);
  return effect;
}

// The first call that fails to convert aborts the whole list.
base::Result<std::vector<effects::WireToolCall>, KernelError> wire_calls(const std::vector<types::ToolCall>& calls) {
  std::vector<effects::WireToolCall> out;
  out.reserve(calls.size());
  for (const auto& c : calls) {
    KTRY(auto w, wire_tool_call_from_core(c));
    out.push_back(std::move(w));
  }
  return out;
}

// Writes the messages as a JSON array; an empty list gives "[]".
std::string archived_json(const std::vector<types::CoreMessage>& archived) {
  std::string out;
  out.reserve(128);
  out += '[';
  for (std::size_t i = 0; i < archived.size(); ++i) {
    if (i) out += ',';
    write_provider_message_json(archived[i], out);
  }
  out += ']';
  return out;
}

}  // namespace

// A node id that parses as a child name whose index falls inside node_ids is replaced by node_ids
// at that index. With node_ids {"a","b"}, index 1 becomes "b", while index 2 keeps the raw id.
// Completed and CompletedPartial count as completed and every other status as failed. Cancellation
// outranks everything else; otherwise one failed node makes the whole workflow Failed, and an
// empty outcome list is Completed.
projection::KernelTerminal workflow_terminal(const SemanticKernel& k, const std::string& workflow_id,
                                             const std::vector<std::string>& node_ids,
                                             const std::vector<projection::WorkflowNodeOutcome>& outcomes,
                                             bool cancelled) {
  projection::WorkflowOutcome outcome;
  outcome.workflow_id = workflow_id;
  for (const auto& o : outcomes) {
    std::string node = o.node_id;
    if (auto named = orchestration::parse_node_child_name(node);
        named && named->second < node_ids.size())
      node = node_ids[static_cast<std::size_t>(named->second)];
    using S = projection::NodeOutcomeStatus;
    if (o.status == S::Completed || o.status == S::CompletedPartial)
      outcome.completed_nodes.push_back(std::move(node));
    else
      outcome.failed_nodes.push_back(std::move(node));
  }
  outcome.status = cancelled                       ? projection::WorkflowOutcomeStatus::Cancelled
                   : outcome.failed_nodes.empty() ? projection::WorkflowOutcomeStatus::Completed
                                                  : projection::WorkflowOutcomeStatus::Failed;
  return projection::KernelTerminal{
      projection::WorkflowTerminal{std::move(outcome), projection::UsageReport{k.total_tokens, 0, k.turn, std::nullopt}}};
}

// Indexes the name table by variant index, so the table's order must follow the order of the
// action alternatives.
std::string_view action_display_name(const KernelAction& a) { return kKernelActionNames[a.v.index()]; }

// Operation "op1", step 3, seq 0 gives "op1:step:3:effect:0"; an id that EffectId::make rejects
// fails as MalformedEnvelope.
base::Result<wire::EffectId, KernelError> mint_effect_id(std::string_view operation_id, std::uint64_t step_seq,
                                                         std::uint32_t seq) {
  std::string id = std::string(operation_id) + ":step:" + std::to_string(step_seq) + ":effect:" + std::to_string(seq);
  auto b = wire::EffectId::make(id);
  if (!b.ok()) return base::err(error(KernelErrorCode::MalformedEnvelope, b.error().message));
  return wire::EffectId(std::move(b).value());
}

// A message made of a single ToolResult part takes that part's output, call id and error flag; any
// other content goes through InlineMessageBody, and content it cannot read leaves the fields at
// their defaults. A call id that does not brand leaves tool_call_id empty, and tool calls that
// fail to convert are left out.
effects::ProviderMessage provider_message_from_core(const types::CoreMessage& m) {
  effects::ProviderMessage p;
  p.role = m.role;
  std::optional<std::string> call_id;
  const auto* parts = std::get_if<std::vector<types::ContentPart>>(&m.content.v);
  if (parts && parts->size() == 1 && std::holds_alternative<types::ContentPart::ToolResult>((*parts)[0].v)) {
    const auto& r = std::get<types::ContentPart::ToolResult>((*parts)[0].v);
    p.content = r.output;
    call_id = r.call_id;
    p.is_error = r.is_error;
  } else if (auto body = types::InlineMessageBody::from_content(m.content)) {
    p.content = std::move(body->text);
    call_id = std::move(body->tool_call_id);
    p.is_error = body->is_error;
  }
  if (call_id) p.tool_call_id = branded<wire::CallId>(*call_id);
  for (const auto& c : m.tool_calls)
    if (auto w = wire_tool_call_from_core(c); w.ok()) p.tool_calls.push_back(std::move(w).value());
  return p;
}

// Arguments that exceed the JSON bounds become a default BoundedJson instead of failing the call.
base::Result<effects::WireToolCall, KernelError> wire_tool_call_from_core(const types::ToolCall& call) {
  auto id = wire::CallId::make(call.id);
  if (!id.ok()) return base::err(error(KernelErrorCode::MalformedEnvelope, id.error().message));
  return effects::WireToolCall{wire::CallId(std::move(id).value()), call.name, bounded_or_null(call.arguments)};
}

// The tool_calls key is written only when the message has tool calls.
void write_provider_message_json(const types::CoreMessage& m, std::string& out) {
  out += "{\"role\":";
  json::write_json_string(json::unit_name(m.role), out);
  out += ",\"content\":";
  if (const auto* text = std::get_if<std::string>(&m.content.v))
    json::write_json_string(*text, out);
  else
    types::ContentPart::write_json(std::get<std::vector<types::ContentPart>>(m.content.v), out);
  if (!m.tool_calls.empty()) {
    out += ",\"tool_calls\":[";
    for (std::size_t i = 0; i < m.tool_calls.size(); ++i) {
      if (i) out += ',';
      out += "{\"id\":";
      json::write_json_string(m.tool_calls[i].id, out);
      out += ",\"name\":";
      json::write_json_string(m.tool_calls[i].name, out);
      out += ",\"arguments\":";
      json::write_compact(m.tool_calls[i].arguments.root(), out);
      out += '}';
    }
    out += ']';
  }
  out += '}';
}

namespace {

// Memory effects are minted by the syscall that proposed them, never by the drive.
KernelError memory_minted_elsewhere(const KernelAction& action) {
  return error(KernelErrorCode::InvalidLifecycle, "the semantic kernel emitted unexpected " +
                                                      std::string(action_display_name(action)) +
                                                      "; memory effects must be minted by the P1 syscall that proposed "
                                                      "them");
}

}  // namespace

// Returns a DriveOutcome with either a terminal or a list of effects, and the list holds at most
// one effect. A null kernel is refused. When the archive effect is unsupported, queued page-outs
// are failed first. While no page-out is active, the incoming action is held and replaced by the
// next page-out. Outcomes that publish nothing return before any effect id is minted.
base::Result<DriveOutcome, KernelError> drive_semantic_kernel(SemanticKernel* kp, const DriveContext& ctx,
                                                              KernelAction action, bool check_workflow_completion,
                                                              std::uint32_t& effect_seq) {
  if (kp == nullptr)
    return base::err(error(KernelErrorCode::InvalidLifecycle,
                           "the operation has no genesis configuration, so it has no semantic kernel to drive"));
  SemanticKernel& k = *kp;
  const auto& support = ctx.config.host_effect_support;
  if (!support.supports(HostEffectKind::ArchivePageOut)) fail_page_outs_without_archive(k, action);
  // Interposes the front of the compression log: the caller's action is held as the continuation
  // and the page-out is driven in its place, so each compaction entry is published before the next
  // effect.
  if (!k.active_page_out && !k.compression_log.empty()) {
    CompressionLogEntry front = std::move(k.compression_log.front());
    k.compression_log.pop_front();
    // At most one continuation may be held; an active page-out blocks a second swap until it
    // clears.
    if (k.host_effect_continuation) base::invariant_failed("a second continuation while one is held");
    k.host_effect_continuation = HeldAction{std::make_shared<const KernelAction>(std::move(action))};
    k.active_page_out = std::move(front);
    action = KernelAction{KernelAction::ArchivePageOut{*k.active_page_out}};
  }

  // The effect the action publishes, or the outcome of an action that publishes none.
  using Built = std::variant<effects::EffectKind, DriveOutcome>;
  using Step = base::Result<Built, KernelError>;
  // Wraps any effect type into the shared effect variant.
  auto publish = [](auto effect) -> Step { return Built{effects::EffectKind{std::move(effect)}}; };
  KTRY(Built built, std::visit(
      base::Overloaded{
          [&](KernelAction::CallProvider& a) -> Step {
            KTRY(auto call, build_call_provider_effect(k, ctx, a.prompt, a.tools));
            return publish(std::move(call));
          },
          [&](KernelAction::ExecuteTools& a) -> Step {
            KTRY(auto calls, wire_calls(a.calls));
            return publish(effects::ExecuteToolsEffect{std::move(calls)});
          },
          [&](KernelAction::RequestApproval& a) -> Step {
            effects::RequestApprovalEffect r;
            for (const auto& p : a.requests) {
              auto id = wire::CallId::make(p.call_id);
              if (!id.ok()) return base::err(error(KernelErrorCode::MalformedEnvelope, id.error().message));
              effects::ApprovalRequest req;
              req.call_id = wire::CallId(std::move(id).value());
              req.tool_name = p.tool_name;
              req.arguments = bounded_or_null(p.arguments);
              if (!p.reason.empty()) req.reason = p.reason;
              r.requests.push_back(std::move(req));
            }
            return publish(std::move(r));
          },
          [&](KernelAction::SpawnTasks& a) -> Step {  // each child planned as its first attempt
            effects::SpawnTasksEffect spawn;
            spawn.tasks.reserve(a.specs.size());
            for (const auto& info : a.specs) {
              auto launch = plan_child_spawns(k, ctx.state, ctx.input.operation_id.str(), ctx.step_seq, info, 1);
              if (!launch.ok()) return base::err(error(KernelErrorCode::MalformedEnvelope, std::move(launch).error()));
              spawn.tasks.push_back(std::move(launch).value());
            }
            spawn.budget = a.budget;
            return publish(std::move(spawn));
          },
          [&](KernelAction::PreemptTasks& a) -> Step {
            effects::PreemptTasksEffect p;
            // Tasks with no recorded attempt, or whose ids do not brand, are skipped, so the
            // effect may carry no attempts at all.
            for (const auto& task : a.task_ids) {
              auto found = ctx.state.attempts.find(task);
              if (found == ctx.state.attempts.end()) continue;
              auto tid = wire::TaskId::make(task);
              auto aid = wire::AttemptId::make(found->second);
              if (!tid.ok() || !aid.ok()) continue;
              p.attempts.push_back(
                  effects::TaskAttemptRef{wire::TaskId(std::move(tid).value()), wire::AttemptId(std::move(aid).value())});
            }
            p.reason = a.reason;
            return publish(std::move(p));
          },
          [&](KernelAction::PersistMemory&) -> Step { return base::err(memory_minted_elsewhere(action)); },
          [&](KernelAction::QueryMemory&) -> Step { return base::err(memory_minted_elsewhere(action)); },
          [&](KernelAction::ArchivePageOut& a) -> Step {  // supported: unsupported ones failed above
            const auto& entry = a.entry;
            effects::ArchivePageOutEffect out;
            std::string content = archived_json(entry.archived);
            // The preview is the entry's summary when one exists, otherwise the content cut to the
            // preview byte limit on a UTF-8 boundary.
            out.payload.preview = entry.summary ? *entry.summary
                                                : types::truncate_utf8(content, ctx.config.payload_policy.preview_bytes);
            // effect_seq has not been advanced yet, so the handle's number matches the effect id
            // minted below, e.g. "op1:step:3:page-out:0" beside "op1:step:3:effect:0".
            const std::string handle = ctx.input.operation_id.str() + ":step:" + std::to_string(ctx.step_seq) +
                                       ":page-out:" + std::to_string(effect_seq);
            auto hid = wire::HandleId::make(handle);
            if (!hid.ok()) return base::err(error(KernelErrorCode::MalformedEnvelope, hid.error().message));
            out.handle_id = wire::HandleId(std::move(hid).value());
            // The digest and size describe the full content and are taken before the content is
            // moved into the payload.
            out.payload.digest = wire::Digest::of_bytes(content);
            out.payload.original_size = content.size();
            out.payload.content = std::move(content);
            return publish(std::move(out));
          },
          [&](KernelAction::Terminal& a) -> Step { return Built{DriveOutcome{loop_terminal(a.result)}}; },
          [&](KernelAction::EvaluateMilestone& a) -> Step {
            // The host looks verifiers up by contract id, so a milestone request without an
            // installed contract cannot be addressed.
            if (!ctx.state.verification_contract_id)
              return base::err(error(KernelErrorCode::InvalidLifecycle,
                                     "the semantic kernel asked for a milestone verdict, but this operation installed "
                                     "no verification contract; a milestone request names the (contract_id, phase_id) "
                                     "pair the host looks its verifier up by (§7.8)"));
            return publish(effects::EvaluateMilestoneEffect{
                effects::MilestoneRequest{*ctx.state.verification_contract_id, a.phase_id}});
          },
          [&](KernelAction::AwaitingResume&) -> Step {
            // Publishes no effect, unless the caller asked for a completion check and the run's
            // end was observed, in which case the workflow terminal is returned.
            if (check_workflow_completion)
              if (auto t = workflow_completion_terminal(k, ctx.state)) return Built{DriveOutcome{std::move(*t)}};
            return Built{DriveOutcome{std::vector<effects::KernelEffect>{}}};
          },
      },
      action.v));
  // Terminals and empty outcomes skip the host-support check and id minting, so effect_seq is left
  // unchanged.
  if (auto* done = std::get_if<DriveOutcome>(&built)) return std::move(*done);
  effects::EffectKind& effect = std::get<effects::EffectKind>(built);

  // Host support is checked before minting, so a refused effect does not consume a sequence
  // number.
  KTRY_VOID(config::require_host_support(support, effect.kind()));
  KTRY(wire::EffectId id, mint_effect_id(ctx.input.operation_id.str(), ctx.step_seq, effect_seq));
  ++effect_seq;
  // Each provider call is recorded under its effect id, together with the task it serves and the
  // names of the tools offered to it.
  if (const auto* call = std::get_if<effects::CallProviderEffect>(&effect.v)) {
    PendingProviderCall record;
    record.effect_id = id.str();
    record.task_id = execution_focus_task_id(ctx);
    for (const auto& t : call->tools) record.exposed_tools.insert(t.name);
    ctx.state.provider_calls[id.str()] = std::move(record);
  } else if (const auto* spawn = std::get_if<effects::SpawnTasksEffect>(&effect.v)) {
    // A task starts exactly when its launch is published.
    std::vector<std::string> launched;
    launched.reserve(spawn->tasks.size());
    for (const auto& t : spawn->tasks) launched.push_back(t.task_id.str());
    // Every task in the published launch is marked as starting at once.
    k.tasks.mark_launched_starting(launched);
  }
  std::vector<effects::KernelEffect> out;
  out.push_back(effects::KernelEffect{std::move(id), ctx.input.input_id, std::move(effect)});
  return DriveOutcome{std::move(out)};
}

}  // namespace kernel::scheduler
