// Host control commands: the `command` of a `host_control` input, journaled in
// canonical form and read back on replay with the same decoders.
#pragma once

#include <cstdint>
#include <string_view>
#include <variant>

#include "config/authored.hpp"
#include "control/command.hpp"
#include "json/decode.hpp"

namespace kernel::control {

// Tagged "kind"; on buffered content the variant's index stands for its name.
struct HostCommand {
  enum class Kind : std::uint8_t {
    Cancel,
    ForceCompact,
    UpdateTask,
    AppendWorkflowNodes,
    RecordDynamicWorkflowReplay,
    CompleteDynamicWorkflow,
    ApplyCapabilityPatch,
    ApplyKnowledgeMutation,
    SeedKnowledge,
    ApplySkillActivation,
    ApplyPolicyPatch,
    UpdateDeadline,
    AdmitMemoryWrite,
  };
  std::variant<CancelCommand, ForceCompactCommand, UpdateTaskCommand, AppendWorkflowNodesCommand,
               DynamicWorkflowReplayCommand, CompleteDynamicWorkflowCommand, ApplyCapabilityPatchCommand,
               ApplyKnowledgeMutationCommand, SeedKnowledgeCommand, ApplySkillActivationCommand,
               config::ApplyPolicyPatchCommand, UpdateDeadlineCommand, AdmitMemoryWriteCommand>
      v;
  bool operator==(const HostCommand&) const = default;

  Kind kind() const { return static_cast<Kind>(v.index()); }
  // "cancel" ... "admit_memory_write".
  std::string_view kind_name() const;

  // The buffered value of a `host_control` input's "command".
  static json::Res<HostCommand> deserialize(const json::Node& content);
};

// The payload of the `host_control` input: its one member "command".
struct HostControl {
  HostCommand command;
  bool operator==(const HostControl&) const = default;

  static json::Res<HostControl> from_content(const json::Node& n);
};

const json::TaggedMeta& describe(json::Tag<HostCommand>);
const json::RecordMeta& describe(json::Tag<HostControl>);

}  // namespace kernel::control
