// The context state snapshot and the context candidate: what a provider call's prompt
// was built from, as references and canonical digests a replaying host re-derives.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/prefix_digest.hpp"
#include "base/result.hpp"
#include "context/render.hpp"
#include "json/value.hpp"

namespace kernel::context {

template <class T>
using CtxResult = base::Result<T, ContextExecutionError>;

// What a manager keeps of the texts of its provider calls that grow at their end as the
// history does: the hash states of the provider projection, the cache prefix and the
// runtime inputs, and the written runs of the candidate's long lists and of the history's
// measurements. (The state record's
// hash state is not among them: its generation, written first, changes with every change
// of the history.)
// The canonical bytes of a run of a partition's measurements (elements separated by
// commas), with the very elements they were written of: a measurement is replaced, never
// changed, while a run holds it.
struct MeasurementRun {
  static constexpr std::size_t kSize = 16;
  std::vector<std::shared_ptr<const TokenMeasurement>> items;
  std::string bytes;
};

struct DigestMemo {
  base::PrefixDigest projection;
  base::PrefixDigest cache_prefix;
  base::PrefixDigest runtime_inputs;
  // The written runs of the last candidate's history entries and selections, which the
  // next candidate takes where its lists hold the same elements.
  KeptRuns<ContextEntryRef> history_runs;
  KeptRuns<ContextSelection> selection_runs;
  // The written runs of the last runtime inputs' history measurements.
  std::vector<std::shared_ptr<const MeasurementRun>> measurement_runs;
};
// The manager's memo, made on first use.
DigestMemo& digest_memo(const ContextManager& manager);

// The digest of a state record (every field but `digest`).
CtxResult<std::string> context_state_record(const ContextState& state);
// The digest of a JSON value's canonical bytes.
CtxResult<std::string> message_digest_record(const json::Node& value);
// The snapshot of the manager's entries.
CtxResult<ContextState> build_context_state(const ContextManager& manager);
// The canonical bytes of a rendered prompt's record.
CtxResult<std::string> rendered_prompt_record(const RenderedPrompt& prompt);
// The digest of the seven-value runtime-inputs array.
CtxResult<std::string> runtime_inputs_digest(const ContextManager& manager);
// The pressure in parts per million (observed count, else the local sum).
std::uint32_t pressure_ppm(const ContextManager& manager, std::string_view task_state_block);

struct BuiltCandidate {
  ContextCandidate candidate;
  RenderedPrompt prompt;
};
// With `projection_digests` false the rendered snapshot and the cache prefix are left
// out (empty, none), for a caller that derives both from its own provider projection; every
// refusal stays the same, since the prompt record that is still written covers the prefix.
CtxResult<BuiltCandidate> build_context_candidate(const ContextManager& manager, std::string operation_id,
                                                  std::string step_id, std::uint64_t input_sequence,
                                                  std::string policy_digest, bool projection_digests = true);

}  // namespace kernel::context
