// Loop results (how an agent loop ended and what a workflow reads from it), the pace
// decision that closes a loop round, and a child's labelled result.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/decode.hpp"
#include "types/message.hpp"

namespace kernel::types {

enum class TerminationReason : std::uint8_t {
  Completed = 0,
  MaxTurns = 1,
  TokenBudget = 2,
  Timeout = 3,
  UserAbort = 4,
  Error = 5,
  MilestoneExceeded = 6,
  ContextOverflow = 7,
  NoProgress = 8,
};
const json::UnitsMeta& describe(json::Tag<TerminationReason>);
json::Res<TerminationReason> termination_reason_from_str(std::string_view name);

enum class PaceAction : std::uint8_t { Continue = 0, Sleep = 1, Stop = 2 };
const json::UnitsMeta& describe(json::Tag<PaceAction>);

struct PaceDecision {
  PaceAction action = PaceAction::Continue;
  std::optional<std::uint64_t> delay_ms;   // accompanies a sleep
  std::string reason;
  std::optional<std::string> coerced_from;  // set when the kernel replaced the requested pace
  bool operator==(const PaceDecision&) const = default;

  // Null is no decision.
  static json::Res<std::optional<PaceDecision>> from_value(const json::Node& n);
};

struct LoopResult {
  TerminationReason termination = TerminationReason::Completed;
  std::optional<CoreMessage> final_message;
  std::uint32_t turns_used = 0;
  std::uint64_t total_tokens_used = 0;
  std::optional<bool> loop_continue;
  std::optional<std::string> classify_branch;
  std::optional<PaceDecision> pace_decision;
  std::optional<std::string> tournament_winner;
  bool operator==(const LoopResult&) const = default;

  static json::Res<LoopResult> from_value(const json::Node& n);
};

struct SubAgentResult {
  std::string agent_id;  // the child task's id, compared by the caller
  LoopResult result;
  bool operator==(const SubAgentResult&) const = default;
};

const json::RecordMeta& describe(json::Tag<PaceDecision>);
const json::RecordMeta& describe(json::Tag<LoopResult>);
const json::RecordMeta& describe(json::Tag<SubAgentResult>);

}  // namespace kernel::types
