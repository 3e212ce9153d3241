/*
 * Judges a request's evidence in one pass. Journal strings are decoded, or else salvaged, into
 * per-operation groups; each group becomes a chain outcome and a segment; session logs are
 * cross-checked against those chains; checkpoints are checked against the decoded records of their
 * operation. Groups form in evidence order but are verified in byte order of their ids, so
 * segments come out sorted. The chain outcomes are read by the session checks and are cleared only
 * after them. Strings that cannot even be salvaged only raise a count, and the deferred notes name
 * the rules this evidence cannot settle.
 */
#include "verify/evidence.hpp"

#include <algorithm>
#include <unordered_map>

#include "base/decimal.hpp"
#include "json/reader.hpp"
#include "verify/anchor.hpp"
#include "verify/chain.hpp"
#include "verify/session.hpp"

namespace kernel::verify {
namespace {

// Written as the operation id of the group of damaged records that name no operation; the group's
// flag, not this text, marks that group.
constexpr std::string_view kUnattributed = "(unattributed)";

// A JSON non-negative integer within u64, or a string holding a decimal u64.
std::optional<std::uint64_t> salvaged_step(const json::Node& object) {
  const json::Node* v = object.find("step_seq");
  if (v == nullptr) return std::nullopt;
  // Any other kind gives no step: a negative or fractional number, a map, a bool or null. A string
  // gives whatever parse_decimal_u64 makes of it.
  if (v->kind == json::Kind::Uint) return v->u;
  if (v->kind == json::Kind::Str) return base::parse_decimal_u64(v->str());
  return std::nullopt;
}

// One operation's entries; the unattributed group is flagged, not told apart by its text.
struct Group {
  // Moved out when the group is verified, so it is empty afterwards.
  std::string operation_id;
  bool unattributed = false;
  std::vector<JournalEntry> entries;
};

}  // namespace

std::optional<DamagedRecord> salvage_record(std::string_view text, const wire::ChainError& refusal,
                                            std::uint64_t ordinal) {
  // The parse tree is built in an arena seeded with this aligned stack buffer.
  alignas(16) char initial[2048];
  json::Arena arena(initial, sizeof initial);
  auto parsed = json::parse(text, arena, json::Form::Tree);
  // Only a JSON object can be salvaged; a parse failure, an array or a scalar gives nothing.
  if (!parsed.ok() || parsed.value().kind != json::Kind::Map) return std::nullopt;
  const json::Node& o = parsed.value();
  DamagedRecord d;
  d.step_seq = salvaged_step(o);
  d.operation_id = string_member(o, "operation_id");
  // With neither a step nor an operation id the record can be placed in no group, so the caller
  // counts it as unparseable.
  if (!d.step_seq && !d.operation_id) return std::nullopt;
  d.input_id = string_member(o, "input_id");
  d.previous_record_digest = string_member(o, "previous_record_digest");
  d.record_digest = string_member(o, "record_digest");
  // For example, a digest mismatch gives "record_corrupted: " followed by the refusal's message.
  d.reason = record_refusal_text(refusal);
  d.ordinal = ordinal;
  // Only a digest mismatch marks the record corrupted; a non-canonical or chain-broken refusal
  // leaves it false.
  d.corrupted = refusal.kind == wire::ChainError::Kind::DigestMismatch;
  return d;
}

EvidenceValidation verify_journal_evidence(const std::vector<std::string>& journal,
                                           const std::vector<std::vector<std::string>>& session_logs,
                                           const std::vector<std::string>& checkpoints, bool strict) {
  EvidenceValidation out;

  // Intake and grouping, evidence order kept inside each group.
  std::vector<Group> groups;
  // Maps an operation id to its index in groups, so a group's position is fixed by the first
  // record naming that id.
  std::unordered_map<std::string, std::size_t> by_id;
  // Index of the unattributed group, created on its first member.
  std::optional<std::size_t> unattributed;
  for (std::size_t i = 0; i < journal.size(); ++i) {
    auto decoded = wire::RecordProjection::decode(journal[i]);
    std::size_t g;
    if (decoded.ok()) {
      // try_emplace stores groups.size() only for a new id. For ids a, b, a this gives groups [a,
      // b], and the third record joins group 0.
      auto [it, fresh] = by_id.try_emplace(decoded.value().operation_id.str(), groups.size());
      if (fresh) groups.push_back({decoded.value().operation_id.str(), false, {}});
      g = it->second;
      groups[g].entries.emplace_back(std::move(decoded).value());
      continue;
    }
    // The journal index i becomes the damaged record's ordinal.
    auto damaged = salvage_record(journal[i], decoded.error(), i);
    if (!damaged) {
      ++out.unparseable_records;
      continue;
    }
    // A damaged record naming an operation joins the same group as that operation's decoded
    // records. This holds even when the named id is "(unattributed)", whose real group keeps the
    // flag false.
    if (damaged->operation_id) {
      auto [it, fresh] = by_id.try_emplace(*damaged->operation_id, groups.size());
      if (fresh) groups.push_back({*damaged->operation_id, false, {}});
      g = it->second;
    } else {
      if (!unattributed) {
        unattributed = groups.size();
        groups.push_back({std::string(kUnattributed), true, {}});
      }
      g = *unattributed;
    }
    groups[g].entries.emplace_back(std::move(*damaged));
  }

  // The decoded records of each operation, for the checkpoint rules.
  std::unordered_map<std::string, std::vector<wire::KernelRecord>> decoded_records;
  // Built only when checkpoints are given. It copies the decoded records, skipping damaged ones
  // and the unattributed group, because the group entries are moved away below.
  if (!checkpoints.empty())
    for (const Group& group : groups)
      if (!group.unattributed)
        for (const JournalEntry& e : group.entries)
          if (auto* r = std::get_if<wire::KernelRecord>(&e)) decoded_records[group.operation_id].push_back(*r);

  // Segments in byte order of the ids; the unattributed group after a real operation of
  // the same id.
  std::vector<std::size_t> order(groups.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Equal ids occur only when a real operation is named "(unattributed)" and the unattributed
  // group exists, since by_id keeps real ids unique; the real group sorts first.
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (groups[a].operation_id != groups[b].operation_id) return groups[a].operation_id < groups[b].operation_id;
    return !groups[a].unattributed && groups[b].unattributed;
  });
  // Kept until the session checks have read them.
  std::vector<ChainOutcome> chains;
  chains.reserve(groups.size());
  for (std::size_t i : order) {
    Group& group = groups[i];
    // Moves each group's id and entries into the chain verifier, which leaves the groups hollow.
    chains.push_back(verify_record_chain(std::move(group.operation_id), std::move(group.entries), group.unattributed));
    out.segments.push_back(chains.back().segment);
  }
  groups.clear();

  // Session logs against the re-planned journal.
  if (!session_logs.empty()) {
    std::vector<SessionLog> logs;
    logs.reserve(session_logs.size());
    std::uint64_t events = 0;
    for (const std::vector<std::string>& lines : session_logs) {
      logs.push_back(read_session_log(lines));
      events += logs.back().events.size();
      out.unparseable_events += logs.back().unparseable;
    }
    // Set only when session logs were given; otherwise it stays absent and is written as null.
    out.session_events = events;
    // The C6 outcomes come first and the C8 outcome is appended after them.
    out.cross_checks = check_provider_attempts(logs, chains);
    out.cross_checks.push_back(check_invocation_adjacency(logs, chains));
  }
  chains.clear();

  // Checkpoints, in evidence order.
  if (!checkpoints.empty()) {
    std::uint64_t count = 0;
    for (const std::string& bytes : checkpoints) {
      auto facts = decode_checkpoint_facts(bytes);
      if (!facts.ok()) {
        // An undecodable blob yields one degraded C5a outcome and is counted, and none of the
        // anchor or ledger checks run for it.
        out.checkpoint_checks.push_back(
            {"C5a", RuleStatus::Degraded,
             "checkpoint blob did not decode \xE2\x80\x94 its claims are unverifiable (C7): " + facts.error().message});
        ++out.unparseable_checkpoints;
        continue;
      }
      const CheckpointFacts& c = facts.value();
      auto it = decoded_records.find(c.operation_id);
      // Null when the journal holds no decoded records for the checkpoint's operation; the checks
      // receive the null as is.
      const std::vector<wire::KernelRecord>* records = it == decoded_records.end() ? nullptr : &it->second;
      std::optional<StrictReplayOutcome> replay;
      // Strict replay runs only in strict mode; otherwise both checks get a null replay.
      if (strict) replay = strict_replay(c, records);
      const StrictReplayOutcome* s = replay ? &*replay : nullptr;
      out.checkpoint_checks.push_back(check_checkpoint_anchor(c, records, s));
      out.checkpoint_checks.push_back(check_launch_token_ledger(c, s));
      ++count;
    }
    // Counts only decoded checkpoints; it stays absent when none were given.
    out.checkpoints = count;
  }

  // Always recorded, whatever the evidence.
  out.deferred.push_back(
      "c4.parent_chain: parent links are not journaled; an orphan spawn cannot resolve (no outstanding effect), which "
      "C3's re-plan enforces structurally");
  // The ledger note is added only when no checkpoints were given.
  if (checkpoints.empty())
    out.deferred.push_back(
        "c5b.launch_token_ledger: the durable LaunchToken ledger lives in checkpoints; provide --checkpoint to check "
        "token reuse across TaskLaunch payloads (the journal-direct shadow \xE2\x80\x94 (task_id, attempt_id) pair "
        "uniqueness \xE2\x80\x94 is checked under C4)");
  return out;
}

}  // namespace kernel::verify
