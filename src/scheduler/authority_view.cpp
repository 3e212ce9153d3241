/*
 * Implements the workflow kernel interface over one SemanticKernel held by reference, so every
 * read and write lands directly in that kernel's fields: turn and clock, policies, task table,
 * running workflow, pending join, pending spawn, context notices and observation notes. Readers
 * reach the task table through the const tasks() accessor, while writers go through k_.tasks. Two
 * calls work as a pair: set_pending_budget_grant parks a spawn reservation, and the next
 * create_child_task whose name matches that reservation's child consumes it into the new task's
 * block.
 */
#include "scheduler/authority_view.hpp"

#include <algorithm>

#include "scheduler/join.hpp"

namespace kernel::scheduler {

std::uint32_t AuthorityView::turn() const { return k_.turn; }
// A kernel with no clock value reads as time 0.
std::uint64_t AuthorityView::now_ms() const { return k_.now_ms.value_or(0); }
const std::optional<config::ResourceQuota>& AuthorityView::quota() const { return k_.policies.quota; }
const std::optional<config::BudgetGrant>& AuthorityView::budget_grant() const { return k_.budget_grant; }
governance::GovernancePipeline* AuthorityView::pipeline() {
  // Null when no pipeline is configured; otherwise a pointer into the kernel's own optional, so
  // calls through it act on the kernel's pipeline.
  return k_.policies.pipeline ? &*k_.policies.pipeline : nullptr;
}

// The first task in table order with no parent wins; nullopt when every task has a parent or the
// table is empty.
std::optional<std::string> AuthorityView::root_task() const {
  for (const auto& t : k_.tasks.tasks)
    if (!t.parent_task_id) return t.task_id;
  return std::nullopt;
}

const std::vector<types::Capability>* AuthorityView::task_capabilities(std::string_view name) const {
  const TaskControlBlock* t = tasks().find(name);
  return t == nullptr ? nullptr : &t->capabilities;
}

std::uint64_t AuthorityView::running_subagents() const { return k_.tasks.active_process_tasks(); }
std::uint64_t AuthorityView::spawned_subagents() const { return k_.tasks.process_tasks(); }

// Looked up through the mutable table, so writes through the returned pointer change the child's
// remaining budget in the kernel; null for an unknown name.
std::optional<types::ResourceBudget>* AuthorityView::child_budget_remaining(std::string_view name) {
  TaskControlBlock* t = k_.tasks.find(name);
  return t == nullptr ? nullptr : &t->child_budget_remaining;
}

// nullopt means no workflow is running, which keeps it distinct from a running workflow whose
// graph has 0 nodes.
std::optional<std::uint64_t> AuthorityView::workflow_node_count() const {
  if (!k_.workflow) return std::nullopt;
  return k_.workflow->graph.size();
}

std::vector<std::uint64_t>& AuthorityView::memory_write_times() { return k_.memory_write_times; }

void AuthorityView::set_pending_budget_grant(std::optional<governance::SpawnReservation> reservation) {
  k_.pending_budget_grant = std::move(reservation);
}

void AuthorityView::note_budget_exceeded(projection::obs::BudgetExceeded observation) {
  k_.note(std::move(observation));
}

std::optional<orchestration::WorkflowRun>& AuthorityView::workflow() { return k_.workflow; }
// Null only when no join is pending; a pending join with an empty list still yields a non-null
// pointer.
std::vector<std::string>* AuthorityView::awaiting_children() { return k_.pending_join ? &*k_.pending_join : nullptr; }
// Replaces any join already pending.
void AuthorityView::await_children(std::vector<std::string> ids) { k_.pending_join = std::move(ids); }
void AuthorityView::clear_pending_children() { k_.pending_join.reset(); }
std::optional<orchestration::SpawnBatch>& AuthorityView::pending_spawn() { return k_.pending_spawn; }
bool AuthorityView::root_is_workflow() const { return k_.workflow_root; }
bool AuthorityView::dynamic_workflow_open() const { return k_.dynamic_workflow_root; }
std::uint64_t AuthorityView::tokens_used() const { return k_.total_tokens; }
std::uint64_t AuthorityView::max_total_tokens() const { return k_.max_total_tokens; }

std::optional<types::TaskLifecycle> AuthorityView::task_lifecycle(std::string_view name) const {
  const TaskControlBlock* t = tasks().find(name);
  if (t == nullptr) return std::nullopt;
  return t->lifecycle;
}

void AuthorityView::set_task_lifecycle(std::string_view name, types::TaskLifecycle lifecycle) {
  // An unknown name is ignored.
  if (TaskControlBlock* t = k_.tasks.find(name)) t->lifecycle = lifecycle;
}

std::vector<std::pair<std::string, std::uint8_t>> AuthorityView::ready_process_tasks() const {
  return k_.tasks.ready_process_tasks();
}

// Every child starts in PendingLaunch with the root's limits. The pending reservation is consumed
// only when its child equals spec.name, and it is reset after being moved so it cannot be applied
// twice; a reservation for another name stays pending.
void AuthorityView::create_child_task(orchestration::ChildTaskSpec spec) {
  TaskControlBlock t;
  t.task_id = spec.name;
  t.parent_task_id = spec.parent;
  t.lifecycle = TaskLifecycle::PendingLaunch;
  t.capabilities = std::move(spec.capabilities);
  t.limits = k_.root_limits;
  t.process = ChildProcess{spec.role, spec.isolation, spec.context_inheritance, std::nullopt};
  if (k_.pending_budget_grant && k_.pending_budget_grant->child == spec.name) {
    auto grant = std::move(*k_.pending_budget_grant);
    k_.pending_budget_grant.reset();
    t.budget_grant = ChildBudgetGrant{std::move(grant.parent), std::move(grant.child), std::move(grant.reserved), {}, {},
                                      false};
  }
  k_.tasks.insert_task(std::move(t));
}

std::optional<orchestration::ChildTaskFacts> AuthorityView::task_facts(std::string_view name) const {
  const TaskControlBlock* t = tasks().find(name);
  if (t == nullptr) return std::nullopt;
  return child_task_facts(*t);
}

void AuthorityView::refund_child_grant(std::string_view name) { k_.tasks.refund_child_grant(name); }

// Without a wait list the lifecycle is set on its own. With a list, the root waits for all of the
// named children, one Child condition per name; an empty list gives a wait set with no conditions.
void AuthorityView::set_root_lifecycle(types::TaskLifecycle lifecycle, std::optional<std::vector<std::string>> wait) {
  if (!wait) {
    k_.set_root_lifecycle(lifecycle);
    return;
  }
  WaitSet set;
  set.mode = WaitMode::All;
  for (auto& name : *wait) set.conditions.push_back(WaitCondition{WaitCondition::Kind::Child, std::move(name), {}, 0});
  k_.set_root_lifecycle(lifecycle, std::move(set));
}

// Returns a copy, so reading the reservation leaves it pending for create_child_task.
std::optional<governance::SpawnReservation> AuthorityView::pending_reservation() const { return k_.pending_budget_grant; }
bool AuthorityView::system_notice_style() const { return k_.context.system_notice_style; }
// The text is queued as a pending prompt in the kernel's context.
void AuthorityView::push_notice(std::string text) { k_.context.push_pending_prompt(std::move(text)); }
// Observations accumulate in the order they are noted.
void AuthorityView::note(projection::KernelObservation observation) { k_.notes.push_back(std::move(observation)); }

}  // namespace kernel::scheduler
