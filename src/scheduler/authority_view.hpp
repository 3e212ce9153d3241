// The semantic kernel seen through the narrow view the authority checks and the workflow
// moves use: its turn and time, quota and grant, governance pipeline, task table, pending
// spawn reservation, running workflow, pending join and notices.
#pragma once

#include "governance/authority.hpp"
#include "orchestration/step.hpp"
#include "scheduler/semantic_kernel.hpp"

namespace kernel::scheduler {

class AuthorityView : public orchestration::WorkflowKernel {
 public:
  explicit AuthorityView(SemanticKernel& k) : k_(k) {}

  std::uint32_t turn() const override;
  std::uint64_t now_ms() const override;
  const std::optional<config::ResourceQuota>& quota() const override;
  const std::optional<config::BudgetGrant>& budget_grant() const override;
  governance::GovernancePipeline* pipeline() override;
  std::optional<std::string> root_task() const override;
  const std::vector<types::Capability>* task_capabilities(std::string_view name) const override;
  std::uint64_t running_subagents() const override;
  std::uint64_t spawned_subagents() const override;
  std::optional<types::ResourceBudget>* child_budget_remaining(std::string_view name) override;
  std::optional<std::uint64_t> workflow_node_count() const override;
  std::vector<std::uint64_t>& memory_write_times() override;
  void set_pending_budget_grant(std::optional<governance::SpawnReservation> reservation) override;
  void note_budget_exceeded(projection::obs::BudgetExceeded observation) override;

  std::optional<orchestration::WorkflowRun>& workflow() override;
  std::vector<std::string>* awaiting_children() override;
  void await_children(std::vector<std::string> ids) override;
  void clear_pending_children() override;
  std::optional<orchestration::SpawnBatch>& pending_spawn() override;
  bool root_is_workflow() const override;
  bool dynamic_workflow_open() const override;
  std::uint64_t tokens_used() const override;
  std::uint64_t max_total_tokens() const override;
  std::optional<types::TaskLifecycle> task_lifecycle(std::string_view name) const override;
  void set_task_lifecycle(std::string_view name, types::TaskLifecycle lifecycle) override;
  std::vector<std::pair<std::string, std::uint8_t>> ready_process_tasks() const override;
  void create_child_task(orchestration::ChildTaskSpec spec) override;
  std::optional<orchestration::ChildTaskFacts> task_facts(std::string_view name) const override;
  void refund_child_grant(std::string_view name) override;
  void set_root_lifecycle(types::TaskLifecycle lifecycle, std::optional<std::vector<std::string>> wait) override;
  std::optional<governance::SpawnReservation> pending_reservation() const override;
  bool system_notice_style() const override;
  void push_notice(std::string text) override;
  void note(projection::KernelObservation observation) override;

 protected:
  SemanticKernel& k_;
  // The table's const face, for the readers: a block only read is neither copied nor
  // noted as changed.
  const TaskTable& tasks() const { return k_.tasks; }
};

}  // namespace kernel::scheduler
