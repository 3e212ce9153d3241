// Verification of finished operations from the evidence a host kept (journal records,
// session logs, checkpoints): the result types every rule family fills and the JSON form
// they are written in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "wire/errors.hpp"
#include "wire/record.hpp"

namespace kernel::verify {

enum class RuleStatus : std::uint8_t { Pass, Fail, Degraded };
std::string_view rule_status_name(RuleStatus s);  // "pass", "fail", "degraded"

struct RuleOutcome {
  std::string rule;  // "C1" .. "C8"
  RuleStatus status = RuleStatus::Pass;
  std::string detail;
  bool operator==(const RuleOutcome&) const = default;
};

struct DegradedHop {
  std::uint64_t ordinal = 0;
  std::optional<std::uint64_t> step_seq;
  std::string reason;
  bool operator==(const DegradedHop&) const = default;
};

struct OperationSegment {
  std::string operation_id;
  std::uint64_t hops = 0;
  std::vector<DegradedHop> degraded_hops;
  std::vector<RuleOutcome> rules;  // C1, C2, C3, C4
  // The group of damaged records that name no operation: written with the operation id
  // "(unattributed)" but kept apart from an operation that really carries that id.
  bool unattributed = false;
};

struct EvidenceValidation {
  std::optional<std::uint64_t> session_events;
  std::optional<std::uint64_t> checkpoints;
  std::vector<OperationSegment> segments;
  std::vector<RuleOutcome> cross_checks;
  std::vector<RuleOutcome> checkpoint_checks;
  std::vector<std::string> deferred;
  std::uint64_t unparseable_records = 0;
  std::uint64_t unparseable_events = 0;
  std::uint64_t unparseable_checkpoints = 0;

  // The same validation holding only the segments of `operation_id`.
  EvidenceValidation for_operation(std::string_view operation_id) const;
};

// What is left of a journal string that did not decode but still names an operation or
// a step.
struct DamagedRecord {
  std::optional<std::uint64_t> step_seq;
  std::string reason;  // "{kind}: {message}"
  std::optional<std::string> operation_id;
  std::optional<std::string> input_id;
  std::optional<std::string> previous_record_digest;
  std::optional<std::string> record_digest;
  std::uint64_t ordinal = 0;
  bool corrupted = false;
};

using JournalEntry = std::variant<wire::KernelRecord, DamagedRecord>;

// The host's code name of a record-layer refusal kind: "malformed_envelope",
// "transaction_conflict" or "record_corrupted".
std::string_view record_refusal_name(wire::ChainError::Kind k);
// "{kind name}: {message}".
std::string record_refusal_text(const wire::ChainError& e);
// "{code wire name}: {message}".
std::string kernel_error_text(const wire::KernelError& e);

// An effect id minted as "{operation}:step:{N}:effect:{M}", read back as (operation, N);
// both splits take the last occurrence, the part after ":effect:" is not examined.
std::optional<std::pair<std::string_view, std::uint64_t>> split_effect_id(std::string_view id);

// Compact JSON, the keys of every object in ascending byte order.
void write_rule_outcomes(const std::vector<RuleOutcome>& rules, std::string& out);
void write_validation(const EvidenceValidation& v, std::string& out);

// "a; b; c".
std::string join_findings(const std::vector<std::string>& parts);

}  // namespace kernel::verify
