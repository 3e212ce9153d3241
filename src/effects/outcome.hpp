// What the host reports after executing an effect: the payload of a `resolve_effect`
// input. `ResolveEffect` names the effect and carries its `EffectOutcome`: a success
// whose shape depends on the kind of effect, or the host's failure.
//
// Decoding checks shape and scalar rules only. Whether the effect is pending, already
// resolved, or of the kind the success answers is the transaction's business.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/variant.hpp"
#include "control/memory_kind.hpp"
#include "effects/provider.hpp"
#include "json/decode.hpp"
#include "types/durable.hpp"
#include "wire/branded.hpp"
#include "wire/digest.hpp"
#include "wire/effect_kind.hpp"

namespace kernel::effects {

// ---- host failure ----

enum class HostFailureKind : std::uint8_t {
  TransportExhausted = 0,
  ProtocolError = 1,
  StorageUnavailable = 2,
  PermissionDenied = 3,
  ResourceExhausted = 4,
  Unknown = 5,
};

struct HostEffectFailure {
  // Only kind is required on the wire. In the array form the members go in the order kind,
  // message, retryable, so ["unknown"] decodes while [] and a fourth element are refused.
  HostFailureKind kind = HostFailureKind::Unknown;
  // A JSON null here is refused rather than read as absent, and an empty message is left out of
  // the written form.
  std::string message;              // empty when absent
  // Unlike message, a JSON null decodes as none. A number such as 1 is refused, and none is left
  // out of the written form.
  std::optional<bool> retryable;    // none: the host did not say
  bool operator==(const HostEffectFailure&) const = default;
};

// ---- milestone verdict and loaded payload ----

struct MilestoneCheckResult {
  // Only phase_id and passed are required. The other three may be left out of an object or off the
  // end of the array form, and they are omitted from the written form when empty or none.
  std::string phase_id;
  bool passed = false;
  // Kept as given, duplicates included: ["a","a"] stays two entries. Null or a bare string is
  // refused.
  std::vector<std::string> failed_criteria;
  // Must be a finite JSON number. An integer is taken and written as a double, so 1 becomes 1.0
  // and -3 becomes -3.0 with no range applied, while a numeric string such as "0.5" is refused.
  std::optional<double> score;
  std::string notes;
  bool operator==(const MilestoneCheckResult&) const = default;
};

struct InlinePayload {
  std::string content;
  // Any branded string such as "abc" or "sha256:AB" is taken. A JSON number such as -5 is refused.
  wire::Digest digest;
  // The string must be canonical: digits only, not empty, no leading zeros ("007" is refused, "0"
  // is fine), and at most 18446744073709551615. Any JSON number, even 0, is refused.
  std::uint64_t original_size = 0;  // a decimal string on the wire
  bool operator==(const InlinePayload&) const = default;
};

// ---- receipts and recalls ----

struct ArchiveReceipt {
  // All four members are required. The array form takes them in this order, and original_size
  // follows the same decimal-string rule as InlinePayload.
  wire::HandleId handle_id;
  // Must be a non-empty string. A boolean, sequence or map is refused as the wrong type.
  wire::PayloadRef payload_ref;
  wire::Digest digest;
  std::uint64_t original_size = 0;
  bool operator==(const ArchiveReceipt&) const = default;
};

struct MemoryPersistReceipt {
  // All three are required branded strings, and no other key is taken.
  wire::MemoryBindingId binding_id;
  wire::MemoryRecordRef record_ref;
  wire::Digest digest;
  bool operator==(const MemoryPersistReceipt&) const = default;
};

// record_ref, name, kind and content are required. score, recall_count and pinned may be dropped
// from the end of the array form, and their defaults (no score, a count of "0", false) are omitted
// when written.
struct MemoryRecall {
  wire::MemoryRecordRef record_ref;
  std::string name;
  // Written as user, feedback, project or reference. Like the other unit enums it also accepts a
  // one-key map such as {"user":{}}.
  control::MemoryKind kind = control::MemoryKind::User;
  std::string content;
  std::optional<double> score;
  // Same decimal-string rule as InlinePayload::original_size: 3 as a JSON number, "03" and null
  // are refused.
  std::uint64_t recall_count = 0;
  bool pinned = false;
  bool operator==(const MemoryRecall&) const = default;

  // Decodes a node as a sequence of recalls, returning either the list or the refusal.
  static json::Res<std::vector<MemoryRecall>> list_from_content(const json::Node& n);
};

// ---- child task launch and preemption ----

// Why a task could not be launched or preempted.
struct TaskLaunchFailure {
  // Shared by launch and preemption failures. Unlike HostEffectFailure it has no retryable member,
  // so its array form holds at most kind and message, as in ["storage_unavailable","m"].
  HostFailureKind kind = HostFailureKind::Unknown;
  std::string message;
  bool operator==(const TaskLaunchFailure&) const = default;
};

struct TaskLaunchStarted {
  // Has no members, so any key beside the status tag, or any array element after the tag, is
  // refused.
  bool operator==(const TaskLaunchStarted&) const = default;
};
struct TaskLaunchFailed {
  TaskLaunchFailure failure;
  bool operator==(const TaskLaunchFailed&) const = default;
};
// Tag "status": "started" | "failed".
struct TaskLaunchStatus {
  // The index is the status code: 0 is started and 1 is failed. Integer tags outside 0 and 1, and
  // floating-point ones such as 0.0, are refused.
  std::variant<TaskLaunchStarted, TaskLaunchFailed> v;
  bool operator==(const TaskLaunchStatus&) const = default;
};

struct TaskLaunchOutcome {
  // All three members are required. outcome may be an object holding its tag or an array whose
  // first element is the tag.
  wire::TaskId task_id;
  wire::AttemptId attempt_id;
  TaskLaunchStatus outcome;
  bool operator==(const TaskLaunchOutcome&) const = default;
};

struct TaskPreempted {
  bool operator==(const TaskPreempted&) const = default;
};
struct TaskAlreadyFinished {
  bool operator==(const TaskAlreadyFinished&) const = default;
};
struct TaskPreemptFailed {
  TaskLaunchFailure failure;
  bool operator==(const TaskPreemptFailed&) const = default;
};
// Tag "status": "preempted" | "already_finished" | "failed".
struct TaskPreemptStatus {
  // Codes follow this order: 0 is preempted, 1 is already_finished and 2 is failed. Only failed
  // carries a member, and its failure is required.
  std::variant<TaskPreempted, TaskAlreadyFinished, TaskPreemptFailed> v;
  bool operator==(const TaskPreemptStatus&) const = default;
};

struct TaskPreemptOutcome {
  wire::TaskId task_id;
  wire::AttemptId attempt_id;
  TaskPreemptStatus outcome;
  bool operator==(const TaskPreemptOutcome&) const = default;
};

// ---- tool execution results ----

enum class ToolDisposition : std::uint8_t { Recoverable = 0, Fatal = 1 };

struct ToolMeasurement {
  std::string call_id;  // any text: not a branded id
  // Must be a JSON integer from 0 to 4294967295. -1, 4294967296 and even 12.0 are refused.
  std::uint32_t tokens = 0;
  bool operator==(const ToolMeasurement&) const = default;
};

struct ToolResult {
  // output and disposition are required, while durable_content and is_error may be left out of an
  // object. Because disposition comes last, the array form needs all four elements.
  std::string output;
  // A JSON null decodes as none. An empty map is refused for lacking blocks.
  std::optional<types::DurableContent> durable_content;
  bool is_error = false;
  ToolDisposition disposition = ToolDisposition::Recoverable;
  bool operator==(const ToolResult&) const = default;
};

struct InlineToolResult {
  // Must be a non-empty branded string. The ToolResult members sit inside result, not beside
  // call_id.
  wire::CallId call_id;
  ToolResult result;
  bool operator==(const InlineToolResult&) const = default;
};

// A result too large to travel inline: the host stored it and sends its reference.
struct ExternalToolResult {
  // Every member except is_error is required, preview included even when it is empty. The array
  // form has these seven in order after the kind tag.
  wire::CallId call_id;
  wire::PayloadRef payload_ref;
  wire::Digest digest;
  std::uint64_t original_size = 0;
  std::string preview;
  bool is_error = false;
  ToolDisposition disposition = ToolDisposition::Recoverable;
  bool operator==(const ExternalToolResult&) const = default;
};

// Tag "kind": "inline" | "external".
struct ToolResultPayload {
  // Code 0 is inline and 1 is external. The chosen alternative's members sit in the same object as
  // kind.
  std::variant<InlineToolResult, ExternalToolResult> v;
  bool operator==(const ToolResultPayload&) const = default;
};

// ---- the ten successes ----

struct ProviderSuccess {
  ProviderOutcome outcome;
  bool operator==(const ProviderSuccess&) const = default;
};
struct ToolsSuccess {
  // results is required and measurements may be left out. Both refuse null, and a single object is
  // not taken in place of a sequence.
  std::vector<ToolResultPayload> results;
  std::vector<ToolMeasurement> measurements;
  bool operator==(const ToolsSuccess&) const = default;
};
struct ApprovalSuccess {
  // Both lists may be left out and are then empty. Null is refused, and each element must be a
  // call id string, not a number.
  std::vector<wire::CallId> approved_call_ids;
  std::vector<wire::CallId> denied_call_ids;
  bool operator==(const ApprovalSuccess&) const = default;
};
struct TasksSpawnedSuccess {
  // Required, though it may be empty.
  std::vector<TaskLaunchOutcome> attempts;
  bool operator==(const TasksSpawnedSuccess&) const = default;
};
struct TasksPreemptedSuccess {
  std::vector<TaskPreemptOutcome> attempts;
  bool operator==(const TasksPreemptedSuccess&) const = default;
};
struct MemoryPersistedSuccess {
  MemoryPersistReceipt receipt;
  bool operator==(const MemoryPersistedSuccess&) const = default;
};
struct MemoryQueriedSuccess {
  std::vector<MemoryRecall> recalls;
  bool operator==(const MemoryQueriedSuccess&) const = default;
};
struct PageOutArchivedSuccess {
  ArchiveReceipt receipt;
  bool operator==(const PageOutArchivedSuccess&) const = default;
};
struct PayloadLoadedSuccess {
  wire::HandleId handle_id;
  InlinePayload payload;
  bool operator==(const PayloadLoadedSuccess&) const = default;
};
struct MilestoneEvaluatedSuccess {
  MilestoneCheckResult result;
  bool operator==(const MilestoneEvaluatedSuccess&) const = default;
};

// Tag "kind". A success's index equals the code of the effect kind it answers.
struct EffectSuccess {
  // The kind tag may be the snake_case name, such as tools, or the integer code. So 9 decodes as
  // milestone_evaluated, and 10 is refused as out of range.
  std::variant<ProviderSuccess, ToolsSuccess, ApprovalSuccess, TasksSpawnedSuccess, TasksPreemptedSuccess,
               MemoryPersistedSuccess, MemoryQueriedSuccess, PageOutArchivedSuccess, PayloadLoadedSuccess,
               MilestoneEvaluatedSuccess>
      v;
  bool operator==(const EffectSuccess&) const = default;
};

// A success's position in EffectSuccess is the code of the effect kind it answers:
// reordering either list fails here instead of pairing a result with another kind.
static_assert(base::holds_at<decltype(EffectSuccess::v), ProviderSuccess>(wire::HostEffectKind::CallProvider) &&
              base::holds_at<decltype(EffectSuccess::v), ToolsSuccess>(wire::HostEffectKind::ExecuteTools) &&
              base::holds_at<decltype(EffectSuccess::v), ApprovalSuccess>(wire::HostEffectKind::RequestApproval) &&
              base::holds_at<decltype(EffectSuccess::v), TasksSpawnedSuccess>(wire::HostEffectKind::SpawnTasks) &&
              base::holds_at<decltype(EffectSuccess::v), TasksPreemptedSuccess>(wire::HostEffectKind::PreemptTasks) &&
              base::holds_at<decltype(EffectSuccess::v), MemoryPersistedSuccess>(wire::HostEffectKind::PersistMemory) &&
              base::holds_at<decltype(EffectSuccess::v), MemoryQueriedSuccess>(wire::HostEffectKind::QueryMemory) &&
              base::holds_at<decltype(EffectSuccess::v), PageOutArchivedSuccess>(wire::HostEffectKind::ArchivePageOut) &&
              base::holds_at<decltype(EffectSuccess::v), PayloadLoadedSuccess>(wire::HostEffectKind::LoadPayload) &&
              base::holds_at<decltype(EffectSuccess::v), MilestoneEvaluatedSuccess>(wire::HostEffectKind::EvaluateMilestone));

struct EffectSucceeded {
  EffectSuccess result;
  bool operator==(const EffectSucceeded&) const = default;
};
struct EffectFailed {
  HostEffectFailure failure;
  bool operator==(const EffectFailed&) const = default;
};

// Tag "status": "succeeded" | "failed".
struct EffectOutcome {
  // Status 0 is succeeded and 1 is failed. The tag is read before the other members, so a bad
  // status is reported even when it comes after them.
  std::variant<EffectSucceeded, EffectFailed> v;
  bool operator==(const EffectOutcome&) const = default;
};

// The payload of a `resolve_effect` input.
struct ResolveEffect {
  // A non-empty branded string of at most 256 bytes; a 257-byte id is refused.
  wire::EffectId effect_id;
  EffectOutcome outcome;
  bool operator==(const ResolveEffect&) const = default;

  // Decodes an already parsed JSON node, returning the record or the first refusal met.
  static json::Res<ResolveEffect> from_content(const json::Node& n);
};

// Each overload returns the decoding metadata for one type, and json::Tag picks the overload. Unit
// enums get UnitsMeta, plain records RecordMeta, and the variant wrappers TaggedMeta.
const json::UnitsMeta& describe(json::Tag<HostFailureKind>);
const json::RecordMeta& describe(json::Tag<HostEffectFailure>);
const json::RecordMeta& describe(json::Tag<MilestoneCheckResult>);
const json::RecordMeta& describe(json::Tag<InlinePayload>);
const json::RecordMeta& describe(json::Tag<ArchiveReceipt>);
const json::RecordMeta& describe(json::Tag<MemoryPersistReceipt>);
const json::RecordMeta& describe(json::Tag<MemoryRecall>);
const json::RecordMeta& describe(json::Tag<TaskLaunchFailure>);
const json::RecordMeta& describe(json::Tag<TaskLaunchStarted>);
const json::RecordMeta& describe(json::Tag<TaskLaunchFailed>);
const json::TaggedMeta& describe(json::Tag<TaskLaunchStatus>);
const json::RecordMeta& describe(json::Tag<TaskLaunchOutcome>);
const json::RecordMeta& describe(json::Tag<TaskPreempted>);
const json::RecordMeta& describe(json::Tag<TaskAlreadyFinished>);
const json::RecordMeta& describe(json::Tag<TaskPreemptFailed>);
const json::TaggedMeta& describe(json::Tag<TaskPreemptStatus>);
const json::RecordMeta& describe(json::Tag<TaskPreemptOutcome>);
const json::UnitsMeta& describe(json::Tag<ToolDisposition>);
const json::RecordMeta& describe(json::Tag<ToolMeasurement>);
const json::RecordMeta& describe(json::Tag<ToolResult>);
const json::RecordMeta& describe(json::Tag<InlineToolResult>);
const json::RecordMeta& describe(json::Tag<ExternalToolResult>);
const json::TaggedMeta& describe(json::Tag<ToolResultPayload>);
const json::RecordMeta& describe(json::Tag<ProviderSuccess>);
const json::RecordMeta& describe(json::Tag<ToolsSuccess>);
const json::RecordMeta& describe(json::Tag<ApprovalSuccess>);
const json::RecordMeta& describe(json::Tag<TasksSpawnedSuccess>);
const json::RecordMeta& describe(json::Tag<TasksPreemptedSuccess>);
const json::RecordMeta& describe(json::Tag<MemoryPersistedSuccess>);
const json::RecordMeta& describe(json::Tag<MemoryQueriedSuccess>);
const json::RecordMeta& describe(json::Tag<PageOutArchivedSuccess>);
const json::RecordMeta& describe(json::Tag<PayloadLoadedSuccess>);
const json::RecordMeta& describe(json::Tag<MilestoneEvaluatedSuccess>);
const json::TaggedMeta& describe(json::Tag<EffectSuccess>);
const json::RecordMeta& describe(json::Tag<EffectSucceeded>);
const json::RecordMeta& describe(json::Tag<EffectFailed>);
const json::TaggedMeta& describe(json::Tag<EffectOutcome>);
const json::RecordMeta& describe(json::Tag<ResolveEffect>);

}  // namespace kernel::effects
