#include "verify/results.hpp"

#include <limits>

#include "json/write.hpp"

namespace kernel::verify {

std::string_view rule_status_name(RuleStatus s) {
  switch (s) {
    case RuleStatus::Pass: return "pass";
    case RuleStatus::Fail: return "fail";
    case RuleStatus::Degraded: break;
  }
  return "degraded";
}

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

std::optional<std::uint64_t> parse_decimal_u64(std::string_view t) {
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<std::pair<std::string_view, std::uint64_t>> split_effect_id(std::string_view id) {
  constexpr std::string_view kEffect = ":effect:", kStep = ":step:";
  const auto e = id.rfind(kEffect);
  if (e == std::string_view::npos) return std::nullopt;
  const std::string_view head = id.substr(0, e);
  const auto s = head.rfind(kStep);
  if (s == std::string_view::npos) return std::nullopt;
  auto n = parse_decimal_u64(head.substr(s + kStep.size()));
  if (!n) return std::nullopt;
  return std::make_pair(head.substr(0, s), *n);
}

std::string join_findings(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += "; ";
    out += parts[i];
  }
  return out;
}

namespace {

void key(std::string_view k, std::string& out) {
  json::write_json_string(k, out);
  out += ':';
}

void u64(std::uint64_t v, std::string& out) { out += std::to_string(v); }

void opt_u64(const std::optional<std::uint64_t>& v, std::string& out) {
  if (v)
    u64(*v, out);
  else
    out += "null";
}

void rule(const RuleOutcome& r, std::string& out) {
  out += '{';
  key("detail", out);
  json::write_json_string(r.detail, out);
  out += ',';
  key("rule", out);
  json::write_json_string(r.rule, out);
  out += ',';
  key("verdict", out);
  json::write_json_string(rule_status_name(r.status), out);
  out += '}';
}

void segment(const OperationSegment& s, std::string& out) {
  out += '{';
  key("degraded_hops", out);
  out += '[';
  for (std::size_t i = 0; i < s.degraded_hops.size(); ++i) {
    const DegradedHop& h = s.degraded_hops[i];
    if (i) out += ',';
    out += '{';
    key("ordinal", out);
    u64(h.ordinal, out);
    out += ',';
    key("reason", out);
    json::write_json_string(h.reason, out);
    out += ',';
    key("step_seq", out);
    opt_u64(h.step_seq, out);
    out += '}';
  }
  out += "],";
  key("hops", out);
  u64(s.hops, out);
  out += ',';
  key("operation_id", out);
  json::write_json_string(s.operation_id, out);
  out += ',';
  key("rules", out);
  write_rule_outcomes(s.rules, out);
  out += '}';
}

}  // namespace

void write_rule_outcomes(const std::vector<RuleOutcome>& rules, std::string& out) {
  out += '[';
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (i) out += ',';
    rule(rules[i], out);
  }
  out += ']';
}

void write_validation(const EvidenceValidation& v, std::string& out) {
  out += '{';
  key("checkpoint_checks", out);
  write_rule_outcomes(v.checkpoint_checks, out);
  out += ',';
  key("checkpoints", out);
  opt_u64(v.checkpoints, out);
  out += ',';
  key("cross_checks", out);
  write_rule_outcomes(v.cross_checks, out);
  out += ',';
  key("deferred", out);
  out += '[';
  for (std::size_t i = 0; i < v.deferred.size(); ++i) {
    if (i) out += ',';
    json::write_json_string(v.deferred[i], out);
  }
  out += "],";
  key("segments", out);
  out += '[';
  for (std::size_t i = 0; i < v.segments.size(); ++i) {
    if (i) out += ',';
    segment(v.segments[i], out);
  }
  out += "],";
  key("session_events", out);
  opt_u64(v.session_events, out);
  out += ',';
  key("unparseable_checkpoints", out);
  u64(v.unparseable_checkpoints, out);
  out += ',';
  key("unparseable_events", out);
  u64(v.unparseable_events, out);
  out += ',';
  key("unparseable_records", out);
  u64(v.unparseable_records, out);
  out += '}';
}

}  // namespace kernel::verify
