/*
 * Binds HostCommand's variant to its "kind" tag and wraps it in the HostControl envelope. The Kind
 * enum, the variant alternatives and the tag names correspond by position: kind() casts the
 * variant index, kind_name() indexes the name list, and buffered content may give the index in
 * place of the name. The static_assert below stops a reorder of the variant or of Kind at compile
 * time.
 */
#include "control/host_command.hpp"

#include "base/variant.hpp"

namespace kernel::control {
namespace {

using V = decltype(HostCommand::v);
using K = HostCommand::Kind;

// `kind()` reads a command's kind from its position: reordering the variant or the kinds
// fails here instead of giving a command another kind.
static_assert(base::holds_at<V, CancelCommand>(K::Cancel) &&
              base::holds_at<V, ForceCompactCommand>(K::ForceCompact) &&
              base::holds_at<V, UpdateTaskCommand>(K::UpdateTask) &&
              base::holds_at<V, AppendWorkflowNodesCommand>(K::AppendWorkflowNodes) &&
              base::holds_at<V, DynamicWorkflowReplayCommand>(K::RecordDynamicWorkflowReplay) &&
              base::holds_at<V, CompleteDynamicWorkflowCommand>(K::CompleteDynamicWorkflow) &&
              base::holds_at<V, ApplyCapabilityPatchCommand>(K::ApplyCapabilityPatch) &&
              base::holds_at<V, ApplyKnowledgeMutationCommand>(K::ApplyKnowledgeMutation) &&
              base::holds_at<V, SeedKnowledgeCommand>(K::SeedKnowledge) &&
              base::holds_at<V, ApplySkillActivationCommand>(K::ApplySkillActivation) &&
              base::holds_at<V, config::ApplyPolicyPatchCommand>(K::ApplyPolicyPatch) &&
              base::holds_at<V, UpdateDeadlineCommand>(K::UpdateDeadline) &&
              base::holds_at<V, AdmitMemoryWriteCommand>(K::AdmitMemoryWrite));

}  // namespace

using json::field;
using json::Unknown;

const json::TaggedMeta& describe(json::Tag<HostCommand>) {
  // These names must stay in variant order: the static_assert above checks only the Kind values,
  // not this list, so swapping two names would give two commands each other's tag.
  static const json::TaggedMeta m = json::tagged<&HostCommand::v>(
      "HostCommand", "kind",
      {"cancel", "force_compact", "update_task", "append_workflow_nodes", "record_dynamic_workflow_replay",
       "complete_dynamic_workflow", "apply_capability_patch", "apply_knowledge_mutation", "seed_knowledge",
       "apply_skill_activation", "apply_policy_patch", "update_deadline", "admit_memory_write"});
  return m;
}

const json::RecordMeta& describe(json::Tag<HostControl>) {
  // The envelope takes exactly one key, command; any other key is refused.
  static const json::RecordMeta m = json::record<HostControl>("HostControl", Unknown::Refuse, {field<&HostControl::command>("command")});
  return m;
}

std::string_view HostCommand::kind_name() const { return describe(json::Tag<HostCommand>{}).names[v.index()]; }

// Decodes the command alone, without the HostControl envelope.
json::Res<HostCommand> HostCommand::deserialize(const json::Node& content) { return json::from_content<HostCommand>(content); }
json::Res<HostControl> HostControl::from_content(const json::Node& n) { return json::from_content<HostControl>(n); }

}  // namespace kernel::control
