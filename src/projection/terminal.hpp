// The kernel terminal: how an operation ended (an agent's loop result, a workflow's
// outcome, a cancellation or a kernel failure), each with the usage it consumed.
//
// Both written forms come from the declarations: `json::write_json` for the text
// (`terminal_json()`, the planned step's terminal disposition), `json::to_value` /
// `json::canonical_bytes` for the canonical value (the step digest, checkpoints). The
// token counts of the usage and the pace decision's "delay_ms" are decimal strings in
// both forms, so a terminal never exceeds the canonical writer's integer range.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "control/command.hpp"
#include "effects/provider.hpp"
#include "json/decode.hpp"
#include "types/loop.hpp"

namespace kernel::projection {

// An agent terminal says "deadline" where a task's termination reason says "timeout".
enum class AgentTermination : std::uint8_t {
  Completed = 0,
  MaxTurns = 1,
  TokenBudget = 2,
  Deadline = 3,
  ContextOverflow = 4,
  NoProgress = 5,
  MilestoneExceeded = 6,
};

enum class WorkflowOutcomeStatus : std::uint8_t { Completed = 0, Failed = 1, Cancelled = 2 };

enum class KernelFailureCode : std::uint8_t {
  ProviderRecoveryExhausted = 0,
  OutputRecoveryExhausted = 1,
  HostEffectFailed = 2,
  ResourceExhausted = 3,
  InvariantViolated = 4,
};

struct UsageReport {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint32_t turns = 0;
  std::optional<std::uint64_t> cached_input_tokens;
  bool operator==(const UsageReport&) const = default;
};

struct AgentLoopResult {
  AgentTermination termination = AgentTermination::Completed;
  std::optional<effects::ProviderMessage> final_message;
  std::uint32_t turns_used = 0;
  std::optional<types::PaceDecision> pace_decision;  // "delay_ms" written as a decimal string
  bool operator==(const AgentLoopResult&) const = default;
};

struct WorkflowOutcome {
  std::string workflow_id;
  WorkflowOutcomeStatus status = WorkflowOutcomeStatus::Completed;
  std::vector<std::string> completed_nodes;
  std::vector<std::string> failed_nodes;
  bool operator==(const WorkflowOutcome&) const = default;
};

struct KernelFailure {
  KernelFailureCode code = KernelFailureCode::InvariantViolated;
  std::string message;  // left out of both forms when empty
  bool operator==(const KernelFailure&) const = default;
};

struct AgentTerminal {
  AgentLoopResult result;
  UsageReport usage;
  bool operator==(const AgentTerminal&) const = default;
};
struct WorkflowTerminal {
  WorkflowOutcome outcome;
  UsageReport usage;
  bool operator==(const WorkflowTerminal&) const = default;
};
struct CancelledTerminal {
  control::CancelReason reason{};
  UsageReport usage;
  bool operator==(const CancelledTerminal&) const = default;
};
struct FailedTerminal {
  KernelFailure failure;
  UsageReport usage;
  bool operator==(const FailedTerminal&) const = default;
};

// Tag "kind": "agent" | "workflow" | "cancelled" | "failed".
struct KernelTerminal {
  std::variant<AgentTerminal, WorkflowTerminal, CancelledTerminal, FailedTerminal> v;
  bool operator==(const KernelTerminal&) const = default;
};

const json::UnitsMeta& describe(json::Tag<AgentTermination>);
const json::UnitsMeta& describe(json::Tag<WorkflowOutcomeStatus>);
const json::UnitsMeta& describe(json::Tag<KernelFailureCode>);
const json::RecordMeta& describe(json::Tag<UsageReport>);
const json::RecordMeta& describe(json::Tag<AgentLoopResult>);
const json::RecordMeta& describe(json::Tag<WorkflowOutcome>);
const json::RecordMeta& describe(json::Tag<KernelFailure>);
const json::RecordMeta& describe(json::Tag<AgentTerminal>);
const json::RecordMeta& describe(json::Tag<WorkflowTerminal>);
const json::RecordMeta& describe(json::Tag<CancelledTerminal>);
const json::RecordMeta& describe(json::Tag<FailedTerminal>);
const json::TaggedMeta& describe(json::Tag<KernelTerminal>);

}  // namespace kernel::projection
