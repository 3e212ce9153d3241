/*
 * Rebuilds a kernel's ledger and driver from durable bytes by re-running each journaled input and
 * checking that it reproduces the stored record. restore_kernel decodes an optional checkpoint and
 * the record list, and indexes the records by operation and input id. It then either replays the
 * whole chain through replay_operation, or restores the checkpoint's logical state and replays its
 * tail inputs followed by the later records. Every transition goes through replay_transition,
 * which asks the driver for the planned step, seals a journal record against the current ledger
 * head and commits it only when its digest equals the durable one. The kernel's state is replaced
 * only after a replay finishes without error, and RestoreCost accumulates the records and bytes
 * read along the way.
 */
#include "checkpoint/replay.hpp"

#include <variant>

#include "checkpoint/candidate.hpp"
#include "checkpoint/capture.hpp"
#include "checkpoint/encode.hpp"
#include "checkpoint/projection.hpp"
#include "txn/payload_access.hpp"

namespace kernel::checkpoint {
namespace {

using wire::ChainError;
using wire::KernelError;
using wire::KernelErrorCode;

// Every chain-link refusal below uses the ChainBroken kind, which replay_error later maps to
// RecordCorrupted.
ChainError conflict(std::string message) { return {ChainError::Kind::ChainBroken, std::move(message)}; }

// A replay refusal from the chain layer: a broken chain means the durable history is
// corrupt, not that two callers raced, so only an undecodable value stays malformed.
KernelError replay_error(const ChainError& e) {
  if (e.kind == ChainError::Kind::NotCanonical) return {KernelErrorCode::MalformedEnvelope, e.message};
  return {KernelErrorCode::RecordCorrupted, e.message};
}

// Prefix for error messages, e.g. "record <operation id> step 3".
std::string step_label(const wire::KernelRecord& r) {
  return "record " + r.operation_id.str() + " step " + std::to_string(r.step_seq);
}

}  // namespace

// A record's own digests are checked before its link, so a record whose stored digests don't match
// its contents is refused before its previous digest is compared with anything.
base::Result<void, ChainError> check_record_link(const wire::KernelRecord& record,
                                                 const wire::KernelRecord* predecessor) {
  if (auto r = wire::check_record_digests(record); !r.ok()) return r;
  return check_chain_link(record, predecessor);
}

base::Result<void, ChainError> check_chain_link(const wire::KernelRecord& record,
                                                const wire::KernelRecord* predecessor) {
  // A record naming a previous digest must follow a predecessor of the same operation whose record
  // digest equals that name and whose step is exactly one lower; e.g. a predecessor at step 6
  // admits only step 7.
  if (record.previous_record_digest) {
    const std::string& expected = record.previous_record_digest->str();
    if (predecessor == nullptr)
      return base::err(conflict(step_label(record) + " expects head " + expected + ", but the operation has no head"));
    if (predecessor->operation_id.str() != record.operation_id.str())
      return base::err(conflict("record belongs to operation " + record.operation_id.str() + ", its predecessor to " +
                                predecessor->operation_id.str()));
    if (expected != predecessor->record_digest.str())
      return base::err(conflict(step_label(record) + " expects head " + expected + ", but the head is " +
                                predecessor->record_digest.str()));
    // Testing UINT64_MAX first keeps predecessor->step_seq + 1 from wrapping to 0, which would
    // otherwise match a record at step 0.
    if (predecessor->step_seq == UINT64_MAX || record.step_seq != predecessor->step_seq + 1)
      return base::err(conflict("record " + record.operation_id.str() + " is step " + std::to_string(record.step_seq) +
                                ", but its predecessor is step " + std::to_string(predecessor->step_seq)));
    return {};
  }
  // Without a previous digest the record is a genesis: it must start the chain, sit at step 0 and
  // carry a Configure input, since later transitions take their configuration from it.
  if (predecessor != nullptr)
    return base::err(conflict(step_label(record) + " claims to be a genesis, but the operation head is " +
                              predecessor->record_digest.str()));
  if (record.step_seq != 0)
    return base::err(conflict("a genesis record is step 0, got step " + std::to_string(record.step_seq)));
  auto input = input::NormalizedInput::from_canonical_bytes(record.canonical_input);
  // A decode failure is returned with its own error rather than turned into a conflict.
  if (!input.ok()) return base::err(std::move(input).error());
  if (input.value().input.kind() != input::InputKind::Configure)
    return base::err(conflict("a genesis record must carry the resolved configuration"));
  return {};
}

base::Result<void, KernelError> replay_transition(txn::KernelLedger& ledger, driver::Driver& driver,
                                                  const input::NormalizedInput& input,
                                                  const wire::Digest& durable_record_digest) {
  // The step number comes from the ledger head, not from the record being replayed: an empty
  // ledger gives step 0, and a head at step 4 gives step 5.
  std::uint64_t step_seq = 0;
  if (ledger.head) {
    if (ledger.head->step_seq == UINT64_MAX)
      return base::err(KernelError{KernelErrorCode::ResourceLimitExceeded, "step sequence overflowed u64"});
    step_seq = ledger.head->step_seq + 1;
  }
  const config::ResolvedOperationConfig* config = nullptr;
  // A Configure input brings its own configuration; any other input uses the one the ledger holds
  // from an earlier genesis, and without one the history is treated as corrupt.
  if (const auto* configure = std::get_if<input::ResolvedConfiguration>(&input.input.v)) {
    config = &configure->config;
  } else if (ledger.resolved_config) {
    config = &*ledger.resolved_config;
  } else {
    return base::err(KernelError{KernelErrorCode::RecordCorrupted, "the transition at step " +
                                                                       std::to_string(step_seq) +
                                                                       " has no genesis configuration before it"});
  }
  // The ledger is not touched until the commit below, so the pending effects can be
  // handed to the driver by reference.
  const std::string* resolving = nullptr;
  // Only a ResolveEffect input names the effect being resolved; for any other input the context
  // gets a null pointer.
  if (const auto* resolve = std::get_if<input::ResolveEffect>(&input.input.v)) resolving = &resolve->effect_id.str();
  const driver::TransitionContext ctx = txn::transition_context(ledger, input, *config, step_seq, resolving);
  // The driver recomputes the step from the context, and KTRY returns its error unchanged.
  KTRY(projection::PlannedStep step, driver.replay_step(ctx));

  auto canonical = input.canonical_bytes();
  if (!canonical.ok()) return base::err(replay_error(canonical.error()));
  // The record is sealed against the current ledger head, so its digest reflects the replayed
  // chain position as well as this input and the freshly planned step.
  auto sealed_r = txn::build_journal_record(ledger.head, input, std::move(canonical).value(), step);
  if (!sealed_r.ok()) return base::err(replay_error(sealed_r.error()));
  wire::SealedRecord sealed = std::move(sealed_r).value();
  // This comparison is what accepts the replay: a record that doesn't reproduce exactly is refused
  // before apply_committed_step, so the ledger is left unchanged.
  if (sealed.record.record_digest.str() != durable_record_digest.str())
    return base::err(KernelError{KernelErrorCode::RecordCorrupted,
                                 "replaying the transition at step " + std::to_string(step_seq) +
                                     " produced record digest " + sealed.record.record_digest.str() +
                                     " against the durable " + durable_record_digest.str() +
                                     "; this binary does not reproduce the history it is resuming"});
  // The step's JSON text and the sealed byte size are handed to the commit together with the
  // record and the step.
  const std::string text = projection::planned_step_json(step);
  auto applied = txn::apply_committed_step(ledger, std::move(sealed.record), std::move(step), text, input,
                                           sealed.bytes.size());
  if (!applied.ok()) return base::err(std::move(applied).error());
  return {};
}

base::Result<void, KernelError> replay_tail_inputs(txn::KernelLedger& ledger, driver::Driver& driver,
                                                   const std::vector<input::CanonicalInput>& tail, RestoreCost& cost) {
  // Bytes are counted from the re-encoded canonical input before the transition runs, while
  // tail_inputs_replayed rises only after the transition succeeds.
  for (const input::CanonicalInput& entry : tail) {
    auto bytes = entry.input.canonical_bytes();
    if (!bytes.ok()) return base::err(replay_error(bytes.error()));
    cost.bytes_read += bytes.value().size();
    KTRY_VOID(replay_transition(ledger, driver, entry.input, entry.record_digest));
    cost.tail_inputs_replayed += 1;
  }
  return {};
}

base::Result<void, KernelError> replay_journal_records(txn::KernelLedger& ledger, driver::Driver& driver,
                                                       const std::vector<wire::KernelRecord>& records,
                                                       RestoreCost& cost) {
  // Each record is accepted only when replay_transition reproduces its digest on top of the ledger
  // left by the checkpoint and its tail. Both counters rise before decoding, so they include a
  // record that then fails.
  for (const wire::KernelRecord& record : records) {
    cost.records_after_checkpoint += 1;
    cost.bytes_read += record.record_bytes().size();
    auto input = input::NormalizedInput::from_canonical_bytes(record.canonical_input);
    if (!input.ok()) return base::err(KernelError{KernelErrorCode::RecordCorrupted, input.error().message});
    KTRY_VOID(replay_transition(ledger, driver, input.value(), record.record_digest));
  }
  return {};
}

base::Result<ReplayOutcome, KernelError> replay_operation(const std::vector<wire::KernelRecord>& records,
                                                          const config::ResolvedOperationConfig& baseline,
                                                          RecordIndex index) {
  // The ledger starts fresh from the baseline configuration and carries the record index, so an
  // empty record list returns this untouched state.
  ReplayOutcome out{txn::KernelLedger::fresh(baseline), driver::Driver{}, RestoreCost{}};
  out.ledger.journal_index = std::move(index);
  if (records.empty()) return out;

  // The whole chain holds before anything is re-run.
  const wire::KernelRecord* predecessor = nullptr;
  // Validating every link in a first pass means a break anywhere refuses the restore before the
  // driver runs a single step.
  for (const wire::KernelRecord& record : records) {
    if (auto r = check_record_link(record, predecessor); !r.ok()) return base::err(replay_error(r.error()));
    predecessor = &record;
  }
  // The second pass re-runs each record in order; its step number and head come from the ledger
  // built by the records before it.
  for (const wire::KernelRecord& record : records) {
    auto input = input::NormalizedInput::from_canonical_bytes(record.canonical_input);
    if (!input.ok()) return base::err(KernelError{KernelErrorCode::MalformedEnvelope, input.error().message});
    KTRY_VOID(replay_transition(out.ledger, out.driver, input.value(), record.record_digest));
    out.cost.bytes_read += record.record_bytes().size();
  }
  // Without a checkpoint every record counts as before the checkpoint; this is set only after all
  // of them replay.
  out.cost.records_before_checkpoint = records.size();
  return out;
}

base::Result<ReplayOutcome, KernelError> replay_from_checkpoint(const CheckpointReplay& cp,
                                                                const std::vector<wire::KernelRecord>& records,
                                                                const config::ResolvedOperationConfig& baseline,
                                                                RecordIndex index, const RebuiltStateCapture& capture) {
  // The driver is rebuilt from the checkpoint's logical state, and the ledger from its transition
  // part plus the base position, before any tail runs.
  KTRY(driver::Driver rebuilt, restore_runtime_from_logical_state(*cp.logical_state));
  ReplayOutcome out{ledger_from_transition_state(baseline, std::move(index), cp.base, cp.logical_state->transition),
                    std::move(rebuilt), RestoreCost{}};
  {
    // Capturing the rebuilt pair and comparing it with the stored state confirms the restore
    // round-trips; a differing capture is still accepted if it hashes to the checkpoint's state
    // digest.
    KTRY(LogicalKernelState captured, capture(out.ledger, out.driver));
    // Equal values write equal bytes: only a state that differs is written and hashed.
    if (!(captured == *cp.logical_state)) {
      auto digest = logical_state_digest(captured);
      if (!digest.ok()) return base::err(KernelError{KernelErrorCode::CheckpointCorrupted, digest.error().message});
      if (digest.value().str() != cp.state_digest.str())
        return base::err(KernelError{KernelErrorCode::CheckpointCorrupted,
                                     "the restored logical state hashes to " + digest.value().str() +
                                         ", but the checkpoint at step " + std::to_string(cp.base.base_step_seq) +
                                         " captured " + cp.state_digest.str() +
                                         "; the restore would replay its tail onto a different history"});
    }
  }
  // Tail inputs come first since they follow the checkpoint base, then the journal records after
  // them; both extend the same ledger and driver and add to out.cost.
  KTRY_VOID(replay_tail_inputs(out.ledger, out.driver, *cp.tail_inputs, out.cost));
  KTRY_VOID(replay_journal_records(out.ledger, out.driver, records, out.cost));
  return out;
}

base::Result<RestoreCost, KernelError> restore_kernel(txn::CanonicalKernel& kernel,
                                                      const std::optional<std::string>& checkpoint_bytes,
                                                      const std::vector<std::string>& record_bytes) {
  // Decoding verifies the checkpoint completely; a refusal stops before any record.
  std::optional<CheckpointProjection> checkpoint;
  // With no checkpoint bytes, the records alone rebuild the state from genesis.
  if (checkpoint_bytes) {
    auto decoded = CheckpointProjection::decode(*checkpoint_bytes);
    if (!decoded.ok()) return base::err(checkpoint_error_to_kernel_error(decoded.error()));
    checkpoint = std::move(decoded).value();
  }
  std::vector<wire::KernelRecord> records;
  records.reserve(record_bytes.size());
  for (const std::string& bytes : record_bytes) {
    auto r = wire::RecordProjection::decode(bytes);
    // A record that fails to decode stops the restore while the kernel is still untouched.
    if (!r.ok()) return base::err(KernelError::from_chain(r.error()));
    records.push_back(std::move(r).value());
  }
  RecordIndex index;
  // The index is keyed by operation id and input id; a later record with the same pair overwrites
  // the earlier entry.
  for (const wire::KernelRecord& r : records) index[{r.operation_id.str(), r.input_id.str()}] = r;
  if (!checkpoint) {
    KTRY(ReplayOutcome outcome, replay_operation(records, kernel.baseline(), std::move(index)));
    // replace_state runs only after a full successful replay, so any refusal leaves the kernel's
    // previous state in place.
    kernel.replace_state(std::move(outcome.ledger), std::move(outcome.driver));
    return outcome.cost;
  }
  // The view holds pointers into checkpoint, which outlives the replay call that reads them.
  const CheckpointReplay view{
      {checkpoint->operation_id, checkpoint->genesis_digest, checkpoint->base_step_seq, checkpoint->base_record_digest},
      &checkpoint->logical_state,
      checkpoint->state_digest,
      &checkpoint->tail_inputs};
  // capture_kernel_state supplies the capture used to verify the restored state before the tail
  // runs.
  KTRY(ReplayOutcome outcome,
       replay_from_checkpoint(view, records, kernel.baseline(), std::move(index), capture_kernel_state));
  kernel.replace_state(std::move(outcome.ledger), std::move(outcome.driver));
  return outcome.cost;
}

}  // namespace kernel::checkpoint
