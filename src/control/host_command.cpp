#include "control/host_command.hpp"

namespace kernel::control {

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
