/*
 * Runs the transactional kernel. prepare takes an input's JSON through a fixed chain of guards,
 * plans a step on the Driver, seals a journal record and holds it in the ledger as the single
 * outstanding candidate. commit checks the host's reported token and head against that candidate
 * and applies it to the ledger; abort drops it and restores the Driver from the restore point. The
 * ledger holds the state these calls share: the journal index, accepted inputs, pending and
 * resolved effects, the tail, the checkpoint base and any latched fault. Re-delivered inputs are
 * answered as Replayed from the index or the checkpoint, and read-only methods render the state as
 * JSON.
 */
#include "txn/kernel.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "driver/limits.hpp"
#include "input/envelope.hpp"
#include "txn/payload_access.hpp"
#include "projection/digests.hpp"
#include "projection/planned_step.hpp"
#include "projection/projection.hpp"
#include "wire/effect_order.hpp"
#include "wire/branded.hpp"

namespace kernel::txn {
namespace {

using wire::KernelError;
using wire::KernelErrorCode;
using Status = PrepareOutcome::Status;

KernelError error(KernelErrorCode code, std::string message) { return {code, std::move(message)}; }

// prepare wraps every error in a Rejected outcome, so its callers always get a PrepareOutcome,
// never an error result.
PrepareOutcome rejected(KernelError e) {
  PrepareOutcome o;
  o.status = Status::Rejected;
  o.fault = std::move(e);
  return o;
}

// A refusal with no wire scalar carries a kernel error, so text() writes that error as JSON.
Refusal refusal(KernelError e) { return Refusal{std::nullopt, std::move(e)}; }

// Returns the validator's message as a wire-scalar refusal when the text breaks the branded rule,
// and nullopt when it passes.
std::optional<Refusal> branded(std::string_view label, std::string_view text) {
  if (auto r = wire::validate_branded_ref(label, text)) return Refusal{std::move(*r), {}};
  return std::nullopt;
}

KernelError duplicate_input(const std::string& input_id, std::uint64_t step_seq) {
  return error(KernelErrorCode::DuplicateInputConflict, "input " + input_id + " was already accepted at step " +
                                                            std::to_string(step_seq) + " with a different payload");
}

// A re-delivery of an input the last checkpoint covers, restored from or acknowledged. The
// journal index holds no record at or below the checkpoint's base step, so the answer
// carries the step and the record digest alone.
std::optional<PrepareOutcome> covered_by_checkpoint(const KernelLedger& ledger, const std::string& input_id) {
  // Covers only an input that was accepted, with a checkpoint present, at or below its base step.
  // For example, with base 10, an input accepted at step 12 yields nullopt and must be found in
  // the journal index instead.
  auto a = ledger.accepted_inputs.find(input_id);
  if (a == ledger.accepted_inputs.end() || !ledger.checkpoint_base || a->second.step_seq > *ledger.checkpoint_base)
    return std::nullopt;
  PrepareOutcome o;
  o.status = Status::Replayed;
  o.step_seq = a->second.step_seq;
  o.record_digest = a->second.record_digest.str();
  return o;
}

// The lifecycles that admit each input kind.
bool admits(input::InputKind kind, OperationLifecycle l) {
  using L = OperationLifecycle;
  using K = input::InputKind;
  // A Configure input is admitted only while Created and Start only while Configured. Effect
  // outcomes and external events need Running or Suspended, and host control accepts any of the
  // three later states.
  switch (kind) {
    case K::Configure:
      return l == L::Created;
    case K::Start:
      return l == L::Configured;
    case K::ResolveEffect:
    case K::ExternalEvent:
      return l == L::Running || l == L::Suspended;
    case K::HostControl:
      return l == L::Configured || l == L::Running || l == L::Suspended;
  }
  // Reached only if the kind holds a value outside the listed enumerators.
  return false;
}

bool publishes_provider_call(const projection::PlannedStep& step) {
  // Steps whose disposition publishes no effects never count; otherwise any single CallProvider
  // effect among them is enough.
  const auto* published = std::get_if<projection::EffectsDisposition>(&step.disposition.v);
  if (published == nullptr) return false;
  return std::any_of(published->effects.begin(), published->effects.end(), [](const effects::KernelEffect& e) {
    return e.effect.kind() == wire::HostEffectKind::CallProvider;
  });
}

// Moves the pending provider call that `input` resolves (if it resolves one) into
// `retired`, leaving an emptied entry that the commit then erases. At most two are kept:
// an operation that resolves provider calls without publishing new ones releases the
// older ones here.
void retire_resolved_provider_call(KernelLedger& ledger, const input::NormalizedInput& input,
                                   std::vector<effects::KernelEffect>& retired) {
  const auto* resolve = std::get_if<input::ResolveEffect>(&input.input.v);
  // Inputs other than effect resolutions, and resolutions of effects that are not provider calls
  // or not pending, leave `retired` unchanged.
  if (resolve == nullptr) return;
  auto pending = ledger.pending_effects.find(resolve->effect_id.str());
  if (pending == ledger.pending_effects.end() ||
      pending->second.effect.kind() != wire::HostEffectKind::CallProvider)
    return;
  // Drops the oldest first. For example, holding [A, B] and retiring C leaves [B, C].
  if (retired.size() >= 2) retired.erase(retired.begin());
  retired.push_back(std::move(pending->second));
}

}  // namespace

// A wire-scalar refusal takes precedence over the kernel error when both are set.
std::string Refusal::text() const {
  if (wire_scalar) return "wire scalar rejected: " + *wire_scalar;
  return error.write_json();
}

// The absolute bounds are stored in the order bytes, entries, depth, the order InputShapeBounds
// takes. The ledger starts fresh from the baseline configuration.
CanonicalKernel::CanonicalKernel()
    : baseline_(&config::baseline_config()),
      bounds_{config::kAbsoluteLimits.absolute_max_input_bytes, config::kAbsoluteLimits.absolute_max_collection_entries,
              config::kAbsoluteLimits.absolute_max_json_depth},
      ledger_(KernelLedger::fresh(*baseline_)) {}

// ---- prepare ----

// The restore point around planning: taken just before the Driver plans (the first thing
// that changes it; between steps it is already a copy and costs nothing), and put back
// on every return that does not hand out a prepared step, so a refusal after planning
// leaves the Driver as it was. A prepared step keeps it for abort.
class CanonicalKernel::RestorePointGuard {
 public:
  explicit RestorePointGuard(CanonicalKernel& kernel) : kernel_(kernel) {
    // The copy is taken only when no current restore point exists, so planning right after a
    // commit, abort or refused prepare copies nothing.
    if (!kernel_.restore_point_current_) kernel_.restore_driver_ = kernel_.driver_;
    kernel_.restore_point_current_ = false;
  }
  RestorePointGuard(const RestorePointGuard&) = delete;
  RestorePointGuard& operator=(const RestorePointGuard&) = delete;
  // Unless keep() was called, every exit puts the Driver back and marks the restore point current,
  // including early returns through KTRY.
  ~RestorePointGuard() {
    if (kept_) return;
    kernel_.driver_ = kernel_.restore_driver_;
    kernel_.restore_point_current_ = true;
  }
  // The step is prepared: the restore point now serves its abort.
  void keep() { kept_ = true; }

 private:
  CanonicalKernel& kernel_;
  bool kept_ = false;
};

PrepareOutcome CanonicalKernel::prepare(std::string_view input_json) {
  // The size and shape checks run on the raw text against the absolute bounds before anything
  // parses it. The shape they record is handed on for the operation's own check.
  if (auto r = check_input_size(input_json, bounds_); !r.ok()) return rejected(std::move(r).error());
  InputShape shape;
  if (auto r = scan_input_shape(input_json, bounds_, &shape); !r.ok()) return rejected(std::move(r).error());
  auto outcome = prepare_admitted(input_json, shape);
  if (!outcome.ok()) return rejected(std::move(outcome).error());
  return std::move(outcome).value();
}

// The guards run in a fixed order, each refusal leaving the kernel as it was; the first
// change is the plan on the Driver (step 10), behind the restore-point guard.
base::Result<PrepareOutcome, KernelError> CanonicalKernel::prepare_admitted(std::string_view input_json,
                                                                            InputShape& shape) {
  // 1. Read the envelope.
  auto envelope_r = input::WireEnvelope::from_json(input_json);
  // Any envelope read error becomes MalformedEnvelope, with the reader's text as the message.
  if (!envelope_r.ok()) return base::err(error(KernelErrorCode::MalformedEnvelope, envelope_r.error().text()));
  input::WireEnvelope& envelope = envelope_r.value();

  // 2. Transaction guards: a latched fault, an outstanding candidate, another operation.
  if (ledger_.latched_fault) return base::err(*ledger_.latched_fault);
  // Only one candidate may be outstanding; a second prepare is refused until commit or abort
  // clears it.
  if (ledger_.candidate)
    return base::err(error(KernelErrorCode::TransactionConflict,
                           "transaction candidate " + ledger_.candidate->prepare_token +
                               " is still outstanding at step " + std::to_string(ledger_.candidate->record.step_seq) +
                               "; commit or abort it before preparing another input"));
  // Once the runtime is bound, only inputs for that operation id get past this point; before
  // binding, any operation id is accepted.
  if (ledger_.bound_operation_id && ledger_.bound_operation_id->str() != envelope.operation_id.str())
    return base::err(error(KernelErrorCode::OperationMismatch, "input belongs to operation " +
                                                                   envelope.operation_id.str() +
                                                                   ", but this runtime is bound to " +
                                                                   ledger_.bound_operation_id->str()));

  // 3. The stored input and its canonical bytes.
  auto normalized_r = normalize_envelope(std::move(envelope), *baseline_);
  if (!normalized_r.ok()) {
    const auto& r = normalized_r.error();
    // Only config refusals of the Invalid kind map to InvalidConfig; every other normalization
    // refusal reads as a malformed envelope.
    return base::err(error(r.kind == config::ConfigRefusalKind::Invalid ? KernelErrorCode::InvalidConfig
                                                                       : KernelErrorCode::MalformedEnvelope,
                           r.message));
  }
  input::NormalizedInput input = std::move(normalized_r).value();
  auto bytes_r = input.canonical_bytes();
  if (!bytes_r.ok()) return base::err(kernel_error_from_chain(bytes_r.error()));
  std::string canonical = std::move(bytes_r).value();

  // 4. An input id already accepted: the same bytes are a re-delivery, others a conflict.
  auto found = ledger_.journal_index.find({input.operation_id.str(), input.input_id.str()});
  // The index is keyed by operation id and input id. Byte-equal canonical input replays the
  // accepted record, and any difference is a conflict naming the step that accepted it.
  if (found != ledger_.journal_index.end()) {
    if (found->second.canonical_input == canonical) return replay_accepted_record(found->second);
    return base::err(duplicate_input(input.input_id.str(), found->second.step_seq));
  }
  if (auto covered = covered_by_checkpoint(ledger_, input.input_id.str())) {
    // A checkpoint from before the index kept input digests cannot tell a different payload.
    const auto& digest = ledger_.accepted_inputs.at(input.input_id.str()).input_digest;
    // An input digest is compared only when the checkpoint kept one; without it the re-delivery is
    // answered as Replayed unchecked.
    if (digest && digest->str() != wire::sha256_digest_string(canonical))
      return base::err(duplicate_input(input.input_id.str(), *covered->step_seq));
    return std::move(*covered);
  }

  // 5. After genesis, the operation's own limits; then the clock.
  if (ledger_.resolved_config) {
    const config::ResolvedKernelLimits& limits = ledger_.resolved_config->kernel_limits;
    if (canonical.size() > limits.max_input_bytes)
      return base::err(error(KernelErrorCode::ResourceLimitExceeded,
                             "canonical input carries " + std::to_string(canonical.size()) +
                                 " bytes; the operation limit is " + std::to_string(limits.max_input_bytes)));
    // Passing the shape from the absolute scan lets this check give the same refusal as a fresh
    // scan of the text.
    KTRY_VOID(scan_operation_shape(input_json,
                                   InputShapeBounds{limits.max_input_bytes, limits.max_collection_entries,
                                                    limits.max_json_depth},
                                   &shape));
    KTRY_VOID(driver::check_collection_limits(driver_, input, limits.collection_limits));
  }
  // Observation times may repeat but never go backwards; an equal timestamp passes.
  if (input.observed_at_ms < ledger_.last_observed_at_ms)
    return base::err(error(KernelErrorCode::ClockRegression,
                           "input observed at " + std::to_string(input.observed_at_ms) +
                               " precedes the last accepted input at " + std::to_string(ledger_.last_observed_at_ms)));

  // 6. A cancel once a cancellation is accepted: the same command answers as its
  //    re-delivery, a different one is refused.
  if (const auto* cancel = cancel_command_of(input); cancel && ledger_.accepted_cancellation) {
    // The cancel command is compared by digest. A different one is refused, and an equal one is
    // answered as the earlier input's re-delivery.
    KTRY(wire::Digest digest, projection::cancel_command_digest(*cancel));
    const auto& accepted = *ledger_.accepted_cancellation;
    if (digest.str() != accepted.command_digest.str())
      return base::err(error(KernelErrorCode::DuplicateInputConflict,
                             "this operation committed a different cancellation at step " +
                                 std::to_string(accepted.step_seq) +
                                 "; a cancel is not re-decided once the terminal it produced exists"));
    // The RecordCorrupted error is returned only if neither the journal index nor the checkpoint
    // can account for the input that did the cancelling.
    return answer_redelivery(accepted.input_id.str(),
                             error(KernelErrorCode::RecordCorrupted,
                                   "this operation was cancelled by input " + accepted.input_id.str() + " at step " +
                                       std::to_string(accepted.step_seq) + ", but the journal has no such record"));
  }

  // 7. The lifecycle admits the input's kind.
  if (!admits(input.input.kind(), ledger_.lifecycle))
    return base::err(error(KernelErrorCode::InvalidLifecycle, "a " + std::string(json::tag_name(input.input)) +
                                                                  " input is not admissible while the operation is " +
                                                                  std::string(lifecycle_name(ledger_.lifecycle))));

  // 8. An effect outcome: the same outcome again answers as its re-delivery, a different
  //    one is refused; otherwise the effect must be pending and the outcome of its kind.
  const std::string* resolving = nullptr;
  std::optional<wire::Digest> outcome_digest;
  if (const auto* resolve = std::get_if<input::ResolveEffect>(&input.input.v)) {
    resolving = &resolve->effect_id.str();
    // The outcome digest is computed before any lookup: it decides re-delivery versus conflict,
    // and it travels with the candidate into commit.
    KTRY(wire::Digest digest, projection::effect_outcome_digest(resolve->outcome));
    outcome_digest = digest;
    if (auto r = ledger_.resolved_effects.find(*resolving); r != ledger_.resolved_effects.end()) {
      if (r->second.outcome_digest.str() != digest.str())
        return base::err(error(KernelErrorCode::UnexpectedEffectOutcome,
                               "effect " + *resolving + " was already resolved at step " +
                                   std::to_string(r->second.step_seq) + " with a different outcome"));
      return answer_redelivery(r->second.input_id.str(),
                               error(KernelErrorCode::RecordCorrupted,
                                     "effect " + *resolving + " is resolved by input " + r->second.input_id.str() +
                                         " at step " + std::to_string(r->second.step_seq) +
                                         ", but the journal has no such record"));
    }
    auto p = ledger_.pending_effects.find(*resolving);
    if (p == ledger_.pending_effects.end())
      return base::err(error(KernelErrorCode::UnexpectedEffectOutcome,
                             "effect " + *resolving + " is not pending; the kernel is not waiting on it"));
    // The resolution kind is compared only when the outcome names one; outcomes naming none pass
    // this check.
    if (auto given = projection::resolution_name_of(resolve->outcome)) {
      const std::string_view expected = projection::resolution_name(p->second.effect.kind());
      if (*given != expected)
        return base::err(error(KernelErrorCode::UnexpectedEffectOutcome,
                               "effect " + *resolving + " expects a " + std::string(expected) + " resolution, got " +
                                   std::string(*given)));
    }
  }

  // 9. Room for one more record in the tail, and the step number.
  if (ledger_.tail.size() + 1 > ledger_.tail_bounds.hard_records)
    return base::err(tail_refusal("the journal tail already holds " + std::to_string(ledger_.tail.size()) +
                                  " records; its hard limit is " + std::to_string(ledger_.tail_bounds.hard_records)));
  std::uint64_t step_seq = 0;
  // The first record takes step 0, and every later one takes the head's step plus one. A head at
  // the largest u64 is refused rather than wrapped to 0.
  if (ledger_.head) {
    if (ledger_.head->step_seq == UINT64_MAX)
      return base::err(error(KernelErrorCode::ResourceLimitExceeded, "step sequence overflowed u64"));
    step_seq = ledger_.head->step_seq + 1;
  }

  // 10. The configuration in force, and the plan on the Driver behind the restore point.
  const config::ResolvedOperationConfig* config = nullptr;
  // A Configure input plans against the configuration it carries; every other input uses the
  // ledger's, and without one no plan is possible.
  if (const auto* configure = std::get_if<input::ResolvedConfiguration>(&input.input.v)) {
    config = &configure->config;
  } else if (ledger_.resolved_config) {
    config = &*ledger_.resolved_config;
  } else {
    return base::err(error(KernelErrorCode::InvalidLifecycle,
                           "the operation has no genesis record, so it has no configuration to plan against"));
  }
  const driver::TransitionContext ctx = transition_context(ledger_, input, *config, step_seq, resolving);
  // The guard is set up only after every check that leaves the Driver alone. From here, any return
  // before keep() undoes the plan.
  RestorePointGuard restore_point(*this);
  KTRY(projection::PlannedStep step, driver_.plan_step(ctx));
  // This step renders a context: the provider calls resolved before it go now, while the
  // step's own record and text are still to be written.
  if (publishes_provider_call(step)) retired_provider_calls_.clear();

  // 11. The effects the step publishes: supported by the host, minted once, one pending
  //     per kind, launch tokens unused.
  KTRY_VOID(check_effect_publication(ledger_, step, config->host_effect_support, resolving));

  // 12. The sealed record within the tail's byte bounds.
  std::size_t step_size = 0;
  auto sealed_r = build_journal_record(ledger_.head, input, std::move(canonical), step, &step_size);
  if (!sealed_r.ok()) return base::err(kernel_error_from_chain(sealed_r.error()));
  wire::SealedRecord sealed = std::move(sealed_r).value();
  // A record larger than the bound itself fits no tail, however often a checkpoint empties
  // it: asking for one would have the host retry forever.
  if (sealed.bytes.size() > ledger_.tail_bounds.hard_bytes)
    return base::err(error(KernelErrorCode::ResourceLimitExceeded,
                           "this record is " + std::to_string(sealed.bytes.size()) +
                               " bytes and the journal tail's hard limit is " +
                               std::to_string(ledger_.tail_bounds.hard_bytes) +
                               " bytes; no checkpoint can make room for it: answer the effect as failed or cancel "
                               "the operation"));
  const std::uint64_t used = tail_usage(ledger_.tail).bytes;
  // Current usage plus the record must fit. For example, with a 1000-byte bound, 700 bytes used
  // and a 400-byte record, this prepare is refused, while the same record against an emptier tail
  // would pass.
  if (used + sealed.bytes.size() > ledger_.tail_bounds.hard_bytes)
    return base::err(tail_refusal("the journal tail holds " + std::to_string(used) + " bytes and this record adds " +
                                  std::to_string(sealed.bytes.size()) + "; the hard limit is " +
                                  std::to_string(ledger_.tail_bounds.hard_bytes)));

  // 13. The planned-step text and the prepare token.
  KeptSplices splices{json::SpliceLog{PlanTextStore::kSpliceFrom, {}}};
  // The text is about as long as the canonical bytes: room for both at once saves the
  // copies of a growing string.
  std::string step_json = projection::planned_step_json(step, &splices.log, step_size + step_size / 8);
  // The token reads operation id, "prepare", step and the next prepare count. For example,
  // operation "op" at step 5 after two prepares gets "op:prepare:5:3".
  std::string token = input.operation_id.str() + ":prepare:" + std::to_string(step_seq) + ":" +
                      std::to_string(ledger_.prepare_count + 1);
  if (auto r = wire::validate_branded_ref("prepare token", token))
    return base::err(error(KernelErrorCode::MalformedEnvelope, *r));

  // 14. The candidate: the ledger holds it until commit or abort, and the restore point
  //     stays for the abort.
  ledger_.prepare_count += 1;
  PrepareOutcome o;
  o.status = Status::Prepared;
  o.prepare_token = token;
  o.step_seq = step_seq;
  // expected_head is the digest the new record chains from; the first record has none, and the
  // field stays empty.
  if (sealed.record.previous_record_digest) o.expected_head = sealed.record.previous_record_digest->str();
  o.record_digest = sealed.record.record_digest.str();
  const std::uint64_t byte_count = sealed.bytes.size();
  o.record_bytes = std::move(sealed.bytes);
  // The outcome gets a copy of the text, because the candidate keeps the original for the commit
  // answer.
  o.planned_step_json = step_json;
  ledger_.candidate.emplace(TransactionCandidate{std::move(step), std::move(step_json), std::move(splices), std::move(input), std::move(token),
                                                 std::move(sealed.record), byte_count, std::move(outcome_digest)});
  // Keeping the guard leaves the Driver planned and the restore point in place for a later abort.
  restore_point.keep();
  return o;
}

const wire::KernelRecord* CanonicalKernel::find_accepted_record(const std::string& input_id) const {
  // Before an operation is bound, no input can have an accepted record.
  if (!ledger_.bound_operation_id) return nullptr;
  auto it = ledger_.journal_index.find({ledger_.bound_operation_id->str(), input_id});
  return it == ledger_.journal_index.end() ? nullptr : &it->second;
}

base::Result<PrepareOutcome, KernelError> CanonicalKernel::answer_redelivery(const std::string& input_id,
                                                                             KernelError missing) const {
  // The journal index is tried first, then the checkpoint; the given error is returned only when
  // neither accounts for the input.
  if (const wire::KernelRecord* record = find_accepted_record(input_id)) return replay_accepted_record(*record);
  if (auto covered = covered_by_checkpoint(ledger_, input_id)) return std::move(*covered);
  return base::err(std::move(missing));
}

base::Result<PrepareOutcome, KernelError> CanonicalKernel::replay_accepted_record(const wire::KernelRecord& record) const {
  PrepareOutcome o;
  o.status = Status::Replayed;
  o.step_seq = record.step_seq;
  o.record_digest = record.record_digest.str();
  // When a replay plan is kept, the step is read back, re-encoded and hashed. It must match the
  // step digest the record froze, or the record is reported as corrupted.
  if (auto plan = ledger_.replay_plans.find(record.input_id.str()); plan != ledger_.replay_plans.end()) {
    std::string text = plan->second.planned_step_json.str();
    auto step = projection::PlannedStep::deserialize(text);
    if (!step.ok())
      return base::err(error(KernelErrorCode::RecordCorrupted, "record " + record.operation_id.str() + " step " +
                                                                   std::to_string(record.step_seq) +
                                                                   ": the kept step does not read back: " +
                                                                   step.error().text()));
    auto bytes = projection::planned_step_canonical_bytes(step.value());
    if (!bytes.ok()) return base::err(kernel_error_from_chain(bytes.error()));
    const wire::Digest digest = wire::Digest::of_bytes(bytes.value());
    if (digest.str() != record.step_digest.str())
      return base::err(error(KernelErrorCode::RecordCorrupted,
                             "record " + record.operation_id.str() + " step " + std::to_string(record.step_seq) +
                                 ": the rebuilt step hashes to " + digest.str() + ", but the record froze " +
                                 record.step_digest.str()));
    o.planned_step_json = std::move(text);
  } else if (!(ledger_.checkpoint_base && record.step_seq <= *ledger_.checkpoint_base)) {
    return base::err(error(KernelErrorCode::RecordCorrupted,
                           "the journal holds record " + record.record_digest.str() + " at step " +
                               std::to_string(record.step_seq) + " for input " + record.input_id.str() +
                               ", but this runtime has not replayed it and cannot reproduce its step; rebuild from "
                               "the journal first"));
  }
  o.record_bytes = record.record_bytes();
  if (record.previous_record_digest) o.expected_head = record.previous_record_digest->str();
  return o;
}

// ---- commit and abort ----

base::Result<CommitAnswer, Refusal> CanonicalKernel::commit(std::string_view token, std::string_view head) {
  // The candidate's token and record digest passed the branded rule when prepare made
  // them, so arguments equal to them need no second check.
  const bool names_candidate = ledger_.candidate && ledger_.candidate->prepare_token == token &&
                               ledger_.candidate->record.record_digest.str() == head;
  // The branded checks are skipped only when both arguments already equal the candidate's token
  // and record digest.
  if (!names_candidate) {
    if (auto r = branded("prepare token", token)) return base::err(std::move(*r));
    if (auto r = branded("digest", head)) return base::err(std::move(*r));
  }
  // Each latch path below drops the candidate and keeps the first fault, so a later fault never
  // replaces an earlier one.
  if (ledger_.latched_fault) return base::err(refusal(*ledger_.latched_fault));
  // The candidate leaves the ledger whatever happens next; its parts move straight into
  // the ledger's indexes.
  auto latch = [&](KernelError e) {
    ledger_.candidate.reset();
    if (!ledger_.latched_fault) ledger_.latched_fault = std::move(e);
    return base::err(refusal(*ledger_.latched_fault));
  };
  // A commit with no candidate outstanding latches a fault rather than returning a plain refusal.
  if (!ledger_.candidate)
    return latch(error(KernelErrorCode::TransactionConflict,
                       "commit reports a durable append for token " + std::string(token) +
                           ", but no candidate is outstanding; a committed record is never re-committed and never "
                           "aborted"));
  TransactionCandidate& candidate = *ledger_.candidate;
  if (candidate.prepare_token != token)
    return latch(error(KernelErrorCode::TransactionConflict, "commit names token " + std::string(token) +
                                                                 ", but the outstanding candidate is " +
                                                                 candidate.prepare_token +
                                                                 "; the runtime no longer describes what the journal "
                                                                 "holds"));
  if (candidate.record.record_digest.str() != head)
    return latch(error(KernelErrorCode::TransactionConflict,
                       "the journal head after the append is " + std::string(head) + ", but this candidate is " +
                           candidate.record.record_digest.str() +
                           "; the append did not place this record, so the runtime must be rebuilt from the journal"));
  CommitAnswer answer;
  answer.step_seq = candidate.record.step_seq;
  answer.record_digest = candidate.record.record_digest.str();
  // The answer takes the step text, and the ledger update then reads it from the answer.
  answer.planned_step_json = std::move(candidate.planned_step_json);
  // Retirement runs before the ledger update, while the resolved effect is still in
  // pending_effects.
  retire_resolved_provider_call(ledger_, candidate.input, retired_provider_calls_);
  auto applied = apply_committed_step(ledger_, std::move(candidate.record), std::move(candidate.planned_step),
                                      answer.planned_step_json, std::move(candidate.input), candidate.record_byte_count,
                                      std::move(candidate.outcome_digest), &candidate.planned_step_splices.log);
  ledger_.candidate.reset();
  if (!applied.ok()) return latch(std::move(applied).error());
  // A Driver refusal here is returned without latching; the ledger has already applied the record
  // by this point.
  if (auto r = driver_.commit_step(answer.step_seq); !r.ok()) return base::err(refusal(std::move(r).error()));
  // The committed Driver becomes the new restore point, so the next prepare needs no copy.
  restore_driver_ = driver_;
  restore_point_current_ = true;
  // Checkpoint advice is written only when the ledger update returned some.
  if (applied.value()) answer.checkpoint_advice_json = write_checkpoint_advice(*applied.value());
  return answer;
}

base::Result<void, Refusal> CanonicalKernel::abort(std::string_view token) {
  // The token is always checked against the branded rule here, even when it matches the candidate.
  if (auto r = branded("prepare token", token)) return base::err(std::move(*r));
  if (ledger_.latched_fault) return base::err(refusal(*ledger_.latched_fault));
  if (!ledger_.candidate)
    return base::err(refusal(error(KernelErrorCode::TransactionConflict,
                                   "no candidate is outstanding for token " + std::string(token) +
                                       "; a record that reached the journal is never abortable")));
  if (ledger_.candidate->prepare_token != token)
    return base::err(refusal(error(KernelErrorCode::TransactionConflict, "token " + std::string(token) +
                                                                             " does not name the outstanding candidate " +
                                                                             ledger_.candidate->prepare_token)));
  ledger_.candidate.reset();
  // Restores the Driver to the copy taken before the plan, undoing what prepare did to it.
  driver_ = restore_driver_;
  restore_point_current_ = true;
  return {};
}

base::Result<void, Refusal> CanonicalKernel::ack_checkpoint(std::uint64_t through_step_seq,
                                                            std::string_view covered_head) {
  if (auto r = branded("digest", covered_head)) return base::err(std::move(*r));
  if (ledger_.latched_fault) return base::err(refusal(*ledger_.latched_fault));
  // The tail is released first. If that refuses, the ledger's covered entries stay as they are.
  if (auto r = release_covered_tail(ledger_.tail, through_step_seq, covered_head); !r.ok())
    return base::err(refusal(std::move(r).error()));
  release_covered(ledger_, through_step_seq);
  return {};
}

// ---- read-only faces ----

std::optional<std::string> CanonicalKernel::terminal_json() const {
  if (!ledger_.terminal) return std::nullopt;
  return json::write_json(*ledger_.terminal);
}

namespace {

std::vector<const effects::KernelEffect*> in_effect_id_order(const std::map<std::string, effects::KernelEffect>& m) {
  std::vector<const effects::KernelEffect*> out;
  out.reserve(m.size());
  for (const auto& [id, e] : m) out.push_back(&e);
  // The map orders ids by bytes, while the stable sort orders them by numeric step and effect. For
  // example, "op:step:9:effect:9" comes before "op:step:9:effect:10", and ids with equal keys keep
  // their map order.
  std::stable_sort(out.begin(), out.end(), [](const effects::KernelEffect* a, const effects::KernelEffect* b) {
    return wire::effect_id_order_key(a->effect_id.str()) < wire::effect_id_order_key(b->effect_id.str());
  });
  return out;
}

}  // namespace

std::string CanonicalKernel::projection_json() const {
  // A terminal action outranks any pending effect. Otherwise the first pending effect in id order
  // is the action, and with none pending the state is idle.
  if (ledger_.terminal) return "{\"state\":\"terminal\",\"action\":" + json::write_json(*ledger_.terminal) + "}";
  auto listed = in_effect_id_order(ledger_.pending_effects);
  if (listed.empty()) return "{\"state\":\"idle\"}";
  return "{\"state\":\"action\",\"action\":" + projection::effect_action_json(*listed.front()) + "}";
}

std::string CanonicalKernel::pending_effects_json() const {
  std::string out = "[";
  bool first = true;
  for (const effects::KernelEffect* e : in_effect_id_order(ledger_.pending_effects)) {
    if (!first) out += ',';
    first = false;
    out += json::write_json(*e);
  }
  return out + "]";
}

base::Result<std::string, std::string> project_planned_step_json(std::string_view text) {
  return projection::project_planned_step(text);
}

base::Result<std::string, std::string> published_effects_manifest_json(std::string_view text) {
  // A step whose disposition publishes no effects yields "[]". Each published effect is listed by
  // id and kind only, in the step's order.
  auto step = projection::PlannedStep::deserialize(text);
  if (!step.ok()) return base::err("invalid planned step: " + step.error().text());
  std::string out = "[";
  if (const auto* e = std::get_if<projection::EffectsDisposition>(&step.value().disposition.v)) {
    bool first = true;
    for (const auto& effect : e->effects) {
      if (!first) out += ',';
      first = false;
      out += "{\"effect_id\":";
      json::write_json_string(effect.effect_id.str(), out);
      out += ",\"kind\":\"";
      out += wire::wire_name(effect.effect.kind());
      out += "\"}";
    }
  }
  return out + "]";
}

}  // namespace kernel::txn
