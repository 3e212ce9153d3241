// Utility-ranked history selection: units scored by integer arithmetic, must-keep units
// kept, the rest kept densest first while they fit; the others archived whole.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "context/render.hpp"

namespace kernel::context {

struct UnitScore {
  // Message index range [start, end) of the unit within the partition.
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  // In the first test, 4000 per goal overlap, 5000 if referenced later and twice the recency,
  // minus the age and twice the token share.
  std::int64_t score = 0;
  std::uint32_t tokens = 0;
  std::uint32_t goal_overlap = 0;
  std::uint32_t recency = 0;
  // The unit's tokens per thousand of history_tokens: 100 of 160 gives 625.
  std::uint32_t token_share = 0;
  std::uint32_t age = 0;
  bool must_keep = false;
  bool open_work = false;
  bool referenced_later = false;
  bool key_content = false;
  bool operator==(const UnitScore&) const = default;
};

struct UnitSelection {
  // The two range lists partition the units; a unit is never split between them.
  std::vector<HistoryUnit> archived_ranges;
  std::vector<HistoryUnit> kept_ranges;
  std::vector<UnitScore> units;
  std::uint32_t archived_tokens = 0;
  std::uint32_t kept_tokens = 0;
  bool operator==(const UnitSelection&) const = default;
};

// Every member is a reference, so the referred-to strings and vectors must outlive the
// TaskContext.
struct TaskContext {
  const std::string& goal;
  const std::vector<std::string>& criteria;
  const std::vector<std::string>& preserved_refs;
  const std::vector<std::string>& directives;
};

// One line per content part and per tool call: a result gives its call id and output, audio gives
// "audio", a call gives its id, name and arguments.
std::string unit_text(const CowList<CoreMessage>& messages, const HistoryUnit& unit);

UnitSelection select_history_units(const CowList<CoreMessage>& messages,
                                   const CowList<TokenMeasurement>& measurements, std::uint32_t history_tokens,
                                   std::uint32_t budget, std::uint64_t protected_count,
                                   const tokenizer::TokenCounter& counter, const TaskContext& task);

struct ArchiveResult {
  std::vector<CoreMessage> archived;
  std::vector<TokenMeasurement> archived_measurements;
  std::uint32_t tokens_freed = 0;
};
ArchiveResult archive_history_units(MessagePartition& partition, const UnitSelection& selection,
                                    const tokenizer::TokenCounter& counter);

}  // namespace kernel::context
