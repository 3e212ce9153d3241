// The start payload: the operation's root (an agent running a task, a workflow of child
// tasks, or a dynamic workflow) and the context the root starts from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "control/workflow.hpp"
#include "effects/provider.hpp"
#include "json/decode.hpp"
#include "types/capability.hpp"
#include "types/knowledge.hpp"
#include "types/message.hpp"
#include "wire/branded.hpp"

namespace kernel::input {

struct RootAgentEntry {
  control::LogicalTask task;
  std::optional<control::LogicalAgentSpec> run_spec;  // absent or null: none
  bool operator==(const RootAgentEntry&) const = default;
};

struct RootWorkflowEntry {
  control::WorkflowSpec spec;
  bool operator==(const RootWorkflowEntry&) const = default;
};

struct RootDynamicWorkflowEntry {
  bool operator==(const RootDynamicWorkflowEntry&) const = default;
};

// Tag "kind": "agent", "workflow" or "dynamic_workflow" (or the index 0-2 on buffered content).
struct RootEntry {
  std::variant<RootAgentEntry, RootWorkflowEntry, RootDynamicWorkflowEntry> v;
  bool operator==(const RootEntry&) const = default;

  static json::Res<RootEntry> from_content(const json::Node& n);
};

// One message of the root's starting conversation.
struct LogicalMessage {
  types::MessageRole role = types::MessageRole::User;
  std::string content;                     // text only
  std::optional<std::uint32_t> tokens;     // absent or null: none
  std::optional<wire::CallId> tool_call_id;  // absent or null: none
  bool is_error = false;                   // absent: false; null refused
  std::vector<effects::WireToolCall> tool_calls;  // absent: empty; null refused
  bool operator==(const LogicalMessage&) const = default;

  static json::Res<std::vector<LogicalMessage>> from_content(const json::Node& n);
};

// Four lists, each empty when absent.
struct InitialContext {
  std::vector<LogicalMessage> messages;
  std::vector<types::KnowledgeEntry> knowledge;
  std::vector<types::CapabilityGrant> capabilities;
  std::vector<types::Capability> requested_capabilities;
  bool operator==(const InitialContext&) const = default;

  static json::Res<InitialContext> from_content(const json::Node& n);
};

struct StartOperation {
  RootEntry entry;
  InitialContext initial_context;
  bool operator==(const StartOperation&) const = default;

  static json::Res<StartOperation> from_content(const json::Node& n);
};

const json::RecordMeta& describe(json::Tag<RootAgentEntry>);
const json::RecordMeta& describe(json::Tag<RootWorkflowEntry>);
const json::RecordMeta& describe(json::Tag<RootDynamicWorkflowEntry>);
const json::TaggedMeta& describe(json::Tag<RootEntry>);
const json::RecordMeta& describe(json::Tag<LogicalMessage>);
const json::RecordMeta& describe(json::Tag<InitialContext>);
const json::RecordMeta& describe(json::Tag<StartOperation>);

}  // namespace kernel::input
