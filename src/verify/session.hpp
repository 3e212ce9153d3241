// Session logs (one JSON object per line, written by the host beside the journal) and the
// rules that cross-check them against the re-planned journal: C6.1 attempt to journal
// effect, C6.2 attempt fingerprint to prompt measurement, C6.3 in-run route stability,
// C8 invocation adjacency.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "verify/chain.hpp"

namespace kernel::verify {

struct SessionEvent {
  enum class Kind : std::uint8_t { RunStarted, ProviderAttempt, PromptMeasured, LlmCompleted, Other };
  Kind kind = Kind::Other;
  std::optional<std::string> route;                // run_started, provider_attempt
  std::optional<std::string> effect_id;            // provider_attempt, llm_completed
  std::optional<std::string> request_fingerprint;  // provider_attempt, prompt_measured
  std::optional<std::string> invocation_id;        // llm_completed
};

struct SessionLog {
  std::vector<SessionEvent> events;
  std::uint64_t unparseable = 0;
};

// The member's text when it is a JSON string, else none (the object is in tree form).
std::optional<std::string> string_member(const json::Node& object, std::string_view key);

// One line to an event; none when the line is not a JSON object.
std::optional<SessionEvent> read_session_line(std::string_view line);
SessionLog read_session_log(const std::vector<std::string>& lines);

// C6.1, C6.2, C6.3, in that order. Chain outcomes of the unattributed group are ignored.
std::vector<RuleOutcome> check_provider_attempts(const std::vector<SessionLog>& logs,
                                                 const std::vector<ChainOutcome>& chains);
// C8.
RuleOutcome check_invocation_adjacency(const std::vector<SessionLog>& logs, const std::vector<ChainOutcome>& chains);

}  // namespace kernel::verify
