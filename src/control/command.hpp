// The records of the host control commands: how the host steers a running operation
// from outside its agent loop. `HostCommand` (control/host_command.hpp) tags them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "control/syscall.hpp"
#include "control/workflow.hpp"
#include "json/decode.hpp"
#include "types/capability.hpp"
#include "types/knowledge.hpp"
#include "wire/branded.hpp"

namespace kernel::control {

enum class CancelReason : std::uint8_t { User = 0, Deadline = 1, LeaseLost = 2, HostShutdown = 3 };
std::string_view cancel_reason_name(CancelReason r);
json::Res<CancelReason> cancel_reason_from_content(const json::Node& n);

json::Res<std::vector<wire::CallId>> call_id_vec_from_content(const json::Node& n);

struct CancelCommand {
  CancelReason reason = CancelReason::User;
  std::vector<wire::CallId> pending_call_ids;  // order and repeats kept
  bool operator==(const CancelCommand&) const = default;
};

// No fields: every key and every array element is refused.
struct ForceCompactCommand {
  bool operator==(const ForceCompactCommand&) const = default;
};

struct UpdateTaskCommand {
  TaskUpdate update;
  bool operator==(const UpdateTaskCommand&) const = default;
};

struct AppendWorkflowNodesCommand {
  std::vector<WorkflowNode> nodes;
  std::optional<DynamicWorkflowPlan> plan;
  bool operator==(const AppendWorkflowNodesCommand&) const = default;
};

// One replay fact of a dynamic workflow. The driver judges the values; the decoder
// takes any strings.
struct DynamicWorkflowReplayCommand {
  std::string run_id;
  std::uint32_t sequence = 0;
  std::string node_id;
  std::string prompt_fingerprint;
  std::string status;
  std::string replay;
  std::string result_digest;
  std::optional<std::string> termination;
  bool operator==(const DynamicWorkflowReplayCommand&) const = default;
};

struct CompleteDynamicWorkflowCommand {
  bool operator==(const CompleteDynamicWorkflowCommand&) const = default;
};

struct ApplyCapabilityPatchCommand {
  types::CapabilityPatch patch;
  bool operator==(const ApplyCapabilityPatchCommand&) const = default;
};

struct ApplyKnowledgeMutationCommand {
  types::KnowledgeMutation mutation;
  bool operator==(const ApplyKnowledgeMutationCommand&) const = default;
};

struct SeedKnowledgeCommand {
  std::vector<types::KnowledgeEntry> entries;
  bool operator==(const SeedKnowledgeCommand&) const = default;
};

struct ApplySkillActivationCommand {
  std::vector<types::SkillActivation> activate;
  std::vector<std::string> deactivate;
  bool operator==(const ApplySkillActivationCommand&) const = default;
};

// Without a deadline the command clears the operation's deadline.
struct UpdateDeadlineCommand {
  std::optional<std::uint64_t> deadline_ms;  // a decimal string on the wire
  bool operator==(const UpdateDeadlineCommand&) const = default;
};

struct AdmitMemoryWriteCommand {
  std::string record_id;
  std::string name;
  std::uint32_t content_bytes = 0;
  bool operator==(const AdmitMemoryWriteCommand&) const = default;
};

const json::UnitsMeta& describe(json::Tag<CancelReason>);
const json::RecordMeta& describe(json::Tag<CancelCommand>);
const json::RecordMeta& describe(json::Tag<ForceCompactCommand>);
const json::RecordMeta& describe(json::Tag<UpdateTaskCommand>);
const json::RecordMeta& describe(json::Tag<AppendWorkflowNodesCommand>);
const json::RecordMeta& describe(json::Tag<DynamicWorkflowReplayCommand>);
const json::RecordMeta& describe(json::Tag<CompleteDynamicWorkflowCommand>);
const json::RecordMeta& describe(json::Tag<ApplyCapabilityPatchCommand>);
const json::RecordMeta& describe(json::Tag<ApplyKnowledgeMutationCommand>);
const json::RecordMeta& describe(json::Tag<SeedKnowledgeCommand>);
const json::RecordMeta& describe(json::Tag<ApplySkillActivationCommand>);
const json::RecordMeta& describe(json::Tag<UpdateDeadlineCommand>);
const json::RecordMeta& describe(json::Tag<AdmitMemoryWriteCommand>);

}  // namespace kernel::control
