/*
 * Turns a live driver into a logical state capture made of three parts: the syscall part, the
 * context VM part and the scheduler part. Each part reads the driver and, where present, its
 * semantic kernel, and copies fields into plain state records. Ids are checked against their
 * branded rules again on the way out, and any failure becomes a CheckpointIncompatible error that
 * names the broken rule. KTRY passes the first error up, so one bad value stops the whole capture.
 * Some values, such as a provider call's prompt, the ready queue, the pending spawn batch and the
 * workflow run count, are stored only in a form a rebuild cannot derive.
 */
#include "checkpoint/capture.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "base/saturating.hpp"
#include "checkpoint/rebuild_scheduler.hpp"
#include "context/measure.hpp"
#include "context/render.hpp"
#include "json/reader.hpp"
#include "orchestration/records.hpp"
#include "types/convert.hpp"
#include "wire/numeric.hpp"

namespace kernel::checkpoint {
namespace {

using base::err;
using wire::KernelError;
using wire::KernelErrorCode;
template <class T>
using Res = base::Result<T, KernelError>;

// The sentence states the rule that was found broken; the caller picks it, so the same failure can
// read differently at each site.
KernelError incompatible(std::string_view sentence) {
  return KernelError{KernelErrorCode::CheckpointIncompatible, std::string(sentence)};
}

// The one sentence used for every content refusal in capture_body, whatever step failed.
constexpr std::string_view kContentModel = "every non-tool message uses the canonical durable content model";

// An id the kernel admitted or minted, held to its rule again on the way out.
template <class B>
Res<B> branded(std::string_view text, std::string_view sentence) {
  // Runs the type's own `make` again; its error is dropped and replaced by the incompatibility
  // sentence.
  auto r = B::make(text);
  if (!r.ok()) return err(incompatible(sentence));
  return std::move(r).value();
}


// ---- syscall part ----

Res<SyscallState> capture_syscall(const driver::Driver& d) {
  // Policy revision and live configuration are filled only when the driver holds a configuration;
  // otherwise they stay at their defaults.
  constexpr std::string_view kEffectId = "a pending effect keeps its branded id";
  SyscallState s;
  if (d.config) {
    s.policy_revision = d.policy_revision;
    s.live_config = *d.config;
  }
  // Each pending provider call has its effect and task ids branded again; the exposed tools are
  // copied in the order the source container yields them.
  for (const auto& [id, call] : d.drive.provider_calls) {
    PendingProviderCallState p;
    KTRY(p.effect_id, branded<wire::EffectId>(id, kEffectId));
    KTRY(p.task_id, branded<wire::TaskId>(call.task_id, "an internal task id is always a legal branded ref"));
    p.exposed_tools.assign(call.exposed_tools.begin(), call.exposed_tools.end());
    s.provider_calls.push_back(std::move(p));
  }
  // Consumed call ids are stored sorted.
  s.consumed_call_ids = d.consumed_call_ids.sorted();
  for (const auto& [id, w] : d.authored_memory_writes) {
    AuthoredMemoryWriteState a;
    KTRY(a.effect_id, branded<wire::EffectId>(id, kEffectId));
    KTRY(a.binding_id, branded<wire::MemoryBindingId>(w.binding_id, "a memory binding keeps its branded id"));
    a.name = w.name;
    a.kind = w.kind;
    a.size_bytes = w.size_bytes;
    s.authored_memory_writes.push_back(std::move(a));
  }
  for (const auto& [id, q] : d.authored_memory_queries) {
    AuthoredMemoryQueryState a;
    KTRY(a.effect_id, branded<wire::EffectId>(id, kEffectId));
    KTRY(a.binding_id, branded<wire::MemoryBindingId>(q.binding_id, "a memory binding keeps its branded id"));
    a.text = q.query;
    a.requested_k = q.requested_k;
    s.authored_memory_queries.push_back(std::move(a));
  }
  // Without a semantic kernel the memory write window and call windows stay empty.
  if (d.semantic_kernel) {
    const auto& k = *d.semantic_kernel;
    s.memory_write_window_ms = k.memory_write_times;
    // Tools whose call window is empty get no entry at all, so only tools with calls in their
    // window appear.
    if (k.policies.pipeline)
      for (const auto& [tool, window] : k.policies.pipeline->call_windows())
        if (!window.empty()) s.call_windows[tool] = std::vector<std::uint64_t>(window.begin(), window.end());
  }
  return s;
}

// ---- context VM part ----

HandleState capture_handle(const context::ContextHandle& h) {
  // A payload reference and digest are kept only for External and PagedOut residency; the original
  // size is kept only for External.
  HandleState s;
  s.handle_id = h.handle_id;
  s.kind = h.kind;
  s.residency = residency_kind(h.residency);
  if (const auto* e = std::get_if<context::HandleResidency::External>(&h.residency.v)) {
    s.payload_ref = e->payload_ref;
    s.digest = e->digest;
    s.original_size = e->original_size;
  } else if (const auto* p = std::get_if<context::HandleResidency::PagedOut>(&h.residency.v)) {
    s.payload_ref = p->payload_ref;
    s.digest = p->digest;
  }
  s.tokens = h.tokens;
  s.source = h.source;
  return s;
}

// Linear scan over the handles; returns the first handle whose source equals the call id, or null
// when none matches.
const context::ContextHandle* handle_of_call(const context::ContextManager& c, std::string_view call_id) {
  for (const auto& h : c.handles)
    if (h.source && *h.source == call_id) return &h;
  return nullptr;
}

StoredMessageBody structured_results(std::vector<types::DurableToolResult> results) {
  StructuredMessageBody b;
  b.durable_tool_results = std::move(results);
  return StoredMessageBody{std::move(b)};
}

// The stored body of one message's content: durable tool results for tool-result parts
// (one plain part whose output lives outside the context goes by reference instead), the
// flat inline form for text, durable content for anything else.
Res<StoredMessageBody> capture_body(const types::Content& content, const context::ContextManager& c,
                                    std::uint32_t preview_bytes) {
  using Part = types::ContentPart;
  // A non-empty part list made only of tool results becomes durable tool results. The exception is
  // a single result with no durable content whose handle is external or paged out: it falls
  // through to the inline path below and is stored by reference.
  if (const auto* parts = std::get_if<std::vector<Part>>(&content.v); parts && !parts->empty()) {
    bool all_results = std::all_of(parts->begin(), parts->end(),
                                   [](const Part& p) { return std::holds_alternative<Part::ToolResult>(p.v); });
    bool by_reference = false;
    if (all_results && parts->size() == 1) {
      const auto& r = std::get<Part::ToolResult>(parts->front().v);
      const auto* h = handle_of_call(c, r.call_id);
      by_reference = !r.durable_content && h && (h->residency.is_external() || h->residency.is_paged_out());
    }
    if (all_results && !by_reference) {
      std::vector<types::DurableToolResult> results;
      for (const Part& p : *parts) {
        const auto& r = std::get<Part::ToolResult>(p.v);
        results.push_back(types::DurableToolResult::from_tool_output(
            r.call_id, r.output, r.is_error, r.durable_content ? &*r.durable_content : nullptr));
      }
      return structured_results(std::move(results));
    }
  }
  // When the content also has an inline form: with no tool call id it is plain text, and with one
  // it is checked against the call's handle.
  if (auto inl = types::InlineMessageBody::from_content(content)) {
    if (!inl->tool_call_id) return StoredMessageBody{InlineMessageBody{std::move(inl->text), std::nullopt, inl->is_error}};
    const std::string& id = *inl->tool_call_id;
    const auto* h = handle_of_call(c, id);
    // External payload: the body points at the handle and digest and keeps a preview cut to
    // preview_bytes on a UTF-8 boundary.
    if (h && h->residency.is_external()) {
      const auto& e = std::get<context::HandleResidency::External>(h->residency.v);
      return StoredMessageBody{
          ReferencedMessageBody{h->handle_id, e.digest, types::truncate_utf8(inl->text, preview_bytes), id, inl->is_error}};
    }
    // Paged-out payload: the preview is cut by truncate_with_read_result_notice, which is given
    // the call id, instead of by a byte count.
    if (h && h->residency.is_paged_out()) {
      const auto& p = std::get<context::HandleResidency::PagedOut>(h->residency.v);
      return StoredMessageBody{ReferencedMessageBody{
          h->handle_id, p.digest, context::truncate_with_read_result_notice(inl->text, id), id, inl->is_error}};
    }
    // Text with one plain tool result: the durable tool-result form, which is what a
    // rebuilt lone tool result captures as.
    std::vector<types::DurableToolResult> one;
    one.push_back(types::DurableToolResult::from_tool_output(id, inl->text, inl->is_error, nullptr));
    return structured_results(std::move(one));
  }
  // Any other content must be a part list. Content with no inline form that is not a part list is
  // refused, and so is any converted block that fails DurableSource validation.
  const auto* parts = std::get_if<std::vector<types::ContentPart>>(&content.v);
  if (!parts) return err(incompatible(kContentModel));
  auto blocks = types::DurableContent::from_content_parts(*parts);
  if (!blocks.ok()) return err(incompatible(kContentModel));
  for (const auto& b : blocks.value())
    if (!types::DurableSource::validate(b).ok()) return err(incompatible(kContentModel));
  StructuredMessageBody s;
  s.durable_content = types::DurableContent{std::move(blocks).value()};
  return StoredMessageBody{std::move(s)};
}

std::vector<LogicalToolCall> capture_tool_calls(const std::vector<types::ToolCall>& calls) {
  std::vector<LogicalToolCall> out;
  out.reserve(calls.size());
  for (const auto& c : calls) out.push_back(LogicalToolCall{c.id, c.name, json::write_json(c.arguments)});
  return out;
}

// Captures one message with the tokens the caller measured, the body from capture_body, and the
// tool calls with their arguments written as JSON text.
Res<StoredMessageState> capture_message(const types::CoreMessage& m, StoredMessagePartition partition,
                                        std::uint32_t tokens, const context::ContextManager& c,
                                        std::uint32_t preview_bytes) {
  StoredMessageState s;
  s.partition = partition;
  s.role = m.role;
  KTRY(s.body, capture_body(m.content, c, preview_bytes));
  s.tool_calls = capture_tool_calls(m.tool_calls);
  s.tokens = tokens;
  // Tool results the body would restore otherwise ride by name, exactly.
  using Part = types::ContentPart;
  if (const auto* parts = std::get_if<std::vector<Part>>(&m.content.v); parts && !parts->empty()) {
    // Compares, element by element, the results the stored body would restore with the message's
    // own parts; any mismatch, including a part that is not a result, ends the comparison.
    const std::vector<Part::ToolResult> derived = restored_tool_results(s.body);
    bool exact = derived.size() == parts->size();
    for (std::size_t i = 0; exact && i < parts->size(); ++i) {
      const auto* r = std::get_if<Part::ToolResult>(&(*parts)[i].v);
      exact = r != nullptr && *r == derived[i];
    }
    const bool all_results = std::all_of(parts->begin(), parts->end(),
                                         [](const Part& p) { return std::holds_alternative<Part::ToolResult>(p.v); });
    // Exact copies are stored only when every part is a tool result and the counts match but the
    // values differ. If the counts differ, or the body already restores the parts, nothing extra
    // is stored.
    if (!exact && all_results && derived.size() == parts->size()) {
      for (const Part& p : *parts) {
        const auto& r = std::get<Part::ToolResult>(p.v);
        s.exact_tool_results.push_back(ExactToolResultState{r.call_id, r.output, r.is_error, r.durable_content});
      }
    }
  }
  return s;
}

// A message uses the measurement at its own index and is estimated with the context's token
// counter past the end. For example, with 3 messages and 2 measurements only the third is
// estimated.
Res<void> capture_partition(const context::MessagePartition& part, StoredMessagePartition which,
                            const context::ContextManager& c, std::uint32_t preview_bytes,
                            std::vector<StoredMessageState>& out) {
  for (std::size_t i = 0; i < part.messages.size(); ++i) {
    const auto& m = part.messages[i];
    std::uint32_t tokens = i < part.measurements.size() ? part.measurements[i].tokens
                                                        : context::estimate_message_tokens(c.token_counter(), m);
    KTRY(StoredMessageState s, capture_message(m, which, tokens, c, preview_bytes));
    out.push_back(std::move(s));
  }
  return {};
}

// Copies the task state field by field; the current step index is saturated into 32 bits.
LogicalTaskState capture_task_state(const context::TaskState& t) {
  LogicalTaskState s;
  s.goal = t.goal;
  s.criteria = t.criteria;
  for (const auto& p : t.plan) s.plan.push_back(LogicalPlanStep{p.label, p.done});
  if (t.current_step) s.current_step = base::saturate_cast<std::uint32_t>(*t.current_step);
  s.progress = t.progress;
  s.scratchpad = t.scratchpad;
  s.blocked_on = t.blocked_on;
  s.directives = t.directives;
  s.preserved_refs = t.preserved_refs;
  s.recent_actions = t.recent_actions;
  for (const auto& e : t.compression_log) s.compression_log.push_back(LogicalCompressionEntry{e.action, e.summary});
  s.compression_log_dropped = t.compression_log_dropped;
  return s;
}

// Pending payload loads are captured even without a semantic kernel; every other field needs one
// and otherwise keeps its default.
Res<ContextVmState> capture_context_vm(const driver::Driver& d) {
  ContextVmState s;
  for (const auto& [id, load] : d.pending_payload_loads) {
    PendingPayloadLoadState p;
    KTRY(p.effect_id, branded<wire::EffectId>(id, "a pending effect keeps its branded id"));
    p.handle_id = load.handle_id;
    p.digest = load.digest;
    p.original_size = load.size;
    s.pending_payload_loads.push_back(std::move(p));
  }
  if (!d.semantic_kernel) return s;
  const auto& c = d.semantic_kernel->context;
  // Without a configuration the preview size falls back to 2048 bytes.
  const std::uint32_t preview_bytes = d.config ? d.config->payload_policy.preview_bytes : 2048;
  s.state_generation = c.state_generation;
  for (std::size_t i = 0; i < c.system.measurements.size(); ++i) s.system_measurements.push_back(c.system.measurements[i]);
  for (std::size_t i = 0; i < c.history.measurements.size(); ++i)
    s.history_measurements.push_back(c.history.measurements[i]);
  s.knowledge_reference_step = c.knowledge_reference_step;
  s.knowledge_budget_warned = c.knowledge_budget_warned;
  for (const auto& h : c.handles) s.handles.push_back(capture_handle(h));
  s.next_handle_id = c.next_handle_id;
  for (const auto& [skill, until] : c.active_skills) s.active_skills.push_back(SkillLeaseState{skill, until});
  // Knowledge slots use the same body rules as messages; a slot's pending message is captured as a
  // System-partition message with its own token count.
  for (const auto& slot : c.knowledge.slots) {
    KnowledgeSlotState k;
    k.key = slot.key;
    k.role = slot.message.role;
    KTRY(k.body, capture_body(slot.message.content, c, preview_bytes));
    k.tokens = slot.tokens;
    k.pinned = slot.pinned;
    k.evict_at_boundary = slot.evict_at_boundary;
    k.tool_calls = capture_tool_calls(slot.message.tool_calls);
    if (slot.pending) {
      KTRY(StoredMessageState p, capture_message(slot.pending->message, StoredMessagePartition::System,
                                                 slot.pending->tokens, c, preview_bytes));
      k.pending = std::move(p);
    }
    k.use_count = slot.use_count;
    k.last_used_step = slot.last_used_step;
    s.knowledge.push_back(std::move(k));
  }
  s.signals.assign(c.signals.begin(), c.signals.end());
  // System messages are appended before history messages into one list, and each message keeps its
  // partition tag to tell them apart.
  KTRY_VOID(capture_partition(c.system, StoredMessagePartition::System, c, preview_bytes, s.messages));
  KTRY_VOID(capture_partition(c.history, StoredMessagePartition::History, c, preview_bytes, s.messages));
  s.task_state = capture_task_state(c.task_state);
  s.partition_tokens = PartitionTokenState{c.system.tokens, c.knowledge.tokens, c.history.tokens};
  // Lengths are saturated into 32 bits rather than wrapped.
  s.history_len = base::saturate_cast<std::uint32_t>(c.history.messages.size());
  s.frozen_history_len = base::saturate_cast<std::uint32_t>(c.frozen_history_len);
  s.last_activity_ms = c.last_activity_ms;
  s.last_compact_ms = c.last_compact_ms;
  s.sprint = c.sprint;
  s.observed_prompt_tokens = c.observed_prompt_tokens;
  return s;
}

// ---- scheduler part ----

Res<wire::BoundedJson> join_result_value(const scheduler::JoinResult& j) {
  // Writes the join result as JSON text with agent_id and result, parses it back, and adopts the
  // tree as bounded JSON. A parse failure and a bound failure get different refusals.
  std::string text = "{\"agent_id\":";
  json::write_json_string(j.agent_id, text);
  text += ",\"result\":";
  text += json::write_json(j.result);
  text += '}';
  auto parsed = json::parse_json(text);
  if (!parsed.ok()) return err(incompatible("a child join result is serializable"));
  auto bounded = wire::BoundedJson::adopt(std::move(parsed).value());
  if (!bounded.ok()) return err(incompatible("a child join result is bounded"));
  return std::move(bounded).value();
}

// Effect and child conditions have their ids branded again; the other kinds carry their text or
// deadline unchanged.
Res<TaskWaitConditionState> capture_condition(const scheduler::WaitCondition& c) {
  using K = scheduler::WaitCondition::Kind;
  using W = TaskWaitConditionState;
  constexpr std::string_view kChild = "an internal task id is a legal branded ref";
  switch (c.kind) {
    case K::Effect: {
      KTRY(wire::EffectId id, branded<wire::EffectId>(c.text, "a pending effect keeps its branded id"));
      return W{W::Effect{std::move(id)}};
    }
    case K::Child: {
      KTRY(wire::TaskId id, branded<wire::TaskId>(c.text, kChild));
      return W{W::Child{std::move(id)}};
    }
    case K::Children: {
      W::Children ch;
      for (const auto& t : c.task_ids) {
        KTRY(wire::TaskId id, branded<wire::TaskId>(t, kChild));
        ch.task_ids.push_back(std::move(id));
      }
      return W{std::move(ch)};
    }
    case K::Approval: return W{W::Approval{c.text}};
    case K::Signal: return W{W::Signal{c.text}};
    case K::Timer: return W{W::Timer{c.deadline_ms}};
    case K::Channel: return W{W::Channel{c.text}};
    case K::Resource: return W{W::Resource{c.text}};
    case K::External: return W{W::External{c.text}};
  }
  // Reached only for a kind value outside the listed cases; it yields an Effect condition with an
  // empty id.
  return W{W::Effect{}};
}

// Without a semantic kernel the scheduler part stays at its defaults.
Res<SchedulerState> capture_scheduler(const driver::Driver& d) {
  SchedulerState s;
  if (!d.semantic_kernel) return s;
  const auto& k = *d.semantic_kernel;

  // Every task that has a process counts as one spawned subagent.
  for (const auto& b : k.tasks.tasks)
    if (b.process) ++s.subagents_spawned;

  signals::SignalQueue::Captured held = k.signals.capture();
  // Each queued signal is copied with its id branded again and its payload made bounded again; the
  // captured storage order and restored places are kept as the queue reported them.
  for (const auto& e : held.entries) {
    QueuedSignalState q;
    KTRY(q.signal_id, branded<wire::SignalId>(e.signal.id, "a canonical runtime signal keeps its branded id"));
    q.source = e.signal.source;
    q.signal_type = e.signal.signal_type;
    q.urgency = e.signal.urgency;
    q.summary = e.signal.summary;
    auto payload = wire::BoundedJson::make(e.signal.payload.root());
    if (!payload.ok()) return err(incompatible("a canonical signal payload remains bounded"));
    q.payload = std::move(payload).value();
    q.dedupe_key = e.signal.dedupe_key;
    q.deadline_ms = e.signal.deadline_ms;
    q.coalesce_key = e.signal.coalesce_key;
    q.coalesced_count = e.signal.coalesced_count;
    q.recipient = e.signal.recipient;
    q.timestamp_ms = e.signal.timestamp_ms;
    q.deadline_escalated = e.deadline_escalated;
    q.dedupe_keys = e.dedupe_keys;
    q.arrival_seq = e.arrival_seq;
    s.queued_signals.push_back(std::move(q));
  }
  s.signal_heap_order = std::move(held.storage_order);
  s.signal_restored_places = std::move(held.restored_places);
  const auto& keys = k.signals.remembered_keys();
  s.signal_dedupe_keys.assign(keys.begin(), keys.end());

  // Turns pair window entries with rollback entries by index over the shorter of the two. For
  // example, 5 window entries and 3 rollback entries give 3 turns.
  const std::size_t turns = std::min(k.entropy.window.size(), k.entropy.rollback_window.size());
  for (std::size_t i = 0; i < turns; ++i)
    s.entropy.window.push_back(
        EntropyTurnState{k.entropy.window[i].first, k.entropy.window[i].second, k.entropy.rollback_window[i]});
  s.entropy.rollbacks_pending = k.entropy.rollbacks_pending;
  s.entropy.disarmed = k.entropy.disarmed;
  s.entropy.last_alert_turn = k.entropy.last_alert_turn;

  // An active workflow needs a root workflow id and exactly as many node views as source nodes.
  // Each stored node takes its static fields from the source DAG and its kind, status and progress
  // from the view at the same index.
  if (k.workflow) {
    if (!d.drive.root_workflow_id) return err(incompatible("an active canonical workflow has a logical identity"));
    const auto views = k.workflow->node_views(0, std::numeric_limits<orchestration::NodeIndex>::max());
    if (views.size() != d.root_workflow_nodes.size())
      return err(incompatible("the semantic workflow and its canonical source DAG stay index-aligned"));
    WorkflowGraphState g;
    KTRY(g.workflow_id,
                branded<wire::WorkflowId>(*d.drive.root_workflow_id, "an active canonical workflow has a logical identity"));
    for (std::size_t i = 0; i < views.size(); ++i) {
      const auto& src = d.root_workflow_nodes[i];
      WorkflowNodeState n;
      n.node_id = src.node_id;
      n.task = src.task;
      n.depends_on = src.depends_on;
      n.run_spec = src.run_spec;
      n.kind = views[i].state.kind.tag;
      n.status = views[i].status;
      n.active_agent_id = views[i].active_agent_id;
      n.iterations_completed = base::saturate_cast<std::uint32_t>(views[i].iterations_completed);
      g.nodes.push_back(std::move(n));
    }
    // The ready queue rides only where a rebuild would not derive it as it is.
    const ReadyQueueState live = live_ready_queue(k.workflow->graph);
    if (live != derived_ready_queue(k.workflow->graph)) {
      // Limited by both the node count and the live stamp count; when the live queue equals the
      // derived one, stamps and sequences stay unset.
      for (std::size_t i = 0; i < g.nodes.size() && i < live.stamps.size(); ++i) {
        g.nodes[i].ready_stamp = live.stamps[i];
        g.nodes[i].ready_sequence = live.sequences[i];
      }
      g.push_sequence = live.push_sequence;
      g.ready_clock = live.ready_clock;
    }
    s.workflow = std::move(g);
  }

  if (k.run_spec) {
    // Metadata that fails the payload bound check refuses the capture. Otherwise the written form
    // kept by the kernel is preferred, and the root entry's written form is derived only when none
    // is kept.
    if (wire::check_payload_bounds(k.run_spec->metadata.root()))
      return err(incompatible("canonical run metadata remains bounded"));
    s.run_spec = k.run_spec_written ? *k.run_spec_written : scheduler::root_entry_written_form(*k.run_spec);
  }
  if (k.advertised_tool_ids)
    s.advertised_tool_ids = std::vector<std::string>(k.advertised_tool_ids->begin(), k.advertised_tool_ids->end());
  s.turn = k.turn;
  s.total_tokens = k.total_tokens;
  s.rounds_completed = k.rounds_completed;
  s.started_at_ms = k.started_at_ms;
  s.wall_budget_ms = k.wall_budget_ms;

  // Every task control block is captured in order; the first one that fails stops the capture.
  for (const auto& b : k.tasks.tasks) {
    KTRY(TaskControlState t, capture_task_control_state(b));
    s.tasks.push_back(std::move(t));
  }
  // Unlike task control blocks, an attempt whose task or attempt id fails branding is skipped
  // rather than refused.
  for (const auto& [task, attempt] : d.drive.attempts) {
    auto t = wire::TaskId::make(task);
    auto a = wire::AttemptId::make(attempt);
    if (!t.ok() || !a.ok()) continue;
    s.attempts.push_back(TaskAttemptState{std::move(t).value(), std::move(a).value()});
  }
  // The phase is taken at milestone_index only when that index is in range, and complete means no
  // phase was found. For example, 3 phases with index 3 gives complete.
  if (d.drive.verification_contract_id) {
    MilestoneState m;
    m.contract_id = *d.drive.verification_contract_id;
    if (k.milestone_phases && k.milestone_index < k.milestone_phases->size())
      m.phase_id = (*k.milestone_phases)[k.milestone_index].phase_id;
    m.complete = !m.phase_id.has_value();
    m.blocked_count = base::saturate_cast<std::uint32_t>(k.blocked_count);
    s.milestone = std::move(m);
  }
  for (const auto& [id, channel] : k.tasks.channels) s.channels.push_back(LocalChannelState{id, channel});
  for (const auto& [id, object] : k.tasks.objects) s.objects.push_back(object);

  s.repeat_streak = k.repeat_streak;
  s.repeat_signature = k.repeat_signature;
  s.pace_decision = k.pace_decision;
  s.pending_termination = k.pending_termination;
  s.criteria_gate_fired = k.criteria_gate_fired;
  s.output_limit_hit = k.output_limit_hit;
  s.delivered_prompt_count = k.delivered_prompt_count;
  s.provider_recovery_used = k.provider_recovery_used;
  s.output_recovery_used = k.output_recovery_used;
  s.tool_batch = k.tool_batch;
  s.deferred_tool_results = k.deferred_tool_results;
  s.held_tool_results = k.held_tool_results;
  s.held_answers = k.held_answers;
  s.call_tokens = k.call_tokens;
  s.pending_approval = k.pending_approval;
  s.pending_preemption = k.pending_preemption;
  s.pending_join = k.pending_join;
  s.compression_log.assign(k.compression_log.begin(), k.compression_log.end());
  s.active_page_out = k.active_page_out;
  // The continuation's action is copied; other continuation fields are not captured here.
  if (k.host_effect_continuation && k.host_effect_continuation->action) {
    scheduler::KernelAction held = *k.host_effect_continuation->action;
    // A provider call's prompt is a rendering of the context; the rebuild renders it again.
    if (std::holds_alternative<scheduler::KernelAction::CallProvider>(held.v))
      held.v = scheduler::KernelAction::CallProvider{};
    s.host_effect_continuation = std::move(held);
  }
  s.pending_budget_grant = k.pending_budget_grant;
  s.dynamic_workflow_root = k.dynamic_workflow_root;
  // The pending spawn batch rides only where a rebuild would not derive it as it is.
  if (k.pending_spawn && k.pending_spawn != derived_pending_spawn(const_cast<scheduler::SemanticKernel&>(k)))
    s.pending_spawn = k.pending_spawn;
  // Stores 0 when the count equals what the workflow's presence implies. For example, an active
  // workflow with 1 run stores 0, while one with 3 runs stores 3.
  s.workflow_runs = k.workflow_runs == (k.workflow ? 1u : 0u) ? 0 : k.workflow_runs;
  s.workflow_end = k.workflow_end;
  s.agent_end = k.agent_end;
  return s;
}

}  // namespace

// The task's own id must brand, but a parent id that fails branding is dropped, leaving the parent
// unset.
Res<TaskControlState> capture_task_control_state(const scheduler::TaskControlBlock& b) {
  TaskControlState t;
  KTRY(t.task_id, branded<wire::TaskId>(b.task_id, "an internal task id is always a legal branded ref"));
  if (b.parent_task_id) {
    auto p = wire::TaskId::make(*b.parent_task_id);
    if (p.ok()) t.parent_task_id = std::move(p).value();
  }
  t.lifecycle = phase_of(b.lifecycle);
  t.runnable_cause = b.runnable_cause;
  if (auto reason = types::termination_of(b.lifecycle)) t.termination = *reason;
  if (b.wait_set) {
    TaskWaitSetState w;
    w.mode = b.wait_set->mode;
    for (const auto& c : b.wait_set->conditions) {
      KTRY(TaskWaitConditionState cs, capture_condition(c));
      w.conditions.push_back(std::move(cs));
    }
    // Satisfied condition indices are saturated into 32 bits.
    for (std::uint64_t i : b.wait_set->satisfied) w.satisfied.push_back(base::saturate_cast<std::uint32_t>(i));
    t.wait_set = std::move(w);
  }
  t.capability_ids = b.capability_ids;
  t.capabilities = b.capabilities;
  if (b.process) {
    ChildProcessState p;
    p.role = b.process->role;
    p.isolation = b.process->isolation;
    p.context_inheritance = b.process->context_inheritance;
    if (b.process->join_result) {
      // A join result that cannot be written and read back as bounded JSON refuses the whole task.
      KTRY(p.join_result, join_result_value(*b.process->join_result));
    }
    t.process = std::move(p);
  }
  t.supervision = b.supervision;
  t.supervision_events = b.supervision_events;
  t.tokens_used = b.tokens_used;
  t.turns_used = b.turns_used;
  t.child_budget_remaining = b.child_budget_remaining;
  t.budget_grant = b.budget_grant;
  t.mailbox = b.mailbox;
  return t;
}

// Gives outside callers the scheduler part alone.
Res<SchedulerState> capture_scheduler_state(const driver::Driver& driver) { return capture_scheduler(driver); }

// Captures the syscall, scheduler and context VM parts in that order and returns the first error.
// Focus and root kind are copied from the driver.
Res<LogicalStateCapture> capture_logical_state(const driver::Driver& driver) {
  LogicalStateCapture c;
  KTRY(c.syscall, capture_syscall(driver));
  KTRY(c.scheduler, capture_scheduler(driver));
  KTRY(c.context_vm, capture_context_vm(driver));
  c.focus = driver.focus;
  c.root_kind = driver.root_kind;
  return c;
}

}  // namespace kernel::checkpoint
