/*
 * Implements the two checkpoint rules and the strict replay they may consult. facts_of copies what
 * the rules need out of a decoded checkpoint projection and keeps the projection itself in shared
 * ownership for a later restore. check_checkpoint_anchor compares the checkpoint's genesis,
 * covered-head, base and bounded-tail digests with the first journal record at each step;
 * check_launch_token_ledger checks the ledger for repeats, tokens past the covered step, and
 * pending spawn effects whose tokens are unregistered or minted elsewhere. Both gather failures,
 * degradations and passes, fold them into one outcome, and add findings from a StrictReplayOutcome
 * when given one.
 */
#include "verify/anchor.hpp"

#include <algorithm>
#include <unordered_map>

#include "checkpoint/candidate.hpp"
#include "checkpoint/capture.hpp"
#include "checkpoint/replay.hpp"
#include "config/resolved.hpp"

namespace kernel::verify {
namespace {

std::string dec(std::uint64_t v) { return std::to_string(v); }

// Findings are sorted by weight; from_findings lets the heaviest non-empty list decide the status.
struct AnchorFindings {
  std::vector<std::string> failures, degradations, passes;
};

// Any failure fails the rule and hides every other finding. Degradations come first and carry the
// passes after them, so one degradation d and passes p1, p2 give Degraded with "d; p1; p2". With
// no findings at all the rule passes with a fixed note.
RuleOutcome from_findings(const char* code, const AnchorFindings& f) {
  if (!f.failures.empty()) return {code, RuleStatus::Fail, join_findings(f.failures)};
  if (!f.degradations.empty()) {
    std::string detail = join_findings(f.degradations);
    if (!f.passes.empty()) detail += "; " + join_findings(f.passes);
    return {code, RuleStatus::Degraded, std::move(detail)};
  }
  if (f.passes.empty()) return {code, RuleStatus::Pass, "nothing to anchor"};
  return {code, RuleStatus::Pass, join_findings(f.passes)};
}

// Step to the digest of the first record at that step, in evidence order.
std::unordered_map<std::uint64_t, const std::string*> first_at_step(const std::vector<wire::KernelRecord>& records) {
  std::unordered_map<std::uint64_t, const std::string*> at;
  at.reserve(records.size());
  // try_emplace keeps the first record at a step, so a later duplicate never changes the digest
  // compared. The stored pointers point into `records`, which must outlive the map.
  for (const wire::KernelRecord& r : records) at.try_emplace(r.step_seq, &r.record_digest.str());
  return at;
}

const std::string* digest_at(const std::unordered_map<std::uint64_t, const std::string*>& at, std::uint64_t step) {
  auto it = at.find(step);
  return it == at.end() ? nullptr : it->second;
}

// The records at or below (`above` false) or above (`above` true) `bound`, by step, stable.
std::vector<wire::KernelRecord> records_by_step(const std::vector<wire::KernelRecord>& records, std::uint64_t bound,
                                                bool above) {
  std::vector<wire::KernelRecord> out;
  for (const wire::KernelRecord& r : records)
    if ((r.step_seq > bound) == above) out.push_back(r);
  // The stable sort keeps evidence order among records that share a step.
  std::stable_sort(out.begin(), out.end(),
                   [](const wire::KernelRecord& a, const wire::KernelRecord& b) { return a.step_seq < b.step_seq; });
  return out;
}

// The skipped and faulted strict outcomes read the same in both rules; the replayed one
// is returned for the rule's own comparison.
const StrictReplayOutcome::Replayed* strict_findings(const StrictReplayOutcome& strict, AnchorFindings& f) {
  // A skip only degrades and a fault fails, and the same texts appear in both rules. The returned
  // pointer points into `strict` and is set only for a replayed outcome.
  if (auto* s = std::get_if<StrictReplayOutcome::Skipped>(&strict.v)) {
    f.degradations.push_back("strict replay skipped: " + s->reason);
    return nullptr;
  }
  if (auto* x = std::get_if<StrictReplayOutcome::Faulted>(&strict.v)) {
    f.failures.push_back("strict replay faulted: " + x->text);
    return nullptr;
  }
  return &std::get<StrictReplayOutcome::Replayed>(strict.v);
}

checkpoint::RecordIndex index_of(const std::vector<wire::KernelRecord>& records) {
  checkpoint::RecordIndex index;
  // Unlike first_at_step, insert_or_assign lets the later of two records with the same operation
  // and input id win.
  for (const wire::KernelRecord& r : records) index.insert_or_assign({r.operation_id.str(), r.input_id.str()}, r);
  return index;
}

}  // namespace

CheckpointFacts facts_of(checkpoint::CheckpointProjection projection) {
  // The projection moves into shared ownership; the strings are copied out through p first, and p
  // is moved into source last because nothing may read it afterwards.
  auto p = std::make_shared<const checkpoint::CheckpointProjection>(std::move(projection));
  CheckpointFacts c;
  c.operation_id = p->operation_id.str();
  c.genesis_digest = p->genesis_digest.str();
  c.base_step_seq = p->base_step_seq;
  c.base_record_digest = p->base_record_digest.str();
  c.through_step_seq = p->through_step_seq;
  c.covered_transaction_head_digest = p->covered_transaction_head_digest.str();
  for (const input::CanonicalInput& e : p->tail_inputs) c.tail_inputs.push_back({e.step_seq, e.record_digest.str()});
  c.state_digest = p->state_digest.str();
  for (const checkpoint::LaunchTokenState& t : p->logical_state.transition.launch_tokens)
    c.launch_tokens.push_back({t.launch_token.str(), t.step_seq});
  c.pending_effects = p->logical_state.transition.pending_effects;
  c.source = std::move(p);
  return c;
}

base::Result<CheckpointFacts, wire::KernelError> decode_checkpoint_facts(std::string_view bytes) {
  auto decoded = checkpoint::CheckpointProjection::decode(bytes);
  if (!decoded.ok()) return base::err(checkpoint::checkpoint_error_to_kernel_error(decoded.error()));
  return facts_of(std::move(decoded).value());
}

StrictReplayOutcome strict_replay(const CheckpointFacts& checkpoint, const std::vector<wire::KernelRecord>* records) {
  using Out = StrictReplayOutcome;
  // A null or empty record list skips the replay rather than failing it.
  if (records == nullptr || records->empty()) return {Out::Skipped{"the journal holds no segment for this operation"}};
  const std::uint64_t T = checkpoint.through_step_seq;
  // The distinct steps at or below T must be exactly 0..T.
  std::vector<std::uint64_t> steps;
  // Example: T = 2 and record steps 0, 1, 1, 2, 5 keep 0, 1, 2 after sort and unique: the last is
  // 2 and size-1 is 2, so the run is unbroken. Steps 0 and 2 would give size-1 = 1 and skip.
  for (const wire::KernelRecord& r : *records)
    if (r.step_seq <= T) steps.push_back(r.step_seq);
  std::sort(steps.begin(), steps.end());
  steps.erase(std::unique(steps.begin(), steps.end()), steps.end());
  // Distinct sorted steps whose last is T and whose count is T+1 must be exactly 0..T. The empty
  // test comes first so size()-1 cannot wrap around.
  const bool unbroken = !steps.empty() && steps.back() == T && steps.size() - 1 == T;
  if (!unbroken)
    return {Out::Skipped{"the journal does not hold an unbroken record run from step 0 through " + dec(T) +
                         " (pruned prefix or partial copy); the re-plan replay cannot start at genesis"}};
  // Genesis fold through the base step on a fresh runtime, captured as a checkpoint.
  std::vector<wire::KernelRecord> fold = records_by_step(*records, checkpoint.base_step_seq, false);
  auto folded = checkpoint::replay_operation(fold, config::baseline_config(), index_of(fold));
  if (!folded.ok()) return {Out::Faulted{kernel_error_text(folded.error())}};
  // A checkpoint written before the ledger kept canonical-input digests, or by a kernel
  // restored from one, carries none for the inputs it names without one: the fold leaves
  // those out too, so the two state digests describe the same state.
  if (checkpoint.source != nullptr)
    for (const txn::AcceptedInput& a : checkpoint.source->logical_state.transition.accepted_inputs)
      if (!a.input_digest)
        if (auto it = folded.value().ledger.accepted_inputs.find(a.input_id.str());
            it != folded.value().ledger.accepted_inputs.end())
          it->second.input_digest.reset();
  // The folded driver's state is captured, sealed into checkpoint bytes and decoded back, so the
  // re-derived facts pass through the same decoder as the evidence checkpoint.
  auto capture = checkpoint::capture_logical_state(folded.value().driver);
  if (!capture.ok()) return {Out::Faulted{kernel_error_text(capture.error())}};
  auto candidate = checkpoint::make_checkpoint_candidate(folded.value().ledger, std::move(capture).value());
  if (!candidate.ok()) return {Out::Faulted{kernel_error_text(candidate.error())}};
  auto rederived = checkpoint::CheckpointProjection::decode(candidate.value().checkpoint_bytes);
  if (!rederived.ok())
    return {Out::Faulted{"the re-derived checkpoint does not decode: " +
                         checkpoint::checkpoint_error_to_kernel_error(rederived.error()).message}};
  // From here the outcome is Replayed even if the restore ladder fails; such a failure goes into
  // ladder_fault, and ladder stays empty.
  Out::Replayed out{facts_of(std::move(rederived).value()), std::nullopt, {}};
  // The restore ladder: the evidence checkpoint, then the records above its covered step.
  if (checkpoint.source == nullptr) {
    out.ladder_fault = "the checkpoint carries no logical state to restore";
    return {std::move(out)};
  }
  const checkpoint::CheckpointProjection& cp = *checkpoint.source;
  // Only records strictly above T are replayed over the checkpoint; with none, the ladder holds
  // over 0 records.
  std::vector<wire::KernelRecord> later = records_by_step(*records, T, true);
  const checkpoint::CheckpointReplay view{
      {cp.operation_id, cp.genesis_digest, cp.base_step_seq, cp.base_record_digest},
      &cp.logical_state,
      cp.state_digest,
      &cp.tail_inputs};
  auto ladder = checkpoint::replay_from_checkpoint(view, later, config::baseline_config(), index_of(later),
                                                   checkpoint::capture_kernel_state);
  // On success, ladder records how many records were replayed.
  if (ladder.ok())
    out.ladder = later.size();
  else
    out.ladder_fault = kernel_error_text(ladder.error());
  return {std::move(out)};
}

RuleOutcome check_checkpoint_anchor(const CheckpointFacts& c, const std::vector<wire::KernelRecord>* records,
                                    const StrictReplayOutcome* strict) {
  // With no records there is no segment for the operation, and the rule degrades without checking
  // anything else.
  if (records == nullptr)
    return {"C5a", RuleStatus::Degraded,
            "checkpoint names operation " + c.operation_id +
                "; the journal holds no segment for it, so no anchor can be checked"};
  const auto at = first_at_step(*records);
  AnchorFindings f;
  // The first record at step 0 is taken as genesis; when none exists the prefix reads as pruned,
  // which only degrades.
  if (const std::string* g = digest_at(at, 0)) {
    if (*g == c.genesis_digest)
      f.passes.push_back("genesis digest anchored");
    else
      f.failures.push_back("the journal's genesis record hashes to " + *g + ", but the checkpoint binds genesis " +
                           c.genesis_digest + " \xE2\x80\x94 this checkpoint was captured on another chain");
  } else {
    f.degradations.push_back("the genesis record is not in the journal (pruned prefix); the identity anchor is unverifiable");
  }
  const std::uint64_t T = c.through_step_seq, B = c.base_step_seq;
  if (const std::string* h = digest_at(at, T)) {
    if (*h == c.covered_transaction_head_digest)
      f.passes.push_back("covered head anchored at step " + dec(T));
    else
      f.failures.push_back("the journal record at the covered step " + dec(T) + " hashes to " + *h +
                           ", but the checkpoint's covered head is " + c.covered_transaction_head_digest);
  } else {
    f.degradations.push_back("no journal record at the covered step " + dec(T) + "; the covered head is unverifiable");
  }
  // When the base step equals the covered step, the head check has already judged that record, so
  // the base digest is not compared. A missing base record adds no finding.
  if (B != T)
    if (const std::string* b = digest_at(at, B); b && *b != c.base_record_digest)
      f.failures.push_back("the journal record at the tail base step " + dec(B) + " hashes to " + *b +
                           ", but the checkpoint anchors its tail on " + c.base_record_digest);
  std::uint64_t reconciled = 0, pruned = 0;
  // Each tail entry is either missing and counted as pruned, matching and counted, or mismatched
  // and reported on its own. Only the counts reach the passes and degradations.
  for (const CheckpointFacts::TailEntry& e : c.tail_inputs) {
    const std::string* d = digest_at(at, e.step_seq);
    if (d == nullptr)
      ++pruned;
    else if (*d == e.record_digest)
      ++reconciled;
    else
      f.failures.push_back("the journal record at step " + dec(e.step_seq) +
                           " disagrees with the checkpoint's bounded tail (journal " + *d + ", checkpoint " +
                           e.record_digest + ")");
  }
  if (reconciled > 0) f.passes.push_back(dec(reconciled) + " bounded-tail entries reconcile with the journal");
  if (pruned > 0) f.degradations.push_back(dec(pruned) + " bounded-tail entries have no journal record (pruned interval)");
  if (strict != nullptr) {
    // A skipped replay adds a degradation, so the rule cannot pass outright when a strict replay
    // was asked for but could not run.
    if (const auto* replayed = strict_findings(*strict, f)) {
      const auto& r = *replayed;
      // The comparison is made at the base step B, because the fold stops there.
      if (r.rederived.state_digest == c.state_digest)
        f.passes.push_back("strict replay reproduces the captured state digest at step " + dec(B));
      else
        f.failures.push_back("strict replay folds the journal to state digest " + r.rederived.state_digest +
                             " at the checkpoint's base step " + dec(B) + ", but the checkpoint captured " +
                             c.state_digest + " there");
      // ladder is an optional, so a ladder that held over 0 records still passes.
      if (r.ladder)
        f.passes.push_back("the checkpoint+tail restore ladder holds against the " + dec(*r.ladder) +
                           " journal record(s) above the covered step");
      else
        f.failures.push_back("the checkpoint+tail restore ladder faults against this journal: " + r.ladder_fault);
    }
  }
  return from_findings("C5a", f);
}

RuleOutcome check_launch_token_ledger(const CheckpointFacts& c, const StrictReplayOutcome* strict) {
  AnchorFindings f;
  const std::uint64_t T = c.through_step_seq;
  // Keys are views into c.launch_tokens, which lives through the whole call. The first entry for
  // each token is kept, and each later entry for it fails, as a duplicate when its step matches
  // the first entry's step and as reuse otherwise.
  std::unordered_map<std::string_view, std::uint64_t> minted;
  for (const CheckpointFacts::LedgerEntry& e : c.launch_tokens) {
    auto [it, fresh] = minted.try_emplace(e.launch_token, e.step_seq);
    if (!fresh) {
      if (it->second == e.step_seq)
        f.failures.push_back("launch token " + e.launch_token + " is registered twice at step " + dec(e.step_seq) +
                             " \xE2\x80\x94 a duplicated ledger entry");
      else
        f.failures.push_back("launch token " + e.launch_token + " is minted at step " + dec(e.step_seq) + " and step " +
                             dec(it->second) + " \xE2\x80\x94 reuse across TaskLaunch payloads");
    }
    // A token past the covered step fails on its own, so one entry can add both a reuse failure
    // and a boundary failure.
    if (e.step_seq > T)
      f.failures.push_back("launch token " + e.launch_token + " is minted at step " + dec(e.step_seq) +
                           ", beyond the covered boundary " + dec(T));
  }
  for (const effects::KernelEffect& effect : c.pending_effects) {
    auto* spawn = std::get_if<effects::SpawnTasksEffect>(&effect.effect.v);
    // Only spawn effects carry launch tokens; other effect kinds are passed over.
    if (spawn == nullptr) continue;
    const std::string& id = effect.effect_id.str();
    // The second part of the split id is used as the effect's own step. When the id yields
    // nothing, only registration is checked.
    auto own = split_effect_id(id);
    for (const effects::TaskLaunch& task : spawn->tasks) {
      const std::string& token = task.launch_token.str();
      auto it = minted.find(token);
      if (it == minted.end())
        f.failures.push_back("pending effect " + id + " carries launch token " + token + " the ledger never registered");
      else if (own && it->second != own->second)
        f.failures.push_back("pending effect " + id + " carries launch token " + token + " minted at step " +
                             dec(it->second) + ", not at the effect's own step " + dec(own->second));
    }
  }
  // This pass is added whenever the ledger is non-empty, even next to failures, which
  // from_findings then hides.
  if (!c.launch_tokens.empty())
    f.passes.push_back(dec(c.launch_tokens.size()) + " launch token(s) anchored; no reuse across TaskLaunch payloads");
  if (strict != nullptr) {
    if (const auto* replayed = strict_findings(*strict, f)) {
      const auto& r = *replayed;
      // Vector equality compares in stored order, so the same tokens in another order still fail.
      if (r.rederived.launch_tokens == c.launch_tokens)
        f.passes.push_back("strict replay reproduces the launch-token ledger exactly");
      else
        f.failures.push_back("strict replay mints a different launch-token ledger: the journal fold registers " +
                             dec(r.rederived.launch_tokens.size()) + " token(s), the checkpoint carries " +
                             dec(c.launch_tokens.size()));
    }
  }
  return from_findings("C5b", f);
}

}  // namespace kernel::verify
