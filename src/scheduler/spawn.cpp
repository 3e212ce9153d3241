/*
 * Plans the launch of one workflow child. The task id, attempt id and launch token are checked
 * through their branded types, the attempt is recorded in the drive state, and the child's
 * metadata JSON is assembled. The spawn's role, isolation and inheritance strings are mapped to
 * enum values. dependency_outputs supplies the joined input agents' plain-text answers for that
 * metadata, and internal_agent_id maps a workflow child name to its node id. A refusal comes back
 * as the failing check's message text.
 */
#include "scheduler/spawn.hpp"

#include <algorithm>
#include <utility>

#include "base/invariant.hpp"
#include "base/saturating.hpp"
#include "json/value.hpp"
#include "orchestration/run.hpp"
#include "types/convert.hpp"
#include "wire/numeric.hpp"

namespace kernel::scheduler {
namespace {

// u64 figures the checkpoint writes as plain JSON numbers saturate at 2^53-1.
using base::saturate_safe_integer;

// Builds B through B::make and turns a failure into its message text, e.g. "attempt id is 260
// bytes; the bound is 256".
template <class B>
base::Result<B, std::string> checked(std::string text) {
  auto b = B::make(text);
  if (!b.ok()) return base::err(std::move(b).error().message);
  return B(std::move(b).value());
}

// Only these four names map to a role; any other name, "custom" included, yields nullopt and
// leaves the spec's role unset.
std::optional<control::AgentRole> parse_role(std::string_view s) {
  using R = control::AgentRole;
  if (s == "explore") return R::Explore;
  if (s == "plan") return R::Plan;
  if (s == "implement") return R::Implement;
  if (s == "verify") return R::Verify;
  return std::nullopt;
}

// "shared" is not listed, so it yields nullopt like any unknown name.
std::optional<control::Isolation> parse_isolation(std::string_view s) {
  using I = control::Isolation;
  if (s == "read_only") return I::ReadOnly;
  if (s == "worktree") return I::Worktree;
  if (s == "remote") return I::Remote;
  return std::nullopt;
}

std::optional<control::ContextInheritance> parse_inheritance(std::string_view s) {
  using C = control::ContextInheritance;
  if (s == "none") return C::None;
  if (s == "system_only") return C::SystemOnly;
  if (s == "full") return C::Full;
  return std::nullopt;
}

}  // namespace

std::map<std::string, std::string> dependency_outputs(const SemanticKernel& k, const std::vector<std::string>& agent_ids) {
  std::map<std::string, std::string> out;
  for (const auto& id : agent_ids) {
    const TaskControlBlock* t = k.tasks.find(id);
    // Unknown tasks, tasks without a process and children not yet joined are skipped, not
    // reported.
    if (t == nullptr || !t->process || !t->process->join_result) continue;
    const auto& final_message = t->process->join_result->result.final_message;
    if (!final_message) continue;
    // Only a final message whose content forms an inline body contributes; a repeated id writes
    // the same key again, so the map holds it once.
    auto body = types::InlineMessageBody::from_content(final_message->content);
    if (!body) continue;
    out[id] = std::move(body->text);
  }
  return out;
}

wire::NodeId internal_agent_id(const base::CowList<std::string>& workflow_node_ids, std::string_view task_id) {
  // A child name with an index inside the list maps to that entry: "wf-node3" over five nodes
  // gives "n3". A failed parse or an out-of-range index falls through to the task id.
  if (auto named = orchestration::parse_node_child_name(task_id); named && named->second < workflow_node_ids.size()) {
    auto id = wire::NodeId::make(workflow_node_ids[static_cast<std::size_t>(named->second)]);
    if (id.ok()) return wire::NodeId(std::move(id).value());
  }
  auto id = wire::NodeId::make(task_id);
  // A task id that cannot form a node id counts as a broken invariant, not as a refusal.
  if (!id.ok()) base::invariant_failed("an internal agent id is a legal branded ref");
  return wire::NodeId(std::move(id).value());
}

base::Result<effects::TaskLaunch, std::string> plan_child_spawns(const SemanticKernel& k, DriveState& state,
                                                                 std::string_view operation_id, std::uint64_t step_seq,
                                                                 const projection::WorkflowSpawnInfo& spawn,
                                                                 std::uint32_t attempt) {
  // The task id is checked first, so an illegal agent id fails before anything is recorded.
  KTRY(auto task_id, checked<wire::TaskId>(spawn.agent_id));
  const std::string attempt_text = spawn.agent_id + ":attempt:" + std::to_string(attempt);
  KTRY(auto attempt_id, checked<wire::AttemptId>(attempt_text));
  // Example: operation "op-1", step 7 and agent "researcher" give "op-1:step:7:launch:researcher";
  // only a retry (attempt ≠ 1) adds the ":attempt:n" suffix.
  std::string token = std::string(operation_id) + ":step:" + std::to_string(step_seq) + ":launch:" + spawn.agent_id;
  if (attempt != 1) token += ":attempt:" + std::to_string(attempt);
  KTRY(auto launch_token, checked<wire::LaunchToken>(std::move(token)));
  // The attempt is recorded only after all three ids pass, but before the metadata bound checks,
  // so a later metadata refusal leaves it recorded.
  state.attempts[spawn.agent_id] = attempt_text;

  // The metadata object, members in key order.
  json::Builder b;
  // Members are pushed by hand in alphabetical key order; a new key must be inserted at its sorted
  // place.
  std::vector<json::Member> members;
  if (!spawn.input_agent_ids.empty()) {
    // dependency_outputs is keyed and sorted by agent id, while input_agent_ids keeps the spawn's
    // order and any duplicates.
    const std::map<std::string, std::string> outputs = dependency_outputs(k, spawn.input_agent_ids);
    std::vector<json::Member> deps;
    deps.reserve(outputs.size());
    for (const auto& [id, text] : outputs) deps.push_back(json::Member{b.arena().copy(id), b.str(text)});
    members.push_back(json::Member{"dependency_outputs", b.map(deps)});
    std::vector<json::Node> ids;
    ids.reserve(spawn.input_agent_ids.size());
    for (const auto& id : spawn.input_agent_ids) ids.push_back(b.str(id));
    members.push_back(json::Member{"input_agent_ids", b.seq(ids)});
  }
  if (spawn.max_turns) members.push_back(json::Member{"max_turns", b.uint(*spawn.max_turns)});
  // Wall time and token budget saturate at 2^53-1, e.g. UINT64_MAX is written as 9007199254740991.
  if (spawn.max_wall_ms)
    members.push_back(json::Member{"max_wall_ms", b.uint(saturate_safe_integer(*spawn.max_wall_ms))});
  if (spawn.model_hint) members.push_back(json::Member{"model_hint", b.str(*spawn.model_hint)});
  if (spawn.output_schema) members.push_back(json::Member{"output_schema", spawn.output_schema->root()});
  if (spawn.token_budget)
    members.push_back(json::Member{"token_budget", b.uint(saturate_safe_integer(*spawn.token_budget))});
  const json::Node metadata = b.map(members);

  wire::NodeId node_id = internal_agent_id(state.root_workflow_node_ids, spawn.agent_id);
  control::LogicalAgentSpec spec;
  spec.goal = spawn.goal;
  spec.role = parse_role(spawn.role);
  spec.isolation = parse_isolation(spawn.isolation);
  spec.context_inheritance = parse_inheritance(spawn.context_inheritance);
  // The metadata must pass the payload bounds and then BoundedJson before it is stored in the
  // spec.
  if (auto bad = wire::check_payload_bounds(metadata)) return base::err(std::move(*bad));
  auto bounded = wire::BoundedJson::make(metadata);
  if (!bounded.ok()) return base::err(std::move(bounded).error().message);
  spec.metadata = std::move(bounded).value();
  return effects::TaskLaunch{std::move(task_id), std::move(attempt_id), std::move(launch_token), std::move(node_id),
                             std::move(spec)};
}

}  // namespace kernel::scheduler
