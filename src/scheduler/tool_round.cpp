/*
 * Turns a batch of model tool calls into the kernel's next action. run_tool_round hands a pace
 * call to apply_pace when a loop round is configured; otherwise it records the calls as recent
 * actions and passes them through the repeat fuse, the toolset filter and the governance check, in
 * that order. Refusals collect in k.deferred_tool_results and are either delivered at once through
 * step_with_deferred_results or left to travel with the results of the calls that do run. Admitted
 * calls become k.tool_batch with the root Running; calls that need approval are held in
 * k.pending_approval until resolve_approval splits them into calls to run and denials.
 */
#include "scheduler/tool_round.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <utility>

#include "base/saturating.hpp"
#include "base/utf8.hpp"
#include "governance/authority.hpp"
#include "governance/tools.hpp"
#include "json/debug.hpp"
#include "json/write.hpp"
#include "scheduler/agent.hpp"
#include "scheduler/authority_view.hpp"

namespace kernel::scheduler {
namespace {

namespace obs = projection::obs;
using types::ToolCall;

// Number of UTF-8 scalar values an argument excerpt keeps before it is cut and tagged with a hash.
constexpr std::size_t kExcerptScalars = 48;

// Result texts for calls that are never run: one for calls displaced by a pace call in the same
// batch, the other for batch calls left unanswered when a batch is aborted.
constexpr std::string_view kSuperseded = "not executed: superseded by pace \u2014 the round is ending";
constexpr std::string_view kAbortText =
    "not executed: an earlier call in this batch failed fatally and the executor stopped. This call did not take "
    "effect \u2014 re-issue it only if the failure it followed does not make it pointless.";

// Every refusal is an error outcome; the disposition records how the call was turned away: None
// for repeat refusals, Refused for toolset and permission refusals, Fatal for aborted batch calls.
ToolOutcome refusal(std::string call_id, std::string text, OutcomeDisposition disposition) {
  ToolOutcome o;
  o.content.v = std::move(text);
  o.call_id = std::move(call_id);
  o.is_error = true;
  o.disposition = disposition;
  return o;
}

// A missing key or a non-string value gives the empty string, so apply_pace treats a missing
// "next" like any unknown value and rejects it.
std::string text_member(const json::Node& object, std::string_view key) {
  const json::Node* v = object.find(key);
  return v != nullptr && v->kind == json::Kind::Str ? std::string(v->str()) : std::string();
}

std::string_view pace_action_name(types::PaceAction a) {
  switch (a) {
    case types::PaceAction::Continue:
      return "continue";
    case types::PaceAction::Sleep:
      return "sleep";
    // Any action other than Continue or Sleep is reported as "stop".
    default:
      return "stop";
  }
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

// The end of the first `n` scalar values of valid UTF-8 text (the text's end when shorter).
std::size_t scalar_prefix_end(std::string_view text, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Continuation bytes (10xxxxxx) never start a scalar and are skipped, so the cut always lands
    // on a lead byte and multibyte characters stay whole. For "héllo" with n = 2, bytes h(0)
    // é(1,2) l(3): count reaches 2 at i = 3, so the prefix is "hé".
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (count == n) return i;
    ++count;
  }
  // Text with n scalars or fewer is kept whole.
  return text.size();
}

void drop_batch(SemanticKernel& k) { k.tool_batch.reset(); }

}  // namespace

// These names are handled inside the kernel, so check_toolset accepts them even when the run does
// not advertise them.
bool is_kernel_meta_tool(std::string_view name) {
  return name == "skill" || name == "memory" || name == "knowledge" || name == "update_plan" || name == "read_result";
}

std::string call_arguments_excerpt(const json::Json& arguments) {
  // Null arguments and an empty object both give an empty excerpt, and call_label then shows only
  // the tool name.
  if (arguments.root().kind == json::Kind::Null) return {};
  std::string text;
  json::write_compact(arguments.root(), text);
  if (text == "{}") return {};
  const std::size_t cut = scalar_prefix_end(text, kExcerptScalars);
  // Text of at most 48 scalars is returned as written.
  if (cut == text.size()) return text;
  // Longer text is cut, and a hash of every byte of the full compact text is appended. Arguments
  // that share their first 48 scalars but differ later therefore produce different suffixes in
  // most cases.
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  // XORing the two 32-bit halves folds the 64-bit hash to 32 bits; "%08x" always writes exactly
  // eight hex digits, which fit with the terminator in hex[9].
  const auto folded = static_cast<std::uint32_t>((h >> 32) ^ h);
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08x", folded);
  std::string out = text.substr(0, cut);
  out += "\u2026#";
  out += hex;
  return out;
}

std::string call_label(const ToolCall& call) {
  std::string excerpt = call_arguments_excerpt(call.arguments);
  if (excerpt.empty()) return call.name;
  return call.name + "(" + excerpt + ")";
}

// Kernel tool names are skipped, so a batch made only of kernel tools gives an empty signature,
// which the repeat fuse does not count. Order matters: the same calls in another order give a
// different signature.
std::string call_signature(const std::vector<ToolCall>& calls) {
  std::string out;
  bool first = true;
  for (const auto& c : calls) {
    if (governance::is_kernel_tool_name(c.name)) continue;
    if (!first) out += ", ";
    first = false;
    out += call_label(c);
  }
  return out;
}

// Every call in the batch gets the same text, which carries the current streak count.
std::vector<ToolOutcome> repeat_refusal_results(const std::vector<ToolCall>& calls, std::uint32_t count) {
  const std::string text = "not executed: this exact call (same tool, same arguments) has been issued " +
                           std::to_string(count) +
                           "x consecutively with no new outcome \u2014 do something DIFFERENT: change the arguments, "
                           "use another tool, or report the task state as it stands";
  std::vector<ToolOutcome> out;
  out.reserve(calls.size());
  for (const auto& c : calls) out.push_back(refusal(c.id, text, OutcomeDisposition::None));
  return out;
}

// Only calls that have an ask reason become requests, and they keep their order in the batch.
std::vector<ToolApprovalRequest> approval_requests(const std::vector<ToolCall>& calls,
                                                   const std::map<std::string, std::string>& ask_reasons) {
  std::vector<ToolApprovalRequest> out;
  for (const auto& c : calls) {
    auto it = ask_reasons.find(c.id);
    if (it == ask_reasons.end()) continue;
    out.push_back(ToolApprovalRequest{c.id, c.name, c.arguments, it->second});
  }
  return out;
}

// The batch is dropped before stepping. Observations noted earlier in this drive are moved aside
// and put back ahead of the ones the step adds, so they stay first whatever the step does to
// k.notes.
KernelAction step_with_deferred_results(SemanticKernel& k, std::vector<ToolOutcome> results) {
  drop_batch(k);
  std::vector<projection::KernelObservation> earlier = std::exchange(k.notes, {});
  KernelAction action = step(k, StepInput{StepInput::ToolResults{std::move(results)}});
  earlier.insert(earlier.end(), std::make_move_iterator(k.notes.begin()), std::make_move_iterator(k.notes.end()));
  k.notes = std::move(earlier);
  return action;
}

KernelAction apply_pace(SemanticKernel& k, const ToolCall& pace) {
  const json::Node& args = pace.arguments.root();
  std::string next = text_member(args, "next");
  std::string reason = text_member(args, "reason");
  std::optional<std::uint64_t> requested_delay;
  // Only an unsigned integer delay is read; any other form is ignored, and a sleep then falls back
  // to min_sleep_ms.
  if (const json::Node* d = args.find("delay_ms"); d != nullptr && d->kind == json::Kind::Uint) requested_delay = d->u;

  types::PaceDecision decision;
  if (next == "continue")
    decision.action = types::PaceAction::Continue;
  else if (next == "sleep")
    decision.action = types::PaceAction::Sleep;
  else if (next == "stop")
    decision.action = types::PaceAction::Stop;
  else {
    // An unknown action is answered and prompted about, but no round is counted and no termination
    // is set, so the model gets another turn.
    const std::string detail = "invalid pace next=" + json::debug_quoted(next) + " (expected continue|sleep|stop)";
    append_synthetic_tool_result(k, pace.id, "pace rejected: next must be continue|sleep|stop", false);
    k.context.push_pending_prompt("Action `pace` was not allowed (" + detail + "). Please choose a different approach.");
    drop_batch(k);
    return continue_or_terminate(k);
  }
  decision.reason = std::move(reason);

  // Continue and sleep are forced to stop when the budget grant allows zero rounds, or when the
  // round now ending reaches max_rounds. With max_rounds = 3 and rounds_completed = 2, next_round
  // is 3 >= 3, so "continue" becomes stop with coerced_from "continue (max_rounds=3)".
  const types::PaceAction requested = decision.action;
  if (requested != types::PaceAction::Stop) {
    const auto& round = *k.run_spec->loop_round;
    std::optional<std::uint64_t> limit;
    if (k.budget_grant && k.budget_grant->rounds && *k.budget_grant->rounds == 0)
      limit = 0;
    else if (round.max_rounds) {
      const std::uint32_t next_round = base::sat_inc(k.rounds_completed);
      if (next_round >= *round.max_rounds) limit = *round.max_rounds;
    }
    if (limit) {
      decision.coerced_from =
          std::string(pace_action_name(requested)) + " (max_rounds=" + std::to_string(*limit) + ")";
      decision.action = types::PaceAction::Stop;
    }
  }

  // This also applies to a coerced stop. The first stop while acceptance criteria exist becomes a
  // prompt to verify them, and no round is counted. This code never clears criteria_gate_fired, so
  // the next stop goes through.
  if (decision.action == types::PaceAction::Stop) {
    const auto& criteria = k.context.task_state.criteria;
    if (k.criteria_gate_enabled && !k.criteria_gate_fired && !criteria.empty()) {
      k.criteria_gate_fired = true;
      append_synthetic_tool_result(k, pace.id,
                                   "pace(stop) noted \u2014 verify the acceptance criteria first, then pace again.",
                                   false);
      k.context.push_pending_prompt(
          "[CRITERIA CHECK] You proposed stopping the loop. Verify each acceptance criterion first: " +
          join(criteria, " | ") +
          ". If any is NOT met, continue working (or pace(continue)). If all are met, call pace(stop) again.");
      k.note(obs::CriteriaGateFired{k.turn, criteria});
      drop_batch(k);
      return continue_or_terminate(k);
    }
  }

  if (decision.action == types::PaceAction::Sleep) {
    const auto& round = *k.run_spec->loop_round;
    // With no requested delay, the delay is min_sleep_ms or 60000 ms, then clamped. With min 1000
    // and max 5000, a request of 200 becomes 1000 with coerced_from "sleep 200ms (clamped)". If
    // min exceeds max, the max is applied last and wins.
    const std::uint64_t asked = requested_delay ? *requested_delay : round.min_sleep_ms.value_or(60000);
    std::uint64_t value = asked;
    if (round.min_sleep_ms) value = std::max(value, *round.min_sleep_ms);
    if (round.max_sleep_ms) value = std::min(value, *round.max_sleep_ms);
    if (value != asked) decision.coerced_from = "sleep " + std::to_string(asked) + "ms (clamped)";
    decision.delay_ms = value;
  }

  // Only an accepted pace reaches this point. It counts one round and sets Completed as the
  // pending termination, so continue_or_terminate ends the run after the round report.
  k.rounds_completed = base::sat_inc(k.rounds_completed);
  k.note(obs::RoundPaced{k.turn, k.rounds_completed, decision});
  std::string ack = "pace acknowledged: " + std::string(pace_action_name(decision.action));
  if (decision.delay_ms) ack += " " + std::to_string(*decision.delay_ms) + "ms";
  ack += " \u2014 wrap up with a brief round report.";
  append_synthetic_tool_result(k, pace.id, std::move(ack), false);
  k.pace_decision = std::move(decision);
  k.pending_termination = types::TerminationReason::Completed;
  drop_batch(k);
  return continue_or_terminate(k);
}

std::optional<KernelAction> check_repeat_fuse(SemanticKernel& k, const std::vector<ToolCall>& calls) {
  if (!k.repeat_fuse.enabled) return std::nullopt;
  std::string signature = call_signature(calls);
  if (signature.empty()) return std::nullopt;
  // A new or changed signature restarts the streak at 1. Terminate is checked before deny, so when
  // both thresholds are met the run terminates. With deny_after = 3 and terminate_after = 5, the
  // third identical batch is refused and the fifth is refused and ends the run with NoProgress.
  if (!k.repeat_signature || *k.repeat_signature != signature) {
    k.repeat_signature = std::move(signature);
    k.repeat_streak = 1;
    return std::nullopt;
  }
  k.repeat_streak = base::sat_inc(k.repeat_streak);
  const std::uint32_t n = k.repeat_streak;
  if (n >= k.repeat_fuse.terminate_after) {
    k.note(obs::RepeatFuseTripped{k.turn, signature, n, "terminate"});
    k.context.push_pending_prompt("[NO-PROGRESS] `" + signature + "` was re-issued " + std::to_string(n) +
                                  "x consecutively with no new outcome. The run is terminating. Report what was "
                                  "accomplished and what remains, in plain text.");
    k.pending_termination = types::TerminationReason::NoProgress;
    return step_with_deferred_results(k, repeat_refusal_results(calls, n));
  }
  if (n >= k.repeat_fuse.deny_after) {
    k.note(obs::RepeatFuseTripped{k.turn, signature, n, "deny"});
    return step_with_deferred_results(k, repeat_refusal_results(calls, n));
  }
  return std::nullopt;
}

// "pace" passes even when no loop round is configured. Without an advertised list, only pace and
// the meta tools pass. Refusals for calls that fail stay deferred while any call passes; they are
// delivered now only when nothing is left to run.
std::variant<std::vector<ToolCall>, KernelAction> check_toolset(SemanticKernel& k, const std::vector<ToolCall>& calls) {
  std::vector<ToolCall> accepted;
  for (const auto& c : calls) {
    if ((k.advertised_tool_ids && k.advertised_tool_ids->count(c.name) > 0) || c.name == "pace" ||
        is_kernel_meta_tool(c.name)) {
      accepted.push_back(c);
      continue;
    }
    k.deferred_tool_results.push_back(refusal(c.id,
                                              "Tool '" + c.name +
                                                  "' is not part of this run's toolset. Choose from the tools listed "
                                                  "in your tools schema.",
                                              OutcomeDisposition::Refused));
  }
  if (!accepted.empty()) return accepted;
  return step_with_deferred_results(k, std::exchange(k.deferred_tool_results, {}));
}

namespace {

KernelAction admit(SemanticKernel& k, std::vector<ToolCall> calls) {
  // A copy of the calls is kept as the batch, so later results and aborts can be matched against
  // it.
  k.tool_batch = calls;
  k.set_root_lifecycle(TaskLifecycle::Running);
  return KernelAction{KernelAction::ExecuteTools{std::move(calls)}};
}

}  // namespace

KernelAction govern_tool_calls(SemanticKernel& k, std::vector<ToolCall> calls) {
  // Without a policy pipeline, every call is admitted unchecked.
  if (!k.policies.pipeline) return admit(k, std::move(calls));
  AuthorityView view(k);
  std::set<std::string> refused;
  std::vector<std::pair<std::string, std::string>> asks;  // (call id, reason), call order
  for (const auto& c : calls) {
    const governance::AuthorityVerdict v = governance::check_authority(view, governance::CallToolAction{c.name, c.arguments});
    std::optional<std::string> reason;
    // Denied and RateLimited refuse the call and AwaitingApproval asks about it; any other verdict
    // lets it through unchanged.
    switch (v.kind) {
      case governance::AuthorityVerdict::Kind::Denied:
        reason = v.message;
        break;
      case governance::AuthorityVerdict::Kind::RateLimited:
        reason = "rate limited, retry after " + std::to_string(v.retry_after_ms) + "ms";
        break;
      case governance::AuthorityVerdict::Kind::AwaitingApproval:
        asks.emplace_back(c.id, v.message);
        break;
      default:
        break;
    }
    if (reason) {
      refused.insert(c.id);
      k.deferred_tool_results.push_back(refusal(c.id, "permission denied: " + *reason, OutcomeDisposition::Refused));
    }
  }
  std::vector<ToolCall> remaining;
  remaining.reserve(calls.size());
  for (auto& c : calls)
    if (refused.count(c.id) == 0) remaining.push_back(std::move(c));
  // When every call is refused, the refusals are delivered now; otherwise they stay deferred next
  // to the calls that run.
  if (remaining.empty()) return step_with_deferred_results(k, std::exchange(k.deferred_tool_results, {}));
  if (asks.empty()) return admit(k, std::move(remaining));

  // The held approval keeps every remaining call, including calls that need no approval. The root
  // is suspended on a single Approval condition, and only the gated calls are sent out as
  // requests.
  std::map<std::string, std::string> ask_reasons;
  for (auto& [id, reason] : asks) ask_reasons[id] = reason;  // a later reason for an id wins
  std::vector<ToolApprovalRequest> requests = approval_requests(remaining, ask_reasons);
  std::vector<std::string> pending_calls;
  for (const auto& c : remaining)
    if (ask_reasons.count(c.id) > 0) pending_calls.push_back(c.id);
  k.pending_approval = PendingApproval{std::move(remaining), std::move(ask_reasons)};
  WaitSet wait;
  wait.conditions.push_back(WaitCondition{WaitCondition::Kind::Approval, "pending", {}, 0});
  k.set_root_lifecycle(TaskLifecycle::Suspended, std::move(wait));
  k.note(obs::Suspended{k.turn, "ask_user", std::move(pending_calls)});
  return KernelAction{KernelAction::RequestApproval{std::move(requests)}};
}

KernelAction run_tool_round(SemanticKernel& k, std::vector<ToolCall> calls) {
  if (k.run_spec && k.run_spec->loop_round) {
    // Only the first pace call counts. Every other call, including a second pace call with another
    // id, gets a synthetic "superseded" result.
    auto pace = std::find_if(calls.begin(), calls.end(), [](const ToolCall& c) { return c.name == "pace"; });
    if (pace != calls.end()) {
      for (const auto& c : calls)
        if (c.id != pace->id) append_synthetic_tool_result(k, c.id, std::string(kSuperseded), false);
      return apply_pace(k, *pace);
    }
  }
  std::vector<context::RecentCall> recent;
  recent.reserve(calls.size());
  for (const auto& c : calls) recent.push_back(context::RecentCall{c.name, call_arguments_excerpt(c.arguments)});
  // Recent actions are recorded before the fuse and the toolset check, so refused calls still
  // appear in them.
  k.context.record_recent_actions(recent);
  if (auto refused = check_repeat_fuse(k, calls)) return std::move(*refused);
  auto checked = check_toolset(k, calls);
  if (auto* action = std::get_if<KernelAction>(&checked)) return std::move(*action);
  return govern_tool_calls(k, std::move(std::get<std::vector<ToolCall>>(checked)));
}

// ---- approvals ----

KernelAction resolve_approval(SemanticKernel& k, std::vector<std::string> approved_call_ids,
                              std::vector<std::string> denied_call_ids) {
  // Notes are cleared first. Without a held approval nothing else changes, and the kernel keeps
  // waiting.
  k.notes.clear();
  // The held approval is taken out before the root check, so an answer that arrives after the root
  // has ended finds nothing held the next time.
  std::optional<PendingApproval> held = std::exchange(k.pending_approval, std::nullopt);
  if (!held) return KernelAction{KernelAction::AwaitingResume{}};
  const TaskControlBlock* root = k.tasks.find("root");
  // A held approval keeps the turn whatever woke the root meanwhile (a nested run that
  // launched its nodes one at a time suspends the root on each batch's children, and its
  // end leaves the root ready): the answer continues the turn unless the root has ended.
  if (root == nullptr || types::is_done(root->lifecycle)) return KernelAction{KernelAction::AwaitingResume{}};
  // Any gated call whose id is not in approved_call_ids counts as denied; denied_call_ids is only
  // recorded in the Resumed note.
  const std::set<std::string> approved(approved_call_ids.begin(), approved_call_ids.end());
  for (const auto& c : held->calls)
    if (auto it = held->ask_reasons.find(c.id); it != held->ask_reasons.end())
      k.note(obs::ToolGated{k.turn, c.id, c.name, it->second});
  k.note(obs::Resumed{k.turn, std::move(approved_call_ids), std::move(denied_call_ids)});
  if (k.workflow) {
    // The turn's submitted workflow still runs: the denials are kept and the approved
    // calls stay withheld until the workflow ends and the turn resumes.
    for (const auto& c : held->calls)
      if (auto it = held->ask_reasons.find(c.id); it != held->ask_reasons.end() && approved.count(c.id) == 0)
        k.deferred_tool_results.push_back(refusal(c.id, "permission denied: " + it->second, OutcomeDisposition::Refused));
    WaitSet wait;
    wait.mode = WaitMode::All;
    for (const auto& name : k.pending_join.value_or(std::vector<std::string>{}))
      wait.conditions.push_back(WaitCondition{WaitCondition::Kind::Child, name, {}, 0});
    // With no pending join children, the root is suspended without a wait set.
    if (wait.conditions.empty())
      k.set_root_lifecycle(TaskLifecycle::Suspended);
    else
      k.set_root_lifecycle(TaskLifecycle::Suspended, std::move(wait));
    return KernelAction{KernelAction::AwaitingResume{}};
  }
  std::vector<ToolCall> run;
  for (auto& c : held->calls) {
    auto it = held->ask_reasons.find(c.id);
    // Calls that were never gated always run; a gated call runs only if it was approved.
    if (it == held->ask_reasons.end() || approved.count(c.id) > 0)
      run.push_back(std::move(c));
    else
      k.deferred_tool_results.push_back(refusal(c.id, "permission denied: " + it->second, OutcomeDisposition::Refused));
  }
  // Denials stay deferred and go back together with the results of the calls that run.
  if (!run.empty()) {
    k.tool_batch = run;
    k.set_root_lifecycle(TaskLifecycle::Running);
    return KernelAction{KernelAction::ExecuteTools{std::move(run)}};
  }
  // When every call was denied, the denials are delivered at once and the root is set back to
  // Running before stepping.
  std::vector<ToolOutcome> denials = std::exchange(k.deferred_tool_results, {});
  drop_batch(k);
  k.set_root_lifecycle(TaskLifecycle::Running);
  return step_with_deferred_results(k, std::move(denials));
}

// ---- tool-result batches ----

std::vector<ToolOutcome> abort_remaining_batch_calls(const SemanticKernel& k, const std::set<std::string>& answered) {
  std::vector<ToolOutcome> out;
  // Without a batch there is nothing to abort. Otherwise each batch call missing from answered
  // gets a Fatal outcome.
  if (!k.tool_batch) return out;
  for (const auto& c : *k.tool_batch)
    if (answered.count(c.id) == 0) out.push_back(refusal(c.id, std::string(kAbortText), OutcomeDisposition::Fatal));
  return out;
}

KernelAction step_with_tool_results(SemanticKernel& k, std::vector<ToolOutcome> results,
                                    const std::vector<effects::ToolMeasurement>& measurements) {
  // Token measurements are visible only during this step; a repeated call id keeps the last value,
  // and the map is emptied afterwards.
  for (const auto& m : measurements) k.call_tokens[m.call_id] = m.tokens;
  KernelAction action = step(k, StepInput{StepInput::ToolResults{std::move(results)}});
  k.call_tokens.clear();
  return action;
}

base::Result<void, wire::KernelError> register_external_tool_results(
    SemanticKernel* k, const std::vector<effects::ToolResultPayload>& payloads,
    const std::set<std::string>* sources_before) {
  for (const auto& p : payloads) {
    const auto* ext = std::get_if<effects::ExternalToolResult>(&p.v);
    // Only external results matter, so with no external payloads a null kernel still succeeds.
    if (ext == nullptr) continue;
    if (k == nullptr)
      return base::err(wire::KernelError{wire::KernelErrorCode::InvalidLifecycle,
                                         "the operation has no genesis configuration, so it has no semantic kernel "
                                         "to drive"});
    context::HandleResidency residency;
    residency.v = context::HandleResidency::External{ext->payload_ref.str(), ext->digest.str(), ext->original_size};
    std::optional<context::HandleResidency> previous =
        k->context.put_handle(ext->call_id.str(), std::move(residency), 0, context::HandleKind::ToolResult);
    std::optional<std::string> from;
    // The previous residency is reported as the source only when no prior set of sources was given
    // or this call id was in that set.
    if (previous && (sources_before == nullptr || sources_before->count(ext->call_id.str())))
      from = std::string(previous->name());
    k->note(obs::PayloadResidencyChanged{k->turn, ext->call_id.str(), std::move(from), "external",
                                         ext->payload_ref.str(), ext->original_size});
  }
  return {};
}

}  // namespace kernel::scheduler
