// Memory write admission and the recall lifecycle, and the memory authority a host calls
// with no operation running: one JSON request tagged by "op", one compact JSON answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "config/authored.hpp"
#include "config/resolved.hpp"
#include "json/decode.hpp"
#include "projection/observation.hpp"

namespace kernel::governance {

// Absent when admitted; else "memory name must not be empty" (empty after trimming
// Unicode white space), "memory name exceeds {} characters" (the name's scalar values
// counted as given, surrounding white space included) or "memory content exceeds {}
// bytes". Everything is admitted when validation is off.
std::optional<std::string> check_memory_write_limits(const config::ResolvedMemoryPolicy& policy, std::string_view name,
                                                     std::uint64_t content_bytes);

struct MemoryRecallPrior {
  std::string record_id;
  std::uint64_t recall_count = 0;
  bool pinned = false;
  bool operator==(const MemoryRecallPrior&) const = default;
};

// One record's state after the recall: {record_id, recall_count, last_recalled_at}.
using projection::MemoryRecallLifecycle;

struct PromotionSuggestion {
  std::string record_id;
  std::uint64_t recall_count = 0;
  bool operator==(const PromotionSuggestion&) const = default;
};

struct MemoryRecalls {
  std::vector<MemoryRecallLifecycle> recalls;
  std::vector<PromotionSuggestion> promotions;
  bool operator==(const MemoryRecalls&) const = default;
};

// One lifecycle per first occurrence of a record id (count + 1, saturating); a promotion
// for an unpinned record whose count this recall carries across the threshold.
MemoryRecalls derive_memory_recalls(const std::vector<MemoryRecallPrior>& priors, std::uint64_t recalled_at,
                                    std::optional<std::uint64_t> promotion_recall_threshold);

struct CheckWriteRequest {
  std::optional<config::MemoryPolicy> policy;
  std::string name;
  std::uint32_t content_bytes = 0;
  bool operator==(const CheckWriteRequest&) const = default;
};

struct DeriveRecallRequest {
  std::optional<config::MemoryPolicy> policy;
  std::vector<MemoryRecallPrior> recalls;
  std::uint64_t recalled_at = 0;
  bool operator==(const DeriveRecallRequest&) const = default;
};

// Tagged by "op" ("check_write", "derive_recall"), the tag anywhere among the keys.
struct MemoryAuthorityRequest {
  std::variant<CheckWriteRequest, DeriveRecallRequest> v;
  bool operator==(const MemoryAuthorityRequest&) const = default;
};

const json::RecordMeta& describe(json::Tag<MemoryRecallPrior>);
const json::RecordMeta& describe(json::Tag<CheckWriteRequest>);
const json::RecordMeta& describe(json::Tag<DeriveRecallRequest>);
const json::TaggedMeta& describe(json::Tag<MemoryAuthorityRequest>);

// Decodes, resolves the policy against `defaults`, runs the operation and writes the
// answer. Refusals: "invalid memory authority request: " + the reader's message with its
// position; the resolver's message as it is; "could not encode memory authority
// response: {}".
base::Result<std::string, std::string> memory_authority(std::string_view request,
                                                        const config::ResolvedMemoryPolicy& defaults);

}  // namespace kernel::governance
