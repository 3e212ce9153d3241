/*
 * Holds and changes an agent's working context: task state, the system, knowledge and history
 * partitions, queued signals, payload handles and skill leases, together with free helpers that
 * append history and score knowledge slots. Messages enter the history through
 * note_history_references, which marks the knowledge slots a message refers to and opens one
 * handle per tool result, storing the output counts with the message's measurement. A keyed
 * knowledge update is staged as pending and takes effect only at apply_knowledge_boundary, which
 * renew calls after keeping a small tail of history. Several mutators bump state_generation, and
 * token totals are kept with saturating arithmetic.
 */
#include "context/manager.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <limits>
#include <set>

#include "base/saturating.hpp"
#include "config/resolved.hpp"
#include "context/measure.hpp"
#include "control/syscall.hpp"
#include "governance/tools.hpp"
#include "context/render.hpp"
#include "context/text.hpp"

namespace kernel::context {

// knowledge_budget is the ppm setting as a fraction, so the default 250000 ppm gives 0.25 of the
// context budget.
ContextManager::ContextManager(const ContextSettings& settings, std::shared_ptr<const tokenizer::TokenCounter> c)
    : compaction_strategies(default_compaction_strategies()),
      knowledge_budget(static_cast<double>(settings.knowledge_budget_ppm) / 1000000.0),
      collapse_old_assistant_narration(settings.collapse_old_assistant_narration),
      max_context_tokens(settings.max_context_tokens),
      counter{std::move(c)} {}

// Skills are keyed by name with insert_or_assign, so a later catalog entry with a repeated name
// replaces the earlier one; repeated core tool ids collapse in the set.
ContextManager ContextManager::from_config(const config::ResolvedOperationConfig& config,
                                           std::shared_ptr<const tokenizer::TokenCounter> c) {
  ContextSettings s;
  s.max_context_tokens = config.execution_policy.max_context_tokens;
  s.knowledge_budget_ppm = config.context_policy.knowledge_budget_ppm.value;
  s.collapse_old_assistant_narration = config.context_policy.collapse_old_assistant_narration;
  ContextManager m(s, std::move(c));
  for (const config::SkillMetadata& skill : config.skill_catalog) m.skill_catalog.insert_or_assign(skill.name, skill);
  m.stable_core_tools.insert(config.feature_policy.stable_core_tool_ids.begin(),
                             config.feature_policy.stable_core_tool_ids.end());
  return m;
}

// Copies the update's current step into a std::optional<std::uint64_t> and forwards every field to
// the field-wise overload.
void ContextManager::apply_task_update(const control::TaskUpdate& u) {
  std::optional<std::uint64_t> step;
  if (u.current_step) step = *u.current_step;
  apply_task_update(u.plan, step, u.progress, u.scratchpad, u.blocked_on, u.preserved_refs, u.directives);
}

ContextManager::ContextManager() : ContextManager(ContextSettings{}, tokenizer::load_shared_tokenizer()) {}

// Prefers the prompt size the provider last reported over the local estimate; for example 96000
// used of 128000 gives 0.75, already past kSnipThreshold, and the value can exceed 1.
double ContextManager::pressure() const {
  if (max_context_tokens == 0) return 0;
  const std::uint32_t used = observed_prompt_tokens ? *observed_prompt_tokens : local_context_tokens();
  return static_cast<double>(used) / static_cast<double>(max_context_tokens);
}

// Saturating, so once the generation reaches the maximum it stays there.
void ContextManager::bump_generation() { state_generation = base::sat_inc(state_generation); }

void ContextManager::push_pending_prompt(std::string text) {
  bump_generation();
  signals.push_back(std::move(text));
}

void ContextManager::apply_task_update(const std::optional<std::vector<std::string>>& plan,
                                       const std::optional<std::uint64_t>& current_step,
                                       const std::optional<std::string>& progress,
                                       const std::optional<std::string>& scratchpad,
                                       const std::optional<std::vector<std::string>>& blocked_on,
                                       const std::optional<std::vector<std::string>>& preserved_refs,
                                       const std::optional<std::vector<std::string>>& directives) {
  // A new plan replaces every stored step; each PlanStep is built from its label and false.
  if (plan) {
    task_state.plan.clear();
    for (const std::string& label : *plan) task_state.plan.push_back(PlanStep{label, false});
  }
  if (current_step) task_state.current_step = *current_step;
  if (progress) task_state.progress = *progress;
  if (scratchpad) task_state.scratchpad = *scratchpad;
  if (blocked_on) task_state.blocked_on = *blocked_on;
  if (preserved_refs) task_state.preserved_refs = *preserved_refs;
  if (directives) {
    const std::size_t n = directives->size();
    // Keeps only the newest kMaxDirectives entries: 11 directives give skip 3, so entries 3 to 10
    // are kept.
    const std::size_t skip = n > kMaxDirectives ? n - kMaxDirectives : 0;
    task_state.directives.assign(directives->begin() + static_cast<std::ptrdiff_t>(skip), directives->end());
  }
}

// On a key match the new content waits in pending, and knowledge.tokens changes only when the
// boundary applies it; clearing evict_at_boundary keeps a slot that unload_skill had marked. Only
// the first slot with the key is updated, and a new or absent key appends a slot whose tokens are
// added at once.
void ContextManager::upsert_knowledge(std::optional<std::string> key, CoreMessage message, std::uint32_t tokens,
                                      bool pinned) {
  if (key) {
    for (KnowledgeSlot& slot : knowledge.slots) {
      if (slot.key && *slot.key == *key) {
        slot.pending = PendingKnowledge{std::move(message), tokens};
        slot.pinned = pinned;
        slot.evict_at_boundary = false;
        return;
      }
    }
  }
  knowledge.tokens = sat_add32(knowledge.tokens, tokens);
  KnowledgeSlot slot;
  slot.message = std::move(message);
  slot.key = std::move(key);
  slot.tokens = tokens;
  slot.pinned = pinned;
  knowledge.slots.push_back(std::move(slot));
}

// The generation is bumped even when no line ends up recorded.
void ContextManager::record_recent_actions(const std::vector<RecentCall>& calls) {
  bump_generation();
  std::string line;
  bool first = true;
  for (const RecentCall& c : calls) {
    // Kernel tools are left out, so a turn made only of kernel calls yields an empty line that is
    // not recorded.
    if (governance::is_kernel_tool_name(c.name)) continue;
    if (!first) line += ", ";
    first = false;
    line += c.name;
    if (!c.arguments.empty()) {
      line += '(';
      line += c.arguments;
      line += ')';
    }
  }
  if (trim_unicode_space(line).empty()) return;
  auto& actions = task_state.recent_actions;
  actions.push_back(std::move(line));
  // Keeps the newest kMaxRecentActions lines: with 7 stored, the oldest one is erased.
  if (actions.size() > kMaxRecentActions)
    actions.erase(actions.begin(), actions.begin() + static_cast<std::ptrdiff_t>(actions.size() - kMaxRecentActions));
}

// Matches on source only; an update keeps the handle's id and kind, while a new handle takes
// next_handle_id. No generation bump happens here.
std::optional<HandleResidency> ContextManager::put_handle(std::string source, HandleResidency residency,
                                                          std::uint32_t tokens, HandleKind kind) {
  for (ContextHandle& h : handles.edit()) {
    if (h.source && *h.source == source) {
      HandleResidency old = std::move(h.residency);
      h.residency = std::move(residency);
      h.tokens = tokens;
      return old;
    }
  }
  ContextHandle h;
  h.source = std::move(source);
  h.handle_id = next_handle_id;
  next_handle_id = base::sat_inc(next_handle_id);
  h.residency = std::move(residency);
  h.tokens = tokens;
  h.kind = kind;
  handles.push_back(std::move(h));
  return std::nullopt;
}

// Overwrites any earlier lease; a lease of nullopt never expires in expire_skill_leases.
void ContextManager::set_skill_lease(std::string name, std::optional<std::uint32_t> lease_until_turn) {
  active_skills[std::move(name)] = lease_until_turn;
}

// Does nothing for a skill that is not active. Otherwise the first slot keyed "skill:<name>" is
// marked for eviction and its staged content dropped, and its tokens stay counted until the next
// boundary.
void ContextManager::unload_skill(const std::string& name) {
  if (active_skills.erase(name) == 0) return;
  const std::string key = "skill:" + name;
  for (KnowledgeSlot& slot : knowledge.slots) {
    if (slot.key && *slot.key == key) {
      slot.evict_at_boundary = true;
      slot.pending.reset();
      return;
    }
  }
}

// Names are collected first because unload_skill erases from active_skills, which must not happen
// while iterating it. A lease of 5 expires at turn 5, and each expired skill bumps the generation
// and queues its own signal.
void ContextManager::expire_skill_leases(std::uint32_t turn) {
  std::vector<std::string> expired;
  for (const auto& [name, lease] : active_skills)
    if (lease && *lease <= turn) expired.push_back(name);
  for (const std::string& name : expired) {
    unload_skill(name);
    bump_generation();
    signals.push_back("[SKILL] lease expired: " + name + " unloaded; the full toolset is restored.");
  }
}

// Applies staged content first and evictions second, so a slot that is both updated and evicted
// frees its new token count.
void ContextManager::apply_knowledge_boundary() {
  bool changed = false;
  for (KnowledgeSlot& slot : knowledge.slots) {
    if (!slot.pending) continue;
    const std::uint32_t old_tokens = slot.tokens;
    slot.message = std::move(slot.pending->message);
    slot.tokens = slot.pending->tokens;
    slot.pending.reset();
    // Split into two branches because the counts are unsigned: old 120 and new 80 subtract 40
    // rather than wrapping.
    if (slot.tokens >= old_tokens)
      knowledge.tokens = sat_add32(knowledge.tokens, slot.tokens - old_tokens);
    else
      knowledge.tokens = sat_sub32(knowledge.tokens, old_tokens - slot.tokens);
    changed = true;
  }
  std::vector<std::string> removed_keys;
  std::uint32_t freed = 0;
  std::vector<KnowledgeSlot> kept;
  kept.reserve(knowledge.slots.size());
  for (KnowledgeSlot& slot : knowledge.slots) {
    if (slot.evict_at_boundary) {
      if (slot.key) removed_keys.push_back(*slot.key);
      freed = sat_add32(freed, slot.tokens);
      changed = true;
    } else {
      kept.push_back(std::move(slot));
    }
  }
  knowledge.slots = std::move(kept);
  knowledge.tokens = sat_sub32(knowledge.tokens, freed);
  if (changed) {
    bump_generation();
    if (!removed_keys.empty()) {
      std::string joined;
      for (std::size_t i = 0; i < removed_keys.size(); ++i) {
        if (i) joined += ", ";
        joined += removed_keys[i];
      }
      signals.push_back("[KNOWLEDGE] entries removed at this boundary: " + joined +
                        " — re-fetch via the memory tool if still needed.");
    }
    // A sweep is recorded on any change, including one with no removals, in which case freed is 0.
    knowledge_sweeps.push_back(KnowledgeSweep{std::move(removed_keys), freed});
  }
  // The warning flag is cleared on every call, whether or not anything changed.
  knowledge_budget_warned = false;
}

// Handles that are not tool results, or that lack a source, are always excluded; a tool result is
// excluded only when its call id is in preserved_refs.
bool ContextManager::collapse_excluded(const ContextHandle& handle) const {
  if (handle.kind != HandleKind::ToolResult || !handle.source) return true;
  const auto& preserved = task_state.preserved_refs;
  return std::find(preserved.begin(), preserved.end(), *handle.source) != preserved.end();
}

// Only resident or collapsed handles with a source are removed, and only when no tool result left
// in the history carries their call id. The string_views point into history messages, which stay
// unchanged while the set is in use.
void ContextManager::prune_unreferenced_handles() {
  std::set<std::string_view> call_ids;
  for (const CoreMessage& m : history.messages) {
    const auto* parts = std::get_if<std::vector<types::ContentPart>>(&m.content.v);
    if (!parts) continue;
    for (const types::ContentPart& p : *parts)
      if (const auto* r = std::get_if<types::ContentPart::ToolResult>(&p.v)) call_ids.insert(r->call_id);
  }
  std::erase_if(handles.edit(), [&](const ContextHandle& h) {
    return (h.residency.is_resident() || h.residency.is_collapsed()) && h.source && !call_ids.contains(*h.source);
  });
}

void ContextManager::renew() {
  bump_generation();
  const tokenizer::TokenCounter& c = *counter;

  MessagePartition new_system;
  for (std::size_t i = 0; i < system.messages.size(); ++i)
    append_measured_message(new_system, system.messages.shared(i), cached_message_tokens(system, i, c));

  MessagePartition new_history;
  // The carried tail gets kRenewalCarryover of the budget, with a floor of 100: for 128000 that is
  // 0.05 × 128000 = 6400 tokens.
  const double carry = kRenewalCarryover * static_cast<double>(max_context_tokens);
  std::uint32_t budget = carry <= 0 ? 0 : carry >= 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(carry);
  budget = std::max<std::uint32_t>(100, budget);
  const std::size_t n = history.messages.size();
  std::size_t first_taken = n;
  std::vector<std::uint32_t> counts;
  // Walks from the newest message and stops at the first one that does not fit, so an older
  // message is never taken past a gap. The counts are stored newest first.
  for (std::size_t k = n; k > 0; --k) {
    const std::uint32_t t = cached_message_tokens(history, k - 1, c);
    if (t > budget) break;
    budget -= t;
    counts.push_back(t);
    first_taken = k - 1;
  }
  // The tail carries whole units: tool results whose assistant message stays behind are
  // left behind with it.
  while (first_taken < n && history.messages[first_taken].role == types::MessageRole::Tool) ++first_taken;
  // counts is newest first, so message i reads counts[n-1-i]; for i = n-1 that is counts[0].
  for (std::size_t i = first_taken; i < n; ++i)
    append_measured_message(new_history, history.messages.shared(i), counts[n - 1 - i]);

  // The system partition keeps every message, rebuilt with fresh measurements.
  system = std::move(new_system);
  history = std::move(new_history);
  // Notices waiting for the next prompt (signals among them) are carried to it.
  sprint = base::sat_inc(sprint);
  // Pruning runs after the history is replaced, so handles of tool results left behind are
  // dropped; collapsed handles then return to the default residency.
  prune_unreferenced_handles();
  for (ContextHandle& h : handles.edit())
    if (h.residency.is_collapsed()) h.residency = HandleResidency{};
  apply_knowledge_boundary();
  // The whole carried tail becomes the frozen prefix, and the reported prompt size is cleared
  // because it describes the prompt before renewal.
  frozen_history_len = history.messages.size();
  observed_prompt_tokens.reset();
}

// For example 128000 minus 2000 overhead, 8000 output reserve and 1000 margin gives 117000; a
// reserve larger than the budget gives 0.
std::uint32_t ContextManager::input_budget() const {
  const std::uint32_t reserved = sat_add32(
      sat_add32(prompt_budget.prompt_overhead_tokens, prompt_budget.output_reserve_tokens),
      prompt_budget.safety_margin_tokens);
  return sat_sub32(max_context_tokens, reserved);
}

// Renders and counts the task-state block on every call; an empty block counts as 0.
std::uint32_t ContextManager::local_context_tokens() const {
  const std::string block = render_task_state_block(*this);
  const std::uint32_t t = block.empty() ? 0 : counter->count(block);
  return sat_add32(sat_add32(sat_add32(t, system.tokens), knowledge.tokens), history.tokens);
}

namespace {

// With `counted`, `output_tokens` holds the count of each tool-result output in part
// order; otherwise the outputs are counted here. The counts stay with the message.
void note_history(ContextManager& manager, CoreMessage message, std::uint32_t tokens,
                  std::vector<std::uint32_t> output_tokens, bool counted) {
  manager.bump_generation();
  // Each noted message advances the reference step that last_used_step and the retention score
  // measure against.
  manager.knowledge_reference_step = base::sat_inc(manager.knowledge_reference_step);
  const std::uint64_t g = manager.knowledge_reference_step;

  // Plain text is extracted only when some slot is not marked for eviction, because otherwise no
  // slot would be checked.
  const bool any_live = std::any_of(manager.knowledge.slots.begin(), manager.knowledge.slots.end(),
                                    [](const KnowledgeSlot& s) { return !s.evict_at_boundary; });
  const std::string text = any_live ? message_plain_text(message) : std::string();
  if (!text.empty()) {
    const std::set<std::string> words = word_set(text);
    if (!words.empty()) {
      const std::string lower = lower_text(text);
      for (KnowledgeSlot& slot : manager.knowledge.slots) {
        if (slot.evict_at_boundary) continue;
        // A key of at least 3 characters found case-insensitively anywhere in the text counts as a
        // reference. Otherwise at least min(n, 2) of the slot's n words must appear: a slot of one
        // word needs that word, and one of ten words needs any two.
        bool referenced = slot.key && slot.key->size() >= 3 && lower.find(lower_text(*slot.key)) != std::string::npos;
        if (!referenced) {
          const std::set<std::string> slot_words = word_set(message_plain_text(slot.message));
          const std::size_t n = slot_words.size();
          std::size_t overlap = 0;
          for (const std::string& w : slot_words) overlap += words.contains(w) ? 1 : 0;
          referenced = n >= 1 && overlap >= std::min<std::size_t>(n, 2);
        }
        if (referenced) {
          slot.use_count = base::sat_inc(slot.use_count);
          slot.last_used_step = g;
        }
      }
    }
  }

  const auto* parts = std::get_if<std::vector<types::ContentPart>>(&message.content.v);
  if (parts) {
    std::size_t k = 0;
    for (const types::ContentPart& p : *parts) {
      const auto* r = std::get_if<types::ContentPart::ToolResult>(&p.v);
      if (!r) continue;
      // Each tool result gets a fresh id, and the search by id replaces a handle only if one
      // already holds that id. Tokens are at least 1, and when counted is set, output_tokens must
      // hold one count per tool result.
      ContextHandle h;
      h.handle_id = manager.next_handle_id;
      manager.next_handle_id = base::sat_inc(manager.next_handle_id);
      if (!counted) output_tokens.push_back(manager.counter->count(r->output));
      h.tokens = std::max<std::uint32_t>(1, output_tokens[k++]);
      h.source = r->call_id;
      h.kind = HandleKind::ToolResult;
      std::vector<ContextHandle>& handles = manager.handles.edit();
      auto same = std::find_if(handles.begin(), handles.end(),
                               [&](const ContextHandle& x) { return x.handle_id == h.handle_id; });
      if (same != handles.end())
        *same = std::move(h);
      else
        handles.push_back(std::move(h));
    }
  }
  MessagePartition& history = manager.history;
  append_measured_message(history, std::move(message), tokens);
  // Notes are attached only to messages with tool results, and they record the shared element so
  // that tool_output_notes can later tell whether the message at that index was replaced.
  if (parts && !output_tokens.empty()) {
    // The output counts ride with the message's measurement, for compaction to reuse.
    const std::size_t at = history.messages.size() - 1;
    auto notes = std::make_shared<ToolOutputNotes::Forms>();
    notes->message = history.messages.shared(at);
    notes->output_tokens = std::move(output_tokens);
    TokenMeasurement m = history.measurements[at];
    m.outputs.forms = std::move(notes);
    history.measurements.set(at, std::move(m));
  }
}

}  // namespace

void note_history_references(ContextManager& manager, CoreMessage message, std::uint32_t tokens) {
  // Uses the caller's total for the message, while note_history counts each tool output itself for
  // the handles.
  note_history(manager, std::move(message), tokens, {}, false);
}

std::uint32_t note_history_references(ContextManager& manager, CoreMessage message) {
  // The estimate counts each tool output once; the handles reuse those counts.
  std::vector<std::uint32_t> outputs;
  const std::uint32_t tokens = estimate_with_output_counts(*manager.counter, message, nullptr, outputs);
  note_history(manager, std::move(message), tokens, std::move(outputs), true);
  return tokens;
}

// Content without parts is estimated whole. A tool result counts only its output text, taken from
// known when given and indexed by how many outputs are already counted, while each other part is
// estimated as a message of its own; the sum saturates.
std::uint32_t estimate_with_output_counts(const tokenizer::TokenCounter& counter, const CoreMessage& message,
                                          const std::vector<std::uint32_t>* known,
                                          std::vector<std::uint32_t>& outputs) {
  outputs.clear();
  const auto* parts = std::get_if<std::vector<types::ContentPart>>(&message.content.v);
  if (!parts) return estimate_message_tokens(counter, message);
  std::uint32_t tokens = 0;
  for (const types::ContentPart& p : *parts) {
    if (const auto* r = std::get_if<types::ContentPart::ToolResult>(&p.v)) {
      outputs.push_back(known ? (*known)[outputs.size()] : counter.count(r->output));
      tokens = sat_add32(tokens, outputs.back());
    } else {
      types::CoreMessage one;
      one.content.v = std::vector<types::ContentPart>{p};
      tokens = sat_add32(tokens, estimate_message_tokens(counter, one));
    }
  }
  return tokens;
}

// Returns null for an index past either array, or when the notes were taken of a different element
// than the one now stored at that index.
const ToolOutputNotes::Forms* tool_output_notes(const MessagePartition& partition, std::size_t index) {
  if (index >= partition.messages.size() || index >= partition.measurements.size()) return nullptr;
  const ToolOutputNotes::Forms* notes = partition.measurements[index].outputs.forms.get();
  if (!notes || notes->message != partition.messages.shared(index)) return nullptr;
  return notes;
}

void set_noted_measurement(MessagePartition& partition, std::size_t index, std::uint32_t tokens,
                           std::shared_ptr<const ToolOutputNotes::Forms> notes) {
  // An index past the messages is ignored, and an index equal to the measurement count appends.
  if (index >= partition.messages.size()) return;
  TokenMeasurement m = make_measurement(partition.messages.shared(index), tokens);
  m.outputs.forms = std::move(notes);
  if (index < partition.measurements.size())
    partition.measurements.set(index, std::move(m));
  else
    partition.measurements.push_back(std::move(m));
}

// Pinned slots come first; otherwise the score is the key-kind base plus 8192 ×
// bit_width(use_count + 1), plus recency 4096 / age with age = reference − last + 1 (1 when the
// reference lags, 0 past 4096), minus 4 per token. For a key "skill:x" with use_count 3, last used
// 3 steps ago and 500 tokens: 3000 + 24576 + 1024 − 2000 = 26600.
std::optional<std::int64_t> knowledge_retention_score(const std::vector<KnowledgeSlot>& slots, std::size_t index,
                                                      std::uint64_t reference_step) {
  if (index >= slots.size()) return std::nullopt;
  const KnowledgeSlot& s = slots[index];
  if (s.pinned) return std::numeric_limits<std::int64_t>::max();
  std::int64_t base = 0;
  if (s.key) {
    const std::string_view key = *s.key;
    // The kind is the key up to its first colon, or the whole key when it has none; unlisted kinds
    // and keyless slots get base 0.
    const std::string_view kind = key.substr(0, key.find(':'));
    if (kind == "user")
      base = 1600;
    else if (kind == "feedback")
      base = 1800;
    else if (kind == "memory" || kind == "project")
      base = 1400;
    else if (kind == "reference" || kind == "ref")
      base = 1200;
    else if (kind == "skill")
      base = 3000;
    else if (kind == "artifact")
      base = 1700;
  }
  std::int64_t use = 0;
  if (s.use_count != 0) {
    const std::uint64_t u = base::sat_inc(s.use_count);
    use = 8192 * (static_cast<std::int64_t>(std::bit_width(u)) - 1 + 1);
  }
  std::int64_t recency = 0;
  if (s.last_used_step) {
    const std::uint64_t last = *s.last_used_step;
    const std::uint64_t age = reference_step < last ? 1 : base::sat_inc(reference_step - last);
    recency = age <= 4096 ? static_cast<std::int64_t>(4096 / age) : 0;
  }
  return base + use + recency - 4 * static_cast<std::int64_t>(s.tokens);
}

}  // namespace kernel::context
