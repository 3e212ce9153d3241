// The checkpoint rules: C5a anchors a decoded checkpoint to its operation's journal
// records (and, under strict replay, to the state the journal folds to); C5b judges the
// checkpoint's launch-token ledger.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <memory>

#include "base/result.hpp"
#include "checkpoint/projection.hpp"
#include "effects/effect.hpp"
#include "verify/results.hpp"
#include "wire/errors.hpp"
#include "wire/record.hpp"

namespace kernel::verify {

// What the checkpoint rules read of one decoded checkpoint.
struct CheckpointFacts {
  struct TailEntry {
    std::uint64_t step_seq = 0;
    std::string record_digest;
  };
  struct LedgerEntry {
    std::string launch_token;
    std::uint64_t step_seq = 0;
    bool operator==(const LedgerEntry&) const = default;
  };
  std::string operation_id;
  std::string genesis_digest;
  std::uint64_t base_step_seq = 0;
  std::string base_record_digest;
  std::uint64_t through_step_seq = 0;
  std::string covered_transaction_head_digest;
  std::vector<TailEntry> tail_inputs;
  std::string state_digest;
  std::vector<LedgerEntry> launch_tokens;          // in stored order
  std::vector<effects::KernelEffect> pending_effects;
  // The decoded checkpoint itself, which the strict replay restores from.
  std::shared_ptr<const checkpoint::CheckpointProjection> source;
};

CheckpointFacts facts_of(checkpoint::CheckpointProjection projection);

// Reads one checkpoint string of the evidence; the refusal is the checkpoint decoder's.
base::Result<CheckpointFacts, wire::KernelError> decode_checkpoint_facts(std::string_view bytes);

// The strict replay of one checkpoint against its operation's journal.
struct StrictReplayOutcome {
  struct Skipped {
    std::string reason;
  };
  struct Faulted {
    std::string text;
  };
  struct Replayed {
    CheckpointFacts rederived;             // the checkpoint built from the journal folded through the base step
    std::optional<std::uint64_t> ladder;   // records replayed over the evidence checkpoint, when it held
    std::string ladder_fault;              // when it did not
  };
  std::variant<Skipped, Faulted, Replayed> v;
};

// Re-derives the checkpoint from `records` (the operation's decoded records in evidence
// order) and restores the evidence checkpoint over the records above its covered step.
StrictReplayOutcome strict_replay(const CheckpointFacts& checkpoint, const std::vector<wire::KernelRecord>* records);

RuleOutcome check_checkpoint_anchor(const CheckpointFacts& checkpoint, const std::vector<wire::KernelRecord>* records,
                                    const StrictReplayOutcome* strict);
RuleOutcome check_launch_token_ledger(const CheckpointFacts& checkpoint, const StrictReplayOutcome* strict);

}  // namespace kernel::verify
