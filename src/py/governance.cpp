// Governance: a standalone governance pipeline for the host, configured call by call and
// answered by the same pipeline code every operation uses. Every method converts all
// its arguments before it takes the exclusive borrow, so a raising call changes nothing.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "governance/pipeline.hpp"
#include "json/reader.hpp"
#include "py/records.hpp"

namespace kernel::py {
namespace {

namespace gov = kernel::governance;
using config::PolicyAction;

// Per-instance record: the pipeline that answers evaluate, plus the identity set_identity stores.
// construct_governance replaces the pipeline with one built from the default action.
struct GovernanceData {
  gov::GovernancePipeline pipeline;
  // The caller identity that accompanies every evaluation; no stage reads it.
  std::string agent_id = "anonymous";
  // Empty until set_identity is called.
  std::string session_id;
};

// Reaches the pipeline without a borrow of its own; evaluate calls it only while it holds an
// ExclusiveBorrow.
gov::GovernancePipeline& pipeline(PyObject* self) { return as<GovernanceData>(self)->rec.pipeline; }

// "allow", "deny" and "ask_user"; any other text raises ValueError with the decoder's
// own refusal, so a misspelt action never silently admits.
bool action_arg(const Args& a, std::size_t i, PolicyAction& out) {
  std::string text;
  if (!a.get(i, text)) return false;
  auto r = json::unit_from_str<PolicyAction>(text);
  if (!r.ok()) {
    // The decoder's error text becomes the ValueError message. If building the Python string
    // fails, that exception is left set instead, and the call still fails.
    const std::string msg = r.error().text();
    PyRef m = PyRef::steal(PyUnicode_FromStringAndSize(msg.data(), static_cast<Py_ssize_t>(msg.size())));
    if (m) PyErr_SetObject(PyExc_ValueError, m.get());
    return false;
  }
  out = r.value();
  return true;
}

// Shared tail of every setter: take the exclusive borrow, return null if it cannot be had, apply f
// to the record, return None. Callers convert everything first, so f itself has no failure path.
template <class F>
PyObject* mutate(PyObject* self, F&& f) {
  ExclusiveBorrow b(self);
  if (!b.ok()) return nullptr;
  f(as<GovernanceData>(self)->rec);
  Py_RETURN_NONE;
}

// Both strings are converted before either field changes, so a failed second argument leaves the
// old identity in place.
PyObject* set_identity(PyObject* self, Args& a) {
  std::string agent, session;
  if (!a.get(0, agent) || !a.get(1, session)) return nullptr;
  return mutate(self, [&](GovernanceData& r) {
    r.agent_id = std::move(agent);
    r.session_id = std::move(session);
  });
}

PyObject* add_permission_rule(PyObject* self, Args& a) {
  std::string pattern;
  // The Allow initial value is only a placeholder; action_arg either overwrites it or the call
  // returns null.
  PolicyAction action = PolicyAction::Allow;
  if (!a.get(0, pattern) || !action_arg(a, 1, action)) return nullptr;
  return mutate(self, [&](GovernanceData& r) { r.pipeline.add_rule(std::move(pattern), action); });
}

PyObject* block_tool(PyObject* self, Args& a) {
  std::string name;
  if (!a.get(0, name)) return nullptr;
  return mutate(self, [&](GovernanceData& r) { r.pipeline.veto(std::move(name)); });
}

PyObject* set_rate_limit(PyObject* self, Args& a) {
  std::string tool;
  std::uint32_t max_calls = 0;
  std::uint64_t window_ms = 0;
  if (!a.get(0, tool) || !a.get(1, max_calls) || !a.get(2, window_ms)) return nullptr;
  // The Python order is (tool, max_calls, window_ms), but the stored limit is {window_ms,
  // max_calls}: set_rate_limit("search", 5, 60000) stores {60000, 5}.
  return mutate(self, [&](GovernanceData& r) { r.pipeline.set_rate_limit(std::move(tool), {window_ms, max_calls}); });
}

PyObject* require_param(PyObject* self, Args& a) {
  // The check is built in a local, so a failed get discards it before the pipeline sees it; the
  // two setters below work the same way.
  gov::ParamCheck c;
  if (!a.get(0, c.tool) || !a.get(1, c.param_path)) return nullptr;
  c.kind = gov::ParamCheck::Kind::Required;
  return mutate(self, [&](GovernanceData& r) { r.pipeline.add_constraint(std::move(c)); });
}

PyObject* allow_param_values(PyObject* self, Args& a) {
  gov::ParamCheck c;
  if (!a.get(0, c.tool) || !a.get(1, c.param_path) || !a.get(2, c.values)) return nullptr;
  c.kind = gov::ParamCheck::Kind::Enum;
  return mutate(self, [&](GovernanceData& r) { r.pipeline.add_constraint(std::move(c)); });
}

PyObject* limit_param_range(PyObject* self, Args& a) {
  gov::ParamCheck c;
  // min and max default to None per the signature, so either bound may be omitted.
  if (!a.get(0, c.tool) || !a.get(1, c.param_path) || !a.get(2, c.min) || !a.get(3, c.max)) return nullptr;
  c.kind = gov::ParamCheck::Kind::Range;
  return mutate(self, [&](GovernanceData& r) { r.pipeline.add_constraint(std::move(c)); });
}

PyObject* set_time(PyObject* self, Args& a) {
  std::uint64_t now = 0;
  if (!a.get(0, now)) return nullptr;
  return mutate(self, [&](GovernanceData& r) { r.pipeline.set_time(now); });
}

// Maps the core decision to the host record: only deny and ask_user carry a reason, and only
// rate_limited carries retry_after_ms, widened to a double.
GovernanceVerdictData verdict_of(gov::GovernanceDecision&& d) {
  GovernanceVerdictData v;
  switch (d.kind) {
    case gov::GovernanceDecision::Kind::Allow: v.kind = "allow"; break;
    case gov::GovernanceDecision::Kind::Deny: v.kind = "deny"; v.reason = std::move(d.reason); break;
    case gov::GovernanceDecision::Kind::RateLimited:
      v.kind = "rate_limited";
      v.retry_after_ms = static_cast<double>(d.retry_after_ms);
      break;
    case gov::GovernanceDecision::Kind::AskUser: v.kind = "ask_user"; v.reason = std::move(d.reason); break;
  }
  return v;
}

// Takes its own borrow instead of using mutate because it returns a verdict. The borrow covers the
// whole evaluation, including any stretch outside_lock runs without the lock.
PyObject* evaluate(PyObject* self, Args& a) {
  std::string tool, args_json;
  if (!a.get(0, tool) || !a.get(1, args_json)) return nullptr;
  GovernanceVerdictData v;
  {
    ExclusiveBorrow b(self);
    if (!b.ok()) return nullptr;
    v = outside_lock(args_json.size() >= kLongInputBytes, [&] {
      // The parsed arguments live in this arena, which outlives the pipeline call that reads them.
      json::Arena arena;
      auto args = json::parse(args_json, arena);
      // Neither agent_id nor session_id is passed; the request holds the tool name, the parsed
      // arguments and an empty string.
      if (args.ok()) return verdict_of(pipeline(self).evaluate({tool, args.value(), ""}));
      // Not an error: a deny verdict, and no stage runs, so nothing is recorded.
      GovernanceVerdictData deny;
      deny.kind = "deny";
      deny.reason = "tool arguments are not valid JSON: " + args.error().text();
      return deny;
    });
  }
  // The verdict object is built only after the borrow's scope has closed.
  return make_governance_verdict(std::move(v));
}

constexpr FunctionDecl kSetIdentity{"Governance", "set_identity", signature("($self, agent_id, session_id)"), "",
                                    &set_identity};
constexpr FunctionDecl kAddRule{"Governance", "add_permission_rule", signature("($self, pattern, action)"), "",
                                &add_permission_rule};
constexpr FunctionDecl kBlockTool{"Governance", "block_tool", signature("($self, name)"), "", &block_tool};
constexpr FunctionDecl kSetRateLimit{"Governance", "set_rate_limit",
                                     signature("($self, tool_name, max_calls, window_ms)"), "", &set_rate_limit};
constexpr FunctionDecl kRequireParam{"Governance", "require_param", signature("($self, tool_name, param_path)"), "",
                                     &require_param};
constexpr FunctionDecl kAllowValues{"Governance", "allow_param_values",
                                    signature("($self, tool_name, param_path, allowed_values)"), "",
                                    &allow_param_values};
constexpr FunctionDecl kLimitRange{"Governance", "limit_param_range",
                                   signature("($self, tool_name, param_path, min=None, max=None)"), "",
                                   &limit_param_range};
constexpr FunctionDecl kSetTime{"Governance", "set_time", signature("($self, now_ms)"), "", &set_time};
constexpr FunctionDecl kEvaluate{"Governance", "evaluate", signature("($self, tool_name, args_json)"), "", &evaluate};

// Static table filled on the first call; the empty entry ends it.
PyMethodDef* governance_methods() {
  static PyMethodDef defs[] = {
      function_def<&kSetIdentity>(), function_def<&kAddRule>(),     function_def<&kBlockTool>(),
      function_def<&kSetRateLimit>(), function_def<&kRequireParam>(), function_def<&kAllowValues>(),
      function_def<&kLimitRange>(),  function_def<&kSetTime>(),      function_def<&kEvaluate>(),
      {},
  };
  return defs;
}

constexpr Signature kGovernanceSig = signature("(default_action=\"allow\")");

bool construct_governance(Args& a, GovernanceData& r) {
  PolicyAction action = PolicyAction::Allow;
  // a[0] is null when default_action is omitted, which keeps Allow.
  if (a[0] != nullptr && !action_arg(a, 0, action)) return false;
  // Replaces the default-built pipeline with one that carries the chosen default action.
  r.pipeline = gov::GovernancePipeline(action);
  return true;
}

// No repr and no fields, so instances expose only the methods above.
constexpr ClassDecl<GovernanceData> kGovernanceDecl{"Governance", &kGovernanceSig, &construct_governance, "",
                                                    nullptr, nullptr, &governance_methods};

}  // namespace

PyTypeObject* governance_type() { return type_once(kGovernanceDecl); }

}  // namespace kernel::py
