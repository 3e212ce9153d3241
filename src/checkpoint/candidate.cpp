/*
 * Builds checkpoint candidates from a kernel's transaction ledger and a capture of its driver's
 * logical state. capture_transition_state copies the ledger's bookkeeping into a TransitionState,
 * and the fresh-candidate path joins it with the driver capture, bound to the committed head. The
 * rebase path instead decodes an older checkpoint and keeps its logical state and base. It appends
 * this ledger's tail inputs after the older checkpoint's covered step and moves the covered step
 * to the head. Every failure, including checkpoint-side errors from encoding and decoding, leaves
 * as a KernelError.
 */
#include "checkpoint/candidate.hpp"

#include <string>

#include "checkpoint/encode.hpp"

namespace kernel::checkpoint {
namespace {

using base::err;
using wire::KernelError;
using wire::KernelErrorCode;
template <class T>
using Res = base::Result<T, KernelError>;

// Each helper pins one KernelErrorCode to a message.
KernelError error(KernelErrorCode code, std::string message) { return KernelError{code, std::move(message)}; }
KernelError lifecycle(std::string message) { return error(KernelErrorCode::InvalidLifecycle, std::move(message)); }
KernelError incompatible(std::string message) {
  return error(KernelErrorCode::CheckpointIncompatible, std::move(message));
}

// The checkpoint encoder's own error is converted, so every public function here reports
// KernelError.
Res<CheckpointCandidate> seal_and_encode(UnsealedCheckpoint u) {
  auto encoded = seal_and_encode_checkpoint(std::move(u));
  if (!encoded.ok()) return err(checkpoint_error_to_kernel_error(encoded.error()));
  return std::move(encoded).value();
}

}  // namespace

// Requires a resolved configuration. Keyed ledger tables become lists in their iteration order,
// and ids and launch tokens are re-made as their branded types; a key that fails that check is
// reported as CheckpointIncompatible.
Res<TransitionState> capture_transition_state(const txn::KernelLedger& l, std::optional<projection::RootKind> root_kind,
                                              std::optional<projection::ExecutionFocus> focus) {
  if (!l.resolved_config)
    return err(lifecycle("an operation with no genesis record has no resolved configuration to checkpoint"));
  TransitionState t;
  t.lifecycle = l.lifecycle;
  t.resolved_config = *l.resolved_config;
  t.root_kind = root_kind;
  t.focus = std::move(focus);
  t.last_observed_at_ms = l.last_observed_at_ms;
  for (const auto& [id, e] : l.pending_effects) t.pending_effects.push_back(e);
  for (const auto& [id, r] : l.resolved_effects) {
    auto effect_id = wire::EffectId::make(id);
    if (!effect_id.ok()) return err(incompatible("a resolved effect keeps its branded id"));
    t.resolved_effects.push_back(ResolvedEffectState{std::move(effect_id).value(), r.outcome_digest, r.input_id, r.step_seq});
  }
  for (const auto& [token, step] : l.launch_tokens) {
    auto launch = wire::LaunchToken::make(token);
    if (!launch.ok()) return err(incompatible("a launch token keeps its branded form"));
    t.launch_tokens.push_back(LaunchTokenState{std::move(launch).value(), step});
  }
  for (const auto& [id, a] : l.accepted_inputs) t.accepted_inputs.push_back(a);
  t.accepted_cancellation = l.accepted_cancellation;
  t.terminal = l.terminal;
  return t;
}

// The driver is captured first because its root kind and focus go into the transition state.
Res<LogicalKernelState> capture_kernel_state(const txn::KernelLedger& l, const driver::Driver& d) {
  KTRY(LogicalStateCapture c, capture_logical_state(d));
  KTRY(TransitionState transition, capture_transition_state(l, c.root_kind, c.focus));
  LogicalKernelState s;
  s.transition = std::move(transition);
  s.syscall = std::move(c.syscall);
  s.scheduler = std::move(c.scheduler);
  s.context_vm = std::move(c.context_vm);
  return s;
}

// A digest failure is rewrapped as an Undecodable checkpoint error before it becomes a kernel
// error.
Res<wire::Digest> kernel_state_digest(const txn::KernelLedger& l, const driver::Driver& d) {
  KTRY(LogicalKernelState s, capture_kernel_state(l, d));
  auto digest = logical_state_digest(s);
  if (!digest.ok())
    return err(checkpoint_error_to_kernel_error(CheckpointError{CheckpointError::Kind::Undecodable, digest.error().message}));
  return std::move(digest).value();
}

// The refusals of a candidate that need no capture, in their order.
static Res<void> candidate_admitted(const txn::KernelLedger& l) {
  // A latched fault is returned as it stands, ahead of every other refusal.
  if (l.latched_fault) return err(*l.latched_fault);
  // A capture now would hold the uncommitted step's changes under the committed head.
  if (l.candidate)
    return err(error(KernelErrorCode::TransactionConflict,
                     "transaction candidate " + l.candidate->prepare_token + " is still outstanding at step " +
                         std::to_string(l.candidate->record.step_seq) +
                         "; commit or abort it before taking a checkpoint"));
  if (!l.head) return err(lifecycle("an operation with no genesis record has no logical state to checkpoint"));
  if (!l.bound_operation_id) return err(lifecycle("an unbound operation has no logical state to checkpoint"));
  if (!l.genesis_digest)
    return err(lifecycle("an operation with no genesis record has no identity to bind a checkpoint to"));
  return {};
}

// Runs the admission checks itself, so a caller that brings its own capture gets the same
// refusals. A fresh candidate both starts and ends at the committed head: base and through are the
// same step, the covered digest is the base record's, and there are no tail inputs.
Res<CheckpointCandidate> make_checkpoint_candidate(const txn::KernelLedger& l, LogicalStateCapture capture) {
  KTRY_VOID(candidate_admitted(l));
  const txn::JournalHead head = *l.head;
  KTRY(TransitionState transition, capture_transition_state(l, capture.root_kind, capture.focus));
  UnsealedCheckpoint u;
  u.logical_state.transition = std::move(transition);
  u.logical_state.syscall = std::move(capture.syscall);
  u.logical_state.scheduler = std::move(capture.scheduler);
  u.logical_state.context_vm = std::move(capture.context_vm);
  u.operation_id = *l.bound_operation_id;
  u.genesis_digest = *l.genesis_digest;
  u.base_step_seq = head.step_seq;
  u.through_step_seq = head.step_seq;
  u.base_record_digest = head.record_digest;
  u.covered_transaction_head_digest = head.record_digest;
  return seal_and_encode(std::move(u));
}

Res<UnsealedCheckpoint> make_rebase_record(const txn::KernelLedger& l, const CheckpointProjection& older) {
  if (l.latched_fault) return err(*l.latched_fault);
  if (!l.head) return err(lifecycle("an operation with no genesis record has no logical state to checkpoint"));
  const txn::JournalHead& head = *l.head;
  const std::uint64_t through = older.through_step_seq;
  // A head behind the checkpoint's covered step cannot extend it. This check also keeps
  // head.step_seq - through from wrapping below zero.
  if (head.step_seq < through)
    return err(incompatible("a rebase bases at step " + std::to_string(through) + " but this journal's head is step " +
                            std::to_string(head.step_seq)));
  std::vector<input::CanonicalInput> newer;
  for (const auto& e : l.tail)
    if (e.step_seq > through) newer.push_back(input::CanonicalInput{e.step_seq, e.record_digest, e.input});
  // For example, with through 5 and head 8 the tail must hold 3 entries, for steps 6, 7 and 8. If
  // step 6 was reclaimed only 2 are found and the rebase is refused.
  const std::uint64_t need = head.step_seq - through;
  if (newer.size() != need)
    return err(incompatible("a rebase over (" + std::to_string(through) + ", " + std::to_string(head.step_seq) +
                            "] needs " + std::to_string(need) + " tail inputs, but this runtime's tail holds " +
                            std::to_string(newer.size()) +
                            " of them — the prefix it would rebase onto was already reclaimed"));
  if (!l.bound_operation_id) return err(lifecycle("an unbound operation has no logical state to checkpoint"));
  if (!l.genesis_digest)
    return err(lifecycle("an operation with no genesis record has no identity to bind a checkpoint to"));
  // The older checkpoint must be of this journal: its operation, its genesis and, while
  // the tail still holds it, the record at its covered step.
  if (older.operation_id.str() != l.bound_operation_id->str())
    return err(incompatible("the checkpoint belongs to operation " + older.operation_id.str() +
                            ", but this journal belongs to operation " + l.bound_operation_id->str()));
  if (older.genesis_digest.str() != l.genesis_digest->str())
    return err(incompatible("the checkpoint's genesis is " + older.genesis_digest.str() + ", but this journal's genesis is " +
                            l.genesis_digest->str()));
  // Takes the last tail entry at the covered step. When the tail no longer holds it, the record
  // check is skipped and only the operation and genesis bind the checkpoint.
  const wire::Digest* at_through = nullptr;
  for (const auto& e : l.tail)
    if (e.step_seq == through) at_through = &e.record_digest;
  if (at_through && at_through->str() != older.covered_transaction_head_digest.str())
    return err(incompatible("the checkpoint covers step " + std::to_string(through) + " with record " +
                            older.covered_transaction_head_digest.str() + ", but this journal's record at that step is " +
                            at_through->str()));
  // An older checkpoint with a tail keeps its base and its tail inputs; this runtime's
  // newer entries follow them.
  UnsealedCheckpoint u;
  // No fresh capture: the older logical state stands for its base. The covered step moves to the
  // head, while the base step and base record stay the older checkpoint's.
  u.logical_state = older.logical_state;
  u.operation_id = *l.bound_operation_id;
  u.genesis_digest = *l.genesis_digest;
  u.base_step_seq = older.base_step_seq;
  u.base_record_digest = older.base_record_digest;
  u.through_step_seq = head.step_seq;
  u.covered_transaction_head_digest = head.record_digest;
  u.tail_inputs = older.tail_inputs;
  for (auto& e : newer) u.tail_inputs.push_back(std::move(e));
  return u;
}

Res<CheckpointCandidate> checkpoint_candidate(const txn::CanonicalKernel& kernel) {
  const txn::KernelLedger& l = kernel.ledger();
  // The refusals that need no capture come before any refusal of the capture.
  KTRY_VOID(candidate_admitted(l));
  KTRY(LogicalStateCapture capture, capture_logical_state(kernel.driver()));
  return make_checkpoint_candidate(l, std::move(capture));
}

// A checkpoint that fails to decode is refused before the ledger is read; the rebased record is
// then sealed and encoded like a fresh candidate.
Res<CheckpointCandidate> checkpoint_rebase(const txn::CanonicalKernel& kernel, std::string_view checkpoint_bytes) {
  auto older = CheckpointProjection::decode(checkpoint_bytes);
  if (!older.ok()) return err(checkpoint_error_to_kernel_error(older.error()));
  KTRY(UnsealedCheckpoint u, make_rebase_record(kernel.ledger(), older.value()));
  return seal_and_encode(std::move(u));
}

}  // namespace kernel::checkpoint
