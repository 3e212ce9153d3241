#include "control/host_command.hpp"

#include "base/variant.hpp"

namespace kernel::control {
namespace {

// `kind()` reads a command's kind from its position: reordering the variant or the kinds
// fails here instead of giving a command another kind.
template <class Command>
constexpr HostCommand::Kind kCommandCode =
    static_cast<HostCommand::Kind>(base::variant_index_v<decltype(HostCommand::v), Command>);
static_assert(kCommandCode<CancelCommand> == HostCommand::Kind::Cancel &&
              kCommandCode<ForceCompactCommand> == HostCommand::Kind::ForceCompact &&
              kCommandCode<UpdateTaskCommand> == HostCommand::Kind::UpdateTask &&
              kCommandCode<AppendWorkflowNodesCommand> == HostCommand::Kind::AppendWorkflowNodes &&
              kCommandCode<DynamicWorkflowReplayCommand> == HostCommand::Kind::RecordDynamicWorkflowReplay &&
              kCommandCode<CompleteDynamicWorkflowCommand> == HostCommand::Kind::CompleteDynamicWorkflow &&
              kCommandCode<ApplyCapabilityPatchCommand> == HostCommand::Kind::ApplyCapabilityPatch &&
              kCommandCode<ApplyKnowledgeMutationCommand> == HostCommand::Kind::ApplyKnowledgeMutation &&
              kCommandCode<SeedKnowledgeCommand> == HostCommand::Kind::SeedKnowledge &&
              kCommandCode<ApplySkillActivationCommand> == HostCommand::Kind::ApplySkillActivation &&
              kCommandCode<config::ApplyPolicyPatchCommand> == HostCommand::Kind::ApplyPolicyPatch &&
              kCommandCode<UpdateDeadlineCommand> == HostCommand::Kind::UpdateDeadline &&
              kCommandCode<AdmitMemoryWriteCommand> == HostCommand::Kind::AdmitMemoryWrite);

}  // namespace

using json::field;
using json::Unknown;

const json::TaggedMeta& describe(json::Tag<HostCommand>) {
  static const json::TaggedMeta m = json::tagged<&HostCommand::v>(
      "HostCommand", "kind",
      {"cancel", "force_compact", "update_task", "append_workflow_nodes", "record_dynamic_workflow_replay",
       "complete_dynamic_workflow", "apply_capability_patch", "apply_knowledge_mutation", "seed_knowledge",
       "apply_skill_activation", "apply_policy_patch", "update_deadline", "admit_memory_write"});
  return m;
}

const json::RecordMeta& describe(json::Tag<HostControl>) {
  static const json::RecordMeta m = json::record<HostControl>("HostControl", Unknown::Refuse, {field<&HostControl::command>("command")});
  return m;
}

std::string_view HostCommand::kind_name() const { return describe(json::Tag<HostCommand>{}).names[v.index()]; }

json::Res<HostCommand> HostCommand::deserialize(const json::Node& content) { return json::from_content<HostCommand>(content); }
json::Res<HostControl> HostControl::from_content(const json::Node& n) { return json::from_content<HostControl>(n); }

}  // namespace kernel::control
