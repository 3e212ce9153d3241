// The context manager's part of a checkpoint's logical state: measurement caches,
// payload handles and pending payload loads, skill leases, knowledge slots, signal
// texts, stored messages, the task-state block, per-partition token totals and the
// history bookkeeping. Members that name an enumeration value (handle kinds and
// residencies, message roles) keep a name this kernel does not know; the rebuild refuses it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "context/records.hpp"
#include "json/decode.hpp"
#include "types/convert.hpp"
#include "types/durable.hpp"
#include "types/message.hpp"
#include "wire/branded.hpp"

namespace kernel::checkpoint {

// Where a handle's payload lives, by name.
using context::ResidencyKind;

// The residency kind of a live residency.
inline ResidencyKind residency_kind(const context::HandleResidency& r) { return r.kind(); }

struct HandleState {
  std::uint32_t handle_id = 0;
  json::Named<context::HandleKind> kind;
  json::Named<ResidencyKind> residency;
  std::optional<std::string> payload_ref;
  std::optional<std::string> digest;
  std::optional<std::uint64_t> original_size;
  std::uint32_t tokens = 0;
  std::optional<std::string> source;
  bool operator==(const HandleState&) const = default;
};

struct PendingPayloadLoadState {
  wire::EffectId effect_id;
  std::string handle_id;
  std::string digest;
  std::optional<std::uint64_t> original_size;
  bool operator==(const PendingPayloadLoadState&) const = default;
};

struct SkillLeaseState {
  std::string skill;
  std::optional<std::uint32_t> lease_until_turn;
  bool operator==(const SkillLeaseState&) const = default;
};

// A tool call of a stored message; `arguments` is the compact JSON text, kept unparsed.
struct LogicalToolCall {
  std::string call_id;
  std::string name;
  std::string arguments;
  bool operator==(const LogicalToolCall&) const = default;
};

enum class StoredMessagePartition : std::uint8_t { System = 0, History = 1 };

struct InlineMessageBody {
  std::string text;
  std::optional<std::string> tool_call_id;
  bool is_error = false;
  bool operator==(const InlineMessageBody&) const = default;
};

struct ReferencedMessageBody {
  std::uint32_t handle_id = 0;
  std::string digest;
  std::string preview;
  std::optional<std::string> tool_call_id;
  bool is_error = false;
  bool operator==(const ReferencedMessageBody&) const = default;
};

struct StructuredMessageBody {
  std::optional<types::DurableContent> durable_content;
  std::vector<types::DurableToolResult> durable_tool_results;
  bool operator==(const StructuredMessageBody&) const = default;
};

// Tag "form": "inline", "reference", "structured".
struct StoredMessageBody {
  std::variant<InlineMessageBody, ReferencedMessageBody, StructuredMessageBody> v;
  bool operator==(const StoredMessageBody&) const = default;
};

// One tool-result part exactly as the live message holds it.
struct ExactToolResultState {
  std::string call_id;
  std::string output;
  bool is_error = false;
  std::optional<types::DurableContent> durable_content;
  bool operator==(const ExactToolResultState&) const = default;
};

struct StoredMessageState {
  StoredMessagePartition partition = StoredMessagePartition::History;
  json::Named<types::MessageRole> role;
  StoredMessageBody body;
  std::vector<LogicalToolCall> tool_calls;
  std::uint32_t tokens = 0;
  // The message's tool-result parts as the live kernel holds them, written by name only
  // when the body would restore them otherwise (an output longer than the stored preview,
  // durable content that does not spell the output, a plain result whose durable content
  // is its one text block); empty otherwise.
  std::vector<ExactToolResultState> exact_tool_results;
  bool operator==(const StoredMessageState&) const = default;
};

// The tool-result part a stored durable tool result restores to: the text of its text
// blocks as the output, and the blocks as durable content unless they are the single text
// block a plain result is stored as.
types::ContentPart::ToolResult restored_tool_result(const types::DurableToolResult& r);
// The tool-result parts a stored body restores to (none for a body of another form).
std::vector<types::ContentPart::ToolResult> restored_tool_results(const StoredMessageBody& body);

struct KnowledgeSlotState {
  std::optional<std::string> key;
  json::Named<types::MessageRole> role;
  StoredMessageBody body;
  std::uint32_t tokens = 0;
  bool pinned = false;
  bool evict_at_boundary = false;
  std::vector<LogicalToolCall> tool_calls;
  std::optional<StoredMessageState> pending;  // the replacement staged for the next boundary
  std::uint64_t use_count = 0;
  std::optional<std::uint64_t> last_used_step;
  bool operator==(const KnowledgeSlotState&) const = default;
};

struct LogicalPlanStep {
  std::string label;
  bool done = false;
  bool operator==(const LogicalPlanStep&) const = default;
};

struct LogicalCompressionEntry {
  std::string action;
  std::string summary;
  bool operator==(const LogicalCompressionEntry&) const = default;
};

struct LogicalTaskState {
  std::string goal;
  std::vector<std::string> criteria;
  std::vector<LogicalPlanStep> plan;
  std::optional<std::uint32_t> current_step;
  std::string progress;
  std::string scratchpad;
  std::vector<std::string> blocked_on;
  std::vector<std::string> directives;
  std::vector<std::string> preserved_refs;
  std::vector<std::string> recent_actions;
  std::vector<LogicalCompressionEntry> compression_log;
  std::uint64_t compression_log_dropped = 0;
  bool operator==(const LogicalTaskState&) const = default;
};

struct PartitionTokenState {
  std::uint32_t system = 0;
  std::uint32_t knowledge = 0;
  std::uint32_t history = 0;
  bool operator==(const PartitionTokenState&) const = default;
};

struct ContextVmState {
  std::uint64_t state_generation = 0;
  std::vector<context::TokenMeasurement> system_measurements;
  std::vector<context::TokenMeasurement> history_measurements;
  std::uint64_t knowledge_reference_step = 0;
  bool knowledge_budget_warned = false;
  std::vector<HandleState> handles;
  std::uint32_t next_handle_id = 0;
  std::vector<PendingPayloadLoadState> pending_payload_loads;
  std::vector<SkillLeaseState> active_skills;
  std::vector<KnowledgeSlotState> knowledge;
  std::vector<std::string> signals;
  std::vector<StoredMessageState> messages;
  LogicalTaskState task_state;
  PartitionTokenState partition_tokens;
  std::uint32_t history_len = 0;
  std::uint32_t frozen_history_len = 0;
  std::uint64_t last_activity_ms = 0;
  std::optional<std::uint64_t> last_compact_ms;
  // Context-manager state between two inputs that nothing above carries, written only
  // while it differs from its default: the renewal count and the prompt size the
  // provider last reported.
  std::uint32_t sprint = 0;
  std::optional<std::uint32_t> observed_prompt_tokens;
  bool operator==(const ContextVmState&) const = default;

  static json::Res<ContextVmState> from_value(const json::Node& n);
};

const json::RecordMeta& describe(json::Tag<HandleState>);
const json::RecordMeta& describe(json::Tag<PendingPayloadLoadState>);
const json::RecordMeta& describe(json::Tag<SkillLeaseState>);
const json::RecordMeta& describe(json::Tag<LogicalToolCall>);
const json::UnitsMeta& describe(json::Tag<StoredMessagePartition>);
const json::RecordMeta& describe(json::Tag<InlineMessageBody>);
const json::RecordMeta& describe(json::Tag<ReferencedMessageBody>);
const json::RecordMeta& describe(json::Tag<StructuredMessageBody>);
const json::TaggedMeta& describe(json::Tag<StoredMessageBody>);
const json::RecordMeta& describe(json::Tag<ExactToolResultState>);
const json::RecordMeta& describe(json::Tag<StoredMessageState>);
const json::RecordMeta& describe(json::Tag<KnowledgeSlotState>);
const json::RecordMeta& describe(json::Tag<LogicalPlanStep>);
const json::RecordMeta& describe(json::Tag<LogicalCompressionEntry>);
const json::RecordMeta& describe(json::Tag<LogicalTaskState>);
const json::RecordMeta& describe(json::Tag<PartitionTokenState>);
const json::RecordMeta& describe(json::Tag<ContextVmState>);

}  // namespace kernel::checkpoint
