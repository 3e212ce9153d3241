/*
 * Carries out the ledger's side of each step: it names lifecycle states, seals a journal record
 * chained to the current head, builds a transition context from the pending effects, vets a
 * planned step's effect publications, folds a committed step into the ledger, and drops index
 * entries a checkpoint covers. Every function reads or changes one KernelLedger. A step's record
 * is sealed and its effects vetted before apply_committed_step moves it in. The optional
 * `resolving` id names the pending effect the current input resolves, so that effect is left out
 * of the conflict checks.
 */
#include "txn/ledger.hpp"

#include <unordered_set>
#include <vector>

#include "base/variant.hpp"
#include "projection/digests.hpp"
#include "txn/payload_access.hpp"

namespace kernel::txn {
namespace {

using wire::KernelError;
using wire::KernelErrorCode;

// The lifecycle a committed terminal leaves the operation in.
OperationLifecycle lifecycle_after(const projection::KernelTerminal& terminal) {
  using L = OperationLifecycle;
  // Agent and workflow terminals both end as Completed. Because std::visit needs every alternative
  // handled, a new terminal kind fails to compile here until it is given a lifecycle.
  return std::visit(base::Overloaded{
                        [](const projection::AgentTerminal&) { return L::Completed; },
                        [](const projection::WorkflowTerminal&) { return L::Completed; },
                        [](const projection::CancelledTerminal&) { return L::Cancelled; },
                        [](const projection::FailedTerminal&) { return L::Failed; },
                    },
                    terminal.v);
}

}  // namespace

const json::UnitsMeta& describe(json::Tag<OperationLifecycle>) {
  // Built once, on the first call, as a function-local static, and the same object is returned on
  // every later call.
  static const json::UnitsMeta m = json::units<OperationLifecycle>(
      "OperationLifecycle", {"created", "configured", "running", "suspended", "completed", "cancelled", "failed"});
  return m;
}

std::string_view lifecycle_name(OperationLifecycle l) { return json::unit_name(l); }

// Only the tail bounds come from the baseline. The head starts empty, so build_journal_record
// accepts nothing but a configure input as the first record.
KernelLedger KernelLedger::fresh(const config::ResolvedOperationConfig& baseline) {
  KernelLedger l;
  l.tail_bounds = baseline.recovery_policy.tail_bounds;
  return l;
}

KernelError kernel_error_from_chain(const wire::ChainError& e) {
  // Indexed by the chain error kind's enumerator value, so these three codes must stay in the same
  // order as ChainError::Kind.
  static constexpr KernelErrorCode kCodes[] = {KernelErrorCode::MalformedEnvelope, KernelErrorCode::TransactionConflict,
                                               KernelErrorCode::RecordCorrupted};
  return {kCodes[static_cast<std::size_t>(e.kind)], e.message};
}

base::Result<wire::SealedRecord, wire::ChainError> build_journal_record(const std::optional<JournalHead>& head,
                                                                       const input::NormalizedInput& input,
                                                                       std::string canonical_input,
                                                                       const projection::PlannedStep& step,
                                                                       std::size_t* step_size) {
  using Kind = wire::ChainError::Kind;
  const bool configures = input.input.kind() == input::InputKind::Configure;
  std::uint64_t step_seq = 0;
  std::optional<wire::Digest> previous;
  // With a head of step_seq 4, the new record gets step_seq 5 and links to the head's digest. With
  // no head, only a configure input is admitted, at step_seq 0 and with no previous digest.
  if (head) {
    if (configures)
      return base::err(wire::ChainError{
          Kind::ChainBroken, "an operation is configured exactly once; a second configure_operation has no position in "
                             "the chain"});
    if (input.operation_id.str() != head->operation_id.str())
      return base::err(wire::ChainError{Kind::ChainBroken, "input belongs to operation " + input.operation_id.str() +
                                                               ", but the chain head belongs to " +
                                                               head->operation_id.str()});
    // Checked before the increment, so a head at the maximum is refused instead of wrapping back
    // to 0.
    if (head->step_seq == UINT64_MAX) return base::err(wire::step_seq_overflow_error());
    step_seq = head->step_seq + 1;
    previous = head->record_digest;
  } else if (!configures) {
    return base::err(wire::ChainError{Kind::ChainBroken,
                                      "an operation's first record must be its resolved configuration, got " +
                                          std::string(json::tag_name(input.input))});
  }
  // The record holds only the digest of the step's canonical bytes; the caller can learn their
  // length through the optional `step_size`.
  KTRY(std::string step_bytes, projection::planned_step_canonical_bytes(step));
  if (step_size != nullptr) *step_size = step_bytes.size();
  return wire::seal_record(input.operation_id, input.input_id, step_seq, std::move(previous),
                           std::move(canonical_input), wire::Digest::of_bytes(step_bytes));
}

driver::TransitionContext transition_context(const KernelLedger& ledger, const input::NormalizedInput& input,
                                             const config::ResolvedOperationConfig& config, std::uint64_t step_seq,
                                             const std::string* resolving) {
  // The previous-record digest is set only when a head exists. The effect pointers point into
  // ledger.pending_effects, so they stay valid only while that map is left unchanged.
  driver::TransitionContext ctx{input, config, {}, step_seq, std::nullopt, nullptr};
  if (ledger.head) ctx.previous_record_digest = ledger.head->record_digest;
  for (const auto& [id, effect] : ledger.pending_effects) {
    if (resolving && *resolving == id)
      ctx.pending_effect = &effect;
    else
      ctx.other_pending_effects.push_back(&effect);
  }
  return ctx;
}

base::Result<void, KernelError> check_effect_publication(const KernelLedger& ledger, const projection::PlannedStep& step,
                                                         const config::HostEffectSupport& support,
                                                         const std::string* resolving) {
  // A terminal disposition publishes nothing and always passes.
  const auto* effects = std::get_if<projection::EffectsDisposition>(&step.disposition.v);
  if (effects == nullptr) return {};
  std::vector<wire::HostEffectKind> vetted;
  std::unordered_set<std::string_view> tokens;  // those of this step, seen so far
  for (const effects::KernelEffect& e : effects->effects) {
    const wire::HostEffectKind kind = e.effect.kind();
    const std::string& id = e.effect_id.str();
    KTRY_VOID(config::require_host_support(support, kind, &id));
    // An id is fresh only if it is neither pending nor resolved, and is not the effect this input
    // resolves.
    if (ledger.pending_effects.count(id) || ledger.resolved_effects.count(id) || (resolving && *resolving == id))
      return base::err(KernelError{KernelErrorCode::TransactionConflict,
                                   "effect id " + id + " was already published; effect identity is minted once"});
    const KernelError one_per_kind{KernelErrorCode::ResourceLimitExceeded,
                                   "a " + std::string(wire::wire_name(kind)) +
                                       " effect is already pending; resolve it before emitting another (§15.3 admits "
                                       "at most one pending effect per kind)"};
    // At most one pending effect per kind, counted both within this step and against the ledger.
    // Example: if "e1", a pending call_provider, is being resolved and the step publishes
    // call_provider "e2", this passes because e1 is skipped; publishing it again as "e1" fails the
    // id check above.
    for (wire::HostEffectKind k : vetted)
      if (k == kind) return base::err(one_per_kind);
    for (const auto& [pending_id, pending] : ledger.pending_effects)
      if (pending.effect.kind() == kind && !(resolving && *resolving == pending_id)) return base::err(one_per_kind);
    vetted.push_back(kind);
    if (const auto* spawn = std::get_if<effects::SpawnTasksEffect>(&e.effect.v)) {
      for (const auto& launch : spawn->tasks) {
        const std::string& token = launch.launch_token.str();
        // Launch tokens must be new to the ledger and must not repeat within the step; `tokens`
        // holds only the ones seen in this step.
        if (ledger.launch_tokens.count(token) > 0 || !tokens.insert(token).second)
          return base::err(KernelError{KernelErrorCode::TransactionConflict,
                                       "launch token " + token +
                                           " was already published; a re-launch reuses the committed token so the "
                                           "host's launch dedup stays exact"});
      }
    }
  }
  return {};
}

base::Result<std::optional<CheckpointAdvice>, KernelError> apply_committed_step(KernelLedger& ledger,
                                                                              wire::KernelRecord record,
                                                                              projection::PlannedStep step,
                                                                              std::string_view planned_step_json,
                                                                              input::NormalizedInput input,
                                                                              std::uint64_t record_byte_count,
                                                                              std::optional<wire::Digest> outcome_digest,
                                                                              const json::SpliceLog* splices) {
  const std::uint64_t seq = record.step_seq;
  // Measured before the tail grows, so advice is returned only for the step that takes usage from
  // below the bounds to not below; later steps over the bound return none.
  const bool was_below = below_bounds(tail_usage(ledger.tail), ledger.tail_bounds);
  // The first record binds the operation id, and a record with no previous digest is taken as the
  // genesis.
  if (!ledger.bound_operation_id) ledger.bound_operation_id = record.operation_id;
  if (!record.previous_record_digest) ledger.genesis_digest = record.record_digest;

  const auto& payload = input.input.v;
  if (const auto* configure = std::get_if<input::ResolvedConfiguration>(&payload)) {
    const config::ResolvedOperationConfig& config = configure->config;
    ledger.tail_bounds = config.recovery_policy.tail_bounds;
    ledger.resolved_config = config;
    ledger.lifecycle = OperationLifecycle::Configured;
  } else if (std::holds_alternative<input::StartOperation>(payload)) {
    ledger.lifecycle = OperationLifecycle::Running;
  } else if (const auto* resolve = std::get_if<input::ResolveEffect>(&payload)) {
    const std::string& effect_id = resolve->effect_id.str();
    ledger.pending_effects.erase(effect_id);
    // The outcome digest is computed here only when the caller did not supply it.
    if (!outcome_digest) {
      KTRY(wire::Digest digest, projection::effect_outcome_digest(resolve->outcome));
      outcome_digest = std::move(digest);
    }
    // A resolution moves the effect from pending to resolved, keyed by its id, with the resolving
    // input and sequence.
    ledger.resolved_effects[effect_id] = ResolvedEffectEntry{std::move(*outcome_digest), record.input_id, seq};
  } else if (const auto* cancel = cancel_command_of(input)) {
    KTRY(wire::Digest digest, projection::cancel_command_digest(*cancel));
    ledger.accepted_cancellation = AcceptedCancellation{std::move(digest), record.input_id, seq};
  }

  if (auto* effects = std::get_if<projection::EffectsDisposition>(&step.disposition.v)) {
    // The step is the ledger's own: its effects move in (a provider call carries the whole
    // rendered context).
    for (effects::KernelEffect& e : effects->effects) {
      if (const auto* spawn = std::get_if<effects::SpawnTasksEffect>(&e.effect.v))
        for (const auto& launch : spawn->tasks) ledger.launch_tokens[launch.launch_token.str()] = seq;
      // Default-constructs the slot, then move-assigns the effect into it, so the step is left
      // without its effects.
      effects::KernelEffect& slot = ledger.pending_effects[e.effect_id.str()];
      slot = std::move(e);
    }
  } else {
    // Any disposition that is not effects is taken to be terminal; std::get throws if it is
    // neither.
    const auto& terminal = std::get<projection::TerminalDisposition>(step.disposition.v).terminal;
    if (ledger.terminal)
      return base::err(KernelError{KernelErrorCode::InvalidLifecycle, "this operation has already committed a terminal"});
    ledger.terminal = terminal;
    ledger.lifecycle = lifecycle_after(terminal);
    // A terminal clears every pending effect.
    ledger.pending_effects.clear();
  }

  ledger.last_observed_at_ms = input.observed_at_ms;
  // Both indexes are keyed by input id, so a re-delivered input finds its sequence, plan text and
  // digests here.
  ledger.replay_plans.insert_or_assign(record.input_id.str(), ReplayPlan{seq, ledger.plan_texts.keep(planned_step_json, splices)});
  ledger.accepted_inputs.insert_or_assign(record.input_id.str(), AcceptedInput{record.input_id, seq, record.record_digest, record.input_digest});
  ledger.tail.push_back(TailEntry{seq, record.record_digest, std::move(input), record_byte_count});
  // The head advances only after all the checks above have passed for the step's effects or
  // terminal.
  ledger.head = JournalHead{record.operation_id, record.record_digest, seq};
  std::pair<std::string, std::string> key{record.operation_id.str(), record.input_id.str()};
  // The record is moved in last because the lines above still read its fields; the key is the pair
  // of operation id and input id.
  ledger.journal_index.insert_or_assign(std::move(key), std::move(record));

  if (was_below) {
    const TailUsage after = tail_usage(ledger.tail);
    if (!below_bounds(after, ledger.tail_bounds)) return std::optional<CheckpointAdvice>(CheckpointAdvice{seq, after, ledger.tail_bounds});
  }
  return std::optional<CheckpointAdvice>();
}

void release_covered(KernelLedger& ledger, std::uint64_t through_step_seq) {
  // Drops every index entry and replay plan at or below the acknowledged sequence. Example: with a
  // base of 10, acknowledging through 7 drops entries up to 7, but the base stays 10 because it
  // only moves forward.
  std::erase_if(ledger.journal_index, [&](const auto& entry) { return entry.second.step_seq <= through_step_seq; });
  std::erase_if(ledger.replay_plans, [&](const auto& entry) { return entry.second.step_seq <= through_step_seq; });
  if (!ledger.checkpoint_base || *ledger.checkpoint_base < through_step_seq) ledger.checkpoint_base = through_step_seq;
}

}  // namespace kernel::txn
