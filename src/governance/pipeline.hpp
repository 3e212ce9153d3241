// The governance pipeline: whether one proposed tool call may run.
//
// Four stages in order — parameter constraints, permission rules with a default action,
// vetoed tools, a sliding-window rate limit — each may object; the most severe objection
// is the decision (equal severities keep the earlier stage). The pipeline is a plain
// value: copies compare by content, and its clock is a number its owner sets.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "config/policy_action.hpp"
#include "config/records.hpp"
#include "json/value.hpp"

namespace kernel::governance {

enum class DenyStage : std::uint8_t { Constraint, Permission, Veto };
// "constraint", "permission", "veto".
std::string_view deny_stage_name(DenyStage s);

// Kinds in ascending severity: Allow 0, RateLimited 1, AskUser 2, Deny 3.
struct GovernanceDecision {
  enum class Kind : std::uint8_t { Allow = 0, RateLimited = 1, AskUser = 2, Deny = 3 };
  Kind kind = Kind::Allow;
  std::uint64_t retry_after_ms = 0;  // RateLimited
  std::string reason;                // AskUser, Deny
  DenyStage stage = DenyStage::Constraint;  // Deny
  bool operator==(const GovernanceDecision&) const = default;

  static GovernanceDecision allow() { return {}; }
  static GovernanceDecision rate_limited(std::uint64_t ms) { return {Kind::RateLimited, ms, {}, DenyStage::Constraint}; }
  static GovernanceDecision ask_user(std::string reason) { return {Kind::AskUser, 0, std::move(reason), DenyStage::Constraint}; }
  static GovernanceDecision deny(std::string reason, DenyStage stage) { return {Kind::Deny, 0, std::move(reason), stage}; }
  unsigned severity() const { return static_cast<unsigned>(kind); }
};

// One proposed call. `args` is normally the object of the call's arguments; no stage
// reads `caller`.
struct GovernanceRequest {
  std::string_view tool_name;
  const json::Node& args;
  std::string_view caller;
};

struct RateLimit {
  std::uint64_t window_ms = 60000;
  std::uint32_t max_calls = 60;
  bool operator==(const RateLimit&) const = default;
};

// One parameter constraint as the pipeline holds it: range bounds as doubles.
struct ParamCheck {
  enum class Kind : std::uint8_t { Required, Enum, Range };
  std::string tool;
  std::string param_path;
  Kind kind = Kind::Required;
  std::vector<std::string> values;  // Enum
  std::optional<double> min;        // Range
  std::optional<double> max;        // Range
  bool operator==(const ParamCheck&) const = default;
};

// The JSON Pointer a parameter path stands for: "/" + path with every "." as "/",
// resolved by RFC 6901. nullptr when it reaches nothing.
const json::Node* resolve_param_path(const json::Node& args, std::string_view param_path);

// Plain decimal without exponent, fewest round-trip digits, whole values without a
// fractional part: 5, 0.25, -3, 0.0000015, 100000000000000000000.
std::string number_text(double v);

// Whether a permission-rule pattern matches a tool name ("*", "prefix*", "*suffix", exact).
bool rule_pattern_matches(std::string_view pattern, std::string_view name);

// Transparent string hashing so lookups by string_view allocate nothing.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
struct NameEq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
};
template <class V>
using NameMap = std::unordered_map<std::string, V, NameHash, NameEq>;
using NameSet = std::unordered_set<std::string, NameHash, NameEq>;

// Call times of one tool, oldest first: a queue in one array (copied with one
// allocation), its consumed front compacted away once it outweighs the live part.
class CallWindow {
 public:
  CallWindow() = default;
  CallWindow(std::initializer_list<std::uint64_t> times) : times_(times) {}

  bool empty() const { return head_ == times_.size(); }
  std::size_t size() const { return times_.size() - head_; }
  std::uint64_t front() const { return times_[head_]; }
  const std::uint64_t* begin() const { return times_.data() + head_; }
  const std::uint64_t* end() const { return times_.data() + times_.size(); }
  void push_back(std::uint64_t t) { times_.push_back(t); }
  void pop_front();

  friend bool operator==(const CallWindow& a, const CallWindow& b);

 private:
  std::vector<std::uint64_t> times_;
  std::size_t head_ = 0;
};
using CallWindows = NameMap<CallWindow>;

class GovernancePipeline {
 public:
  // No rules, no constraints, no vetoes, no per-tool limits, no windows, clock 0.
  GovernancePipeline() = default;
  explicit GovernancePipeline(config::PolicyAction default_action) : default_action_(default_action) {}

  // Configuration, in the order the stages try them.
  void add_rule(std::string pattern, config::PolicyAction action);
  void add_constraint(ParamCheck check);
  void veto(std::string tool);
  // Sets (or replaces) a tool's limit; calls already recorded for it stay.
  void set_rate_limit(std::string tool, RateLimit limit);
  void set_hide_denied_tools(bool v) { hide_denied_tools_ = v; }
  void set_time(std::uint64_t now_ms) { now_ms_ = now_ms; }

  bool hide_denied_tools() const { return hide_denied_tools_; }
  std::uint64_t now_ms() const { return now_ms_; }
  config::PolicyAction default_action() const { return default_action_; }

  // All four stages, merged; records the call in its tool's window unless the rate
  // stage refuses it.
  GovernanceDecision evaluate(const GovernanceRequest& request);
  // One stage alone; no side effect. nullopt = no objection.
  std::optional<GovernanceDecision> check_permission(std::string_view tool) const;
  std::optional<GovernanceDecision> check_veto(std::string_view tool) const;

  // The call windows, for checkpoints and for carrying them into a rebuilt pipeline.
  const CallWindows& call_windows() const { return call_windows_; }
  void set_call_windows(CallWindows windows) { call_windows_ = std::move(windows); }

  bool operator==(const GovernancePipeline&) const = default;

 private:
  std::optional<GovernanceDecision> check_constraints(std::string_view tool, const json::Node& args) const;
  std::optional<GovernanceDecision> check_rate(std::string_view tool);

  std::vector<config::PolicyRule> rules_;
  config::PolicyAction default_action_ = config::PolicyAction::Allow;
  std::vector<ParamCheck> constraints_;
  NameSet vetoed_tools_;
  CallWindows call_windows_;
  NameMap<RateLimit> rate_limits_;
  RateLimit default_rate_limit_;
  std::uint64_t now_ms_ = 0;
  bool hide_denied_tools_ = false;
};

}  // namespace kernel::governance
