// Syscall requests: what a task asks of the kernel, from a child's `parent_requests`
// (buffered host input) or from a model's call of one of the eleven syscall tools
// (a value tree, keys met in byte order).
//
// Also the records the requests share with host commands: the task update, memory
// kinds and the two memory proposals.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "control/memory_kind.hpp"
#include "control/workflow.hpp"
#include "json/decode.hpp"
#include "wire/branded.hpp"

namespace kernel::control {

// New values for parts of a task's working state; an absent member changes nothing,
// an empty one is a present, empty value.
struct TaskUpdate {
  std::optional<std::vector<std::string>> plan;
  std::optional<std::uint32_t> current_step;
  std::optional<std::string> progress;
  std::optional<std::string> scratchpad;
  std::optional<std::vector<std::string>> blocked_on;
  std::optional<std::vector<std::string>> preserved_refs;
  std::optional<std::vector<std::string>> directives;
  bool operator==(const TaskUpdate&) const = default;

  static json::Res<TaskUpdate> from_content(const json::Node& n);
};

struct MemoryWriteProposal {
  std::string name;
  MemoryKind kind = MemoryKind::User;
  std::string content;
  std::string description;
  std::vector<std::string> evidence_refs;
  bool operator==(const MemoryWriteProposal&) const = default;

  static json::Res<MemoryWriteProposal> from_content(const json::Node& n);
};

struct MemoryQueryProposal {
  std::string text;
  std::vector<MemoryKind> kinds;  // order and repeats kept
  std::optional<std::uint32_t> limit;
  bool operator==(const MemoryQueryProposal&) const = default;

  static json::Res<MemoryQueryProposal> from_content(const json::Node& n);
};

json::Res<std::vector<MemoryKind>> memory_kind_vec_from_content(const json::Node& n);
json::Res<std::vector<MemoryKind>> memory_kind_vec_from_value(const json::Node& n);
json::Res<std::vector<wire::TaskId>> task_id_vec_from_content(const json::Node& n);
json::Res<std::vector<wire::TaskId>> task_id_vec_from_value(const json::Node& n);

// ---- request records ----

struct SubmitWorkflowRequest {
  WorkflowSpec spec;
  bool operator==(const SubmitWorkflowRequest&) const = default;
};
struct AppendWorkflowNodesRequest {
  std::vector<WorkflowNode> nodes;
  bool operator==(const AppendWorkflowNodesRequest&) const = default;
};
struct ActivateSkillRequest {
  std::string name;
  std::optional<std::uint32_t> lease_turns;
  bool operator==(const ActivateSkillRequest&) const = default;
};
struct UpdateTaskRequest {
  TaskUpdate update;
  bool operator==(const UpdateTaskRequest&) const = default;
};
struct RequestMemoryWriteRequest {
  MemoryWriteProposal proposal;
  bool operator==(const RequestMemoryWriteRequest&) const = default;
};
struct RequestMemoryQueryRequest {
  MemoryQueryProposal query;
  bool operator==(const RequestMemoryQueryRequest&) const = default;
};
struct SendMessageRequest {
  std::string message_id;
  wire::TaskId to;
  std::string message_kind;
  wire::HandleId payload_handle;
  std::optional<std::uint32_t> ttl_turns;
  bool operator==(const SendMessageRequest&) const = default;
};
struct PublishChannelRequest {
  std::string channel_id;
  std::string message_id;
  std::vector<wire::TaskId> subscribers;
  std::string message_kind;
  wire::HandleId payload_handle;
  std::optional<std::uint32_t> ttl_turns;
  bool operator==(const PublishChannelRequest&) const = default;
};
struct ReceiveMailboxRequest {
  static constexpr std::uint32_t kDefaultLimit = 16;
  std::uint32_t limit = kDefaultLimit;
  bool operator==(const ReceiveMailboxRequest&) const = default;
};
struct ReceiveChannelRequest {
  std::string channel_id;
  bool operator==(const ReceiveChannelRequest&) const = default;
};
struct ReadObjectRequest {
  std::uint32_t object_id = 0;
  bool operator==(const ReadObjectRequest&) const = default;
};
struct PageInRequest {
  wire::HandleId handle_id;
  bool operator==(const PageInRequest&) const = default;
};

// The refusal of one syscall: a sentence and the name of the refusing tool. The tool
// decoder fills both; the kernel driver's own checks produce it too.
struct SyscallRefusal {
  std::string message;
  std::string tool;
  bool operator==(const SyscallRefusal&) const = default;
};

// Tagged "kind"; the index of a variant is accepted in place of its name on buffered
// content.
struct SyscallRequest {
  enum class Kind : std::uint8_t {
    SubmitWorkflow,
    AppendWorkflowNodes,
    ActivateSkill,
    UpdateTask,
    RequestMemoryWrite,
    RequestMemoryQuery,
    SendMessage,
    PublishChannel,
    ReceiveMailbox,
    ReceiveChannel,
    ReadObject,
    PageIn,
  };
  std::variant<SubmitWorkflowRequest, AppendWorkflowNodesRequest, ActivateSkillRequest, UpdateTaskRequest,
               RequestMemoryWriteRequest, RequestMemoryQueryRequest, SendMessageRequest, PublishChannelRequest,
               ReceiveMailboxRequest, ReceiveChannelRequest, ReadObjectRequest, PageInRequest>
      v;
  bool operator==(const SyscallRequest&) const = default;

  Kind kind() const { return static_cast<Kind>(v.index()); }
  // "submit_workflow" ... "page_in".
  std::string_view kind_name() const;

  // One request from buffered content (an element of a child's `parent_requests`).
  static json::Res<SyscallRequest> deserialize(const json::Node& content);

  // A model's call of a syscall tool: its name and its arguments (a value tree). The
  // name must be one of the eleven syscall tools; any other is a broken invariant.
  static base::Result<SyscallRequest, SyscallRefusal> from_tool_call(std::string_view name, const json::Node& arguments);
};

// The eleven syscall tool names a model may call.
inline constexpr std::string_view kSyscallToolNames[] = {
    "skill",          "memory",          "read_object",     "read_result",     "update_plan",          "send_message",
    "start_workflow", "publish_channel", "receive_mailbox", "receive_channel", "submit_workflow_nodes",
};
bool is_syscall_tool_name(std::string_view name);

// The tool path's check of the handle a `read_result` call names: the handle id, or the
// branded rule's bare sentence.
base::Result<wire::HandleId, std::string> handle_id_from_string(std::string text);
// "malformed handle: {}" from the tool "read_result".
SyscallRefusal malformed_handle_refusal(std::string_view rule_message);

const json::RecordMeta& describe(json::Tag<TaskUpdate>);
const json::RecordMeta& describe(json::Tag<MemoryWriteProposal>);
const json::RecordMeta& describe(json::Tag<MemoryQueryProposal>);
const json::RecordMeta& describe(json::Tag<SubmitWorkflowRequest>);
const json::RecordMeta& describe(json::Tag<AppendWorkflowNodesRequest>);
const json::RecordMeta& describe(json::Tag<ActivateSkillRequest>);
const json::RecordMeta& describe(json::Tag<UpdateTaskRequest>);
const json::RecordMeta& describe(json::Tag<RequestMemoryWriteRequest>);
const json::RecordMeta& describe(json::Tag<RequestMemoryQueryRequest>);
const json::RecordMeta& describe(json::Tag<SendMessageRequest>);
const json::RecordMeta& describe(json::Tag<PublishChannelRequest>);
const json::RecordMeta& describe(json::Tag<ReceiveMailboxRequest>);
const json::RecordMeta& describe(json::Tag<ReceiveChannelRequest>);
const json::RecordMeta& describe(json::Tag<ReadObjectRequest>);
const json::RecordMeta& describe(json::Tag<PageInRequest>);
const json::TaggedMeta& describe(json::Tag<SyscallRequest>);

}  // namespace kernel::control
