#include "scheduler/authority_view.hpp"

namespace kernel::scheduler {

std::uint32_t AuthorityView::turn() const { return k_.turn; }
std::uint64_t AuthorityView::now_ms() const { return k_.now_ms.value_or(0); }
const std::optional<config::ResourceQuota>& AuthorityView::quota() const { return k_.policies.quota; }
const std::optional<config::BudgetGrant>& AuthorityView::budget_grant() const { return k_.budget_grant; }
governance::GovernancePipeline* AuthorityView::pipeline() {
  return k_.policies.pipeline ? &*k_.policies.pipeline : nullptr;
}

std::optional<std::string> AuthorityView::root_task() const {
  for (const auto& t : k_.tasks.tasks)
    if (!t.parent_task_id) return t.task_id;
  return std::nullopt;
}

const std::vector<types::Capability>* AuthorityView::task_capabilities(std::string_view name) const {
  const TaskControlBlock* t = k_.tasks.find(name);
  return t == nullptr ? nullptr : &t->capabilities;
}

std::uint64_t AuthorityView::running_subagents() const {
  std::uint64_t n = 0;
  for (const auto& t : k_.tasks.tasks)
    if (t.process && (t.lifecycle == TaskLifecycle::PendingLaunch || t.lifecycle == TaskLifecycle::Starting ||
                      t.lifecycle == TaskLifecycle::Running))
      ++n;
  return n;
}

std::uint64_t AuthorityView::spawned_subagents() const {
  std::uint64_t n = 0;
  for (const auto& t : k_.tasks.tasks)
    if (t.process) ++n;
  return n;
}

std::optional<types::ResourceBudget>* AuthorityView::child_budget_remaining(std::string_view name) {
  TaskControlBlock* t = k_.tasks.find(name);
  return t == nullptr ? nullptr : &t->child_budget_remaining;
}

std::optional<std::uint64_t> AuthorityView::workflow_node_count() const { return std::nullopt; }

std::vector<std::uint64_t>& AuthorityView::memory_write_times() { return k_.memory_write_times; }

void AuthorityView::set_pending_budget_grant(std::optional<governance::SpawnReservation> reservation) {
  k_.pending_budget_grant = std::move(reservation);
}

void AuthorityView::note_budget_exceeded(projection::obs::BudgetExceeded observation) {
  k_.note(std::move(observation));
}

}  // namespace kernel::scheduler
