// The context candidate a provider call carries: the entries of the context state by
// source, the selection made of each, the budget and pressure the turn was rendered under,
// and the frozen cache prefix; with the codecs of the content digests its records hold as
// text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/shared_string.hpp"
#include "json/decode.hpp"

namespace kernel::context {

// A content digest held as its text: a JSON string accepted by `ContentDigest::parse`
// ("invalid content digest: {}" otherwise), kept lower-cased; written as the string.
struct DigestTextCodec {
  static json::Res<void> decode(json::Src& s, std::string& v);
  static json::Res<void> decode(json::Src& s, base::SharedString& v);
  static constexpr bool kCanonicalWrite = true;
  static void write(const std::string& v, json::Writer& w) { json::write_json_string(v, w.out); }
};
// A JSON array of such digests, in order.
struct DigestTextListCodec {
  static json::Res<void> decode(json::Src& s, std::vector<std::string>& v);
  static constexpr bool kCanonicalWrite = true;
  static void write(const std::vector<std::string>& v, json::Writer& w);
};

enum class ContextEntrySource : std::uint8_t { System = 0, Knowledge = 1, History = 2, State = 3, Signal = 4 };

// The id and digest are shared texts: the entry kept with a message is copied into every
// step's lists without copying its strings.
struct ContextEntryRef {
  base::SharedString entry_id;
  base::SharedString content_digest;
  ContextEntrySource source = ContextEntrySource::System;
  std::uint32_t ordinal = 0;
  bool operator==(const ContextEntryRef&) const = default;
};

// The written bytes of a run of a long list's elements in the two forms a planned step
// takes: canonical (members in byte order) and the host text (members in declaration
// order), elements separated by commas, with the elements they were written of. The host
// form has a buffer of its own, which a kept text may hold after the run is gone.
template <class T>
struct WrittenRun {
  std::vector<T> items;
  std::string sorted;
  std::shared_ptr<const std::string> text;
};

// Runs of a long list written once and kept beside the list, so that a step whose list
// repeats the last one's (one turn longer) copies their bytes instead of writing every
// element again, and a kept text holds the host form by reference. Run k, where present,
// was written of the elements [k * kRun, (k + 1) * kRun); a writer splices it only where
// the list still holds elements equal to those, and writes the rest element by element.
// Never written, always equal: a list decoded from a journal (which has none) is the
// same value and writes the same bytes.
template <class T>
struct KeptRuns {
  static constexpr std::size_t kRun = 16;
  std::vector<std::shared_ptr<const WrittenRun<T>>> runs;
  bool operator==(const KeptRuns&) const { return true; }
};

struct ContextState {
  std::string schema = "context/v1";
  std::uint64_t generation = 0;
  std::vector<ContextEntryRef> system;
  std::vector<ContextEntryRef> knowledge;
  std::vector<ContextEntryRef> history;
  std::vector<ContextEntryRef> state;  // the task-state entry, then one per pending notice
  std::string task_state;              // digest of the task-state record
  std::vector<std::string> signals;    // content digest of each pending notice
  std::string digest;                  // digest of the state record
  KeptRuns<ContextEntryRef> kept_history;
  bool operator==(const ContextState&) const = default;
};

enum class ContextSelectionAction : std::uint8_t { Include = 0, Excerpt = 1, Collapse = 2, PageOut = 3, Omit = 4 };

struct ContextSelection {
  base::SharedString entry_id;
  ContextSelectionAction action = ContextSelectionAction::Include;
  base::SharedString reason;
  bool operator==(const ContextSelection&) const = default;
};

struct CachePrefixBoundary {
  std::string digest;
  std::uint32_t entries = 0;  // history turns inside the frozen prefix
  bool operator==(const CachePrefixBoundary&) const = default;
};

struct ContextCandidate {
  std::string schema = "context/v1";
  std::string operation_id;
  std::string step_id;
  std::uint64_t input_sequence = 0;
  ContextState state;
  std::string runtime_inputs;
  std::string policy_digest;
  std::string rendered_snapshot;
  std::vector<ContextSelection> selections;
  std::uint32_t input_budget_tokens = 0;
  std::uint32_t projected_tokens = 0;
  std::uint32_t pressure_ppm = 0;
  std::optional<CachePrefixBoundary> cache_prefix;
  KeptRuns<ContextSelection> kept_selections;
  bool operator==(const ContextCandidate&) const = default;
};

// The full runs of `list`, each taken from `previous` where that run was written of equal
// elements and written afresh otherwise.
KeptRuns<ContextEntryRef> keep_runs(const std::vector<ContextEntryRef>& list, const KeptRuns<ContextEntryRef>& previous);
KeptRuns<ContextSelection> keep_runs(const std::vector<ContextSelection>& list, const KeptRuns<ContextSelection>& previous);

const json::UnitsMeta& describe(json::Tag<ContextEntrySource>);
const json::RecordMeta& describe(json::Tag<ContextEntryRef>);
const json::RecordMeta& describe(json::Tag<ContextState>);
const json::UnitsMeta& describe(json::Tag<ContextSelectionAction>);
const json::RecordMeta& describe(json::Tag<ContextSelection>);
const json::RecordMeta& describe(json::Tag<CachePrefixBoundary>);
const json::RecordMeta& describe(json::Tag<ContextCandidate>);

}  // namespace kernel::context
