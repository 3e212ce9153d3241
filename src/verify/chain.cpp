/*
 * Checks one operation's journal entries against four chain rules and gathers evidence from a
 * successful re-plan. verify_record_chain sorts the entries by step and lists the damaged ones. It
 * then runs C1 on the links, C3 as a replay from genesis (only when nothing is damaged and C1 did
 * not fail), C2 on duplicate inputs, and C4 on task launches read from each record's decoded
 * canonical input. The outcomes are stored as C1, C2, C3, C4, and re-plan evidence is set only
 * after a successful replay.
 */
#include "verify/chain.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <utility>

#include "checkpoint/replay.hpp"
#include "config/resolved.hpp"
#include "effects/outcome.hpp"
#include "input/normalized.hpp"

namespace kernel::verify {
namespace {

// Sort key for an entry with no step, so it sorts after every stepped entry.
constexpr std::uint64_t kNoStep = std::numeric_limits<std::uint64_t>::max();

std::string dec(std::uint64_t v) { return std::to_string(v); }

// Each JournalEntry holds one of these two alternatives; the accessors below use as_damaged only
// after as_record fails, so they dereference it without a check.
const wire::KernelRecord* as_record(const JournalEntry& e) { return std::get_if<wire::KernelRecord>(&e); }
const DamagedRecord* as_damaged(const JournalEntry& e) { return std::get_if<DamagedRecord>(&e); }

std::optional<std::uint64_t> step_of(const JournalEntry& e) {
  if (auto* r = as_record(e)) return r->step_seq;
  return as_damaged(e)->step_seq;
}
// Null when the entry names no previous digest, as for a genesis record or a damaged record
// without one; pointers from here and from digest_of point into the entry and live only as long as
// it does.
const std::string* head_of(const JournalEntry& e) {
  if (auto* r = as_record(e)) return r->previous_record_digest ? &r->previous_record_digest->str() : nullptr;
  auto& d = as_damaged(e)->previous_record_digest;
  return d ? &*d : nullptr;
}
const std::string* digest_of(const JournalEntry& e) {
  if (auto* r = as_record(e)) return &r->record_digest.str();
  auto& d = as_damaged(e)->record_digest;
  return d ? &*d : nullptr;
}

RuleOutcome outcome(const char* rule, RuleStatus s, std::string detail) { return {rule, s, std::move(detail)}; }

// The chain rules between two decoded records. Their own digests were checked when they
// were decoded from the evidence, so only the link itself is checked here.
std::optional<std::string> link_refusal(const wire::KernelRecord& r, const wire::KernelRecord* predecessor) {
  // A null predecessor asks the checkpoint layer to judge the record as the first of its
  // operation.
  auto link = checkpoint::check_chain_link(r, predecessor);
  if (link.ok()) return std::nullopt;
  return record_refusal_text(link.error());
}

// Two modes. With no damaged entries, the first refused link ends the rule as Fail with only that
// text. With damage, every hop is examined, missing heads, digests or steps are counted as
// unverifiable instead of failing, and all problems are joined. Example: g at step 0, a damaged
// step-1 entry, a2 at step 2 gives two unverifiable links (the damaged entry has no head, and a2
// finds no digest on it) and Degraded.
RuleOutcome rule_c1(const std::vector<JournalEntry>& run, std::size_t damaged) {
  if (run.empty()) return outcome("C1", RuleStatus::Degraded, "no records in this segment");
  if (damaged == 0) {
    for (std::size_t i = 0; i < run.size(); ++i)
      if (auto refused = link_refusal(*as_record(run[i]), i ? as_record(run[i - 1]) : nullptr))
        return outcome("C1", RuleStatus::Fail, std::move(*refused));
    return outcome("C1", RuleStatus::Pass,
                   dec(run.size()) + " record(s), genesis " + as_record(run[0])->record_digest.str() +
                       ", every link verified");
  }
  // Corrupted-record reasons are collected first, so they head the joined findings.
  std::vector<std::string> problems;
  for (const JournalEntry& e : run)
    if (auto* d = as_damaged(e); d && d->corrupted) problems.push_back(d->reason);
  std::uint64_t unverifiable = 0;
  // Only a decoded first entry is checked alone as the operation's start.
  if (auto* first = as_record(run[0]))
    if (auto refused = link_refusal(*first, nullptr)) problems.push_back(std::move(*refused));
  for (std::size_t i = 1; i < run.size(); ++i) {
    const JournalEntry& e = run[i];
    const JournalEntry& p = run[i - 1];
    const auto step = step_of(e), pstep = step_of(p);
    const std::string* head = head_of(e);
    const std::string* pdigest = digest_of(p);
    // One hop can add two to the unverifiable count: once for the digest pair, once for the step
    // pair.
    if (!head || !pdigest)
      ++unverifiable;
    else if (*head != *pdigest)
      problems.push_back("hop at step " + (step ? dec(*step) : std::string("?")) + " expects head " + *head +
                         ", but its predecessor's digest is " + *pdigest);
    if (!step || !pstep)
      ++unverifiable;
    else if (*step != *pstep + 1)  // wraps at the last step, as u64 arithmetic does
      problems.push_back("hop is step " + dec(*step) + ", but its predecessor is step " + dec(*pstep));
    // This can repeat a mismatch already found above, so one broken hop may give up to three
    // findings.
    if (as_record(e) && as_record(p))
      if (auto refused = link_refusal(*as_record(e), as_record(p))) problems.push_back(std::move(*refused));
  }
  if (!problems.empty()) return outcome("C1", RuleStatus::Fail, join_findings(problems));
  return outcome("C1", RuleStatus::Degraded,
                 "partial chain: every surviving link verified, " + dec(unverifiable) +
                     " link(s) unverifiable across degraded hop(s)");
}

// Maps each input_id to the digest of its first occurrence; a later entry with that input is a hit
// when its digest matches that first one and a finding otherwise, so a third copy is still
// compared with the first. Damaged entries without an input_id are skipped uncounted; those with
// an input_id but no digest count as uncomparable and are not inserted, so they add no unique
// input.
RuleOutcome rule_c2(const std::vector<JournalEntry>& run) {
  std::unordered_map<std::string, std::string> first;
  first.reserve(run.size());
  std::uint64_t hits = 0, uncomparable = 0;
  std::vector<std::string> problems;
  for (const JournalEntry& e : run) {
    const std::string* key;
    const std::string* value;
    if (auto* r = as_record(e)) {
      key = &r->input_id.str();
      value = &r->record_digest.str();
    } else {
      const DamagedRecord& d = *as_damaged(e);
      if (!d.input_id) continue;
      if (!d.record_digest) {
        ++uncomparable;
        continue;
      }
      key = &*d.input_id;
      value = &*d.record_digest;
    }
    auto [it, fresh] = first.try_emplace(*key, *value);
    if (fresh) continue;
    if (it->second == *value)
      ++hits;
    else
      problems.push_back("input " + *key + " produced two different records (" + it->second + " and " + *value +
                         "); a retry must reach the same record");
  }
  if (!problems.empty()) return outcome("C2", RuleStatus::Fail, join_findings(problems));
  if (uncomparable)
    return outcome("C2", RuleStatus::Degraded,
                   dec(first.size()) + " unique input(s), " + dec(hits) + " idempotent retry hit(s); " +
                       dec(uncomparable) + " degraded hop(s) could not be compared");
  return outcome("C2", RuleStatus::Pass,
                 dec(first.size()) + " unique input(s), " + dec(hits) +
                     " idempotent retry hit(s), no divergent duplicates");
}

const effects::ResolveEffect* resolution_of(const input::NormalizedInput& in) {
  return std::get_if<effects::ResolveEffect>(&in.input.v);
}

// Any non-success is Failed; a provider success splits on context overflow, and any other success
// is OtherSuccess.
ResolutionClass class_of(const effects::EffectOutcome& o) {
  auto* ok = std::get_if<effects::EffectSucceeded>(&o.v);
  if (!ok) return ResolutionClass::Failed;
  if (auto* p = std::get_if<effects::ProviderSuccess>(&ok->result.v))
    return std::holds_alternative<effects::ProviderContextOverflow>(p->outcome.v) ? ResolutionClass::ProviderContextOverflow
                                                                                  : ResolutionClass::ProviderCompleted;
  return ResolutionClass::OtherSuccess;
}

// Pointers into the run and decoded inputs given to rule_c4; they are read only within that call,
// while those vectors are unchanged.
struct LaunchClaim {
  const std::string* task_id;
  const std::string* attempt_id;
  const std::string* effect_id;
  std::uint64_t step_seq;
};

// inputs is indexed like run. A decoded record whose input did not decode counts as unreadable,
// and damaged entries are skipped; either count turns a clean result into Degraded. Each attempt
// of a successful tasks-spawned resolution becomes a claim tagged with its record's step.
RuleOutcome rule_c4(const std::string& op, const std::vector<JournalEntry>& run,
                    const std::vector<std::optional<input::NormalizedInput>>& inputs, std::size_t damaged) {
  std::vector<LaunchClaim> claims;
  std::uint64_t unreadable = 0;
  for (std::size_t i = 0; i < run.size(); ++i) {
    auto* r = as_record(run[i]);
    if (!r) continue;
    if (!inputs[i]) {
      ++unreadable;
      continue;
    }
    auto* res = resolution_of(*inputs[i]);
    if (!res) continue;
    auto* ok = std::get_if<effects::EffectSucceeded>(&res->outcome.v);
    if (!ok) continue;
    auto* spawned = std::get_if<effects::TasksSpawnedSuccess>(&ok->result.v);
    if (!spawned) continue;
    for (const effects::TaskLaunchOutcome& a : spawned->attempts)
      claims.push_back({&a.task_id.str(), &a.attempt_id.str(), &res->effect_id.str(), r->step_seq});
  }
  std::vector<std::string> problems;
  std::map<std::pair<std::string, std::string>, std::uint64_t> seen;
  for (const LaunchClaim& c : claims) {
    const std::string& task = *c.task_id;
    // On a repeat the stored step moves to the newer claim, so a third launch of the pair is
    // reported against the second.
    auto [it, fresh] = seen.try_emplace({task, *c.attempt_id}, c.step_seq);
    if (!fresh) {
      problems.push_back("task " + task + " attempt " + *c.attempt_id + " launched at steps " + dec(it->second) +
                         " and " + dec(c.step_seq) +
                         "; the launch token is derived from that pair, so a repeated pair is a reused LaunchToken");
      it->second = c.step_seq;
    }
    // Each claim checks its effect id on its own, so a spawn with two attempts reports the same
    // effect problem twice. Example: a resolution at step 5 naming op:step:5:effect:0 fails
    // because the published step 5 is not below 5.
    auto split = split_effect_id(*c.effect_id);
    if (!split)
      problems.push_back("task " + task + " launch at step " + dec(c.step_seq) + " names effect " + *c.effect_id +
                         ", which is not in the `operation:step:N:effect:M` vocabulary");
    else if (split->first != op)
      problems.push_back("task " + task + " launch at step " + dec(c.step_seq) + " resolves effect " + *c.effect_id +
                         " of another operation \xE2\x80\x94 causation cannot cross operations");
    else if (split->second >= c.step_seq)
      problems.push_back("task " + task + " launch resolved at step " + dec(c.step_seq) +
                         " names an effect published at step " + dec(split->second) +
                         " \xE2\x80\x94 the resolution precedes the publication");
  }
  if (!problems.empty()) return outcome("C4", RuleStatus::Fail, join_findings(problems));
  if (damaged || unreadable)
    return outcome("C4", RuleStatus::Degraded,
                   dec(claims.size()) + " launch(es) checked; " + dec(damaged) + " degraded hop(s) and " +
                       dec(unreadable) + " unreadable input(s) could hide further launches");
  return outcome("C4", RuleStatus::Pass,
                 dec(claims.size()) +
                     " launch(es), every (task_id, attempt_id) pair unique, every spawn resolution names an earlier "
                     "step of this operation");
}

}  // namespace

ChainOutcome verify_record_chain(std::string operation_id, std::vector<JournalEntry> run, bool unattributed) {
  // A decoded record sorts as ordinal 0, and the stable sort keeps run order among equal keys. So
  // a decoded step-2 record precedes damaged step-2 entries with ordinals 2 and 3, but a damaged
  // ordinal-0 entry that came first stays first.
  if (run.size() > 1)
    std::stable_sort(run.begin(), run.end(), [](const JournalEntry& a, const JournalEntry& b) {
      auto sort_key = [](const JournalEntry& e) {
        auto d = as_damaged(e);
        return std::make_pair(step_of(e).value_or(kNoStep), d ? d->ordinal : 0);
      };
      return sort_key(a) < sort_key(b);
    });
  ChainOutcome out;
  OperationSegment& seg = out.segment;
  seg.operation_id = std::move(operation_id);
  seg.unattributed = unattributed;
  // hops counts every entry; degraded_hops follows the sorted order.
  seg.hops = run.size();
  std::size_t damaged = 0;
  for (const JournalEntry& e : run)
    if (auto* d = as_damaged(e)) {
      ++damaged;
      seg.degraded_hops.push_back({d->ordinal, d->step_seq, d->reason});
    }

  RuleOutcome c1 = rule_c1(run, damaged);
  RuleOutcome c3;
  std::optional<checkpoint::ReplayOutcome> replayed;
  // The order of checks sets the message: damage is reported before a C1 failure, and an empty run
  // reaches its own case because its C1 is Degraded, not Fail.
  if (damaged) {
    c3 = outcome("C3", RuleStatus::Degraded, "re-plan requires complete records; this segment has degraded hops");
  } else if (c1.status == RuleStatus::Fail) {
    c3 = outcome("C3", RuleStatus::Degraded, "C1 failed; a re-plan over a broken chain would only re-report that break");
  } else if (run.empty()) {
    c3 = outcome("C3", RuleStatus::Degraded, "no records in this segment");
  } else {
    // damaged is zero here, so every entry is a decoded record.
    std::vector<wire::KernelRecord> records;
    records.reserve(run.size());
    checkpoint::RecordIndex index;
    for (const JournalEntry& e : run) {
      records.push_back(*as_record(e));
      // insert_or_assign lets a later record with the same (operation_id, input_id) replace an
      // earlier one, so the index keeps the highest-step copy.
      index.insert_or_assign({records.back().operation_id.str(), records.back().input_id.str()}, records.back());
    }
    // A fresh runtime as a new kernel object builds one: the baseline configuration.
    auto r = checkpoint::replay_operation(records, config::baseline_config(), std::move(index));
    if (!r.ok()) {
      c3 = outcome("C3", RuleStatus::Fail, kernel_error_text(r.error()));
    } else {
      c3 = outcome("C3", RuleStatus::Pass,
                   "re-planned " + dec(records.size()) +
                       " record(s) from genesis; every durable record digest reproduced");
      replayed.emplace(std::move(r).value());
    }
  }
  RuleOutcome c2 = rule_c2(run);
  // Aligned with run by index; a slot stays empty for a damaged entry or undecodable canonical
  // bytes, which rule_c4 and the evidence loop rely on.
  std::vector<std::optional<input::NormalizedInput>> inputs(run.size());
  for (std::size_t i = 0; i < run.size(); ++i)
    if (auto* r = as_record(run[i])) {
      auto in = input::NormalizedInput::from_canonical_bytes(r->canonical_input);
      if (in.ok()) inputs[i] = std::move(in).value();
    }
  RuleOutcome c4 = rule_c4(seg.operation_id, run, inputs, damaged);
  // A successful replay required no damaged entries, so as_record below never returns null.
  if (replayed) {
    ReplanEvidence ev;
    // Published effects are those still pending in the replayed ledger plus every effect a record
    // resolves; for an effect resolved twice, the later record's class is kept.
    for (const auto& [id, effect] : replayed->ledger.pending_effects) ev.published_effects.insert(effect.effect_id.str());
    for (std::size_t i = 0; i < run.size(); ++i) {
      auto* r = as_record(run[i]);
      ev.tip_step = std::max(ev.tip_step, r->step_seq);
      if (!inputs[i]) continue;
      if (auto* res = resolution_of(*inputs[i])) {
        ev.published_effects.insert(res->effect_id.str());
        ev.resolutions[res->effect_id.str()] = class_of(res->outcome);
      }
    }
    out.replan = std::move(ev);
  }
  seg.rules = {std::move(c1), std::move(c2), std::move(c3), std::move(c4)};
  return out;
}

}  // namespace kernel::verify
