// The records of the context manager that other rooms read, store and write: token
// measurements and their sources, payload handles and their residency, the task state,
// the partitions and compaction results; with them the context candidate a provider call
// carries (`prompt/candidate.hpp`).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/saturating.hpp"
#include "base/shared_string.hpp"
#include "base/cow_list.hpp"
#include "json/decode.hpp"
#include "prompt/candidate.hpp"
#include "types/message.hpp"

namespace kernel::context {

using base::CowList;
using base::CowVector;

using types::CoreMessage;

// Token totals are u32 figures that saturate instead of wrapping.
constexpr std::uint32_t sat_add32(std::uint32_t a, std::uint32_t b) noexcept { return base::sat_add(a, b); }
constexpr std::uint32_t sat_sub32(std::uint32_t a, std::uint32_t b) noexcept { return base::sat_sub(a, b); }

// ---- token measurements ----

struct MeasurementSource {
  struct Native {
    std::string provider;
    bool operator==(const Native&) const = default;
  };
  struct LocalExact {
    std::string tokenizer;
    bool operator==(const LocalExact&) const = default;
  };
  struct Postflight {
    bool operator==(const Postflight&) const = default;
  };
  struct Heuristic {
    bool operator==(const Heuristic&) const = default;
  };
  struct HostProvided {
    bool operator==(const HostProvided&) const = default;
  };
  std::variant<Native, LocalExact, Postflight, Heuristic, HostProvided> v{HostProvided{}};
  bool operator==(const MeasurementSource&) const = default;
};

enum class MeasurementConfidence : std::uint8_t { Exact = 0, HighConfidence = 1, LowConfidence = 2 };

struct MessageForms;  // context/measure.hpp

// What a measurement made by the manager remembers of the message it was taken of, so
// that later turns need not derive it again: the very element measured (a partition still
// holding that element holds the same bytes, so the fingerprint still matches) and the
// message's canonical content digest as written without payload handles (empty when the
// canonical encoder refused it). Not part of the measurement's value: it compares equal
// always and is never written; a measurement read back from a checkpoint has none.
// `forms` holds the message's written forms as rendering first needs them.
struct MeasuredMessage {
  std::shared_ptr<const CoreMessage> message;
  base::SharedString content_digest;  // shared with the entries made of the message
  std::shared_ptr<MessageForms> forms;
  bool operator==(const MeasuredMessage&) const { return true; }
};

// What the manager learnt of a history message's tool outputs, so that a turn does not
// count or rewrite them again while the message stays as it is: the element it was
// learnt of (a partition holding another element there ignores it), the token count of
// each tool-result output in part order, and for each such part the call name with
// which micro compaction writes the part back unchanged, once a run found it so. Like
// MeasuredMessage, it compares equal always and is never written; a measurement read
// back from a checkpoint has none, and the kernel derives the same values again.
struct ToolOutputNotes {
  struct Forms {
    std::shared_ptr<const CoreMessage> message;
    std::vector<std::uint32_t> output_tokens;
    std::vector<std::optional<std::string>> settled_under;  // empty, or one per output
  };
  std::shared_ptr<const Forms> forms;
  bool operator==(const ToolOutputNotes&) const { return true; }
};

// The token count of one message, valid while the message's fingerprint is unchanged.
struct TokenMeasurement {
  std::string fingerprint;
  std::uint32_t tokens = 0;
  MeasurementSource source;
  MeasurementConfidence confidence = MeasurementConfidence::HighConfidence;
  MeasuredMessage measured{};
  ToolOutputNotes outputs{};
  bool operator==(const TokenMeasurement&) const = default;
};

// ---- payload handles ----

// Where a payload's bytes live, by name: the kinds of HandleResidency. Observations and
// checkpoints name a residency by these names.
enum class ResidencyKind : std::uint8_t { Resident = 0, External = 1, PagedOut = 2, Collapsed = 3 };

// Where a payload's bytes live. JSON: "resident", {"external": {...}}, {"paged_out": {...}},
// "collapsed".
struct HandleResidency {
  struct Resident {
    bool operator==(const Resident&) const = default;
  };
  struct External {
    std::string payload_ref;
    std::string digest;
    std::uint64_t original_size = 0;
    bool operator==(const External&) const = default;
  };
  struct PagedOut {
    std::string payload_ref;
    std::string digest;
    bool operator==(const PagedOut&) const = default;
  };
  struct Collapsed {
    bool operator==(const Collapsed&) const = default;
  };
  std::variant<Resident, External, PagedOut, Collapsed> v{Resident{}};
  bool operator==(const HandleResidency&) const = default;

  ResidencyKind kind() const;
  // "resident", "external", "paged_out" or "collapsed".
  std::string_view name() const;
  bool is_resident() const { return std::holds_alternative<Resident>(v); }
  bool is_external() const { return std::holds_alternative<External>(v); }
  bool is_paged_out() const { return std::holds_alternative<PagedOut>(v); }
  bool is_collapsed() const { return std::holds_alternative<Collapsed>(v); }
};

const json::UnitsMeta& describe(json::Tag<ResidencyKind>);

enum class HandleKind : std::uint8_t { ToolResult = 0, MemoryPage = 1, KnowledgeEntry = 2, SubAgentJoin = 3 };

struct ContextHandle {
  std::optional<std::string> source;  // the tool call id the handle belongs to; the lookup key
  std::uint32_t handle_id = 0;
  HandleResidency residency;
  std::uint32_t tokens = 0;
  HandleKind kind = HandleKind::ToolResult;
  bool operator==(const ContextHandle&) const = default;
};

// ---- task state ----

struct PlanStep {
  std::string label;
  bool done = false;
  bool operator==(const PlanStep&) const = default;
};

struct CompressionLogEntry {
  std::string action;   // the name of the highest compaction kind the run was allowed
  std::string summary;  // possibly empty
  bool operator==(const CompressionLogEntry&) const = default;
};

struct TaskState {
  std::string goal;
  std::vector<std::string> criteria;
  std::vector<PlanStep> plan;
  std::optional<std::uint64_t> current_step;  // 0-based index into `plan`
  std::string progress;
  std::string scratchpad;
  std::vector<std::string> blocked_on;
  std::vector<std::string> directives;      // oldest first, at most 8
  std::vector<std::string> preserved_refs;  // tool call ids compaction must not rewrite
  std::vector<std::string> recent_actions;  // oldest first, at most 6
  // Oldest first, at most 64. Shared between copies until one changes it: the kernel
  // copies its whole state every step, and the summaries add up as compactions accumulate.
  CowVector<CompressionLogEntry> compression_log;
  std::uint64_t compression_log_dropped = 0;
  bool operator==(const TaskState&) const = default;
};

// ---- partitions ----

// Messages with a parallel list of measurements (entry i, when present, measures
// message i) and the running total of the measured counts.
struct MessagePartition {
  CowList<CoreMessage> messages;
  CowList<TokenMeasurement> measurements;
  std::uint32_t tokens = 0;
  bool operator==(const MessagePartition&) const = default;
};

struct PendingKnowledge {
  CoreMessage message;
  std::uint32_t tokens = 0;
  bool operator==(const PendingKnowledge&) const = default;
};

struct KnowledgeSlot {
  CoreMessage message;  // the live content
  std::optional<std::string> key;
  std::uint32_t tokens = 0;  // of the live message
  bool pinned = false;
  bool evict_at_boundary = false;
  std::optional<PendingKnowledge> pending;  // swapped in at the next knowledge boundary
  std::uint64_t use_count = 0;
  std::optional<std::uint64_t> last_used_step;
  bool operator==(const KnowledgeSlot&) const = default;
};

struct KnowledgePartition {
  std::vector<KnowledgeSlot> slots;
  std::uint32_t tokens = 0;  // sum of the live slots' tokens
  bool operator==(const KnowledgePartition&) const = default;
};

struct KnowledgeSweep {
  std::vector<std::string> removed_keys;  // in slot order
  std::uint32_t tokens_freed = 0;
  bool operator==(const KnowledgeSweep&) const = default;
};

// ---- compaction ----

struct CompressionResult {
  std::optional<std::uint64_t> first_changed;  // smallest history position rewritten or archived
  std::vector<CoreMessage> archived;
  std::vector<TokenMeasurement> archived_measurements;
  std::uint32_t tokens_freed = 0;
  bool operator==(const CompressionResult&) const = default;
  bool changed() const { return first_changed.has_value(); }
};

// The error of candidate building and of context dispatch; `display()` is the message.
struct ContextExecutionError {
  struct Serialization {
    std::string message;
    bool operator==(const Serialization&) const = default;
  };
  struct DigestMismatch {
    std::string name;
    std::string expected;
    std::string actual;
    bool operator==(const DigestMismatch&) const = default;
  };
  struct UnknownEntry {
    std::string entry_id;
    bool operator==(const UnknownEntry&) const = default;
  };
  struct GenerationMismatch {
    std::uint64_t expected = 0;
    std::uint64_t actual = 0;
    bool operator==(const GenerationMismatch&) const = default;
  };
  struct FieldMismatch {
    std::string field;
    bool operator==(const FieldMismatch&) const = default;
  };
  struct UnsupportedSchema {
    std::string schema;
    bool operator==(const UnsupportedSchema&) const = default;
  };
  struct Duplicate {
    std::string entry_id;
    bool operator==(const Duplicate&) const = default;
  };
  std::variant<Serialization, DigestMismatch, UnknownEntry, GenerationMismatch, FieldMismatch, UnsupportedSchema,
               Duplicate>
      v;
  bool operator==(const ContextExecutionError&) const = default;

  std::string display() const;
};

// ---- declarations for the decode framework ----

const json::RecordMeta& describe(json::Tag<MeasurementSource::Native>);
const json::RecordMeta& describe(json::Tag<MeasurementSource::LocalExact>);
const json::TaggedMeta& describe(json::Tag<MeasurementSource>);
const json::UnitsMeta& describe(json::Tag<MeasurementConfidence>);
const json::RecordMeta& describe(json::Tag<TokenMeasurement>);
const json::RecordMeta& describe(json::Tag<HandleResidency::External>);
const json::RecordMeta& describe(json::Tag<HandleResidency::PagedOut>);
const json::UnitsMeta& describe(json::Tag<HandleKind>);

// The names of the compaction kinds 0 to 4: "none", "snip_compact", "micro_compact",
// "context_collapse", "auto_compact"; "none" past 4.
std::string_view compaction_kind_name(std::uint8_t kind);

}  // namespace kernel::context

namespace kernel::json {
template <>
struct Codec<context::HandleResidency> {
  static Res<void> decode(Src& s, context::HandleResidency& v);
  static void write(const context::HandleResidency& v, Writer& w);
};
}  // namespace kernel::json
