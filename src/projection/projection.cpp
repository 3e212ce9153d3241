/*
 * Turns a planned-step text into the compact JSON the host reads. project_planned_step decodes the
 * step, then either wraps its terminal through write_terminal_projection or projects only the
 * first effect through write_effect_projection. That writer emits the envelope and lets std::visit
 * pick a PayloadWriter overload for the effect's alternative. Every record writer follows one
 * pattern on a single shared output string: open an ObjectText, write a key, then call the child
 * writer that appends the value, and close the object. Each nested object is closed before its
 * enclosing object takes its next key. Free-form JSON values are rewritten by write_sorted_value,
 * so their object keys come out in byte order.
 */
#include "projection/projection.hpp"

#include <algorithm>
#include <variant>
#include <vector>

#include "json/write.hpp"
#include "projection/planned_step.hpp"
#include "projection/text.hpp"

namespace kernel::projection {
namespace {

// A unit enumeration's name as a JSON string.
template <class E>
void write_name(E v, std::string& out) {
  // unit_name yields the enumerator's wire name, which is then written as an ordinary quoted JSON
  // string, for example "verify" or "read_only".
  json::write_json_string(json::unit_name(v), out);
}

// Appends the value as a bare decimal number, never quoted, even at 18446744073709551615, which
// the planned step carries as a string.
void write_u64(std::uint64_t v, std::string& out) { json::append_u64(v, out); }

// A free-form JSON value: compact, object members in ascending byte order of their keys,
// numbers in the compact writer's forms. The values written here are bounded in depth
// where they enter the kernel (64 levels), so the recursion is bounded too.
void write_sorted_value(const json::Node& v, std::string& out) {
  // Sequences keep their element order; only map members are reordered, at every depth.
  if (v.kind == json::Kind::Seq) {
    out += '[';
    for (std::size_t i = 0; i < v.len; ++i) {
      if (i) out += ',';
      write_sorted_value(v.items[i], out);
    }
    out += ']';
    return;
  }
  // Every kind other than sequence and map goes through the compact writer unchanged, so numbers
  // such as 2.5 and -1 keep the compact writer's forms.
  if (v.kind != json::Kind::Map) {
    json::write_compact(v, out);
    return;
  }
  // Sorts pointers to the members, so the input node is left untouched and no member is copied.
  std::vector<const json::Member*> members;
  members.reserve(v.len);
  for (const json::Member& m : v.map()) members.push_back(&m);
  // A stable sort keeps duplicate keys in their input order. The string_view comparison is
  // byte-wise, so {"b":1,"a":…} comes out as {"a":…,"b":1}.
  std::stable_sort(members.begin(), members.end(), [](const json::Member* a, const json::Member* b) {
    return std::string_view(a->key) < std::string_view(b->key);
  });
  out += '{';
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i) out += ',';
    json::write_json_string(members[i]->key, out);
    out += ':';
    write_sorted_value(members[i]->value, out);
  }
  out += '}';
}

// The member, unless the whole value is JSON null.
void write_json_value_field(ObjectText& obj, std::string_view key, const wire::BoundedJson& value) {
  // Only a top-level null is dropped: an empty object such as "arguments":{} is still written, and
  // nulls nested inside arrays or objects are kept.
  if (value.is_null()) return;
  write_json_key(obj, key);
  write_sorted_value(value.root(), obj.out());
}

void write_u64_field(ObjectText& obj, std::string_view key, std::uint64_t v) {
  write_json_key(obj, key);
  write_u64(v, obj.out());
}

template <class T>
void write_optional_u64_field(ObjectText& obj, std::string_view key, const std::optional<T>& v) {
  // An absent optional leaves no member, while a present zero is written as 0. This is how
  // "budget":{} and "loop_round":{} arise when every optional is absent.
  if (v) write_u64_field(obj, key, *v);
}

void write_nonempty_string_field(ObjectText& obj, std::string_view key, std::string_view text) {
  // An empty string and a missing one project the same way, so the host cannot tell them apart.
  if (!text.empty()) write_string_field(obj, key, text);
}

template <class T>
void write_list(const std::vector<T>& items, std::string& out, void (*each)(const T&, std::string&)) {
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    each(items[i], out);
  }
  out += ']';
}

// A framework-declared record in its compact text form (the context state, its
// selections and the cache-prefix boundary carry no u64 written as a string).
template <class T>
void write_declared(const T& v, std::string& out) {
  // The caller has already written the key, so the framework's writer appends the value straight
  // into the same string.
  json::Writer w{out, false};
  json::write(v, w);
}

// call_id and name are always present. The arguments member is dropped only when the whole value
// is null.
void write_tool_call(const effects::WireToolCall& call, std::string& out) {
  ObjectText obj(out);
  write_string_field(obj, "call_id", call.call_id.str());
  write_string_field(obj, "name", call.name);
  write_json_value_field(obj, "arguments", call.arguments);
  obj.close();
}

void write_tool(const config::ToolSchema& tool, std::string& out) {
  ObjectText obj(out);
  write_string_field(obj, "name", tool.name);
  write_nonempty_string_field(obj, "description", tool.description);
  write_json_value_field(obj, "parameters", tool.parameters);
  obj.close();
}

// Turns are held through shared pointers, so this adapter gives write_list a callback that takes
// the element type and forwards the pointed-to message.
void write_message(const base::Shared<effects::ProviderMessage>& m, std::string& out) { write_message_projection(*m, out); }

// Every member of the candidate is written, empty strings included. The state, selections and
// cache_prefix go through the framework writer, so a reset cache_prefix appears as null rather
// than being left out.
void write_context_candidate(const context::ContextCandidate& c, std::string& out) {
  ObjectText obj(out);
  write_string_field(obj, "schema", c.schema);
  write_string_field(obj, "operation_id", c.operation_id);
  write_string_field(obj, "step_id", c.step_id);
  write_u64_field(obj, "input_sequence", c.input_sequence);
  write_json_key(obj, "state");
  write_declared(c.state, out);
  write_string_field(obj, "runtime_inputs", c.runtime_inputs);
  write_string_field(obj, "policy_digest", c.policy_digest);
  write_string_field(obj, "rendered_snapshot", c.rendered_snapshot);
  write_json_key(obj, "selections");
  write_declared(c.selections, out);
  write_u64_field(obj, "input_budget_tokens", c.input_budget_tokens);
  write_u64_field(obj, "projected_tokens", c.projected_tokens);
  write_u64_field(obj, "pressure_ppm", c.pressure_ppm);
  write_json_key(obj, "cache_prefix");
  write_declared(c.cache_prefix, out);
  obj.close();
}

// Every member here is optional, so a default-constructed rendered context projects to "{}".
void write_rendered_context(const context::RenderedContext& c, std::string& out) {
  ObjectText obj(out);
  write_nonempty_string_field(obj, "system_stable", c.system_stable);
  write_nonempty_string_field(obj, "system_knowledge", c.system_knowledge);
  if (!c.turns.empty()) {
    write_json_key(obj, "turns");
    write_list(c.turns, out, &write_message);
  }
  if (c.state_turn) {
    write_json_key(obj, "state_turn");
    write_message_projection(*c.state_turn, out);
  }
  write_optional_u64_field(obj, "frozen_prefix_len", c.frozen_prefix_len);
  obj.close();
}

// The reason is written whenever it is present, even when its text is empty.
void write_approval_request(const effects::ApprovalRequest& r, std::string& out) {
  ObjectText obj(out);
  write_string_field(obj, "call_id", r.call_id.str());
  write_string_field(obj, "tool_name", r.tool_name);
  write_json_value_field(obj, "arguments", r.arguments);
  if (r.reason) write_string_field(obj, "reason", *r.reason);
  obj.close();
}

// Only the goal is always written. The enumerations are written by name, and each remaining member
// appears only when present, so a spec holding just a goal projects to {"goal":"g"}.
void write_agent_spec(const control::LogicalAgentSpec& s, std::string& out) {
  ObjectText obj(out);
  write_string_field(obj, "goal", s.goal);
  if (s.role) {
    write_json_key(obj, "role");
    write_name(*s.role, out);
  }
  if (s.isolation) {
    write_json_key(obj, "isolation");
    write_name(*s.isolation, out);
  }
  if (s.context_inheritance) {
    write_json_key(obj, "context_inheritance");
    write_name(*s.context_inheritance, out);
  }
  if (s.verification_contract_id) write_string_field(obj, "verification_contract_id", *s.verification_contract_id);
  // Whether the filter is left out is decided by its own empty(). If both allowed lists are empty,
  // no capability_filter member appears at all.
  if (!s.capability_filter.empty()) {
    write_json_key(obj, "capability_filter");
    ObjectText filter(out);
    if (!s.capability_filter.allowed_kinds.empty()) {
      write_json_key(filter, "allowed_kinds");
      // The unary plus turns the capture-less lambda into a function pointer, so T can be deduced
      // as the capability kind from both arguments.
      write_list(s.capability_filter.allowed_kinds, out, +[](const types::CapabilityKind& k, std::string& o) { write_name(k, o); });
    }
    if (!s.capability_filter.allowed_ids.empty()) {
      write_json_key(filter, "allowed_ids");
      write_string_list(s.capability_filter.allowed_ids, out);
    }
    filter.close();
  }
  // Presence decides here, not emptiness: a present but empty baseline is written as
  // "exposure_baseline":[].
  if (s.exposure_baseline) {
    write_json_key(obj, "exposure_baseline");
    write_string_list(*s.exposure_baseline, out);
  }
  if (s.loop_round) {
    write_json_key(obj, "loop_round");
    ObjectText round(out);
    write_optional_u64_field(round, "max_rounds", s.loop_round->max_rounds);
    write_optional_u64_field(round, "min_sleep_ms", s.loop_round->min_sleep_ms);
    write_optional_u64_field(round, "max_sleep_ms", s.loop_round->max_sleep_ms);
    if (s.loop_round->default_action) write_string_field(round, "default_action", *s.loop_round->default_action);
    round.close();
  }
  write_json_value_field(obj, "metadata", s.metadata);
  obj.close();
}

// Both the attempt and its spec are written in full; the four identifiers are emitted as strings
// in a fixed order.
void write_task_launch(const effects::TaskLaunch& t, std::string& out) {
  ObjectText obj(out);
  write_string_field(obj, "task_id", t.task_id.str());
  write_string_field(obj, "attempt_id", t.attempt_id.str());
  write_string_field(obj, "launch_token", t.launch_token.str());
  write_string_field(obj, "node_id", t.node_id.str());
  write_json_key(obj, "spec");
  write_agent_spec(t.spec, out);
  obj.close();
}

void write_attempt_ref(const effects::TaskAttemptRef& a, std::string& out) {
  ObjectText obj(out);
  write_string_field(obj, "task_id", a.task_id.str());
  write_string_field(obj, "attempt_id", a.attempt_id.str());
  obj.close();
}

// Only capabilities that are granted are written, each as true. A binding that grants nothing gets
// "capabilities":{}.
void write_binding(const config::MemoryAccessBinding& b, std::string& out) {
  ObjectText obj(out);
  write_string_field(obj, "binding_id", b.binding_id.str());
  write_json_key(obj, "capabilities");
  ObjectText caps(out);
  if (b.capabilities.read) {
    write_json_key(caps, "read");
    out += "true";
  }
  if (b.capabilities.write) {
    write_json_key(caps, "write");
    out += "true";
  }
  caps.close();
  obj.close();
}

// The "kind" member comes first and tags the alternative. Any value that is not a provider-tool
// causation is read as a child-attempt causation.
void write_causation(const effects::SyscallCausation& c, std::string& out) {
  ObjectText obj(out);
  if (const auto* p = std::get_if<effects::ProviderToolCausation>(&c.v)) {
    write_string_field(obj, "kind", "provider_tool");
    write_string_field(obj, "provider_effect_id", p->provider_effect_id.str());
    write_string_field(obj, "call_id", p->call_id.str());
    write_string_field(obj, "task_id", p->task_id.str());
  } else {
    const auto& a = std::get<effects::ChildAttemptCausation>(c.v);
    write_string_field(obj, "kind", "child_attempt");
    write_string_field(obj, "task_id", a.task_id.str());
    write_string_field(obj, "attempt_id", a.attempt_id.str());
    write_u64_field(obj, "request_seq", a.request_seq);
  }
  obj.close();
}

void write_memory_kind(const control::MemoryKind& k, std::string& out) { write_name(k, out); }

// content is always written, even when empty, while an empty description or an empty evidence list
// is left out.
void write_memory_write(const effects::CanonicalMemoryWrite& m, std::string& out) {
  ObjectText obj(out);
  write_string_field(obj, "name", m.name);
  write_json_key(obj, "kind");
  write_memory_kind(m.kind, out);
  write_string_field(obj, "content", m.content);
  write_nonempty_string_field(obj, "description", m.description);
  if (!m.evidence_refs.empty()) {
    write_json_key(obj, "evidence_refs");
    write_string_list(m.evidence_refs, out);
  }
  write_u64_field(obj, "accepted_at_ms", m.accepted_at_ms);
  write_json_key(obj, "causation");
  write_causation(m.causation, out);
  obj.close();
}

void write_memory_query(const effects::CanonicalMemoryQuery& q, std::string& out) {
  ObjectText obj(out);
  write_nonempty_string_field(obj, "text", q.text);
  if (!q.kinds.empty()) {
    write_json_key(obj, "kinds");
    write_list(q.kinds, out, &write_memory_kind);
  }
  write_u64_field(obj, "accepted_at_ms", q.accepted_at_ms);
  write_json_key(obj, "causation");
  write_causation(q.causation, out);
  obj.close();
}

// The payload members of each kind, into the open payload object.
struct PayloadWriter {
  // Each overload appends its members to a payload object that the caller has already opened. The
  // caller also closes it, so no overload opens or closes the payload itself.
  ObjectText& obj;
  std::string& out;

  void operator()(const effects::CallProviderEffect& e) const {
    write_json_key(obj, "context_candidate");
    // Both the candidate and the rendered context are dereferenced through their shared pointers.
    // Only the tools list is optional, and it is left out when empty.
    write_context_candidate(*e.context_candidate, out);
    write_json_key(obj, "context");
    write_rendered_context(*e.context, out);
    if (!e.tools.empty()) {
      write_json_key(obj, "tools");
      write_list(e.tools, out, &write_tool);
    }
  }
  void operator()(const effects::ExecuteToolsEffect& e) const {
    write_json_key(obj, "calls");
    // The calls list is always written, so an effect with no calls projects to "calls":[].
    write_list(e.calls, out, &write_tool_call);
  }
  void operator()(const effects::RequestApprovalEffect& e) const {
    write_json_key(obj, "requests");
    write_list(e.requests, out, &write_approval_request);
  }
  void operator()(const effects::SpawnTasksEffect& e) const {
    write_json_key(obj, "tasks");
    write_list(e.tasks, out, &write_task_launch);
    // A present budget with all three limits absent is written as "budget":{}.
    if (e.budget) {
      write_json_key(obj, "budget");
      ObjectText budget(out);
      write_optional_u64_field(budget, "max_total_tokens", e.budget->max_total_tokens);
      write_optional_u64_field(budget, "max_turns", e.budget->max_turns);
      write_optional_u64_field(budget, "max_concurrency", e.budget->max_concurrency);
      budget.close();
    }
  }
  void operator()(const effects::PreemptTasksEffect& e) const {
    write_json_key(obj, "attempts");
    write_list(e.attempts, out, &write_attempt_ref);
    // The reason is required, so an empty one is still written as "reason":"".
    write_string_field(obj, "reason", e.reason);
  }
  void operator()(const effects::PersistMemoryEffect& e) const {
    write_json_key(obj, "binding");
    write_binding(e.binding, out);
    write_json_key(obj, "memory");
    write_memory_write(e.memory, out);
  }
  void operator()(const effects::QueryMemoryEffect& e) const {
    write_json_key(obj, "binding");
    write_binding(e.binding, out);
    write_json_key(obj, "query");
    write_memory_query(e.query, out);
    // requested_k is not optional, so a zero is written as 0.
    write_u64_field(obj, "requested_k", e.requested_k);
  }
  void operator()(const effects::ArchivePageOutEffect& e) const {
    // Within the payload object, content is always written, even when empty, and only an empty
    // preview is left out.
    write_string_field(obj, "handle_id", e.handle_id.str());
    write_json_key(obj, "payload");
    ObjectText payload(out);
    write_string_field(payload, "content", e.payload.content);
    write_string_field(payload, "digest", e.payload.digest.str());
    write_u64_field(payload, "original_size", e.payload.original_size);
    write_nonempty_string_field(payload, "preview", e.payload.preview);
    payload.close();
  }
  void operator()(const effects::LoadPayloadEffect& e) const {
    write_string_field(obj, "handle_id", e.handle_id.str());
    write_string_field(obj, "payload_ref", e.payload_ref.str());
  }
  void operator()(const effects::EvaluateMilestoneEffect& e) const {
    write_json_key(obj, "request");
    ObjectText request(out);
    write_string_field(request, "contract_id", e.request.contract_id);
    write_string_field(request, "phase_id", e.request.phase_id);
    request.close();
  }
};

// cached_input_tokens appears only when the report carries it; the other three counts are always
// written.
void write_usage(const UsageReport& u, std::string& out) {
  ObjectText obj(out);
  write_u64_field(obj, "input_tokens", u.input_tokens);
  write_u64_field(obj, "output_tokens", u.output_tokens);
  write_u64_field(obj, "turns", u.turns);
  write_optional_u64_field(obj, "cached_input_tokens", u.cached_input_tokens);
  obj.close();
}

// termination and turns_used are always present. Inside pace_decision, reason is always written,
// while delay_ms and coerced_from appear only when present.
void write_agent_result(const AgentLoopResult& r, std::string& out) {
  ObjectText obj(out);
  write_json_key(obj, "termination");
  write_name(r.termination, out);
  if (r.final_message) {
    write_json_key(obj, "final_message");
    write_message_projection(*r.final_message, out);
  }
  write_u64_field(obj, "turns_used", r.turns_used);
  if (r.pace_decision) {
    const types::PaceDecision& p = *r.pace_decision;
    write_json_key(obj, "pace_decision");
    ObjectText pace(out);
    write_json_key(pace, "action");
    write_name(p.action, out);
    write_optional_u64_field(pace, "delay_ms", p.delay_ms);
    write_string_field(pace, "reason", p.reason);
    if (p.coerced_from) write_string_field(pace, "coerced_from", *p.coerced_from);
    pace.close();
  }
  obj.close();
}

// Empty node lists are left out, so an outcome with neither list projects to just the workflow_id
// and status.
void write_workflow_outcome(const WorkflowOutcome& o, std::string& out) {
  ObjectText obj(out);
  write_string_field(obj, "workflow_id", o.workflow_id);
  write_json_key(obj, "status");
  write_name(o.status, out);
  if (!o.completed_nodes.empty()) {
    write_json_key(obj, "completed_nodes");
    write_string_list(o.completed_nodes, out);
  }
  if (!o.failed_nodes.empty()) {
    write_json_key(obj, "failed_nodes");
    write_string_list(o.failed_nodes, out);
  }
  obj.close();
}

// A failure without a message projects to just {"code":…}.
void write_failure(const KernelFailure& f, std::string& out) {
  ObjectText obj(out);
  write_json_key(obj, "code");
  write_name(f.code, out);
  write_nonempty_string_field(obj, "message", f.message);
  obj.close();
}

}  // namespace

// Turns, the state turn and an agent's final message all go through this writer, so every message
// in a projection follows the same omission rules.
void write_message_projection(const effects::ProviderMessage& m, std::string& out) {
  ObjectText obj(out);
  write_json_key(obj, "role");
  write_name(m.role, out);
  write_string_field(obj, "content", m.content);
  if (!m.tool_calls.empty()) {
    write_json_key(obj, "tool_calls");
    write_list(m.tool_calls, out, &write_tool_call);
  }
  if (m.tool_call_id) write_string_field(obj, "tool_call_id", m.tool_call_id->str());
  if (m.is_error) {
    write_json_key(obj, "is_error");
    out += "true";
  }
  write_optional_u64_field(obj, "tokens", m.tokens);
  obj.close();
}

// The kind is taken from the same variant that std::visit dispatches on, so the "kind" string
// always matches the payload written. The payload object is opened here, filled by one
// PayloadWriter overload, and then closed before the outer object.
void write_effect_projection(const effects::KernelEffect& effect, std::string& out) {
  ObjectText obj(out);
  write_string_field(obj, "kind", wire::wire_name(effect.effect.kind()));
  write_string_field(obj, "effect_id", effect.effect_id.str());
  write_string_field(obj, "causation_input_id", effect.causation_input_id.str());
  write_json_key(obj, "payload");
  ObjectText payload(out);
  std::visit(PayloadWriter{payload, out}, effect.effect.v);
  payload.close();
  obj.close();
}

// Each alternative carries its own usage report. The visitor records its address, and usage is
// written after the alternative's members, so it always comes last.
void write_terminal_projection(const KernelTerminal& terminal, std::string& out) {
  ObjectText obj(out);
  const UsageReport* usage = nullptr;
  std::visit(
      [&](const auto& t) {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, AgentTerminal>) {
          write_string_field(obj, "kind", "agent");
          write_json_key(obj, "result");
          write_agent_result(t.result, out);
        } else if constexpr (std::is_same_v<T, WorkflowTerminal>) {
          write_string_field(obj, "kind", "workflow");
          write_json_key(obj, "outcome");
          write_workflow_outcome(t.outcome, out);
        } else if constexpr (std::is_same_v<T, CancelledTerminal>) {
          write_string_field(obj, "kind", "cancelled");
          // The cancel reason is written as a plain string field holding its name, unlike the
          // other enumerations, which go through write_name.
          write_string_field(obj, "reason", control::cancel_reason_name(t.reason));
        } else {
          write_string_field(obj, "kind", "failed");
          write_json_key(obj, "failure");
          write_failure(t.failure, out);
        }
        // This points into the terminal passed by const reference, so it stays valid for the
        // dereference below.
        usage = &t.usage;
      },
      terminal.v);
  write_json_key(obj, "usage");
  write_usage(*usage, out);
  obj.close();
}

std::string effect_action_json(const effects::KernelEffect& effect) {
  std::string out;
  write_effect_projection(effect, out);
  return out;
}

// A decoding failure is returned as an error with the reader's message prefixed. When decoding
// succeeds, a terminal disposition is checked first, and any other disposition is taken as a list
// of effects.
base::Result<std::string, std::string> project_planned_step(std::string_view planned_step_json) {
  auto step = PlannedStep::deserialize(planned_step_json);
  if (!step.ok()) return base::err("invalid planned step: " + step.error().text());
  const StepDisposition& d = step.value().disposition;
  std::string out;
  if (const auto* t = std::get_if<TerminalDisposition>(&d.v)) {
    // The envelope is written as literal text around the terminal writer, and the brace appended
    // afterwards closes it.
    out = "{\"state\":\"terminal\",\"action\":";
    write_terminal_projection(t->terminal, out);
    out += '}';
    return out;
  }
  const auto& effects = std::get<EffectsDisposition>(d.v).effects;
  // An empty effect list projects to the fixed idle text without building any output.
  if (effects.empty()) return std::string("{\"state\":\"idle\"}");
  // The first effect's projection is at most about as long as the text it was read from.
  out.reserve(planned_step_json.size());
  out = "{\"state\":\"action\",\"action\":";
  // Only the first effect is projected; any later effects in the list are decoded but never
  // written.
  write_effect_projection(effects.front(), out);
  out += '}';
  return out;
}

}  // namespace kernel::projection
