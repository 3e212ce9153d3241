/*
 * Gives the workflow types their JSON shape: the accepted spelling of each enum value, and for
 * each record its key names, which keys are required, and when a value is left out of the written
 * form. Each describe builds its metadata once in a function-local static and returns a reference
 * to it. Every record here refuses unknown keys. The entry points at the end decode either
 * buffered content (`deserialize`, `from_content`) or a value tree (`from_value`). The test
 * helpers show the two roads can differ; for example, a variant given by index is accepted only on
 * buffered content.
 */
#include "control/workflow.hpp"

namespace kernel::control {

using json::field;
using json::Unknown;

// The listed strings are the only spellings written and read for AgentRole, so renaming one
// changes the wire form of stored and sent workflows.
const json::UnitsMeta& describe(json::Tag<AgentRole>) {
  static const json::UnitsMeta m = json::units<AgentRole>("AgentRole", {"explore", "plan", "implement", "verify", "custom"});
  return m;
}

const json::UnitsMeta& describe(json::Tag<Isolation>) {
  static const json::UnitsMeta m = json::units<Isolation>("Isolation", {"shared", "read_only", "worktree", "remote"});
  return m;
}

const json::UnitsMeta& describe(json::Tag<ContextInheritance>) {
  static const json::UnitsMeta m = json::units<ContextInheritance>("ContextInheritance", {"none", "system_only", "full"});
  return m;
}

// The written forms leave out what decodes back to the same value: absent optionals,
// empty lists and texts with an empty default, an empty filter, null metadata.
const json::RecordMeta& describe(json::Tag<CapabilityFilter>) {
  using F = CapabilityFilter;
  // Both lists are defaulted and omitted when equal to their default. An empty filter therefore
  // writes as `{}`, and `{}` decodes back to the same empty filter.
  static const json::RecordMeta m = json::record<F>(
      "CapabilityFilter", Unknown::Refuse,
      {field<&F::allowed_kinds>("allowed_kinds").defaulted().omit_default(),
       field<&F::allowed_ids>("allowed_ids").defaulted().omit_default()});
  return m;
}

const json::RecordMeta& describe(json::Tag<LogicalLoopRoundSpec>) {
  using L = LogicalLoopRoundSpec;
  // Every key is defaulted, so `{}` is a valid round spec. The two sleep fields use the
  // wire::DecU64 codec instead of the plain field form.
  static const json::RecordMeta m = json::record<L>(
      "LogicalLoopRoundSpec", Unknown::Refuse,
      {
          field<&L::max_rounds>("max_rounds").defaulted().omit_in_canonical(),
          field<&L::min_sleep_ms, wire::DecU64>("min_sleep_ms").defaulted().omit_in_canonical(),
          field<&L::max_sleep_ms, wire::DecU64>("max_sleep_ms").defaulted().omit_in_canonical(),
          field<&L::default_action>("default_action").defaulted().omit_in_canonical(),
      });
  return m;
}

const json::RecordMeta& describe(json::Tag<LogicalAgentSpec>) {
  using S = LogicalAgentSpec;
  // `goal` is the only required key. `{"goal":...}` alone decodes with every other field at its
  // default. An empty capability filter and the default metadata are left out when writing.
  static const json::RecordMeta m = json::record<S>(
      "LogicalAgentSpec", Unknown::Refuse,
      {
          field<&S::goal>("goal"),
          field<&S::role>("role").defaulted().omit_in_canonical(),
          field<&S::isolation>("isolation").defaulted().omit_in_canonical(),
          field<&S::context_inheritance>("context_inheritance").defaulted().omit_in_canonical(),
          field<&S::verification_contract_id>("verification_contract_id").defaulted().omit_in_canonical(),
          field<&S::capability_filter>("capability_filter").defaulted().omit_default(),
          field<&S::exposure_baseline>("exposure_baseline").defaulted().omit_in_canonical(),
          field<&S::loop_round>("loop_round").defaulted().omit_in_canonical(),
          field<&S::metadata>("metadata").defaulted().omit_default(),
      });
  return m;
}

const json::RecordMeta& describe(json::Tag<LogicalTask>) {
  using T = LogicalTask;
  // `goal` is required. Empty criteria and default metadata are omitted on write, so a task with
  // only a goal writes as `{"goal":...}`.
  static const json::RecordMeta m = json::record<T>(
      "LogicalTask", Unknown::Refuse,
      {
          field<&T::goal>("goal"),
          field<&T::criteria>("criteria").defaulted().omit_default(),
          field<&T::lane>("lane").defaulted().omit_in_canonical(),
          field<&T::metadata>("metadata").defaulted().omit_default(),
      });
  return m;
}

const json::RecordMeta& describe(json::Tag<WorkflowNode>) {
  using N = WorkflowNode;
  // `node_id` and `task` must both be present. An omitted `depends_on` means no dependencies.
  static const json::RecordMeta m = json::record<N>(
      "WorkflowNode", Unknown::Refuse,
      {
          field<&N::node_id>("node_id"),
          field<&N::task>("task"),
          field<&N::depends_on>("depends_on").defaulted().omit_default(),
          field<&N::run_spec>("run_spec").defaulted().omit_in_canonical(),
      });
  return m;
}

const json::RecordMeta& describe(json::Tag<WorkflowSpec>) {
  using W = WorkflowSpec;
  // Both keys are defaulted, so `{}` decodes to a spec with the default name and no nodes, and
  // that spec writes back as `{}`.
  static const json::RecordMeta m = json::record<W>(
      "WorkflowSpec", Unknown::Refuse, {field<&W::name>("name").defaulted().omit_default(), field<&W::nodes>("nodes").defaulted().omit_default()});
  return m;
}

const json::RecordMeta& describe(json::Tag<DynamicWorkflowPlanNode>) {
  using P = DynamicWorkflowPlanNode;
  // Unlike WorkflowNode, a plan node requires `prompt_fingerprint` and `replay`; only `depends_on`
  // may be absent.
  static const json::RecordMeta m = json::record<P>(
      "DynamicWorkflowPlanNode", Unknown::Refuse,
      {
          field<&P::node_id>("node_id"),
          field<&P::depends_on>("depends_on").defaulted().omit_default(),
          field<&P::prompt_fingerprint>("prompt_fingerprint"),
          field<&P::replay>("replay"),
      });
  return m;
}

const json::RecordMeta& describe(json::Tag<DynamicWorkflowPlan>) {
  using P = DynamicWorkflowPlan;
  // All three keys are required, and none has a default to fall back on.
  static const json::RecordMeta m = json::record<P>(
      "DynamicWorkflowPlan", Unknown::Refuse,
      {field<&P::run_id>("run_id"), field<&P::sequence>("sequence"), field<&P::nodes>("nodes")});
  return m;
}

// Decodes from a value tree into a std::optional, so callers get an optional spec rather than a
// plain one.
json::Res<std::optional<LogicalAgentSpec>> LogicalAgentSpec::from_value(const json::Node& n) {
  return json::from_value<std::optional<LogicalAgentSpec>>(n);
}

json::Res<LogicalTask> LogicalTask::from_value(const json::Node& n) { return json::from_value<LogicalTask>(n); }
json::Res<LogicalTask> LogicalTask::from_content(const json::Node& n) { return json::from_content<LogicalTask>(n); }

// Reads a whole list of nodes from buffered content in one call, not a single node.
json::Res<std::vector<WorkflowNode>> WorkflowNode::deserialize(const json::Node& content) {
  return json::from_content<std::vector<WorkflowNode>>(content);
}

json::Res<WorkflowSpec> WorkflowSpec::deserialize(const json::Node& content) { return json::from_content<WorkflowSpec>(content); }
// Same type as deserialize above, but read from a value tree, so road-specific acceptance rules
// apply.
json::Res<WorkflowSpec> WorkflowSpec::from_value(const json::Node& n) { return json::from_value<WorkflowSpec>(n); }

json::Res<DynamicWorkflowPlan> DynamicWorkflowPlan::deserialize(const json::Node& content) {
  return json::from_content<DynamicWorkflowPlan>(content);
}

// Free functions cover list types, which have no member to host a decoder; both read value trees.
json::Res<std::vector<WorkflowNode>> workflow_node_vec_from_value(const json::Node& n) {
  return json::from_value<std::vector<WorkflowNode>>(n);
}

json::Res<std::vector<wire::NodeId>> node_id_vec_from_value(const json::Node& n) {
  return json::from_value<std::vector<wire::NodeId>>(n);
}

}  // namespace kernel::control
