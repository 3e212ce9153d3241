/*
 * Implements the names, text helpers and JSON descriptions of the verification result types. Each
 * describe overload lists its record's members in ascending key order, so the written keys come
 * out sorted, and optional counts are written as null when absent. for_operation narrows a
 * validation to one operation's segments, and split_effect_id reads a minted effect id back into
 * its operation and step.
 */
#include "verify/results.hpp"

#include <limits>

#include "base/decimal.hpp"
#include "json/decode.hpp"
#include "json/write.hpp"

namespace kernel::verify {

// Degraded falls out of the switch to the final return, as does any value the switch does not
// list.
std::string_view rule_status_name(RuleStatus s) {
  switch (s) {
    case RuleStatus::Pass: return "pass";
    case RuleStatus::Fail: return "fail";
    case RuleStatus::Degraded: break;
  }
  return "degraded";
}

// Everything but segments is copied whole, so cross checks and checkpoint checks still cover all
// operations. Segments match by exact id, so asking for "(unattributed)" also keeps the
// unattributed segment.
EvidenceValidation EvidenceValidation::for_operation(std::string_view operation_id) const {
  EvidenceValidation out;
  out.session_events = session_events;
  out.checkpoints = checkpoints;
  for (const OperationSegment& s : segments)
    if (s.operation_id == operation_id) out.segments.push_back(s);
  out.cross_checks = cross_checks;
  out.checkpoint_checks = checkpoint_checks;
  out.deferred = deferred;
  out.unparseable_records = unparseable_records;
  out.unparseable_events = unparseable_events;
  out.unparseable_checkpoints = unparseable_checkpoints;
  return out;
}

// DigestMismatch, and any value not listed, falls through to "record_corrupted".
std::string_view record_refusal_name(wire::ChainError::Kind k) {
  switch (k) {
    case wire::ChainError::Kind::NotCanonical: return "malformed_envelope";
    case wire::ChainError::Kind::ChainBroken: return "transaction_conflict";
    case wire::ChainError::Kind::DigestMismatch: break;
  }
  return "record_corrupted";
}

std::string record_refusal_text(const wire::ChainError& e) {
  std::string out(record_refusal_name(e.kind));
  out += ": ";
  out += e.message;
  return out;
}

std::string kernel_error_text(const wire::KernelError& e) {
  std::string out(wire::kernel_error_code_name(e.code));
  out += ": ";
  out += e.message;
  return out;
}

// For "ab:step:3:effect:7" the head is "ab:step:3" and the result is ("ab", 3). For
// "x:step:2:step:5:effect:1" it is ("x:step:2", 5). The returned view points into id, so id must
// outlive it.
std::optional<std::pair<std::string_view, std::uint64_t>> split_effect_id(std::string_view id) {
  constexpr std::string_view kEffect = ":effect:", kStep = ":step:";
  const auto e = id.rfind(kEffect);
  if (e == std::string_view::npos) return std::nullopt;
  const std::string_view head = id.substr(0, e);
  const auto s = head.rfind(kStep);
  if (s == std::string_view::npos) return std::nullopt;
  auto n = base::parse_decimal_u64(head.substr(s + kStep.size()));
  if (!n) return std::nullopt;
  return std::make_pair(head.substr(0, s), *n);
}

// An empty list gives an empty string, and a single part is returned without a separator.
std::string join_findings(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += "; ";
    out += parts[i];
  }
  return out;
}

// The written form: every object's members in byte order of their keys (declared in that
// order), absent counts as null.
using json::field;
using json::Unknown;

const json::UnitsMeta& describe(json::Tag<RuleStatus>) {
  // The names are listed in the enum's declared order.
  static const json::UnitsMeta m = json::units<RuleStatus>("RuleStatus", {"pass", "fail", "degraded"});
  return m;
}

// status is written under the key "verdict", which keeps the three keys in ascending order.
const json::RecordMeta& describe(json::Tag<RuleOutcome>) {
  using R = RuleOutcome;
  static const json::RecordMeta m = json::record<R>(
      "RuleOutcome", Unknown::Refuse,
      {field<&R::detail>("detail"), field<&R::rule>("rule"), field<&R::status>("verdict")});
  return m;
}

const json::RecordMeta& describe(json::Tag<DegradedHop>) {
  using H = DegradedHop;
  static const json::RecordMeta m = json::record<H>(
      "DegradedHop", Unknown::Refuse,
      {field<&H::ordinal>("ordinal"), field<&H::reason>("reason"),
       field<&H::step_seq>("step_seq").optional().null_when_absent()});
  return m;
}

const json::RecordMeta& describe(json::Tag<OperationSegment>) {
  using S = OperationSegment;
  // The unattributed flag is not listed, so it is never written; that segment is told apart only
  // by its "(unattributed)" id.
  static const json::RecordMeta m = json::record<S>(
      "OperationSegment", Unknown::Refuse,
      {field<&S::degraded_hops>("degraded_hops"), field<&S::hops>("hops"),
       field<&S::operation_id>("operation_id"), field<&S::rules>("rules")});
  return m;
}

const json::RecordMeta& describe(json::Tag<EvidenceValidation>) {
  using V = EvidenceValidation;
  // checkpoints and session_events are null when no checkpoints or session logs were supplied; the
  // three unparseable counts are always written.
  static const json::RecordMeta m = json::record<V>(
      "EvidenceValidation", Unknown::Refuse,
      {field<&V::checkpoint_checks>("checkpoint_checks"),
       field<&V::checkpoints>("checkpoints").optional().null_when_absent(),
       field<&V::cross_checks>("cross_checks"), field<&V::deferred>("deferred"), field<&V::segments>("segments"),
       field<&V::session_events>("session_events").optional().null_when_absent(),
       field<&V::unparseable_checkpoints>("unparseable_checkpoints"),
       field<&V::unparseable_events>("unparseable_events"),
       field<&V::unparseable_records>("unparseable_records")});
  return m;
}

// Both writers serialise through the json library using the describe entries above.
void write_rule_outcomes(const std::vector<RuleOutcome>& rules, std::string& out) {
  json::Writer w{out, false};
  json::write(rules, w);
}

void write_validation(const EvidenceValidation& v, std::string& out) {
  json::Writer w{out, false};
  json::write(v, w);
}

}  // namespace kernel::verify
