// The verifiable-operation bridge: one JSON request naming a command ("verify",
// "replay", "inspect", "fork"), an operation and the evidence a host kept of it, answered
// with one report ("verifiable-report/v2", "verifiable-fork/v2") or one error text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "json/decode.hpp"
#include "verify/results.hpp"

namespace kernel::verify {

struct JsonEvidence {
  std::vector<std::string> journal;
  std::vector<std::vector<std::string>> session_logs;
  std::vector<std::string> checkpoints;
};
const json::RecordMeta& describe(json::Tag<JsonEvidence>);

struct JsonOperationRequest {
  std::string command;
  std::string operation_id;
  JsonEvidence evidence;
  bool strict = false;
  bool require_complete = false;
  std::optional<std::uint64_t> at_step;
};
const json::RecordMeta& describe(json::Tag<JsonOperationRequest>);

// The verdict of the replay command, with the validation of the requested operation.
enum class ReplayVerdict : std::uint8_t { Pass, Fail, Unavailable };
struct ReplayToStep {
  EvidenceValidation validation;
  std::string operation_id;
  std::optional<std::uint64_t> at_step;
  std::optional<std::string> first_divergence;
  std::uint64_t compared_steps = 0;
  ReplayVerdict verdict = ReplayVerdict::Unavailable;
};

struct ForkBoundary {
  std::string operation_id;
  std::string parent_record_digest;
  std::string parent_input_id;
  std::uint64_t at_step = 0;
  std::uint64_t source_records = 0;
};

// The requested operation's decoded records, by step ascending (stable: equal steps keep
// evidence order).
std::vector<wire::KernelRecord> collect_operation_records(std::string_view operation_id,
                                                          const std::vector<std::string>& journal);

ReplayToStep replay_operation_to_step(std::string_view operation_id, const JsonEvidence& evidence, bool strict,
                                      std::optional<std::uint64_t> at_step);

base::Result<ForkBoundary, std::string> fork_operation_at_step(std::string_view operation_id,
                                                               const JsonEvidence& evidence, bool strict,
                                                               std::uint64_t at_step);

std::string write_replay_report(const ReplayToStep& r);
std::string write_fork_report(const ForkBoundary& f);

// The whole request: decode, dispatch, report text; or the error text.
base::Result<std::string, std::string> run_verifiable_request(std::string_view request);

}  // namespace kernel::verify
