// Authority checks: whether an action the kernel takes on an agent's behalf stays within
// the authority the operation granted. Tool calls pass capability lease gating and then
// the governance pipeline; child spawns pass the quota, the configured subagent grant,
// capability delegation and budget reservation; memory writes pass a time window; workflow
// growth passes the node cap.
//
// The checks read and write the semantic kernel through `AuthorityKernel`, the narrow view
// of the state they use, so this room sits below the kernel.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/records.hpp"
#include "governance/pipeline.hpp"
#include "json/value.hpp"
#include "projection/observation.hpp"
#include "types/budget.hpp"
#include "types/capability.hpp"

namespace kernel::governance {

struct AuthorityVerdict {
  enum class Kind : std::uint8_t { Allowed, Denied, AwaitingApproval, Deferred, RateLimited };
  Kind kind = Kind::Allowed;
  std::string message;              // Denied: the message; AwaitingApproval: the reason
  std::string_view rule;            // Denied: "capability_lease", "quota", ..., or the pipeline stage
  std::uint32_t slot = 0;           // Deferred
  std::uint64_t retry_after_ms = 0; // RateLimited
  bool operator==(const AuthorityVerdict&) const = default;

  static AuthorityVerdict allowed() { return {}; }
  static AuthorityVerdict denied(std::string_view rule, std::string message) {
    return {Kind::Denied, std::move(message), rule, 0, 0};
  }
  static AuthorityVerdict awaiting_approval(std::string reason) { return {Kind::AwaitingApproval, std::move(reason), {}, 0, 0}; }
  static AuthorityVerdict deferred(std::uint32_t slot) { return {Kind::Deferred, {}, {}, slot, 0}; }
  static AuthorityVerdict rate_limited(std::uint64_t ms) { return {Kind::RateLimited, {}, {}, 0, ms}; }
};

// What spawn admission reads of a spawn request; `capability_ids`, the role, isolation
// and context inheritance are carried, not consulted.
struct SpawnRequest {
  std::optional<types::ResourceBudget> budget;  // absent: nothing to reserve
  std::vector<std::string> capability_ids;
  std::vector<types::Capability> capabilities;
  std::string child;
  std::uint8_t context_inheritance = 0;
  std::uint8_t isolation = 0;
  std::uint8_t role = 0;
  bool operator==(const SpawnRequest&) const = default;
};

// The budget an admitted spawn reserved from its parent's pool; the kernel holds it as the
// pending budget grant (nothing consumed, nothing returned, not settled) for the spawner.
struct SpawnReservation {
  std::string parent;
  std::string child;
  types::ResourceBudget reserved;
  bool operator==(const SpawnReservation&) const = default;
};

struct CallToolAction {
  std::string tool_name;
  json::Json args;
  bool operator==(const CallToolAction&) const = default;
};
struct SpawnChildAction {
  SpawnRequest request;
  bool operator==(const SpawnChildAction&) const = default;
};
struct WriteMemoryAction {  // the proposed write is not consulted
  bool operator==(const WriteMemoryAction&) const = default;
};
struct SubmitNodesAction {
  std::uint64_t count = 0;
  bool operator==(const SubmitNodesAction&) const = default;
};
struct StartWorkflowAction {
  std::uint64_t count = 0;
  bool operator==(const StartWorkflowAction&) const = default;
};
using AuthorityAction = std::variant<CallToolAction, SpawnChildAction, WriteMemoryAction, SubmitNodesAction, StartWorkflowAction>;

// The kernel state the checks read and write.
class AuthorityKernel {
 public:
  virtual ~AuthorityKernel() = default;

  virtual std::uint32_t turn() const = 0;
  virtual std::uint64_t now_ms() const = 0;  // the current input's observed_at_ms; 0 before any
  virtual const std::optional<config::ResourceQuota>& quota() const = 0;
  virtual const std::optional<config::BudgetGrant>& budget_grant() const = 0;
  virtual GovernancePipeline* pipeline() = 0;  // nullptr when none is installed

  // ---- task table ----
  // The first task in table order without a parent.
  virtual std::optional<std::string> root_task() const = 0;
  // The capabilities of the first task of this name; nullptr when there is none.
  virtual const std::vector<types::Capability>* task_capabilities(std::string_view name) const = 0;
  // Tasks with an agent process record in pending_launch, starting or running.
  virtual std::uint64_t running_subagents() const = 0;
  // Tasks with an agent process record, whatever their lifecycle.
  virtual std::uint64_t spawned_subagents() const = 0;
  // The `child_budget_remaining` of the first task of this name; nullptr when there is none.
  virtual std::optional<types::ResourceBudget>* child_budget_remaining(std::string_view name) = 0;

  // The current workflow run's node count; none without a run.
  virtual std::optional<std::uint64_t> workflow_node_count() const = 0;
  // The admitted memory write times, oldest first.
  virtual std::vector<std::uint64_t>& memory_write_times() = 0;

  // Clears (none) or sets the pending budget grant.
  virtual void set_pending_budget_grant(std::optional<SpawnReservation> reservation) = 0;
  // Appends an observation to the kernel's notes.
  virtual void note_budget_exceeded(projection::obs::BudgetExceeded observation) = 0;
};

// Dispatches the action to its check: lease gating then the pipeline for a tool call,
// spawn admission (not deferring, no caller) for a child, the memory window for a write,
// workflow growth for submitted or started nodes.
AuthorityVerdict check_authority(AuthorityKernel& kernel, const AuthorityAction& action);

// Lease gating against the root task's capabilities, then the pipeline when installed.
AuthorityVerdict check_tool_call(AuthorityKernel& kernel, std::string_view tool_name, const json::Node& args);

// Clears the pending budget grant, then: concurrency cap (deferring only in `defer`
// mode), subagent total, spawn depth, delegation, budget reservation.
AuthorityVerdict check_spawn_admission(AuthorityKernel& kernel, bool defer, const std::optional<std::string>& caller,
                                       const SpawnRequest& request);

// The memory write window; an admitted write is recorded at the current time.
AuthorityVerdict check_memory_write_quota(AuthorityKernel& kernel);

// The node cap on a workflow grown by `count` nodes (saturating).
AuthorityVerdict check_workflow_growth(AuthorityKernel& kernel, std::uint64_t count);

}  // namespace kernel::governance
