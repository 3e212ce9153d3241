// The semantic kernel seen through the authority checks' narrow view: its turn and time,
// quota and grant, governance pipeline, task table and pending spawn reservation.
#pragma once

#include "governance/authority.hpp"
#include "scheduler/semantic_kernel.hpp"

namespace kernel::scheduler {

class AuthorityView : public governance::AuthorityKernel {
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

 protected:
  SemanticKernel& k_;
};

}  // namespace kernel::scheduler
