// The verification engine: the whole evidence of a request (journal strings, session
// logs, checkpoint strings) judged into one EvidenceValidation. It never fails: every
// defect becomes a count, a degraded hop or a rule outcome.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "verify/results.hpp"

namespace kernel::verify {

// What is left of a journal string that `RecordProjection::decode` refused: a damaged
// record when the string is a JSON object naming an operation or a step, else nothing
// (the string is unattributable).
std::optional<DamagedRecord> salvage_record(std::string_view text, const wire::ChainError& refusal,
                                            std::uint64_t ordinal);

EvidenceValidation verify_journal_evidence(const std::vector<std::string>& journal,
                                           const std::vector<std::vector<std::string>>& session_logs,
                                           const std::vector<std::string>& checkpoints, bool strict);

}  // namespace kernel::verify
