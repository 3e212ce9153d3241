// The records that published effects carry, as they are read back from checkpoints and
// from planned steps the host hands back: the payloads of the effect kinds that need
// nothing beyond the lower rooms, and the records nested in them (milestone requests,
// page-out payloads, memory writes and queries with their causation, task launches,
// attempt references, spawn budgets and approval requests).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "control/memory_kind.hpp"
#include "control/workflow.hpp"
#include "effects/provider.hpp"
#include "json/decode.hpp"
#include "wire/branded.hpp"
#include "wire/digest.hpp"
#include "wire/numeric.hpp"

namespace kernel::effects {

// ---- memory records and causation ----

// A model's tool call in a provider turn.
struct ProviderToolCausation {
  wire::EffectId provider_effect_id;
  wire::CallId call_id;
  wire::TaskId task_id;
  bool operator==(const ProviderToolCausation&) const = default;
};

// A request a child task's attempt handed to its parent.
struct ChildAttemptCausation {
  wire::TaskId task_id;
  wire::AttemptId attempt_id;
  std::uint32_t request_seq = 0;
  bool operator==(const ChildAttemptCausation&) const = default;
};

// Tag "kind": "provider_tool" | "child_attempt".
struct SyscallCausation {
  std::variant<ProviderToolCausation, ChildAttemptCausation> v;
  bool operator==(const SyscallCausation&) const = default;
};

struct CanonicalMemoryWrite {
  std::string name;
  control::MemoryKind kind = control::MemoryKind::User;
  std::string content;
  std::string description;
  std::vector<std::string> evidence_refs;
  std::uint64_t accepted_at_ms = 0;  // a decimal string on the wire
  SyscallCausation causation;
  bool operator==(const CanonicalMemoryWrite&) const = default;
};

struct CanonicalMemoryQuery {
  std::string text;
  std::vector<control::MemoryKind> kinds;
  std::uint64_t accepted_at_ms = 0;
  SyscallCausation causation;
  bool operator==(const CanonicalMemoryQuery&) const = default;
};

// ---- task launches, attempt references, budgets, approvals ----

struct TaskLaunch {
  wire::TaskId task_id;
  wire::AttemptId attempt_id;
  wire::LaunchToken launch_token;
  wire::NodeId node_id;
  control::LogicalAgentSpec spec;
  bool operator==(const TaskLaunch&) const = default;
};

struct TaskAttemptRef {
  wire::TaskId task_id;
  wire::AttemptId attempt_id;
  bool operator==(const TaskAttemptRef&) const = default;
};

// Every limit optional. Refusals name it "struct WorkflowBudget".
struct SpawnBudget {
  std::optional<std::uint64_t> max_total_tokens;  // a decimal string on the wire
  std::optional<std::uint32_t> max_turns;
  std::optional<std::uint32_t> max_concurrency;
  bool operator==(const SpawnBudget&) const = default;
};

struct ApprovalRequest {
  wire::CallId call_id;
  std::string tool_name;
  wire::BoundedJson arguments;  // JSON null when absent
  std::optional<std::string> reason;
  bool operator==(const ApprovalRequest&) const = default;
};

// ---- nested payload records ----

struct MilestoneRequest {
  std::string contract_id;  // plain text, no branded rule
  std::string phase_id;
  bool operator==(const MilestoneRequest&) const = default;
};

struct PageOutPayload {
  std::string content;
  wire::Digest digest;
  std::uint64_t original_size = 0;  // a decimal string on the wire
  std::string preview;
  bool operator==(const PageOutPayload&) const = default;
};

// ---- payloads ----

struct ExecuteToolsEffect {
  std::vector<WireToolCall> calls;
  bool operator==(const ExecuteToolsEffect&) const = default;
};
struct RequestApprovalEffect {
  std::vector<ApprovalRequest> requests;
  bool operator==(const RequestApprovalEffect&) const = default;
};
struct SpawnTasksEffect {
  std::vector<TaskLaunch> tasks;
  std::optional<SpawnBudget> budget;
  bool operator==(const SpawnTasksEffect&) const = default;
};
struct PreemptTasksEffect {
  std::vector<TaskAttemptRef> attempts;
  std::string reason;
  bool operator==(const PreemptTasksEffect&) const = default;
};
struct ArchivePageOutEffect {
  wire::HandleId handle_id;
  PageOutPayload payload;
  bool operator==(const ArchivePageOutEffect&) const = default;
};
struct LoadPayloadEffect {
  wire::HandleId handle_id;
  wire::PayloadRef payload_ref;
  bool operator==(const LoadPayloadEffect&) const = default;
};
struct EvaluateMilestoneEffect {
  MilestoneRequest request;
  bool operator==(const EvaluateMilestoneEffect&) const = default;
};

const json::RecordMeta& describe(json::Tag<ProviderToolCausation>);
const json::RecordMeta& describe(json::Tag<ChildAttemptCausation>);
const json::TaggedMeta& describe(json::Tag<SyscallCausation>);
const json::RecordMeta& describe(json::Tag<CanonicalMemoryWrite>);
const json::RecordMeta& describe(json::Tag<CanonicalMemoryQuery>);
const json::RecordMeta& describe(json::Tag<TaskLaunch>);
const json::RecordMeta& describe(json::Tag<TaskAttemptRef>);
const json::RecordMeta& describe(json::Tag<SpawnBudget>);
const json::RecordMeta& describe(json::Tag<ApprovalRequest>);
const json::RecordMeta& describe(json::Tag<MilestoneRequest>);
const json::RecordMeta& describe(json::Tag<PageOutPayload>);
const json::RecordMeta& describe(json::Tag<ExecuteToolsEffect>);
const json::RecordMeta& describe(json::Tag<RequestApprovalEffect>);
const json::RecordMeta& describe(json::Tag<SpawnTasksEffect>);
const json::RecordMeta& describe(json::Tag<PreemptTasksEffect>);
const json::RecordMeta& describe(json::Tag<ArchivePageOutEffect>);
const json::RecordMeta& describe(json::Tag<LoadPayloadEffect>);
const json::RecordMeta& describe(json::Tag<EvaluateMilestoneEffect>);

}  // namespace kernel::effects
