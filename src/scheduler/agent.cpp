/*
 * Runs one scheduler step for the root agent. step() sends a model reply either to an ending
 * (final answer or a pending termination), to a re-prompt (output-limit recovery, criteria gate,
 * milestone check, waiting prompts) or to a tool round. Tool results go into history, after which
 * the context is maintained, entropy is sampled and continue_or_terminate checks budgets, takes a
 * checkpoint and emits the next provider call. Signals pass through the queue in route_signal,
 * whose disposition decides whether a prompt, a preemption or a new call follows. Compaction
 * archives queue in compression_log and leave one at a time as host page-out effects through
 * active_page_out. All state lives in the shared SemanticKernel, and the exchange calls clear
 * one-shot fields as they are consumed.
 */
#include "scheduler/agent.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <set>
#include <unordered_map>

#include "base/saturating.hpp"
#include "context/measure.hpp"
#include "governance/tools.hpp"
#include "scheduler/milestone.hpp"
#include "scheduler/task_depth.hpp"
#include "scheduler/tool_round.hpp"
#include "scheduler/workflow.hpp"
#include "wire/effect_order.hpp"

namespace kernel::scheduler {
namespace {

using types::TerminationReason;
namespace obs = projection::obs;
using base::saturate_cast;

// The compaction target: 65% of the context budget, clamped to u32.
std::uint32_t compaction_target(const SemanticKernel& k) {
  return saturate_cast<std::uint32_t>(static_cast<double>(k.max_context_tokens) *
                                      context::ContextManager::kTargetAfterCompress);
}

// Gives the JSON unit name of a reason; terminate_root puts it in the Stop pace reason when a loop
// round ends for any reason other than Completed.
std::string_view termination_name(TerminationReason r) { return json::unit_name(r); }

// Builds a message whose content is a plain string with no tool calls; it is used for the
// denied-tools note and for user texts.
types::CoreMessage text_message(types::MessageRole role, std::string text) {
  types::CoreMessage m;
  m.role = role;
  m.content.v = std::move(text);
  return m;
}

// Appends the model's message with its estimate, counted once for the turn's total.
void append_history(SemanticKernel& k, types::CoreMessage message, std::uint32_t tokens) {
  context::note_history_references(k.context, std::move(message), tokens);
}

// Each path in this file that issues a fresh provider call from a step, and each preemption,
// clears the turn's tool batch through this.
void drop_tool_batch(SemanticKernel& k) { k.tool_batch.reset(); }

// Maps the numeric compaction kinds used by compact() and maintain_context's pressure ladder (1
// snip, 2 micro, 3 collapse, 4 auto) to projection actions; any other value maps to None.
projection::CompactionAction compaction_action(std::uint8_t kind) {
  switch (kind) {
    case 1:
      return projection::CompactionAction::SnipCompact;
    case 2:
      return projection::CompactionAction::MicroCompact;
    case 3:
      return projection::CompactionAction::ContextCollapse;
    case 4:
      return projection::CompactionAction::AutoCompact;
    default:
      return projection::CompactionAction::None;
  }
}

// Formats with two decimals, so 0.6666 becomes "0.67"; the entropy alert text uses it.
std::string two_decimals(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

// Writes, refreshes or retires the pinned knowledge note that lists the catalog tools
// governance denies for this run.
void refresh_denied_tools_note(SemanticKernel& k) {
  // Null when no governance pipeline is configured, and denied_catalog_tools then receives no
  // pipeline.
  const governance::GovernancePipeline* pipeline = k.policies.pipeline ? &*k.policies.pipeline : nullptr;
  const std::vector<std::string> denied = governance::denied_catalog_tools(k.tool_catalog, pipeline);
  context::KnowledgeSlot* slot = nullptr;
  // The first slot carrying the denied-tools key is taken as the note; a slot with no key never
  // matches.
  for (auto& s : k.context.knowledge.slots)
    if (s.key && *s.key == governance::kDeniedToolsNoteKey) {
      slot = &s;
      break;
    }
  std::optional<governance::DeniedNoteSlot> seen;
  if (slot != nullptr) {
    // A pending rewrite takes precedence over the committed message, so governance compares
    // against the text that will be shown next.
    const types::CoreMessage& m = slot->pending ? slot->pending->message : slot->message;
    // current_text stays empty when the content is not a plain string, and the slot's retiring
    // flag is passed through as it stands.
    seen = governance::DeniedNoteSlot{slot->evict_at_boundary, std::nullopt};
    if (const auto* text = std::get_if<std::string>(&m.content.v)) seen->current_text = *text;
  }
  const governance::DeniedNoteAction action = governance::denied_tools_note_action(denied, seen);
  switch (action.kind) {
    case governance::DeniedNoteAction::Kind::Nothing:
      break;
    // Retire marks the slot to leave at the next knowledge boundary, drops any queued rewrite and
    // bumps the context generation.
    case governance::DeniedNoteAction::Kind::Retire:
      slot->evict_at_boundary = true;
      slot->pending.reset();
      k.context.bump_generation();
      break;
    case governance::DeniedNoteAction::Kind::Write: {
      k.context.bump_generation();
      // The estimate is floored at 1, so even an empty count charges the note one token.
      const std::uint32_t tokens = std::max<std::uint32_t>(1, k.context.token_counter().count(action.text));
      k.context.upsert_knowledge(std::string(governance::kDeniedToolsNoteKey),
                                 text_message(types::MessageRole::System, action.text), tokens, true);
      break;
    }
  }
}

// The tools offered this turn: admitted catalog tools, enabled built-ins, then pace.
std::vector<config::ToolSchema> turn_tool_schemas(const SemanticKernel& k) {
  // The inputs point into the kernel's own state, so the schemas reflect the catalog, skills and
  // flags as they stand at this call.
  governance::TurnToolInputs in;
  in.catalog = &k.tool_catalog;
  in.pipeline = k.policies.pipeline ? &*k.policies.pipeline : nullptr;
  in.builtins.skills = &k.context.skill_catalog;
  in.builtins.memory_enabled = k.memory_enabled;
  in.builtins.knowledge_enabled = k.knowledge_enabled;
  in.builtins.plan_tool_enabled = k.plan_tool_enabled;
  // One handle that is not Resident (collapsed, for example) is enough to set this flag.
  for (const auto& h : k.context.handles)
    if (!std::holds_alternative<context::HandleResidency::Resident>(h.residency.v)) in.builtins.any_handle_not_resident = true;
  in.exposure.run_spec = k.run_spec ? &*k.run_spec : nullptr;
  in.exposure.stable_core_tools = &k.context.stable_core_tools;
  in.exposure.active_skills = &k.context.active_skills;
  in.exposure.skills = &k.context.skill_catalog;
  return governance::build_turn_tool_schemas(in);
}

// The tools a provider call carries (none under a pending termination); their names
// become the advertised set, replacing the previous one.
std::vector<config::ToolSchema> offered_tools(SemanticKernel& k) {
  // The list stays empty while a termination is pending, so the last provider call carries no
  // tools.
  std::vector<config::ToolSchema> tools;
  if (!k.pending_termination) tools = turn_tool_schemas(k);
  // emplace resets the advertised set even when no tools are offered, so ids from an earlier call
  // no longer count as advertised.
  k.advertised_tool_ids.emplace();
  for (const auto& t : tools) k.advertised_tool_ids->insert(t.name);
  return tools;
}

// ---- the model-response step ----

KernelAction model_response(SemanticKernel& k, types::CoreMessage message) {
  // Held tool results are taken out once: this response consumes them whichever path it takes.
  std::optional<HeldToolResults> held = std::exchange(k.held_tool_results, std::nullopt);
  // The prompts the last rendered prompt carried have now been seen.
  const std::size_t delivered =
      static_cast<std::size_t>(std::min<std::uint64_t>(k.delivered_prompt_count, k.context.signals.size()));
  k.context.signals.drop_front(delivered);
  k.delivered_prompt_count = 0;
  // Expired held signals are noted first, then every remaining held signal becomes a pending
  // prompt for the next render.
  absorb_signals(k);
  // A response that arrived resets the budget that recover_context_overflow draws on.
  k.provider_recovery_used = 0;
  // The reply's tokens count toward total_tokens on every path, including an immediate
  // termination.
  const std::uint32_t tokens = context::estimate_message_tokens(k.context.token_counter(), message);
  k.total_tokens = base::sat_add(k.total_tokens, tokens);
  // The recovery counter survives only across consecutive cut replies; any reply that was not cut
  // sets it back to 0.
  const bool limit_was_hit = std::exchange(k.output_limit_hit, false);
  if (!limit_was_hit) k.output_recovery_used = 0;
  // A termination set earlier by continue_or_terminate wins over everything else, and this reply
  // becomes the final message.
  if (auto pending = std::exchange(k.pending_termination, std::nullopt))
    return terminate_root(k, *pending, std::move(message));

  if (message.tool_calls.empty()) {
    // With output_recovery_attempts 2, two consecutive cut replies are resumed; a third falls
    // through to the final-answer handling below.
    if (limit_was_hit && k.output_recovery_used < k.policies.output_recovery_attempts) {
      ++k.output_recovery_used;
      append_history(k, std::move(message), tokens);
      k.context.push_pending_prompt(
          "Output token limit hit. Resume directly \u2014 no apology, no recap of what you were doing. Pick up "
          "mid-thought if that is where the cut happened. Break remaining work into smaller pieces.");
      drop_tool_batch(k);
      return continue_or_terminate(k);
    }
    // A final answer: the current milestone phase is evaluated first.
    if (auto phase = current_milestone_phase(k)) {
      append_history(k, std::move(message), tokens);
      return KernelAction{KernelAction::EvaluateMilestone{std::move(*phase)}};
    }
    const auto& criteria = k.context.task_state.criteria;
    // criteria_gate_fired is never cleared in this file, so the check is asked at most once per
    // kernel state, and only when criteria exist.
    if (k.criteria_gate_enabled && !k.criteria_gate_fired && !criteria.empty()) {
      k.criteria_gate_fired = true;
      append_history(k, std::move(message), tokens);
      std::string joined;
      // Criteria are joined with " | ", so {"tests pass", "docs updated"} becomes "tests pass |
      // docs updated".
      for (std::size_t i = 0; i < criteria.size(); ++i) {
        if (i) joined += " | ";
        joined += criteria[i];
      }
      k.context.push_pending_prompt("[CRITERIA CHECK] You are about to finish. Verify each acceptance criterion first: " +
                                    joined +
                                    ". If any is NOT met, continue working on it now. If all are met, give the final "
                                    "answer.");
      k.note(obs::CriteriaGateFired{k.turn, criteria});
      drop_tool_batch(k);
      return continue_or_terminate(k);
    }
    // Pending prompts left after absorb_signals mean the model has not seen them yet, so the
    // answer is not final and another turn follows.
    if (!k.context.signals.empty()) {
      append_history(k, std::move(message), tokens);
      drop_tool_batch(k);
      return continue_or_terminate(k);
    }
    return terminate_root(k, TerminationReason::Completed, std::move(message));
  }

  // Tool calls.
  std::vector<types::ToolCall> calls = message.tool_calls;
  append_history(k, std::move(message), tokens);
  // The activity time feeds the idle micro-compaction check in maintain_context.
  if (k.now_ms) k.context.last_activity_ms = *k.now_ms;
  bool awaiting_resume = false;
  // Answers already produced for some calls are written as synthetic tool results, and those calls
  // are removed from the round.
  if (held) {
    awaiting_resume = held->awaiting_resume;
    std::set<std::string> answered;
    for (auto& r : held->results) {
      answered.insert(r.call_id);
      append_synthetic_tool_result(k, r.call_id, r.text, r.is_error);
    }
    std::erase_if(calls, [&](const types::ToolCall& c) { return answered.count(c.id) > 0; });
  }
  // When every call was answered from the held results, nothing runs: the kernel waits if the held
  // results asked for a resume, and otherwise continues.
  if (calls.empty()) {
    drop_tool_batch(k);
    if (awaiting_resume) return KernelAction{KernelAction::AwaitingResume{}};
    return continue_or_terminate(k);
  }
  return run_tool_round(k, std::move(calls));
}

// ---- the tool-result step ----

// Knowledge over its share of the context: the lowest-scored slots that are neither
// pinned, nor skills, nor already leaving are marked to leave at the next knowledge
// boundary until the rest fits. The first time in the operation it is reported.
void sweep_knowledge_budget(SemanticKernel& k) {
  auto& knowledge = k.context.knowledge;
  const double ratio = k.context.knowledge_budget;
  // A ratio of zero, a negative ratio or NaN turns the sweep off.
  if (!(ratio > 0)) return;
  // With a ratio of 0.2 and 100000 context tokens, the budget is 20000.
  const std::uint32_t budget = saturate_cast<std::uint32_t>(ratio * static_cast<double>(k.max_context_tokens));
  const std::uint32_t used = knowledge.tokens;
  if (used <= budget) return;
  std::vector<std::pair<std::int64_t, std::size_t>> candidates;
  // remaining counts every slot not already leaving, pinned and skill slots included: they use
  // budget but can never be chosen.
  std::uint64_t remaining = 0;
  for (std::size_t i = 0; i < knowledge.slots.size(); ++i) {
    const auto& slot = knowledge.slots[i];
    if (slot.evict_at_boundary) continue;
    remaining += slot.tokens;
    if (slot.pinned || (slot.key && slot.key->starts_with("skill:"))) continue;
    const auto score = context::knowledge_retention_score(knowledge.slots, i, k.context.knowledge_reference_step);
    // Slots without a retention score sort last and leave only after every scored candidate.
    candidates.emplace_back(score.value_or(std::numeric_limits<std::int64_t>::max()), i);
  }
  // Stable sort: the lowest score leaves first, and ties keep slot order.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // Budget 20000, remaining 26000, candidates of 4000 and 3000 tokens: after the first 22000
  // remain, after the second 19000, and the loop stops.
  for (const auto& [score, index] : candidates) {
    if (remaining <= budget) break;
    auto& slot = knowledge.slots[index];
    slot.evict_at_boundary = true;
    remaining -= slot.tokens;
  }
  // The report is noted only while the context's warned flag is clear.
  if (!k.context.knowledge_budget_warned) {
    k.context.knowledge_budget_warned = true;
    k.note(obs::KnowledgeBudgetExceeded{k.turn, used, budget});
  }
}

// Under high pressure older tool outputs leave the prompt: of the history's payload
// handles that take part (the context manager's exclusion flag clear), all but the
// newest five become collapsed when still resident. A collapsed output is rendered as a
// read-result notice until a compaction that archives history makes it resident again.
void collapse_old_narration(SemanticKernel& k) {
  // Handles are taken in vector order; with 8 eligible handles j runs from 0 to 2, so the first
  // three are collapsed if resident.
  constexpr std::size_t kKeepNewest = 5;
  const auto& handles = k.context.handles;
  std::vector<std::size_t> eligible;
  for (std::size_t i = 0; i < handles.size(); ++i)
    if (!k.context.collapse_excluded(handles[i])) eligible.push_back(i);
  if (eligible.size() <= kKeepNewest) return;
  bool changed = false;
  for (std::size_t j = 0; j + kKeepNewest < eligible.size(); ++j) {
    if (!handles[eligible[j]].residency.is_resident()) continue;
    k.context.handles.edit()[eligible[j]].residency.v = context::HandleResidency::Collapsed{};
    changed = true;
  }
  // The generation is bumped only when at least one residency actually changed.
  if (changed) k.context.bump_generation();
}

// Runs in a fixed order: idle micro-compaction, collapse, knowledge sweep, the pressure-tiered
// compaction, then renewal. Each later step reads pressure after the earlier ones.
void maintain_context(SemanticKernel& k) {
  bool idle_micro_ran = false;
  const std::uint32_t target = compaction_target(k);
  if (k.now_ms) {
    // Idle time runs from the last compaction or, failing that, from the last activity; a clock
    // behind that point counts as 0 minutes.
    const std::uint64_t since = k.context.last_compact_ms.value_or(k.context.last_activity_ms);
    const std::uint64_t minutes = *k.now_ms > since ? (*k.now_ms - since) / 60000 : 0;
    if (minutes >= context::ContextManager::kIdleMicroCompactMinutes) {
      auto r = k.context.compact(2, target, std::nullopt);
      record_compression(k, 2, r.summary, std::move(r.result.archived), r.result.first_changed);
      k.context.last_compact_ms = *k.now_ms;
      idle_micro_ran = true;
    }
  }
  // Collapse is decided on measured pressure as it stood before the sweep.
  if (pressure_ratio(k, true) >= context::ContextManager::kCollapseThreshold) collapse_old_narration(k);
  sweep_knowledge_budget(k);
  // Pressure is measured again so the collapse and the sweep can lower the level chosen below.
  const double rho = pressure_ratio(k, true);
  std::uint8_t level = 0;
  // The highest threshold strictly exceeded picks the level; at or below the snip threshold no
  // compaction runs.
  if (rho > context::ContextManager::kAutoThreshold)
    level = 4;
  else if (rho > context::ContextManager::kCollapseThreshold)
    level = 3;
  else if (rho > context::ContextManager::kMicroThreshold)
    level = 2;
  else if (rho > context::ContextManager::kSnipThreshold)
    level = 1;
  // A micro-compaction already done for idleness in this step is not repeated.
  if (level != 0 && !(level == 2 && idle_micro_ran)) {
    // Only snip and collapse compactions receive the clock; auto (level 4) aims at 0 instead of
    // the target.
    std::optional<std::uint64_t> now = (level == 1 || level == 3) ? k.now_ms : std::nullopt;
    auto r = k.context.compact(level, level == 4 ? 0 : target, now);
    // Micro-compaction is always recorded, even without a change; other levels are recorded only
    // when something changed or a summary came back.
    const bool record = level == 2 || r.result.changed() || r.summary.has_value();
    if (record) record_compression(k, level, r.summary, std::move(r.result.archived), r.result.first_changed);
    // A micro-compaction also restarts the idle timer.
    if (level == 2 && k.now_ms) k.context.last_compact_ms = *k.now_ms;
  }
  // Renewal uses the local estimate, not the provider's observed count.
  const double rho_sum = pressure_ratio(k, false);
  if (k.context.max_context_tokens != 0 && rho_sum > context::ContextManager::kRenewalThreshold) {
    // Renewal clears the signal dedupe memory, notes the new sprint and reports any knowledge
    // sweeps the renewal queued.
    k.context.renew();
    k.signals.clear_dedupe();
    k.note(obs::Renewed{k.context.sprint});
    flush_knowledge_sweeps(k);
  }
}

void sample_entropy(SemanticKernel& k, std::uint32_t failed, std::uint32_t total) {
  auto& e = k.entropy;
  // Each tool round adds (failed, total) and the rollbacks counted since the last sample; both
  // windows keep only the newest kWindow entries.
  e.window.emplace_back(failed, total);
  e.rollback_window.push_back(e.rollbacks_pending);
  e.rollbacks_pending = 0;
  while (e.window.size() > EntropyState::kWindow) e.window.pop_front();
  while (e.rollback_window.size() > EntropyState::kWindow) e.rollback_window.pop_front();
  const double rho = pressure_ratio(k, true);
  double repeat_pressure = 0;
  if (k.repeat_fuse.enabled) {
    // With a streak of 4 and deny_after 6, the pressure is 3/6 = 0.5; it is capped at 1, and a
    // deny_after of 0 is treated as 1.
    const std::uint32_t r = k.repeat_streak == 0 ? 0 : k.repeat_streak - 1;
    repeat_pressure = static_cast<double>(r) / static_cast<double>(std::max<std::uint32_t>(k.repeat_fuse.deny_after, 1));
    if (repeat_pressure > 1) repeat_pressure = 1;
  }
  std::uint64_t failed_sum = 0, total_sum = 0;
  for (const auto& [f, t] : e.window) {
    failed_sum += f;
    total_sum += t;
  }
  // Windows (1,4) and (2,4) give 3/8 = 0.375; an empty total gives 0.
  const double failure_rate = total_sum == 0 ? 0.0 : static_cast<double>(failed_sum) / static_cast<double>(total_sum);
  std::uint64_t rollbacks = 0;
  for (auto r : e.rollback_window) rollbacks += r;
  const double rho1 = std::min(1.0, rho);
  // The weights sum to 1 and each term lies in [0,1]. Failure 0.375, repeat 0.5, pressure 0.6 and
  // one rollback give 0.1125+0.175+0.12+0.05 = 0.4575.
  const double score = ((0.3 * failure_rate + 0.35 * repeat_pressure) + 0.2 * rho1) +
                       0.15 * std::min(1.0, static_cast<double>(rollbacks) / 3.0);
  k.note(obs::EntropySample{k.turn, score, rho1, repeat_pressure, failure_rate, saturate_cast<std::uint32_t>(rollbacks),
                            static_cast<std::uint32_t>(e.window.size())});
  // The sample is noted even when the watch is off.
  if (!k.entropy_watch.enabled) return;
  const auto& w = k.entropy_watch;
  // With threshold 0.7 and hysteresis 0.1, a disarmed watch re-arms only after the score drops
  // below 0.6.
  if (score < w.threshold) {
    if (score < w.threshold - w.hysteresis) e.disarmed = false;
    return;
  }
  // Cooled means no earlier alert, or at least cooldown_turns since it; a turn counter that went
  // backwards counts as 0 turns.
  const bool cooled = !e.last_alert_turn ||
                      (k.turn > *e.last_alert_turn ? k.turn - *e.last_alert_turn : 0) >= w.cooldown_turns;
  if (e.disarmed || !cooled) return;
  e.disarmed = true;
  e.last_alert_turn = k.turn;
  k.note(obs::EntropyAlert{k.turn, score, w.threshold});
  if (w.notify_model) {
    // On a live root a high-urgency signal is an interrupt: its text joins the next
    // prompt and only its dedupe key is remembered, so the random id reaches no record.
    const TaskControlBlock* root = k.tasks.find("root");
    // A missing root still gets the signal; only a root that exists and is no longer live
    // suppresses it.
    if (root != nullptr && !root->live()) return;
    std::string text = "[entropy] session disorder " + two_decimals(score) + " \u2265 " + two_decimals(w.threshold) +
                       " (repeat " + two_decimals(repeat_pressure) + " / failures " + two_decimals(failure_rate) +
                       " / pressure " + two_decimals(rho1) +
                       "). Stop and reassess: state what is not working and try a different approach.";
    signals::RuntimeSignal s = signals::RuntimeSignal::create(signals::SignalSource::Heartbeat,
                                                              signals::SignalType::Alert, signals::SignalUrgency::High,
                                                              std::move(text));
    // The key carries the turn, so one alert per turn passes dedupe.
    s.dedupe_key = "entropy_alert:" + std::to_string(k.turn);
    // Routed like any signal, so what its ingestion expires or displaces is observed; the
    // step goes on with its own action.
    (void)route_signal(k, std::move(s), true);
  }
}

KernelAction tool_results(SemanticKernel& k, std::vector<ToolOutcome> outcomes) {
  // Results deferred from earlier steps join this batch and are counted with it.
  for (auto& d : k.deferred_tool_results) outcomes.push_back(std::move(d));
  k.deferred_tool_results.clear();
  std::uint32_t failed = 0;
  for (const auto& o : outcomes)
    if (o.is_error) ++failed;
  const std::uint32_t total = saturate_cast<std::uint32_t>(outcomes.size());
  for (auto& o : outcomes) {
    std::optional<std::uint32_t> count;
    // Each call's token estimate is used once and then erased; without one, nothing is added to
    // the total and history is given no count.
    if (auto it = k.call_tokens.find(o.call_id); it != k.call_tokens.end()) {
      count = it->second;
      k.call_tokens.erase(it);
    }
    k.total_tokens = base::sat_add(k.total_tokens, count.value_or(0));
    types::ContentPart::ToolResult part;
    part.call_id = o.call_id;
    part.is_error = o.is_error;
    part.durable_content = o.durable;
    // A text result is stored as is, and structured parts are serialized to JSON into the same
    // output field.
    if (auto* text = std::get_if<std::string>(&o.content.v))
      part.output = *text;
    else
      types::ContentPart::write_json(std::get<std::vector<types::ContentPart>>(o.content.v), part.output);
    types::CoreMessage m;
    m.role = types::MessageRole::Tool;
    m.content.v = std::vector<types::ContentPart>{types::ContentPart{std::move(part)}};
    if (count)
      context::note_history_references(k.context, std::move(m), *count);
    else
      context::note_history_references(k.context, std::move(m));
  }
  // Held side-effect answers follow the tool results once the latest calls are all answered.
  join_held_answers(k);
  // The turn advances here, once per tool-results step, before maintenance and entropy read it.
  k.turn = base::sat_inc(k.turn);
  maintain_context(k);
  sample_entropy(k, failed, total);
  absorb_signals(k);
  drop_tool_batch(k);
  return continue_or_terminate(k);
}

}  // namespace

// A zero budget yields 0 pressure. Measured pressure prefers the provider's observed prompt
// tokens: 52000 of 80000 gives 0.65.
double pressure_ratio(const SemanticKernel& k, bool measured) {
  const std::uint32_t budget = k.context.max_context_tokens;
  if (budget == 0) return 0;
  std::uint32_t tokens = 0;
  if (measured && k.context.observed_prompt_tokens)
    tokens = *k.context.observed_prompt_tokens;
  else
    tokens = k.context.local_context_tokens();
  return static_cast<double>(tokens) / static_cast<double>(budget);
}

// Clears the step's notes. Expired leases, where expiry is at or before the current turn, are
// collected first and unmounted afterwards, so the registry is not changed while it is iterated.
void begin_step(SemanticKernel& k) {
  k.notes.clear();
  std::vector<std::pair<types::CapabilityKind, std::string>> expired;
  for (const auto& e : k.context.registry.entries())
    if (e.lease_expires_at_turn && *e.lease_expires_at_turn <= k.turn) expired.emplace_back(e.kind, e.name);
  for (const auto& [kind, name] : expired) k.note(k.context.registry.unmount(kind, name, k.turn));
  k.context.expire_skill_leases(k.turn);
}

// The input is either a model response or a batch of tool outcomes, and each goes to its own
// handler after begin_step.
KernelAction step(SemanticKernel& k, StepInput input) {
  begin_step(k);
  if (auto* r = std::get_if<StepInput::ModelResponse>(&input.v)) return model_response(k, std::move(r->message));
  return tool_results(k, std::move(std::get<StepInput::ToolResults>(input.v).outcomes));
}

// The estimate is floored at 1 token.
std::uint32_t user_text_tokens(const SemanticKernel& k, const std::string& text) {
  return std::max<std::uint32_t>(
      1, context::estimate_message_tokens(k.context.token_counter(), text_message(types::MessageRole::User, text)));
}

std::uint32_t append_user_text(SemanticKernel& k, std::string text) {
  const std::uint32_t tokens = user_text_tokens(k, text);
  context::note_history_references(k.context, text_message(types::MessageRole::User, std::move(text)), tokens);
  return tokens;
}

// Answers are kept sorted by effect-id order key; inserting before the first greater key keeps
// arrival order among equal keys. Empty texts add nothing, but last still marks an existing entry
// complete.
void hold_side_effect_answer(SemanticKernel& k, std::string effect_id, std::vector<std::string> texts, bool last) {
  if (!texts.empty()) {
    if (!k.held_answers) k.held_answers.emplace();
    auto& answers = k.held_answers->answers;
    const wire::EffectIdOrderKey key = wire::effect_id_order_key(effect_id);
    auto at = std::find_if(answers.begin(), answers.end(),
                           [&](const HeldAnswers::Answer& a) { return key < wire::effect_id_order_key(a.effect_id); });
    answers.insert(at, HeldAnswers::Answer{std::move(effect_id), std::move(texts)});
  }
  if (last && k.held_answers) k.held_answers->complete = true;
}

// Only the newest assistant message with tool calls is checked: results in any later message count
// as answers, and with no such message the list is empty.
std::vector<types::ToolCall> unanswered_latest_calls(const SemanticKernel& k) {
  const auto& history = k.context.history.messages;
  std::vector<types::ToolCall> unanswered;
  for (std::size_t i = history.size(); i-- > 0;) {
    const types::CoreMessage& m = history[i];
    if (m.role != types::MessageRole::Assistant || m.tool_calls.empty()) continue;
    std::set<std::string_view> answered;
    for (std::size_t j = i + 1; j < history.size(); ++j)
      if (const auto* parts = std::get_if<std::vector<types::ContentPart>>(&history[j].content.v))
        for (const auto& p : *parts)
          if (const auto* r = std::get_if<types::ContentPart::ToolResult>(&p.v)) answered.insert(r->call_id);
    for (const auto& c : m.tool_calls)
      if (!answered.count(c.id)) unanswered.push_back(c);
    break;
  }
  return unanswered;
}

// Nothing is joined until the answers are complete and the latest calls are all answered; then
// each text becomes a user message, in key order.
void join_held_answers(SemanticKernel& k) {
  if (!k.held_answers || !k.held_answers->complete || !unanswered_latest_calls(k).empty()) return;
  HeldAnswers held = std::move(*k.held_answers);
  k.held_answers.reset();
  for (auto& a : held.answers)
    for (auto& text : a.texts) append_user_text(k, std::move(text));
}

// Has no per-call token count, so the history overload without tokens is used.
void append_synthetic_tool_result(SemanticKernel& k, std::string call_id, std::string text, bool is_error) {
  types::ContentPart::ToolResult part;
  part.call_id = std::move(call_id);
  part.output = std::move(text);
  part.is_error = is_error;
  types::CoreMessage m;
  m.role = types::MessageRole::Tool;
  m.content.v = std::vector<types::ContentPart>{types::ContentPart{std::move(part)}};
  context::note_history_references(k.context, std::move(m));
}

namespace {
// Every held signal joins the pending prompts, in queue order.
void take_held_signals(SemanticKernel& k) {
  while (auto e = k.signals.pop()) k.context.push_pending_prompt("[SIGNAL] " + signal_prompt_text(e->signal));
}
}  // namespace

// Without a clock nothing expires; each expired id is noted with the queue depth left after the
// expiry.
void expire_held_signals(SemanticKernel& k) {
  if (k.now_ms)
    for (auto& id : k.signals.expire_and_escalate(*k.now_ms))
      k.note(obs::SignalExpired{k.turn, std::move(id), saturate_cast<std::uint32_t>(k.signals.depth())});
}

// Expiry runs first, so an expired signal never becomes a prompt.
void absorb_signals(SemanticKernel& k) {
  expire_held_signals(k);
  take_held_signals(k);
}

// Every path to a new provider call ends here: it checks budgets, takes a checkpoint, renders the
// prompt and returns CallProvider or a termination.
KernelAction continue_or_terminate(SemanticKernel& k) {
  join_held_answers(k);
  // The root is set to Running before any limit check; a limit hit is recorded as pending and ends
  // the run when the next reply arrives.
  k.set_root_lifecycle(TaskLifecycle::Running);
  if (!k.pending_termination) {
    std::optional<std::pair<std::string, TerminationReason>> hit;
    std::uint64_t cap = k.max_total_tokens;
    // The effective cap is the smaller of max_total_tokens and the grant's tokens.
    if (k.budget_grant && k.budget_grant->tokens && *k.budget_grant->tokens < cap) cap = *k.budget_grant->tokens;
    // Checks run as turns, then tokens, then wall time, and the first hit wins; the call still
    // goes out, without tools.
    if (k.turn >= k.max_turns)
      hit = {"max_turns", TerminationReason::MaxTurns};
    else if (k.total_tokens >= cap)
      hit = {"token_budget", TerminationReason::TokenBudget};
    else if (deadline_passed(k))
      hit = {"wall_time", TerminationReason::Timeout};
    if (hit) {
      std::optional<std::string> reservation;
      if (k.budget_grant) reservation = k.budget_grant->reservation_id;
      k.note(obs::BudgetExceeded{k.turn, hit->first, "", reservation});
      k.pending_termination = hit->second;
    }
  }
  // The checkpoint records the history length, the pending prompt count and a snapshot of the
  // context manager, all taken before rendering.
  k.checkpoint_history_len = k.context.history.messages.size();
  k.checkpoint_prompt_count = k.context.signals.size();
  k.checkpoint.ptr = std::make_shared<const context::ContextManager>(k.context);
  // Every pending prompt counts as delivered; model_response drops that many when the reply
  // arrives.
  k.delivered_prompt_count = k.context.signals.size();
  k.note(obs::CheckpointTaken{k.turn, saturate_cast<std::uint32_t>(k.checkpoint_history_len)});

  refresh_denied_tools_note(k);
  context::RenderedPrompt prompt = context::render_prompt(k.context, k.context.input_budget());
  if (prompt.overflow.kind != context::OverflowKind::None) {
    const auto kind = prompt.overflow.kind == context::OverflowKind::FixedContext ? projection::OverflowKind::FixedContext
                                                                                  : projection::OverflowKind::ProtectedTail;
    k.note(obs::ContextBudgetExceeded{k.turn, kind, prompt.overflow.required_tokens, prompt.overflow.max_tokens});
    // A fixed-context overflow ends the run with no prompts counted as delivered. A protected-tail
    // overflow is only noted, and the call goes ahead.
    if (kind == projection::OverflowKind::FixedContext) {
      k.delivered_prompt_count = 0;
      return terminate_root(k, TerminationReason::ContextOverflow, std::nullopt);
    }
  }
  std::vector<config::ToolSchema> tools = offered_tools(k);
  return KernelAction{KernelAction::CallProvider{std::move(prompt), std::move(tools)}};
}

// Without a clock, budget or start time there is no deadline. Start 1000, now 61000, budget 60000:
// the difference of 60000 reaches the budget, so the deadline has passed.
bool deadline_passed(const SemanticKernel& k) {
  if (!k.now_ms || !k.wall_budget_ms || !k.started_at_ms) return false;
  return (*k.now_ms > *k.started_at_ms ? *k.now_ms - *k.started_at_ms : 0) >= *k.wall_budget_ms;
}

KernelAction terminate_root(SemanticKernel& k, TerminationReason reason, std::optional<types::CoreMessage> final_message) {
  // The final message is added to history, and the moved message also goes into the result.
  if (final_message) context::note_history_references(k.context, *final_message);
  // An explicit pace decision is used once; otherwise a loop round derives one from the reason and
  // the round's default action.
  std::optional<types::PaceDecision> pace = std::exchange(k.pace_decision, std::nullopt);
  if (!pace && k.run_spec && k.run_spec->loop_round) {
    const auto& round = *k.run_spec->loop_round;
    if (reason != TerminationReason::Completed) {
      pace = types::PaceDecision{types::PaceAction::Stop, std::nullopt,
                                 "round terminated: " + std::string(termination_name(reason)), std::nullopt};
    } else if (round.default_action && *round.default_action == "sleep") {
      // Sleep defaults to 60000 ms when the round gives no minimum.
      pace = types::PaceDecision{types::PaceAction::Sleep, round.min_sleep_ms.value_or(60000),
                                 "default_action: sleep (cron loop)", std::nullopt};
    } else {
      pace = types::PaceDecision{types::PaceAction::Stop, std::nullopt, "default_action: stop (no pace call this round)",
                                 std::nullopt};
    }
  }
  types::LoopResult result;
  result.termination = reason;
  result.final_message = std::move(final_message);
  result.turns_used = k.turn;
  result.total_tokens_used = k.total_tokens;
  result.pace_decision = std::move(pace);
  // The root's lifecycle becomes the done state for this reason.
  k.set_root_lifecycle(types::done_with(reason));
  return KernelAction{KernelAction::Terminal{std::move(result)}};
}

void take_out_tasks_below_root(SemanticKernel& k) {
  // Read through the table's const face: a block that stays as it is is neither copied nor
  // noted as changed. A table with no live block has nothing to take out, and the end of a
  // run whose children all ended is spared the walk over their names.
  const TaskTable& tasks = k.tasks;
  const TaskControlBlock* root = tasks.find("root");
  // Runs only when the root's child-failure policy is Propagate.
  if (root == nullptr || root->supervision.child_failure != ChildFailurePolicy::Propagate) return;
  if (std::none_of(tasks.tasks.begin(), tasks.tasks.end(), [](const TaskControlBlock& t) { return t.live(); })) return;
  std::vector<std::string> below = tasks.child_names("root");
  // The names are reversed so that back() yields the first child; the walk is a depth-first
  // traversal kept on an explicit stack.
  std::reverse(below.begin(), below.end());
  std::set<std::string> seen;
  while (!below.empty()) {
    std::string name = std::move(below.back());
    below.pop_back();
    const TaskControlBlock* t = tasks.find(name);
    // seen stops a name that is reached twice from being walked again.
    if (t == nullptr || !seen.insert(name).second) continue;
    // A live task has its whole subtree aborted and is not descended into; an ended task's
    // children are walked.
    if (t->live()) {
      k.tasks.abort_subtree(name);
      continue;
    }
    std::vector<std::string> kids = tasks.child_names(name);
    // Children are pushed in reverse so the first child is popped next.
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) below.push_back(std::move(*it));
  }
}

// Orders names deepest first, and names with unknown depth last; the sort is stable, so equal
// depths keep their order. Depths a:1, b:3, c:none give b, a, c.
void sort_tasks_by_depth(std::vector<std::string>& names, const TaskTable& tasks) {
  std::vector<TaskLink> links;
  links.reserve(tasks.tasks.size());
  for (const auto& t : tasks.tasks)
    links.push_back(TaskLink{t.task_id, t.parent_task_id ? std::optional<std::string_view>(*t.parent_task_id)
                                                              : std::nullopt});
  const std::vector<std::string_view> asked(names.begin(), names.end());
  const std::vector<std::optional<std::size_t>> depths = task_depths_by_parent_chain(links, asked);
  std::unordered_map<std::string, std::optional<std::size_t>> depth;
  // emplace keeps the first depth for a duplicate name.
  for (std::size_t i = 0; i < names.size(); ++i) depth.emplace(names[i], depths[i]);
  std::stable_sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
    const auto& da = depth.at(a);
    const auto& db = depth.at(b);
    if (!db) return da.has_value();
    return da && *da > *db;
  });
}

// Clears the notes, takes out all work, notes the cancel with the pending call ids and ends the
// root as UserAbort with no final message.
KernelAction cancel_operation(SemanticKernel& k, std::string_view operation_id, control::CancelReason reason,
                              std::vector<std::string> pending_call_ids) {
  k.notes.clear();
  take_out_outstanding_work(k);
  k.note(obs::OperationCancelled{k.turn, std::string(operation_id), reason, std::move(pending_call_ids)});
  return terminate_root(k, TerminationReason::UserAbort, std::nullopt);
}

// Takes out every live non-root task, deepest first when there are two or more: each is marked
// done as UserAbort, its grant refunded and its wait set cleared. Then every pending join,
// workflow, effect and decision is cleared.
void take_out_outstanding_work(SemanticKernel& k) {
  std::vector<std::string> live;
  for (const auto& t : k.tasks.tasks)
    if (t.task_id != "root" && t.live()) live.push_back(t.task_id);
  if (live.size() >= 2) sort_tasks_by_depth(live, k.tasks);
  for (const auto& name : live) {
    k.tasks.find(name)->lifecycle = types::done_with(TerminationReason::UserAbort);
    k.tasks.refund_child_grant(name);
    k.tasks.clear_wait_set(name);
  }
  k.pending_join.reset();
  k.deferred_tool_results.clear();
  k.workflow.reset();
  k.pending_spawn.reset();
  k.pending_preemption.reset();
  k.workflow_end.reset();
  k.agent_end.reset();
  // The turn's outstanding calls and the user's pending decision go with the operation.
  k.tool_batch.reset();
  k.held_tool_results.reset();
  k.held_answers.reset();
  k.pending_approval.reset();
  // Clearing the log means archives not yet paged out are never sent to the host.
  k.compression_log.clear();
  k.active_page_out.reset();
  k.host_effect_continuation.reset();
  k.pending_termination.reset();
  k.pace_decision.reset();
}

// Every compaction is noted with the current measured pressure. A log entry for page-out exists
// only when messages were archived: collapse and auto are "semantic", the rest "durable". Sweeps
// queued during the compaction are then reported.
void record_compression(SemanticKernel& k, std::uint8_t kind, std::optional<std::string> summary,
                        std::vector<types::CoreMessage> archived, std::optional<std::uint64_t> invalidates_prefix_at) {
  k.note(obs::Compressed{k.turn, compaction_action(kind), pressure_ratio(k, true), summary,
                         saturate_cast<std::uint32_t>(archived.size()), invalidates_prefix_at});
  if (!archived.empty()) {
    CompressionLogEntry e;
    e.archived = std::move(archived);
    e.tier = (kind == 3 || kind == 4) ? "semantic" : "durable";
    e.summary = std::move(summary);
    e.turn = k.turn;
    e.action = compaction_action(kind);
    k.compression_log.push_back(std::move(e));
  }
  flush_knowledge_sweeps(k);
}

void flush_knowledge_sweeps(SemanticKernel& k) {
  // exchange empties the queue, so each sweep is noted exactly once.
  auto sweeps = std::exchange(k.context.knowledge_sweeps, {});
  for (auto& s : sweeps) k.note(obs::KnowledgeSwept{k.turn, std::move(s.removed_keys), s.tokens_freed});
}

bool force_compaction(SemanticKernel& k) {
  // Forced auto-compaction aims at 0 tokens; when nothing changed it returns false and records
  // nothing.
  auto r = k.context.compact(4, 0, std::nullopt);
  if (!r.result.changed()) return false;
  record_compression(k, 4, r.summary, std::move(r.result.archived), r.result.first_changed);
  return true;
}

// Allows provider_recovery_attempts forced compactions between received replies, since
// model_response resets the count. With 1 attempt, the first overflow compacts and retries, and
// the next ends in ContextOverflow.
KernelAction recover_context_overflow(SemanticKernel& k) {
  k.notes.clear();
  if (k.provider_recovery_used < k.policies.provider_recovery_attempts) {
    ++k.provider_recovery_used;
    if (force_compaction(k)) {
      drop_tool_batch(k);
      return continue_or_terminate(k);
    }
  }
  return terminate_root(k, TerminationReason::ContextOverflow, std::nullopt);
}

KernelAction resume_after_host_effect(SemanticKernel& k) {
  // Archives leave first, one per host effect, in log order; each returns here through
  // apply_page_out_result or apply_page_out_failure.
  if (!k.compression_log.empty()) {
    k.active_page_out = std::move(k.compression_log.front());
    k.compression_log.pop_front();
    return KernelAction{KernelAction::ArchivePageOut{*k.active_page_out}};
  }
  if (auto held = std::exchange(k.host_effect_continuation, std::nullopt)) {
    // A held provider call is rebuilt through continue_or_terminate, so it reflects the state
    // after the page-outs; any other held action is returned as it was.
    if (std::holds_alternative<KernelAction::CallProvider>(held->action->v)) return continue_or_terminate(k);
    return *held->action;
  }
  return KernelAction{KernelAction::AwaitingResume{}};
}

void fail_page_outs_without_archive(SemanticKernel& k, KernelAction& action) {
  // Runs only when no page-out is in flight and archives are waiting. Each one is noted as failed,
  // and a provider call is then rebuilt through continue_or_terminate.
  if (k.active_page_out || k.compression_log.empty()) return;
  while (!k.compression_log.empty()) {
    const CompressionLogEntry e = std::move(k.compression_log.front());
    k.compression_log.pop_front();
    k.note(obs::PageOutArchiveFailed{k.turn, e.action, e.tier, saturate_cast<std::uint32_t>(e.archived.size()),
                                     "this operation's host declares no archive_page_out support"});
  }
  if (std::holds_alternative<KernelAction::CallProvider>(action.v)) action = continue_or_terminate(k);
}

base::Result<KernelAction, wire::KernelError> apply_page_out_result(SemanticKernel& k, std::string archive_ref) {
  // A result is accepted only while a page-out is active; otherwise the lifecycle error is
  // returned and no state changes.
  if (!k.active_page_out)
    return base::err(wire::KernelError{wire::KernelErrorCode::InvalidLifecycle,
                                       "page-out result requires an active host effect"});
  const CompressionLogEntry& e = *k.active_page_out;
  k.note(obs::PageOutArchived{k.turn, e.action, e.summary, e.tier, saturate_cast<std::uint32_t>(e.archived.size()),
                              std::move(archive_ref)});
  k.active_page_out.reset();
  return resume_after_host_effect(k);
}

base::Result<KernelAction, wire::KernelError> apply_page_out_failure(SemanticKernel& k, std::string error) {
  // A failure is accepted only while a page-out is active; it is noted and the next page-out or
  // the continuation follows.
  if (!k.active_page_out)
    return base::err(wire::KernelError{wire::KernelErrorCode::InvalidLifecycle,
                                       "page-out failure requires an active host effect"});
  const CompressionLogEntry& e = *k.active_page_out;
  k.note(obs::PageOutArchiveFailed{k.turn, e.action, e.tier, saturate_cast<std::uint32_t>(e.archived.size()),
                                   std::move(error)});
  k.active_page_out.reset();
  return resume_after_host_effect(k);
}

// Prefix for critical interrupts in pending prompts; interrupt_pending detects them by it.
constexpr std::string_view kInterruptPrompt = "[INTERRUPT] ";

// Only a held end that is unpaced and Completed is reopened: the end is dropped and the root is
// set back to Running.
bool reopen_held_end(SemanticKernel& k) {
  if (!k.agent_end || k.agent_end->paced ||
      k.agent_end->terminal.result.termination != projection::AgentTermination::Completed)
    return false;
  k.agent_end.reset();
  k.set_root_lifecycle(TaskLifecycle::Running);
  return true;
}

bool interrupt_pending(const SemanticKernel& k) {
  return std::any_of(k.context.signals.begin(), k.context.signals.end(),
                     [](const std::string& p) { return p.starts_with(kInterruptPrompt); });
}

// Coalesced signals carry their count, so 3 copies of "disk full" read "[x3] disk full"; a count
// of 0 or 1 gives the summary alone.
std::string signal_prompt_text(const signals::RuntimeSignal& s) {
  if (s.coalesced_count < 2) return s.summary;
  return "[x" + std::to_string(s.coalesced_count) + "] " + s.summary;
}

// The lifecycle a signal to the operation is routed to: the root's, but a workflow root, and
// an agent whose nested run is open, waits for its run whatever its own lifecycle says (an
// agent's run may wait with none of its children out, its root woken by the last report).
namespace {
// A missing root counts as Ready; with a workflow root or a workflow, any lifecycle that is not
// done reports Suspended.
TaskLifecycle routed_lifecycle(const SemanticKernel& k) {
  const TaskControlBlock* root = k.tasks.find("root");
  const TaskLifecycle lifecycle = root ? root->lifecycle : TaskLifecycle::Ready;
  if ((k.workflow_root || k.workflow) && !types::is_done(lifecycle)) return TaskLifecycle::Suspended;
  return lifecycle;
}
}  // namespace

RouteResult route_signal(SemanticKernel& k, signals::RuntimeSignal signal, bool continue_flag,
                         const std::optional<std::string>& target) {
  using D = signals::SignalDisposition;
  // The signal arrives at the observed time of the input that brings it: held signals leave
  // in the order they arrived and expire under the policy's time to live from then.
  const std::uint64_t now = k.now_ms.value_or(signal.timestamp_ms);
  signal.timestamp_ms = now;
  // The id is kept before the move so a displacement can be noted against it.
  const std::string admitted = signal.id;
  const std::string text = signal_prompt_text(signal);
  // A critical signal reaches the model even when the model's final answer came first and
  // its end is held for effects still out: the end is dropped and the turn goes on with the
  // interrupt in view, as at a final answer with the interrupt already pending. Past the
  // deadline the deadline ends the operation instead. The queue asks once it has expired
  // what ran out and found the signal no repeat, so the end is reopened exactly when the
  // signal is routed as critical.
  bool reopened = false;
  // The queue calls this with the signal's urgency to learn the lifecycle, and reopening happens
  // inside that call only for a critical signal.
  const auto lifecycle_for = [&k, &reopened](signals::SignalUrgency urgency) {
    if (urgency == signals::SignalUrgency::Critical && k.agent_end && !deadline_passed(k))
      reopened = reopen_held_end(k);
    return static_cast<signals::LifecycleCode>(routed_lifecycle(k));
  };
  signals::SignalIngestOutcome out = k.signals.ingest(std::move(signal), now, k.step_seq, lifecycle_for);
  // The lifecycle is read again because ingestion may have reopened the end.
  const TaskLifecycle lifecycle = routed_lifecycle(k);
  RouteResult r;
  r.disposition = out.disposition;
  r.queue_depth = saturate_cast<std::uint32_t>(k.signals.depth());
  for (auto& id : out.expired) k.note(obs::SignalExpired{k.turn, std::move(id), r.queue_depth});
  if (out.displaced) k.note(obs::SignalDisplaced{k.turn, admitted, *out.displaced, r.queue_depth});
  const bool root_done = types::is_done(lifecycle);
  // Ignore and Dropped add nothing; Observe and Interrupt join the next prompt; Queue stays held
  // and is noted when the root is done; Run also starts a call.
  switch (out.disposition) {
    case D::Ignore:
    case D::Dropped:
      break;
    case D::Observe:
    case D::Interrupt:
      k.context.push_pending_prompt("[SIGNAL] " + text);
      break;
    case D::Queue:
      if (root_done) k.note(obs::SignalsPending{k.turn, r.queue_depth});
      break;
    case D::Run:
      k.context.push_pending_prompt("[SIGNAL] " + text);
      drop_tool_batch(k);
      r.action = continue_or_terminate(k);
      break;
    case D::InterruptNow: {
      k.context.push_pending_prompt(std::string(kInterruptPrompt) + text);
      // The ended agent held every signal, whatever its urgency; live, it holds none but
      // normal ones, and a high or low one goes to the next prompt at once. So what the end
      // held is shown with the interrupt, before any signal delivered after it.
      if (reopened) take_held_signals(k);
      std::vector<std::string> victims;
      // Victims are the children in the pending join, filtered by target and, when the workflow's
      // end is held, by the children that end still waits for.
      if (k.pending_join) {
        // A workflow root's ended run keeps its join as it stood: of its children only
        // those its end still waits for run on to be preempted.
        const auto runs = [&](const std::string& id) {
          const std::vector<std::string>* held = k.workflow_end ? &k.workflow_end->children : nullptr;
          return held == nullptr || std::find(held->begin(), held->end(), id) != held->end();
        };
        for (const std::string& id : *k.pending_join)
          if ((!target || id == *target) && runs(id)) victims.push_back(id);
      }
      if (!victims.empty()) {
        drop_tool_batch(k);
        k.pending_preemption = PendingPreemption{victims, text};
        r.action = KernelAction{KernelAction::PreemptTasks{std::move(victims), text}};
      } else if (!target && k.workflow && !k.workflow_root) {
        // An agent's run with none of its children out to stop (it waits for a place or for
        // its launch's answer) ends in this step, as a preemption answered `preempted` ends
        // it, and the turn goes on with the interrupt in view.
        take_out_nested_run(k);
        discard_deferred_action(k);
        r.action = after_preemption(k, true);
      } else if (continue_flag && !k.tool_batch && !k.pending_approval && !k.workflow_root && !k.workflow &&
                 !(k.pending_join && !k.pending_join->empty())) {
        // A critical interrupt never abandons an outstanding tool batch or approval: the
        // model sees it with the call that follows their answer.
        r.action = continue_or_terminate(k);
      }
      break;
    }
  }
  return r;
}

RouteResult deliver_signal(SemanticKernel& k, std::string_view operation_id, std::string_view delivery_id,
                           std::uint32_t attempt, signals::RuntimeSignal signal, bool continue_flag,
                           const std::optional<std::string>& target) {
  // A delivery is a step of its own: the notes are reset and leases expired before routing.
  begin_step(k);
  const std::string signal_id = signal.id;
  RouteResult r = route_signal(k, std::move(signal), continue_flag, target);
  k.note(obs::SignalDeliveryDisposed{k.turn, std::string(operation_id), std::string(delivery_id), attempt, signal_id,
                                     std::string(signals::name(r.disposition)), r.queue_depth});
  return r;
}

void prepare_provider_call(SemanticKernel& k, KernelAction& action) {
  // Only a CallProvider action is rebuilt, with a fresh denied-tools note, prompt and tool list;
  // no checkpoint is taken here.
  if (!std::holds_alternative<KernelAction::CallProvider>(action.v)) return;
  refresh_denied_tools_note(k);
  context::RenderedPrompt prompt = context::render_prompt(k.context, k.context.input_budget());
  std::vector<config::ToolSchema> tools = offered_tools(k);
  action.v = KernelAction::CallProvider{std::move(prompt), std::move(tools)};
}

base::Result<void, wire::KernelError> check_syscall_batch_terminal(SemanticKernel* k, const DriveContext& ctx,
                                                                   KernelAction action, bool check_workflow_completion,
                                                                   std::uint32_t& effect_seq,
                                                                   std::vector<effects::KernelEffect>& batch) {
  // effect_seq is passed by reference into the drive; a terminal outcome is refused, and emitted
  // effects are appended to the caller's batch.
  KTRY(DriveOutcome out, drive_semantic_kernel(k, ctx, std::move(action), check_workflow_completion, effect_seq));
  if (std::holds_alternative<projection::KernelTerminal>(out.v))
    return base::err(wire::KernelError{wire::KernelErrorCode::InvalidLifecycle,
                                       "a syscall batch cannot terminate the operation; §7.12 admits effects or a "
                                       "terminal, never both in one step"});
  for (auto& e : std::get<std::vector<effects::KernelEffect>>(out.v)) batch.push_back(std::move(e));
  return {};
}

base::Result<PendingProviderCall, wire::KernelError> require_published_provider_call(
    const std::map<std::string, PendingProviderCall>& provider_calls, std::string_view effect_id) {
  // Only effect ids in the published map are accepted; an unknown id yields InvalidAuthority, and
  // a found entry is returned by copy.
  auto it = provider_calls.find(std::string(effect_id));
  if (it == provider_calls.end())
    return base::err(wire::KernelError{wire::KernelErrorCode::InvalidAuthority,
                                       "effect " + std::string(effect_id) +
                                           " is not a provider call this kernel published, so its result has no turn "
                                           "to continue (§7.6)"});
  return it->second;
}

}  // namespace kernel::scheduler
