/*
 * Answers one JSON verifiable request: run_verifiable_request decodes it with the two describe
 * tables, dispatches on the exact command text, and returns a report string or an error text.
 * verify and inspect validate the whole journal and then narrow the result to the requested
 * operation. replay and fork first collect that operation's decoded records in step order and go
 * through replay_over_run, and fork turns a passing replay into a boundary. Each report is written
 * by hand with the key/str helpers, keys in ascending byte order, and write_validation fills its
 * validation block.
 */
#include "verify/bridge.hpp"

#include <algorithm>
#include <limits>

#include "base/saturating.hpp"
#include "input/normalized.hpp"
#include "json/reader.hpp"
#include "json/write.hpp"
#include "verify/evidence.hpp"

namespace kernel::verify {

// Every evidence member is defaulted, so an absent member reads as an empty list; unknown members
// are skipped rather than rejected.
const json::RecordMeta& describe(json::Tag<JsonEvidence>) {
  static const json::RecordMeta m = json::record<JsonEvidence>("JsonEvidence", json::Unknown::Skip, {
      json::field<&JsonEvidence::journal>("journal").defaulted(),
      json::field<&JsonEvidence::session_logs>("session_logs").defaulted(),
      json::field<&JsonEvidence::checkpoints>("checkpoints").defaulted(),
  });
  return m;
}

// Object form: `command` and `operation_id` required (a request missing both names
// `operation_id`); array form: all six elements.
const json::RecordMeta& describe(json::Tag<JsonOperationRequest>) {
  // Built in a lambda because two settings are applied after json::record; the function-local
  // static is initialised on the first call only.
  static const json::RecordMeta m = [] {
    json::RecordMeta r = json::record<JsonOperationRequest>("JsonOperationRequest", json::Unknown::Skip, {
        json::field<&JsonOperationRequest::command>("command"),
        json::field<&JsonOperationRequest::operation_id>("operation_id"),
        json::field<&JsonOperationRequest::evidence>("evidence").defaulted(),
        json::field<&JsonOperationRequest::strict>("strict").defaulted(),
        json::field<&JsonOperationRequest::require_complete>("require_complete").defaulted(),
        json::field<&JsonOperationRequest::at_step>("at_step").defaulted(),
    });
    r.report_missing_first("operation_id");
    // With this set, the array form must carry all six elements: a two-element array fails with
    // "invalid length 2, expected ... with 6 elements".
    r.array_needs_all = true;
    return r;
  }();
  return m;
}

namespace {

std::string dec(std::uint64_t v) { return std::to_string(v); }

// Writes a member name with its leading comma, leaving the comma out only right after an opening
// brace, so the first member of each object needs no special case. out must be non-empty
// (out.back()), which each writer here ensures by starting with '{'.
void key(std::string_view k, std::string& out) {
  out += out.back() == '{' ? "" : ",";
  json::write_json_string(k, out);
  out += ':';
}
void str(std::string_view v, std::string& out) { json::write_json_string(v, out); }
void opt_str(const std::optional<std::string>& v, std::string& out) {
  if (v)
    str(*v, out);
  else
    out += "null";
}

// Unavailable, and any value outside the three enumerators, falls through the switch to
// "unavailable".
std::string_view replay_verdict_name(ReplayVerdict v) {
  switch (v) {
    case ReplayVerdict::Pass: return "pass";
    case ReplayVerdict::Fail: return "fail";
    case ReplayVerdict::Unavailable: break;
  }
  return "unavailable";
}

// A count that is present but zero, as with session_logs [[]], makes evidence incomplete; an
// absent count (nullopt) does not by itself.
bool incomplete(const EvidenceValidation& v) {
  return v.unparseable_records > 0 || v.unparseable_events > 0 || v.unparseable_checkpoints > 0 ||
         (v.session_events && *v.session_events == 0) || (v.checkpoints && *v.checkpoints == 0);
}

// Takes a run already sorted by step. With at_step, only records at or below that step are
// re-encoded and validated; without it the raw journal strings are validated. The verdict then
// comes from the C3 rule of the first remaining segment.
ReplayToStep replay_over_run(std::string_view operation_id, const std::vector<wire::KernelRecord>& run,
                             const JsonEvidence& evidence, bool strict, std::optional<std::uint64_t> at_step) {
  ReplayToStep out;
  out.operation_id = std::string(operation_id);
  out.at_step = at_step;
  std::vector<std::string> compared;
  for (const wire::KernelRecord& r : run) {
    // Example: steps 0, 1, 2 with at_step 1 keep steps 0 and 1, so compared_steps is 2.
    if (at_step && r.step_seq > *at_step) continue;
    compared.push_back(r.record_bytes());
  }
  out.compared_steps = compared.size();
  EvidenceValidation v;
  // The re-encoded prefix holds no undecodable strings, so the loop below restores one unparseable
  // count; without it a garbage string would go unnoticed under at_step.
  if (at_step) {
    v = verify_journal_evidence(compared, evidence.session_logs, evidence.checkpoints, strict);
    // A supplied journal string that does not decode, of any operation, counts once.
    for (const std::string& text : evidence.journal)
      if (!wire::RecordProjection::decode(text).ok()) {
        v.unparseable_records = base::sat_inc(v.unparseable_records);
        break;
      }
  } else {
    v = verify_journal_evidence(evidence.journal, evidence.session_logs, evidence.checkpoints, strict);
  }
  out.validation = v.for_operation(operation_id);
  const OperationSegment* segment = out.validation.segments.empty() ? nullptr : &out.validation.segments.front();
  // Checks run in order: incompleteness, then a missing step, then a missing segment. So empty
  // evidence with at_step 0 reads "operation o has no step 0", while without at_step it reads
  // "operation has no complete records".
  if (incomplete(out.validation)) {
    out.first_divergence = "journal evidence is incomplete or unparseable";
  } else if (at_step && std::none_of(run.begin(), run.end(),
                                     [&](const wire::KernelRecord& r) { return r.step_seq == *at_step; })) {
    out.first_divergence = "operation " + std::string(operation_id) + " has no step " + dec(*at_step);
  } else if (segment == nullptr) {
    out.first_divergence = "operation has no complete records";
  } else {
    // Any C3 status other than Pass or Fail maps to Unavailable, and C3's detail becomes
    // first_divergence. With no C3 outcome, the verdict stays Unavailable with first_divergence
    // null.
    auto c3 = std::find_if(segment->rules.begin(), segment->rules.end(),
                           [](const RuleOutcome& r) { return r.rule == "C3"; });
    if (c3 != segment->rules.end()) {
      if (c3->status == RuleStatus::Pass) {
        out.verdict = ReplayVerdict::Pass;
      } else {
        out.verdict = c3->status == RuleStatus::Fail ? ReplayVerdict::Fail : ReplayVerdict::Unavailable;
        out.first_divergence = c3->detail;
      }
    }
  }
  return out;
}

enum class VerifyVerdict : std::uint8_t { Pass, Degraded, Fail, Unavailable };

// Precedence: no segments, or missing session logs or checkpoints under require_complete, give
// Unavailable. Any failed rule anywhere then gives Fail, even over incomplete evidence.
// Incompleteness then gives Unavailable. Degraded is read from segments.front() only, so degraded
// rules in later segments leave the verdict at pass.
VerifyVerdict verify_verdict(const EvidenceValidation& v, bool require_complete) {
  auto failed = [](const std::vector<RuleOutcome>& rules) {
    return std::any_of(rules.begin(), rules.end(), [](const RuleOutcome& r) { return r.status == RuleStatus::Fail; });
  };
  if (v.segments.empty() || (require_complete && (!v.session_events || !v.checkpoints)))
    return VerifyVerdict::Unavailable;
  for (const OperationSegment& s : v.segments)
    if (failed(s.rules)) return VerifyVerdict::Fail;
  if (failed(v.cross_checks) || failed(v.checkpoint_checks)) return VerifyVerdict::Fail;
  if (incomplete(v)) return VerifyVerdict::Unavailable;
  const auto& first = v.segments.front().rules;
  if (std::any_of(first.begin(), first.end(), [](const RuleOutcome& r) { return r.status == RuleStatus::Degraded; }))
    return VerifyVerdict::Degraded;
  return VerifyVerdict::Pass;
}

std::string_view verify_verdict_name(VerifyVerdict v) {
  switch (v) {
    case VerifyVerdict::Pass: return "pass";
    case VerifyVerdict::Degraded: return "degraded";
    case VerifyVerdict::Fail: return "fail";
    case VerifyVerdict::Unavailable: break;
  }
  return "unavailable";
}

// Bytes that do not decode as a normalized input are reported as "unknown" rather than failing the
// whole report.
std::string_view input_kind(const wire::KernelRecord& r) {
  auto in = input::NormalizedInput::from_canonical_bytes(r.canonical_input);
  if (!in.ok()) return "unknown";
  return json::tag_name(in.value().input);
}

std::string write_verify_report(const JsonOperationRequest& req, const EvidenceValidation& v) {
  std::string out = "{";
  key("command", out);
  str("verify", out);
  key("operation_id", out);
  str(req.operation_id, out);
  key("require_complete", out);
  out += req.require_complete ? "true" : "false";
  key("schema", out);
  str("verifiable-report/v2", out);
  key("validation", out);
  write_validation(v, out);
  key("verdict", out);
  // The verdict is recomputed from the narrowed validation and the request's require_complete
  // flag.
  str(verify_verdict_name(verify_verdict(v, req.require_complete)), out);
  out += '}';
  return out;
}

std::string write_inspect_report(const JsonOperationRequest& req, const EvidenceValidation& v,
                                 const std::vector<wire::KernelRecord>& run) {
  auto opt_u64 = [](const std::optional<std::uint64_t>& n, std::string& out) { out += n ? dec(*n) : "null"; };
  std::string out = "{";
  key("command", out);
  str("inspect", out);
  key("evidence", out);
  out += '{';
  key("checkpoints", out);
  opt_u64(v.checkpoints, out);
  key("journal_records", out);
  // Counts every supplied string, including undecodable ones and those of other operations: three
  // records plus "[]" give 4.
  out += dec(req.evidence.journal.size());
  key("session_events", out);
  opt_u64(v.session_events, out);
  out += '}';
  key("operation_id", out);
  str(req.operation_id, out);
  key("records", out);
  out += '[';
  for (std::size_t i = 0; i < run.size(); ++i) {
    const wire::KernelRecord& r = run[i];
    // key() adds commas only between members, so commas between the record objects are written
    // here.
    if (i) out += ',';
    out += '{';
    key("input_id", out);
    str(r.input_id.str(), out);
    key("input_kind", out);
    str(input_kind(r), out);
    key("previous_record_digest", out);
    if (r.previous_record_digest)
      str(r.previous_record_digest->str(), out);
    else
      out += "null";
    key("record_digest", out);
    str(r.record_digest.str(), out);
    key("step_digest", out);
    str(r.step_digest.str(), out);
    key("step_seq", out);
    // step_seq is written as a quoted decimal string, like at_step in the replay and fork reports,
    // while counts stay bare numbers.
    str(dec(r.step_seq), out);
    out += '}';
  }
  out += ']';
  key("schema", out);
  str("verifiable-report/v2", out);
  key("validation", out);
  write_validation(v, out);
  out += '}';
  return out;
}

}  // namespace

// Strings that fail to decode or name another operation are dropped here without a count;
// verify_journal_evidence is what counts unparseable records.
std::vector<wire::KernelRecord> collect_operation_records(std::string_view operation_id,
                                                          const std::vector<std::string>& journal) {
  std::vector<wire::KernelRecord> run;
  for (const std::string& text : journal) {
    auto r = wire::RecordProjection::decode(text);
    if (r.ok() && r.value().operation_id.str() == operation_id) run.push_back(std::move(r).value());
  }
  std::stable_sort(run.begin(), run.end(),
                   [](const wire::KernelRecord& a, const wire::KernelRecord& b) { return a.step_seq < b.step_seq; });
  return run;
}

ReplayToStep replay_operation_to_step(std::string_view operation_id, const JsonEvidence& evidence, bool strict,
                                      std::optional<std::uint64_t> at_step) {
  return replay_over_run(operation_id, collect_operation_records(operation_id, evidence.journal), evidence, strict,
                         at_step);
}

base::Result<ForkBoundary, std::string> fork_operation_at_step(std::string_view operation_id,
                                                               const JsonEvidence& evidence, bool strict,
                                                               std::uint64_t at_step) {
  const std::vector<wire::KernelRecord> run = collect_operation_records(operation_id, evidence.journal);
  ReplayToStep replay = replay_over_run(operation_id, run, evidence, strict, at_step);
  // The replay's first_divergence becomes the error text, for example C3's detail on a broken
  // chain; the fixed text covers a replay that left it null.
  if (replay.verdict != ReplayVerdict::Pass)
    return base::err(replay.first_divergence ? *replay.first_divergence : std::string("fork boundary is not verifiable"));
  // In the stable-sorted run, find_if picks the earliest supplied record at that step as the
  // parent.
  auto at = std::find_if(run.begin(), run.end(), [&](const wire::KernelRecord& r) { return r.step_seq == at_step; });
  if (at == run.end()) return base::err("operation " + std::string(operation_id) + " has no step " + dec(at_step));
  ForkBoundary f;
  f.operation_id = std::string(operation_id);
  f.parent_record_digest = at->record_digest.str();
  f.parent_input_id = at->input_id.str();
  f.at_step = at_step;
  // Counts records up to and including the fork step: steps 0, 1, 2 forked at 1 give 2.
  f.source_records = static_cast<std::uint64_t>(
      std::count_if(run.begin(), run.end(), [&](const wire::KernelRecord& r) { return r.step_seq <= at_step; }));
  return f;
}

std::string write_replay_report(const ReplayToStep& r) {
  std::string out = "{";
  key("at_step", out);
  if (r.at_step)
    str(dec(*r.at_step), out);
  else
    out += "null";
  key("command", out);
  str("replay", out);
  key("compared_steps", out);
  out += dec(r.compared_steps);
  key("first_divergence", out);
  opt_str(r.first_divergence, out);
  key("operation_id", out);
  str(r.operation_id, out);
  key("schema", out);
  str("verifiable-report/v2", out);
  key("validation", out);
  write_validation(r.validation, out);
  key("verdict", out);
  str(replay_verdict_name(r.verdict), out);
  out += '}';
  return out;
}

std::string write_fork_report(const ForkBoundary& f) {
  std::string out = "{";
  key("at_step", out);
  str(dec(f.at_step), out);
  key("operation_id", out);
  str(f.operation_id, out);
  key("parent_input_id", out);
  str(f.parent_input_id, out);
  key("parent_record_digest", out);
  str(f.parent_record_digest, out);
  key("schema", out);
  str("verifiable-fork/v2", out);
  key("source_records", out);
  out += dec(f.source_records);
  out += '}';
  return out;
}

base::Result<std::string, std::string> run_verifiable_request(std::string_view request) {
  // The reader's arena starts on this 1024-byte stack buffer, which lives as long as the reader
  // and the decoded request.
  alignas(16) char initial[1024];
  json::Arena arena(initial, sizeof initial);
  json::Reader reader(request, arena);
  // The nesting budget covers the whole request, skipped members included.
  reader.limit_skipped(true);
  auto decoded = json::read_json<JsonOperationRequest>(reader);
  if (!decoded.ok()) return base::err("invalid verifiable request: " + decoded.error().text());
  // finish rejects any text after the request value, reported as "trailing characters".
  if (auto end = reader.finish(); !end.ok()) return base::err("invalid verifiable request: " + end.error().text());
  const JsonOperationRequest& req = decoded.value();
  const JsonEvidence& ev = req.evidence;
  // Commands match exactly ("Verify" is unknown) and only after the whole request has decoded, so
  // a decoding fault wins over an unknown command.
  if (req.command == "verify") {
    // Validating all the evidence before narrowing means an undecodable string anywhere in the
    // journal still counts against the operation.
    EvidenceValidation v = verify_journal_evidence(ev.journal, ev.session_logs, ev.checkpoints, req.strict);
    return write_verify_report(req, v.for_operation(req.operation_id));
  }
  if (req.command == "replay")
    return write_replay_report(replay_operation_to_step(req.operation_id, ev, req.strict, req.at_step));
  if (req.command == "inspect") {
    EvidenceValidation v = verify_journal_evidence(ev.journal, ev.session_logs, ev.checkpoints, req.strict);
    return write_inspect_report(req, v.for_operation(req.operation_id),
                                collect_operation_records(req.operation_id, ev.journal));
  }
  if (req.command == "fork") {
    // A null or absent at_step stops fork here, before any evidence is read.
    if (!req.at_step) return base::err(std::string("fork requires at_step"));
    auto f = fork_operation_at_step(req.operation_id, ev, req.strict, *req.at_step);
    if (!f.ok()) return base::err(std::move(f).error());
    return write_fork_report(f.value());
  }
  return base::err("unknown verifiable command: " + req.command);
}

}  // namespace kernel::verify
