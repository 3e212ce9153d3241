// The record chain rules over one operation's journal entries: C1 record links, C2
// idempotent retries, C3 the re-plan from genesis, C4 task launch claims.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "verify/results.hpp"

namespace kernel::verify {

enum class ResolutionClass : std::uint8_t { ProviderCompleted, ProviderContextOverflow, Failed, OtherSuccess };

// What a successful re-plan of one operation shows; the session-log rules read it.
struct ReplanEvidence {
  std::unordered_set<std::string> published_effects;
  std::unordered_map<std::string, ResolutionClass> resolutions;
  std::uint64_t tip_step = 0;
};

struct ChainOutcome {
  OperationSegment segment;
  std::optional<ReplanEvidence> replan;
};

// Judges one operation's entries (sorted here by step, then ordinal). `unattributed`
// marks the group of damaged records that name no operation.
ChainOutcome verify_record_chain(std::string operation_id, std::vector<JournalEntry> run, bool unattributed = false);

}  // namespace kernel::verify
