/*
 * Decides whether one tool call may run by passing it through four checks and keeping the most
 * severe objection. evaluate calls check_constraints, check_permission, check_veto and check_rate
 * in that order. The first three only read configuration, while check_rate reads and appends to
 * the tool's CallWindow at the clock value given to set_time. Constraints find their parameter by
 * walking the argument tree as a JSON Pointer, and permission rules match tool names by star
 * patterns.
 */
#include "governance/pipeline.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "json/debug.hpp"
#include "json/write.hpp"

namespace kernel::governance {

using config::PolicyAction;
using Kind = GovernanceDecision::Kind;

std::string_view deny_stage_name(DenyStage s) {
  switch (s) {
    case DenyStage::Constraint: return "constraint";
    case DenyStage::Permission: return "permission";
    case DenyStage::Veto: return "veto";
  }
  // Reached only for a value outside the three enumerators; it falls back to the first stage's
  // name.
  return "constraint";
}

std::string number_text(double v) {
  std::string out;
  json::write_double(v, json::FloatText::Plain, out);
  return out;
}

namespace {

// Replaces every two-byte sequence "~" + `code` by `with`.
std::string unescape_pass(std::string_view t, char code, char with) {
  std::string out;
  out.reserve(t.size());
  for (std::size_t i = 0; i < t.size(); ++i) {
    // A '~' at the end of the token, or followed by any other character, is copied unchanged.
    if (t[i] == '~' && i + 1 < t.size() && t[i + 1] == code) {
      out += with;
      ++i;
    } else {
      out += t[i];
    }
  }
  return out;
}

// Replaces every "~1" by "/", then every "~0" by "~".
std::string unescape_token(std::string_view t) { return unescape_pass(unescape_pass(t, '1', '/'), '0', '~'); }

// The element an array index token names: decimal digits only, no leading zero unless
// the token is "0", inside the array.
const json::Node* element(const json::Node& seq, std::string_view token) {
  // Leading zeros are refused only for array indices; a map key such as "01" is looked up
  // literally by step.
  if (token.empty() || (token.size() > 1 && token[0] == '0')) return nullptr;
  std::size_t index = 0;
  for (char c : token) {
    if (c < '0' || c > '9') return nullptr;
    // Stops before index * 10 + 9 could wrap size_t, so a 23-digit token yields nullptr rather
    // than a wrapped small index.
    if (index > (std::numeric_limits<std::size_t>::max() - 9) / 10) return nullptr;
    index = index * 10 + static_cast<std::size_t>(c - '0');
  }
  if (index >= seq.len) return nullptr;
  return &seq.items[index];
}

const json::Node* step(const json::Node& at, std::string_view raw) {
  // Scalars have no children, so any token applied to a string, number, bool or null reaches
  // nothing.
  if (at.kind != json::Kind::Map && at.kind != json::Kind::Seq) return nullptr;
  std::string unescaped;
  std::string_view token = raw;
  if (raw.find('~') != std::string_view::npos) {
    // The "~1" pass runs before "~0", so "a~01b" decodes to "a~1b". Decoding "~0" first would turn
    // it into "a~1b" and then "a/b". `unescaped` owns the decoded copy that `token` views, and
    // only tokens containing '~' pay for that copy.
    unescaped = unescape_token(raw);
    token = unescaped;
  }
  return at.kind == json::Kind::Map ? at.find(token) : element(at, token);
}

}  // namespace

const json::Node* resolve_param_path(const json::Node& args, std::string_view param_path) {
  // The pointer "/" + path (dots as slashes) splits into the path's pieces between
  // dots and slashes; the empty path is the one empty token.
  const json::Node* at = &args;
  std::size_t start = 0;
  // The loop runs through i == size so the final piece is stepped too. The empty path steps once
  // with key "", and "a." steps into "a" and then key "".
  for (std::size_t i = 0; i <= param_path.size(); ++i) {
    if (i < param_path.size() && param_path[i] != '.' && param_path[i] != '/') continue;
    at = step(*at, param_path.substr(start, i - start));
    if (at == nullptr) return nullptr;
    start = i + 1;
  }
  return at;
}

// Tried in order: "*" alone, then a trailing star as a prefix test, then a leading star as a
// suffix test, else exact equality. A middle star is literal, "*x*" means prefix "*x", and "**"
// means prefix "*".
bool rule_pattern_matches(std::string_view pattern, std::string_view name) {
  if (pattern == "*") return true;
  if (!pattern.empty() && pattern.back() == '*') return name.starts_with(pattern.substr(0, pattern.size() - 1));
  if (!pattern.empty() && pattern.front() == '*') return name.ends_with(pattern.substr(1));
  return pattern == name;
}

void CallWindow::pop_front() {
  ++head_;
  if (head_ == times_.size()) {
    times_.clear();
    head_ = 0;
  } else if (head_ >= 16 && head_ * 2 >= times_.size()) {
    // Compaction waits until at least 16 entries are consumed and they make up at least half the
    // array. For example, head 16 of 30 erases 16 entries and leaves 14 at head 0. A fully
    // consumed array is simply cleared above.
    times_.erase(times_.begin(), times_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
}

// Compares only the live entries, so windows holding the same pending times are equal whatever
// consumed prefix each still carries.
bool operator==(const CallWindow& a, const CallWindow& b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

void GovernancePipeline::add_rule(std::string pattern, PolicyAction action) {
  // Rules are appended, and check_permission uses the first match, so rules added earlier take
  // precedence.
  rules_.push_back(config::PolicyRule{std::move(pattern), action});
}

void GovernancePipeline::add_constraint(ParamCheck check) { constraints_.push_back(std::move(check)); }

void GovernancePipeline::veto(std::string tool) { vetoed_tools_.insert(std::move(tool)); }

void GovernancePipeline::set_rate_limit(std::string tool, RateLimit limit) {
  // Replacing a limit leaves the tool's CallWindow as it is.
  rate_limits_.insert_or_assign(std::move(tool), limit);
}

namespace {

// Returns the denial for one check, or nullopt. Required refuses only a missing or null value, so
// false, 0 and "" pass. Enum and Range ignore a missing value or one of another JSON kind, so a
// string "20" passes a Range check.
std::optional<GovernanceDecision> check_one(const ParamCheck& c, std::string_view tool, const json::Node* v) {
  switch (c.kind) {
    case ParamCheck::Kind::Required:
      if (v == nullptr || v->is_null())
        return GovernanceDecision::deny("parameter '" + c.param_path + "' is required for '" + std::string(tool) + "'",
                                        DenyStage::Constraint);
      return std::nullopt;
    case ParamCheck::Kind::Enum: {
      if (v == nullptr || v->kind != json::Kind::Str) return std::nullopt;
      const std::string_view s = v->str();
      // With an empty allowed list every string value is denied, and the message lists "[]".
      for (const std::string& allowed : c.values)
        if (allowed == s) return std::nullopt;
      std::string reason = "parameter '" + c.param_path + "' value '" + std::string(s) + "' not in allowed: [";
      for (std::size_t i = 0; i < c.values.size(); ++i) {
        if (i) reason += ", ";
        json::debug_quote(c.values[i], reason);
      }
      reason += ']';
      return GovernanceDecision::deny(std::move(reason), DenyStage::Constraint);
    }
    case ParamCheck::Kind::Range: {
      if (v == nullptr) return std::nullopt;
      double x = 0;
      switch (v->kind) {
        // Integers are widened to double and the bounds compare inclusively, so 1 and 10 both pass
        // a 1..10 range.
        case json::Kind::Uint: x = static_cast<double>(v->u); break;
        case json::Kind::Int: x = static_cast<double>(v->i); break;
        case json::Kind::Float: x = v->f; break;
        default: return std::nullopt;
      }
      if (c.min && x < *c.min)
        return GovernanceDecision::deny(
            "parameter '" + c.param_path + "' value " + number_text(x) + " below minimum " + number_text(*c.min),
            DenyStage::Constraint);
      if (c.max && x > *c.max)
        return GovernanceDecision::deny(
            "parameter '" + c.param_path + "' value " + number_text(x) + " above maximum " + number_text(*c.max),
            DenyStage::Constraint);
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<GovernanceDecision> GovernancePipeline::check_constraints(std::string_view tool,
                                                                        const json::Node& args) const {
  // Only this tool's constraints are checked, in insertion order, and the first failure answers;
  // later violations go unreported.
  for (const ParamCheck& c : constraints_) {
    if (c.tool != tool) continue;
    if (auto d = check_one(c, tool, resolve_param_path(args, c.param_path))) return d;
  }
  return std::nullopt;
}

std::optional<GovernanceDecision> GovernancePipeline::check_permission(std::string_view tool) const {
  // The first matching rule decides even when it allows. The default action applies only when no
  // rule matches.
  for (const config::PolicyRule& r : rules_) {
    if (!rule_pattern_matches(r.tool_pattern, tool)) continue;
    switch (r.action) {
      case PolicyAction::Allow: return std::nullopt;
      case PolicyAction::Deny:
        return GovernanceDecision::deny("tool '" + std::string(tool) + "' denied by rule '" + r.tool_pattern + "'",
                                        DenyStage::Permission);
      case PolicyAction::AskUser:
        return GovernanceDecision::ask_user("tool '" + std::string(tool) + "' requires user approval");
    }
  }
  switch (default_action_) {
    case PolicyAction::Allow: return std::nullopt;
    case PolicyAction::Deny:
      return GovernanceDecision::deny("tool '" + std::string(tool) + "' denied by default policy", DenyStage::Permission);
    case PolicyAction::AskUser:
      return GovernanceDecision::ask_user("tool '" + std::string(tool) + "' requires user approval");
  }
  return std::nullopt;
}

std::optional<GovernanceDecision> GovernancePipeline::check_veto(std::string_view tool) const {
  if (vetoed_tools_.find(tool) == vetoed_tools_.end()) return std::nullopt;
  return GovernanceDecision::deny("tool '" + std::string(tool) + "' is vetoed", DenyStage::Veto);
}

std::optional<GovernanceDecision> GovernancePipeline::check_rate(std::string_view tool) {
  auto lim = rate_limits_.find(tool);
  // A tool without its own limit uses the default, 60 calls per 60000 ms.
  const RateLimit limit = lim == rate_limits_.end() ? default_rate_limit_ : lim->second;
  auto w = call_windows_.find(tool);
  // The window is created even when the call is then refused, so call_windows() gains an entry for
  // each evaluated tool.
  if (w == call_windows_.end()) w = call_windows_.emplace(std::string(tool), CallWindow{}).first;
  CallWindow& q = w->second;
  // Clamped to 0 when the window reaches back before time zero. Times equal to the cutoff are
  // kept, so a call exactly window_ms old still counts.
  const std::uint64_t cutoff = limit.window_ms > now_ms_ ? 0 : now_ms_ - limit.window_ms;
  // Only the oldest end is examined: times appended after the clock moved back wait
  // behind older ones.
  while (!q.empty() && q.front() < cutoff) q.pop_front();
  if (q.empty()) {
    // With max_calls 0 and an empty window the call is refused with retry window_ms and nothing is
    // recorded.
    if (limit.max_calls == 0) return GovernanceDecision::rate_limited(limit.window_ms);
  } else if (q.size() >= limit.max_calls) {
    // oldest + window_ms - now_ms, saturating at the u64 maximum when the sum overflows.
    const std::uint64_t oldest = q.front();
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    if (oldest > kMax - limit.window_ms) return GovernanceDecision::rate_limited(kMax);
    const std::uint64_t until = oldest + limit.window_ms;
    // For example, oldest 1000, window 60000 and now 1500 give until 61000 and retry 59500. When
    // the oldest time sits exactly at the cutoff, until equals now and the retry is 0.
    return GovernanceDecision::rate_limited(until > now_ms_ ? until - now_ms_ : 0);
  }
  q.push_back(now_ms_);
  return std::nullopt;
}

GovernanceDecision GovernancePipeline::evaluate(const GovernanceRequest& request) {
  GovernanceDecision out;
  // Only a strictly more severe decision replaces the current one, so on equal severity the
  // earlier stage's result stands.
  auto merge = [&](std::optional<GovernanceDecision>&& d) {
    if (d && d->severity() > out.severity()) out = std::move(*d);
  };
  merge(check_constraints(request.tool_name, request.args));
  merge(check_permission(request.tool_name));
  merge(check_veto(request.tool_name));
  // Every stage runs even after an earlier denial, so check_rate records calls that constraints or
  // permissions refuse, and those count against the limit.
  merge(check_rate(request.tool_name));
  return out;
}

}  // namespace kernel::governance
