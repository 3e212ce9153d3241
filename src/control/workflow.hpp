// Workflow records as the host, a model or a child task writes them: workflow nodes with
// their tasks and agent run specs, workflow specs, and the plan of a
// dynamic workflow append.
//
// The decoders check form only: no bound on a goal, no order between sleep bounds, no
// uniqueness of node ids, no check that a dependency names a declared node. Optional
// members may be left off the end of the array form; a required member after an
// optional one (`DynamicWorkflowPlanNode::depends_on`) still makes the array reach it.
//
// The records sit here, beside the commands and syscall requests that carry them, so
// every room from the effect protocol up can read them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/decode.hpp"
#include "types/capability.hpp"
#include "wire/branded.hpp"
#include "wire/numeric.hpp"

namespace kernel::control {

enum class AgentRole : std::uint8_t { Explore = 0, Plan = 1, Implement = 2, Verify = 3, Custom = 4 };
enum class Isolation : std::uint8_t { Shared = 0, ReadOnly = 1, Worktree = 2, Remote = 3 };
enum class ContextInheritance : std::uint8_t { None = 0, SystemOnly = 1, Full = 2 };

// Which capabilities and tools a child agent may see; both lists empty is no filter.
struct CapabilityFilter {
  std::vector<types::CapabilityKind> allowed_kinds;
  std::vector<std::string> allowed_ids;
  bool operator==(const CapabilityFilter&) const = default;
  // Neither list holds an element: the filter is left out of a written agent spec.
  bool empty() const { return allowed_kinds.empty() && allowed_ids.empty(); }
};

// A present loop round with every member absent differs from no loop round.
struct LogicalLoopRoundSpec {
  std::optional<std::uint32_t> max_rounds;
  std::optional<std::uint64_t> min_sleep_ms;  // decimal strings on the wire
  std::optional<std::uint64_t> max_sleep_ms;
  std::optional<std::string> default_action;
  bool operator==(const LogicalLoopRoundSpec&) const = default;
};

struct LogicalAgentSpec {
  std::string goal;
  std::optional<AgentRole> role;
  std::optional<Isolation> isolation;
  std::optional<ContextInheritance> context_inheritance;
  std::optional<std::string> verification_contract_id;  // no branded check
  CapabilityFilter capability_filter;
  std::optional<std::vector<std::string>> exposure_baseline;  // absent differs from empty
  std::optional<LogicalLoopRoundSpec> loop_round;
  wire::BoundedJson metadata;  // null when not given
  bool operator==(const LogicalAgentSpec&) const = default;

  // Null gives none.
  static json::Res<std::optional<LogicalAgentSpec>> from_value(const json::Node& n);
};

struct LogicalTask {
  std::string goal;
  std::vector<std::string> criteria;
  std::optional<std::string> lane;
  wire::BoundedJson metadata;
  bool operator==(const LogicalTask&) const = default;

  static json::Res<LogicalTask> from_value(const json::Node& n);
  static json::Res<LogicalTask> from_content(const json::Node& n);
};

struct WorkflowNode {
  wire::NodeId node_id;
  LogicalTask task;
  std::vector<wire::NodeId> depends_on;  // order and repeats kept
  std::optional<LogicalAgentSpec> run_spec;
  bool operator==(const WorkflowNode&) const = default;

  // A node list from buffered content: a JSON array, first failing element wins.
  static json::Res<std::vector<WorkflowNode>> deserialize(const json::Node& content);
};

// The workflow of a `submit_workflow` request, a `start_workflow` tool call and the
// workflow root entry of a start input. {} and [] are a valid, empty workflow.
struct WorkflowSpec {
  std::string name;
  std::vector<WorkflowNode> nodes;
  bool operator==(const WorkflowSpec&) const = default;

  static json::Res<WorkflowSpec> deserialize(const json::Node& content);
  static json::Res<WorkflowSpec> from_value(const json::Node& n);
};

// One entry per appended node of a dynamic workflow. Ids here are plain strings.
struct DynamicWorkflowPlanNode {
  std::string node_id;
  std::vector<std::string> depends_on;
  std::string prompt_fingerprint;
  std::string replay;
  bool operator==(const DynamicWorkflowPlanNode&) const = default;
};

struct DynamicWorkflowPlan {
  std::string run_id;
  std::uint32_t sequence = 0;
  std::vector<DynamicWorkflowPlanNode> nodes;
  bool operator==(const DynamicWorkflowPlan&) const = default;

  static json::Res<DynamicWorkflowPlan> deserialize(const json::Node& content);
};

// Value-tree readers of the lists the checkpoint decoders and the tool path read.
json::Res<std::vector<WorkflowNode>> workflow_node_vec_from_value(const json::Node& n);
json::Res<std::vector<wire::NodeId>> node_id_vec_from_value(const json::Node& n);

const json::UnitsMeta& describe(json::Tag<AgentRole>);
const json::UnitsMeta& describe(json::Tag<Isolation>);
const json::UnitsMeta& describe(json::Tag<ContextInheritance>);
const json::RecordMeta& describe(json::Tag<CapabilityFilter>);
const json::RecordMeta& describe(json::Tag<LogicalLoopRoundSpec>);
const json::RecordMeta& describe(json::Tag<LogicalAgentSpec>);
const json::RecordMeta& describe(json::Tag<LogicalTask>);
const json::RecordMeta& describe(json::Tag<WorkflowNode>);
const json::RecordMeta& describe(json::Tag<WorkflowSpec>);
const json::RecordMeta& describe(json::Tag<DynamicWorkflowPlanNode>);
const json::RecordMeta& describe(json::Tag<DynamicWorkflowPlan>);

}  // namespace kernel::control
