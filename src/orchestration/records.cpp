/*
 * Maps orchestration enums to wire and debug names and turns child-task facts into process records
 * and observation events. Wire names come from each enum's json RecordMeta name table, indexed by
 * the enum value, while the *_debug functions are fixed switches. child_completion_record builds a
 * ChildProcessRecord only for a task with a process. deliver_child_completion then moves that
 * record into an AgentProcessChanged event for a given turn.
 */
#include "orchestration/records.hpp"

#include <utility>

namespace kernel::orchestration {

using control::AgentRole;
using control::ContextInheritance;
using control::Isolation;

namespace {

// Indexes the names table by the enumerator's integer value, so the table's order must match the
// enum's.
template <class E>
std::string_view wire_name(E v) {
  return describe(json::Tag<E>{}).names[static_cast<std::size_t>(v)];
}

}  // namespace

// SpawnBatch refuses unknown keys; budget is marked defaulted and omit_default, while nodes
// carries no such marks.
const json::RecordMeta& describe(json::Tag<SpawnBatch>) {
  using R = SpawnBatch;
  static const json::RecordMeta m = json::record<R>(
      "SpawnBatch", json::Unknown::Refuse,
      {json::field<&R::nodes>("nodes"), json::field<&R::budget>("budget").defaulted().omit_default()});
  return m;
}

std::string_view agent_role_name(AgentRole r) { return wire_name(r); }
std::string_view isolation_name(Isolation i) { return wire_name(i); }
std::string_view context_inheritance_name(ContextInheritance c) { return wire_name(c); }

// The Custom case and any value outside the switch both end at "Custom"; the other three switches
// below fall back the same way to Shared, None and running.
std::string_view agent_role_debug(AgentRole r) {
  switch (r) {
    case AgentRole::Explore: return "Explore";
    case AgentRole::Plan: return "Plan";
    case AgentRole::Implement: return "Implement";
    case AgentRole::Verify: return "Verify";
    case AgentRole::Custom: break;
  }
  return "Custom";
}
std::string_view isolation_debug(Isolation i) {
  switch (i) {
    case Isolation::Shared: break;
    case Isolation::ReadOnly: return "ReadOnly";
    case Isolation::Worktree: return "Worktree";
    case Isolation::Remote: return "Remote";
  }
  return "Shared";
}
std::string_view context_inheritance_debug(ContextInheritance c) {
  switch (c) {
    case ContextInheritance::None: break;
    case ContextInheritance::SystemOnly: return "SystemOnly";
    case ContextInheritance::Full: return "Full";
  }
  return "None";
}

std::string_view termination_name(types::TerminationReason t) { return wire_name(t); }

std::string_view process_state_name(ProcessState s) {
  switch (s) {
    case ProcessState::Running: break;
    case ProcessState::Joined: return "joined";
    case ProcessState::Failed: return "failed";
  }
  return "running";
}

// Returns nothing for a task without a process; a missing parent becomes an empty id.
std::optional<ChildProcessRecord> child_completion_record(ChildTaskFacts task) {
  if (!task.has_process) return std::nullopt;
  ChildProcessRecord r;
  r.result = std::move(task.result);
  r.permitted_capability_ids = std::move(task.capability_ids);
  r.agent_id = std::move(task.name);
  r.parent_task_id = task.parent.value_or(std::string());
  r.context_inheritance = task.context_inheritance;
  r.isolation = task.isolation;
  r.role = task.role;
  // A lifecycle with a termination maps Completed to Joined and any other reason to Failed; no
  // termination means the child is still Running.
  if (auto t = types::termination_of(task.lifecycle))
    r.state = *t == types::TerminationReason::Completed ? ProcessState::Joined : ProcessState::Failed;
  else
    r.state = ProcessState::Running;
  return r;
}

projection::obs::AgentProcessChanged deliver_child_completion(std::uint32_t turn, ChildProcessRecord record) {
  projection::obs::AgentProcessChanged o;
  o.turn = turn;
  o.agent_id = std::move(record.agent_id);
  o.parent_task_id = std::move(record.parent_task_id);
  o.role = agent_role_debug(record.role);
  o.isolation = isolation_debug(record.isolation);
  o.context_inheritance = context_inheritance_debug(record.context_inheritance);
  o.state = process_state_name(record.state);
  o.permitted_capability_ids = std::move(record.permitted_capability_ids);
  // result_termination is set only when the record holds a result, and it uses the wire name
  // rather than a debug name.
  if (record.result) o.result_termination = std::string(termination_name(record.result->termination));
  return o;
}

}  // namespace kernel::orchestration
