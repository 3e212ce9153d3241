// The transaction bookkeeping of one operation's journal: position, tail, the outstanding
// candidate, the dedupe indexes, the effect maps, the lifecycle and the latched fault.
// Every map orders its text keys by their bytes, the order checkpoints list them in.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "config/resolved.hpp"
#include "driver/driver.hpp"
#include "effects/effect.hpp"
#include "input/normalized.hpp"
#include "json/decode.hpp"
#include "projection/planned_step.hpp"
#include "projection/terminal.hpp"
#include "txn/plan_text.hpp"
#include "txn/tail.hpp"
#include "wire/digest.hpp"
#include "wire/errors.hpp"
#include "wire/record.hpp"

namespace kernel::txn {

enum class OperationLifecycle : std::uint8_t {
  Created = 0,
  Configured = 1,
  Running = 2,
  Suspended = 3,
  Completed = 4,
  Cancelled = 5,
  Failed = 6,
};

const json::UnitsMeta& describe(json::Tag<OperationLifecycle>);

// "created", "configured", ...: the declared name, which refusals and the lifecycle face
// read.
std::string_view lifecycle_name(OperationLifecycle l);

struct JournalHead {
  wire::OperationId operation_id;
  wire::Digest record_digest;
  std::uint64_t step_seq = 0;
  bool operator==(const JournalHead&) const = default;
};

// An accepted input by its id. `input_digest` is the digest of its canonical input, so a
// re-delivery answered from this index alone can still tell a different payload; a
// kernel restored from a checkpoint that predates it has none for the steps it covers.
struct AcceptedInput {
  wire::InputId input_id;
  std::uint64_t step_seq = 0;
  wire::Digest record_digest;
  std::optional<wire::Digest> input_digest;
  bool operator==(const AcceptedInput&) const = default;
};

struct ResolvedEffectEntry {
  wire::Digest outcome_digest;
  wire::InputId input_id;
  std::uint64_t step_seq = 0;
  bool operator==(const ResolvedEffectEntry&) const = default;
};

struct AcceptedCancellation {
  wire::Digest command_digest;
  wire::InputId input_id;
  std::uint64_t step_seq = 0;
  bool operator==(const AcceptedCancellation&) const = default;
};

// The outstanding prepared step. The planned step's text is written at prepare, so
// nothing can fail once commit has applied the step. A resolve_effect step keeps the
// outcome digest prepare took, so commit does not hash the outcome again.
struct TransactionCandidate {
  projection::PlannedStep planned_step;
  std::string planned_step_json;
  KeptSplices planned_step_splices;  // the runs of the text copied whole from kept buffers
  input::NormalizedInput input;
  std::string prepare_token;
  wire::KernelRecord record;
  std::uint64_t record_byte_count = 0;
  std::optional<wire::Digest> outcome_digest;
  bool operator==(const TransactionCandidate&) const = default;
};

// A committed or replayed step's plan, kept for the full re-delivery answer as the text
// the commit handed out (a fraction of the memory of the step itself, whose rendered
// context and candidate would otherwise be held once per step for the life of the kernel),
// sharing its unchanged bytes with the plans kept before it.
struct ReplayPlan {
  std::uint64_t step_seq = 0;
  SharedText planned_step_json;
  bool operator==(const ReplayPlan&) const = default;
};

struct KernelLedger {
  std::optional<std::uint64_t> checkpoint_base;
  std::optional<config::ResolvedOperationConfig> resolved_config;
  std::optional<projection::KernelTerminal> terminal;
  std::optional<TransactionCandidate> candidate;
  JournalTail tail;
  std::optional<wire::OperationId> bound_operation_id;
  std::optional<wire::Digest> genesis_digest;
  std::optional<JournalHead> head;
  std::optional<AcceptedCancellation> accepted_cancellation;
  std::optional<wire::KernelError> latched_fault;
  config::TailBounds tail_bounds;
  std::map<std::pair<std::string, std::string>, wire::KernelRecord> journal_index;
  std::uint64_t prepare_count = 0;
  std::uint64_t last_observed_at_ms = 0;
  std::map<std::string, ReplayPlan> replay_plans;
  PlanTextStore plan_texts;  // shares bytes between the kept plans; a cache, equal to any other
  std::map<std::string, AcceptedInput> accepted_inputs;
  std::map<std::string, effects::KernelEffect> pending_effects;
  std::map<std::string, ResolvedEffectEntry> resolved_effects;
  std::map<std::string, std::uint64_t> launch_tokens;
  OperationLifecycle lifecycle = OperationLifecycle::Created;

  bool operator==(const KernelLedger&) const = default;

  // A new kernel's ledger: tail bounds from the baseline, everything else empty.
  static KernelLedger fresh(const config::ResolvedOperationConfig& baseline);
};

// Applies a committed step to the ledger: identity and genesis, lifecycle and
// configuration, effect bookkeeping, terminal, indexes, tail and head. Returns the
// checkpoint advice when this append takes the tail from below all bounds to a bound.
// The record, step and input are kept by the ledger: a caller done with them moves them in;
// `planned_step_json` is the step's text; the ledger keeps a copy of it for re-delivery
// answers, sharing what it repeats of the plan kept before, and holding the runs
// `splices` names (when given: the log its writer filled) by reference.
// `outcome_digest`, when given, is the digest of a resolve_effect input's outcome, already
// taken; without it the outcome is hashed here.
base::Result<std::optional<CheckpointAdvice>, wire::KernelError> apply_committed_step(
    KernelLedger& ledger, wire::KernelRecord record, projection::PlannedStep step, std::string_view planned_step_json,
    input::NormalizedInput input, std::uint64_t record_byte_count,
    std::optional<wire::Digest> outcome_digest = std::nullopt, const json::SpliceLog* splices = nullptr);

// Releases what an acknowledged checkpoint through `through_step_seq` covers and a kernel
// restored from it would not hold: the journal index's records and the kept plans of the
// steps at or below it. The checkpoint becomes the ledger's base, as a restore sets it, so
// a re-delivery of a covered input gets the index-only answer a restored kernel gives.
void release_covered(KernelLedger& ledger, std::uint64_t through_step_seq);

// The step's record: its place in the chain, canonical input and digests. Refusals are
// chain errors: kind NotCanonical for a value that cannot be encoded, ChainBroken for a
// record without a place in the chain. `step_size`, when given, receives the length of
// the step's canonical bytes.
base::Result<wire::SealedRecord, wire::ChainError> build_journal_record(const std::optional<JournalHead>& head,
                                                                       const input::NormalizedInput& input,
                                                                       std::string canonical_input,
                                                                       const projection::PlannedStep& step,
                                                                       std::size_t* step_size = nullptr);

// The code a canonical-encoding refusal carries: malformed_envelope, transaction_conflict
// or record_corrupted by its kind; the message passes unchanged.
wire::KernelError kernel_error_from_chain(const wire::ChainError& e);

// The context one planning call reads: the input, the configuration in force, the step
// number, the head's digest and the pending effects (the one a resolve_effect input
// answers apart from the others, the rest in the map's order). It points into the ledger,
// which must not change until the step is planned.
driver::TransitionContext transition_context(const KernelLedger& ledger, const input::NormalizedInput& input,
                                             const config::ResolvedOperationConfig& config, std::uint64_t step_seq,
                                             const std::string* resolving_effect_id);

// Vets a planned step's effects before they reach a record: the host declares their kind,
// each id is minted once, at most one effect per kind is pending, a launch token is
// never published twice.
base::Result<void, wire::KernelError> check_effect_publication(const KernelLedger& ledger,
                                                               const projection::PlannedStep& step,
                                                               const config::HostEffectSupport& support,
                                                               const std::string* resolving_effect_id);

}  // namespace kernel::txn
