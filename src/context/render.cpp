/*
 * Turns the context manager's state into the prompt sent to a provider. The prompt has the system
 * text built from system messages and knowledge slots, a user "state turn" built from the task
 * state and signals, and as much history as the input budget allows, walked newest unit first.
 * segment_history_units cuts the history into units so that a tool call stays with its results.
 * The newest kPreserveRecentTurns units are always taken, and older units stop at the first one
 * that does not fit. Tool outputs whose payloads are paged out or collapsed are truncated, and
 * older tool-calling narration is collapsed; each rewritten copy is cached in the element's
 * MessageForms under a key of what it depended on, while render_prompt memoizes the whole result
 * against copies of every input it read.
 */
#include "context/render.hpp"

#include <algorithm>

#include "base/utf8.hpp"
#include "context/measure.hpp"

namespace kernel::context {

using types::ContentPart;
using types::MessageRole;

namespace {

// Works for any list with size() and operator[] yielding strings, such as std::vector or CowList;
// an empty list gives an empty string.
template <class List>
std::string join(const List& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

// A recent-action line cut before its first "(".
std::string_view action_name(std::string_view line) { return line.substr(0, line.find('(')); }

CoreMessage user_text(std::string text) {
  CoreMessage m;
  m.role = MessageRole::User;
  m.content.v = std::move(text);
  return m;
}

// Builds one status line from up to four parts joined by " · ": the last three action names, a
// STOP warning on repetition, the next step, and the newest directive. Example: actions [a(1),
// b(2), b(2)] give "did: a → b → b" and "STOP: `b` repeated 2×…".
std::string progress_digest(const TaskState& ts) {
  std::vector<std::string> lines;
  const auto& actions = ts.recent_actions;
  if (!actions.empty()) {
    std::string did = "did: ";
    // Only the last three actions are shown; with five actions, from is 2.
    const std::size_t from = actions.size() > 3 ? actions.size() - 3 : 0;
    for (std::size_t i = from; i < actions.size(); ++i) {
      if (i > from) did += " → ";
      did += action_name(actions[i]);
    }
    lines.push_back(std::move(did));
    // Counts how many trailing entries equal the last one as whole lines, arguments included,
    // although the warning prints only the name before "(".
    std::size_t run = 1;
    while (run < actions.size() && actions[actions.size() - 1 - run] == actions.back()) ++run;
    if (run >= 2)
      lines.push_back("STOP: `" + std::string(action_name(actions.back())) + "` repeated " + std::to_string(run) +
                      "× unchanged — do something different or report");
  }
  // The step must be in range and not done; it is shown 1-based, so current_step 0 reads "step 1".
  if (ts.current_step && *ts.current_step < ts.plan.size() && !ts.plan[*ts.current_step].done)
    lines.push_back("next: step " + std::to_string(*ts.current_step + 1) + " — " + ts.plan[*ts.current_step].label);
  else if (!actions.empty())
    lines.push_back("next: advance the goal");
  if (!ts.directives.empty()) lines.push_back("must: " + ts.directives.back());
  // Reached only with no actions, no live step and no directives; the goal then stands alone.
  if (lines.empty()) return "→ focus: " + ts.goal;
  return "→ " + join(lines, " · ");
}

// The handles by call id, built once per render: the residency of the first handle whose
// source is the call id, so finding it costs the same however many handles there are.
class ResidencyIndex {
 public:
  // Holds views into the handles' source strings and pointers to their residencies, so the handles
  // vector must outlive the index and stay unchanged. Handles without a source are skipped.
  explicit ResidencyIndex(const std::vector<ContextHandle>& handles) {
    by_source_.reserve(handles.size());
    for (const ContextHandle& h : handles)
      if (h.source) by_source_.emplace_back(std::string_view(*h.source), &h.residency);
    // Stable, so the first handle of a source comes first among its equals.
    std::stable_sort(by_source_.begin(), by_source_.end(),
                     [](const Entry& a, const Entry& b) { return a.first < b.first; });
  }
  // Lets callers skip walking tool-result parts when no handle has a source.
  bool empty() const { return by_source_.empty(); }
  // None without a handle for the call id.
  const HandleResidency* find(std::string_view call_id) const {
    // lower_bound lands on the first entry not less than call_id. Because the sort was stable,
    // that entry is the earliest handle with this source.
    auto it = std::lower_bound(by_source_.begin(), by_source_.end(), call_id,
                               [](const Entry& e, std::string_view key) { return e.first < key; });
    return it == by_source_.end() || it->first != call_id ? nullptr : it->second;
  }

 private:
  using Entry = std::pair<std::string_view, const HandleResidency*>;
  std::vector<Entry> by_source_;
};

// What one history message contributes to the prompt. paged_out is true only for a rewritten copy
// that cut a paged-out payload.
struct RenderedMessage {
  std::shared_ptr<const CoreMessage> message;
  std::shared_ptr<MessageForms> forms;
  std::uint32_t tokens = 0;
  bool rewritten = false;
  bool paged_out = false;
};

// The copy of `msg` with the tool results of paged-out or collapsed payloads cut and, for
// an older assistant turn that called tools, its narration collapsed; `rewritten` is false
// when nothing changed.
struct Rewrite {
  CoreMessage copy;
  bool rewritten = false;
  bool paged_out = false;
};

Rewrite rewrite_message(const ContextManager& m, const ResidencyIndex& residencies, const CoreMessage& msg,
                        bool older) {
  // Works on a copy so that the shared history element is never changed.
  Rewrite r{msg};
  if (auto* parts = std::get_if<std::vector<ContentPart>>(&r.copy.content.v); parts && !residencies.empty()) {
    for (ContentPart& p : *parts) {
      auto* t = std::get_if<ContentPart::ToolResult>(&p.v);
      if (!t) continue;
      const HandleResidency* res = residencies.find(t->call_id);
      // Only payloads that are paged out or collapsed lose their tool output; resident and
      // external ones stay whole.
      if (!res || !(res->is_paged_out() || res->is_collapsed())) continue;
      std::string cut = truncate_with_read_result_notice(t->output, t->call_id);
      // The truncation returns the output unchanged when it already ends with this call's notice,
      // so a copy that was already cut does not count as rewritten again.
      if (cut != t->output) {
        t->output = std::move(cut);
        r.rewritten = true;
      }
      if (res->is_paged_out()) r.paged_out = true;
    }
  }
  // Narration collapses only when the flag is set, the unit is older, and the assistant message
  // carries tool calls and plain text longer than 39 code points that is not already the collapsed
  // text.
  if (m.collapse_old_assistant_narration && older && msg.role == MessageRole::Assistant && !msg.tool_calls.empty()) {
    if (auto* text = std::get_if<std::string>(&r.copy.content.v);
        text && base::utf8_char_count(*text) > 39 && *text != kNarrationCollapsed) {
      *text = std::string(kNarrationCollapsed);
      r.rewritten = true;
    }
  }
  // A paged-out payload whose output was already cut leaves nothing changed, so the message is
  // reported as rendered, not paged out.
  if (!r.rewritten) r.paged_out = false;
  return r;
}

// What the rewrite of `msg` depends on besides the message itself: for each tool result,
// whether its payload is paged out ('p'), collapsed ('c') or neither ('-'), and whether
// its narration may collapse ('n'). Empty when nothing can be rewritten.
std::string rewrite_key(const ContextManager& m, const ResidencyIndex& residencies, const CoreMessage& msg,
                        bool older) {
  // One character per tool-result part in part order, plus 'n' for narration. Example: parts
  // [result of a paged-out call, text, result of a call without handle] give "p-".
  std::string key;
  bool any = false;
  if (const auto* parts = std::get_if<std::vector<ContentPart>>(&msg.content.v); parts && !residencies.empty()) {
    for (const ContentPart& p : *parts) {
      const auto* t = std::get_if<ContentPart::ToolResult>(&p.v);
      if (!t) continue;
      const HandleResidency* res = residencies.find(t->call_id);
      char c = '-';
      if (res && res->is_paged_out())
        c = 'p';
      else if (res && res->is_collapsed())
        c = 'c';
      any = any || c != '-';
      key += c;
    }
  }
  // Mirrors the narration test of rewrite_message without the length and text checks. Those depend
  // only on the message, which the cached forms already belong to.
  if (m.collapse_old_assistant_narration && older && msg.role == MessageRole::Assistant && !msg.tool_calls.empty() &&
      msg.content.is_text()) {
    key += 'n';
    any = true;
  }
  // An all-'-' key means no rewrite is possible, and render_message then skips the variant cache
  // entirely.
  if (!any) key.clear();
  return key;
}

// History message `index` as rendered. A rewritten copy is kept with the element's forms
// together with the rewrite it was made under, so later renders under the same rewrite
// share it (and everything written of it) instead of copying the message again.
RenderedMessage render_message(const ContextManager& m, const ResidencyIndex& residencies, std::size_t index,
                               bool older) {
  const MessagePartition& history = m.history;
  const tokenizer::TokenCounter& counter = m.token_counter();
  const std::shared_ptr<const CoreMessage>& element = history.messages.shared(index);
  // The forms remembered for this element if any, otherwise fresh forms that live only as long as
  // this render keeps them.
  const std::shared_ptr<MessageForms>* kept = remembered_forms(history, index);
  std::shared_ptr<MessageForms> forms = kept ? *kept : std::make_shared<MessageForms>();
  auto as_is = [&] {
    return RenderedMessage{element, forms, cached_message_tokens(history, index, counter), false, false};
  };
  std::string key = rewrite_key(m, residencies, *element, older);
  if (key.empty()) return as_is();
  // The rewrite is redone only when no variant is cached or the residencies or narration
  // eligibility changed since it was made.
  if (!forms->has_variant || forms->variant_key != key) {
    Rewrite r = rewrite_message(m, residencies, *element, older);
    // The key is stored even when nothing was rewritten, so the next render with the same key does
    // not retry the rewrite.
    forms->variant_key = std::move(key);
    forms->has_variant = true;
    forms->variant_paged_out = r.paged_out;
    if (r.rewritten) {
      forms->variant_forms = std::make_shared<MessageForms>();
      // The copy gets its own forms and token estimate, apart from the element's cached count.
      forms->variant_forms->tokens = estimate_message_tokens(counter, r.copy);
      forms->variant = std::make_shared<const CoreMessage>(std::move(r.copy));
    } else {
      // An unchanged rewrite clears the variant, so the message renders as is.
      forms->variant.reset();
      forms->variant_forms.reset();
    }
  }
  if (!forms->variant) return as_is();
  // variant_forms->tokens was set together with variant, so dereferencing it here is valid.
  return RenderedMessage{forms->variant, forms->variant_forms, *forms->variant_forms->tokens, true,
                         forms->variant_paged_out};
}

}  // namespace

// Returns an empty string when goal, plan and progress are all empty, even if criteria, directives
// or other fields are set.
std::string render_task_state_block(const ContextManager& manager) {
  const TaskState& ts = manager.task_state;
  if (ts.goal.empty() && ts.plan.empty() && ts.progress.empty()) return {};
  std::string out = "[TASK STATE] goal: " + ts.goal;
  if (!ts.criteria.empty()) out += "\ncriteria: " + join(ts.criteria, " | ");
  if (!ts.directives.empty()) {
    out += "\nactive_directives (most recent last):";
    for (const std::string& d : ts.directives) out += "\n  - " + d;
  }
  if (!ts.plan.empty()) {
    out += "\nplan:";
    for (std::size_t i = 0; i < ts.plan.size(); ++i) {
      // A done step shows "done" even when it is the current step.
      const char* status = ts.plan[i].done ? "done" : (ts.current_step && *ts.current_step == i) ? "active" : "todo";
      out += "\n  [";
      out += status;
      out += "] " + std::to_string(i + 1) + ". " + ts.plan[i].label;
    }
  }
  if (!ts.progress.empty()) out += "\nprogress: " + ts.progress;
  if (!ts.blocked_on.empty()) out += "\nblocked_on: " + join(ts.blocked_on, ", ");
  if (!ts.scratchpad.empty()) out += "\nscratchpad: " + ts.scratchpad;
  if (!ts.compression_log.empty()) {
    out += "\ncompression_history:";
    const auto& log = ts.compression_log;
    // Only the three newest compression log entries are shown.
    for (std::size_t i = log.size() > 3 ? log.size() - 3 : 0; i < log.size(); ++i) {
      out += "\n  [" + log[i].action + "]";
      if (!log[i].summary.empty()) out += " " + log[i].summary;
    }
  }
  return out;
}

// Keeps a short prefix of a tool output and appends a notice naming the bytes omitted and how to
// re-read the result. An output already ending in this call's notice comes back unchanged, so
// applying it twice does nothing.
std::string truncate_with_read_result_notice(std::string_view output, std::string_view call_id) {
  std::string suffix = "Call the read_result tool with call_id \"";
  suffix += call_id;
  suffix += "\" to re-read the full result.]";
  std::string_view body = output;
  // One trailing LF or CRLF is ignored so that the notice line is found as the last line.
  if (!body.empty() && body.back() == '\n') {
    body.remove_suffix(1);
    if (!body.empty() && body.back() == '\r') body.remove_suffix(1);
  }
  const std::size_t nl = body.rfind('\n');
  std::string_view last = nl == std::string_view::npos ? body : body.substr(nl + 1);
  if (!last.empty() && last.back() == '\r') last.remove_suffix(1);
  if (last.size() >= 18 && last.starts_with("[Output truncated:") && last.ends_with(suffix)) return std::string(output);
  // Output of at most 160 bytes is kept whole but still gets the ellipsis and "0 bytes omitted",
  // so any unmarked output changes.
  const std::string_view kept = base::truncate_utf8_prefix(output, 160);
  std::string out(kept);
  out += "…\n[Output truncated: ";
  // Example: a 1000-byte output with 160 bytes kept reports "840 bytes omitted".
  out += std::to_string(output.size() - kept.size());
  out += " bytes omitted. ";
  out += suffix;
  return out;
}

// Cuts history into [start, end) units that never split a call from its results. While calls are
// pending no split happens, so an unanswered call keeps everything after it in one unit. Example:
// [user, assistant calling a, tool result a, assistant text, user] gives [0,4) and [4,5).
std::vector<HistoryUnit> segment_history_units(const CowList<CoreMessage>& messages) {
  std::vector<HistoryUnit> units;
  const std::size_t n = messages.size();
  std::size_t start = 0;
  // The calls still waiting for their results, in byte order (few at any time).
  std::vector<std::string_view> pending;
  bool seen_assistant = false, issued = false, closed = false;
  auto split_at = [&](std::size_t i) {
    units.push_back({start, i});
    start = i;
    seen_assistant = issued = closed = false;
  };
  for (std::size_t i = 0; i < n; ++i) {
    const CoreMessage& m = messages[i];
    // A tool message with nothing pending starts a unit of its own kind instead of joining the
    // previous exchange.
    if (m.role == MessageRole::Tool && pending.empty()) {
      if (i > start) split_at(i);
    } else if (m.role == MessageRole::Assistant && m.tool_calls.empty() && pending.empty() && issued && !closed) {
      closed = true;
    } else if (i > start && pending.empty() &&
               (m.role == MessageRole::User || (m.role == MessageRole::Assistant && seen_assistant))) {
      split_at(i);
    }
    // Pending ids are kept sorted and each id once, so a repeated id is answered by a single
    // result.
    for (const types::ToolCall& c : m.tool_calls)
      if (auto it = std::lower_bound(pending.begin(), pending.end(), std::string_view(c.id));
          it == pending.end() || *it != c.id)
        pending.insert(it, c.id);
    if (!m.tool_calls.empty()) issued = true;
    if (const auto* parts = std::get_if<std::vector<ContentPart>>(&m.content.v))
      for (const ContentPart& p : *parts)
        if (const auto* r = std::get_if<ContentPart::ToolResult>(&p.v))
          if (auto it = std::lower_bound(pending.begin(), pending.end(), std::string_view(r->call_id));
              it != pending.end() && *it == r->call_id)
            pending.erase(it);
    // Set after the split tests, so only a second assistant message in a unit starts a new one.
    if (m.role == MessageRole::Assistant) seen_assistant = true;
  }
  // An empty history yields no units.
  if (n > 0) units.push_back({start, n});
  return units;
}

// Everything a render reads of the manager, and the prompt it gave.
struct RenderMemo {
  // The fields are copies of every input render_fresh reads, plus the prompt that was produced
  // from them.
  std::uint32_t input_budget = 0;
  CowList<CoreMessage> system;
  std::vector<KnowledgeSlot> knowledge;
  TaskState task_state;
  CowList<std::string> signals;
  CowList<CoreMessage> history;
  CowList<TokenMeasurement> measurements;
  CowVector<ContextHandle> handles;
  std::uint64_t frozen_history_len = 0;
  bool collapse_old_assistant_narration = false;
  RenderedPrompt prompt;

  // A difference in any input, the budget included, means the stored prompt is stale.
  bool renders(const ContextManager& m, std::uint32_t budget) const {
    return input_budget == budget && frozen_history_len == m.frozen_history_len &&
           collapse_old_assistant_narration == m.collapse_old_assistant_narration && history == m.history.messages &&
           measurements == m.history.measurements && system == m.system.messages && handles == m.handles &&
           signals == m.signals && task_state == m.task_state && knowledge == m.knowledge.slots;
  }
};

namespace {

RenderedPrompt render_fresh(const ContextManager& manager, std::uint32_t input_budget);

}  // namespace

// Returns the memoized prompt when nothing it read has changed; otherwise it renders anew and
// replaces the memo with fresh copies of the inputs.
RenderedPrompt render_prompt(const ContextManager& manager, std::uint32_t input_budget) {
  std::shared_ptr<RenderMemo>& memo = manager.render_memo.ptr;
  if (memo && memo->renders(manager, input_budget)) return memo->prompt;
  RenderedPrompt out = render_fresh(manager, input_budget);
  auto fresh = std::make_shared<RenderMemo>(RenderMemo{input_budget, manager.system.messages, manager.knowledge.slots,
                                                       manager.task_state, manager.signals, manager.history.messages,
                                                       manager.history.measurements, manager.handles,
                                                       manager.frozen_history_len,
                                                       manager.collapse_old_assistant_narration, out});
  memo = std::move(fresh);
  return out;
}

namespace {

RenderedPrompt render_fresh(const ContextManager& manager, std::uint32_t input_budget) {
  const tokenizer::TokenCounter& counter = manager.token_counter();
  RenderedPrompt out;

  // 1. System and knowledge texts.
  {
    // Only system messages with plain-text content count; they are joined by blank lines, as the
    // knowledge texts are below.
    bool first = true;
    for (const CoreMessage& m : manager.system.messages) {
      const auto* text = std::get_if<std::string>(&m.content.v);
      if (!text) continue;
      if (!first) out.system_stable += "\n\n";
      first = false;
      out.system_stable += *text;
    }
    first = true;
    for (const KnowledgeSlot& s : manager.knowledge.slots) {
      const auto* text = std::get_if<std::string>(&s.message.content.v);
      if (!text) continue;
      if (!first) out.system_knowledge += "\n\n";
      first = false;
      out.system_knowledge += *text;
    }
    out.system_text = out.system_stable;
    if (!out.system_knowledge.empty()) {
      if (!out.system_text.empty()) out.system_text += "\n\n";
      out.system_text += out.system_knowledge;
    }
  }
  // The system text is counted as raw text, while the state turn and the marker are estimated as
  // messages.
  std::uint32_t fixed = counter.count(out.system_text);

  // 2-3. The state turn.
  {
    std::vector<std::string> pieces;
    std::string block = render_task_state_block(manager);
    if (!block.empty()) pieces.push_back(std::move(block));
    std::string notices = join(manager.signals, "\n");
    if (!notices.empty()) pieces.push_back(std::move(notices));
    // The progress line appears only with a goal; the turn always ends with "Proceed.".
    if (!manager.task_state.goal.empty()) pieces.push_back(progress_digest(manager.task_state));
    if (!pieces.empty()) {
      out.state_turn = user_text(join(pieces, "\n\n") + "\n\nProceed.");
      fixed = sat_add32(fixed, estimate_message_tokens(counter, *out.state_turn));
    }
  }

  // 4. Remaining budget and the fixed overflow.
  std::uint32_t remaining = sat_sub32(input_budget, fixed);
  // Fixed parts alone exceed the budget; remaining is then 0 through the saturating subtraction.
  if (input_budget < fixed) out.overflow = {OverflowKind::FixedContext, fixed, input_budget};

  // 5-7. The history walk, newest group first.
  const CowList<CoreMessage>& history = manager.history.messages;
  const std::vector<HistoryUnit> groups = segment_history_units(history);
  // Every message starts as omitted, so any message the walk does not reach keeps this reason.
  out.selections.assign(history.size(), HistorySelection{"history_budget_selection", ContextSelectionAction::Omit});
  const std::size_t g = groups.size();
  // Units from protected_from on are protected. Example: preserve 3 of 10 units gives 7, so units
  // 7–9 are protected; if preserve is at least the unit count, every unit is protected.
  const std::size_t protected_from =
      manager.kPreserveRecentTurns >= g ? 0 : g - static_cast<std::size_t>(manager.kPreserveRecentTurns);
  std::uint32_t projection = fixed;
  std::vector<std::pair<std::size_t, RenderedMessage>> rendered_rev;  // newest first
  const ResidencyIndex residencies(manager.handles);
  std::vector<RenderedMessage> msgs;
  for (std::size_t k = g; k > 0; --k) {
    const HistoryUnit& unit = groups[k - 1];
    const bool older = k - 1 < protected_from;
    msgs.clear();
    std::uint32_t total = 0;
    for (std::uint64_t i = unit.start; i < unit.end; ++i) {
      RenderedMessage r = render_message(manager, residencies, static_cast<std::size_t>(i), older);
      total = sat_add32(total, r.tokens);
      msgs.push_back(std::move(r));
    }
    // A unit measuring zero tokens is marked and left out of the turns, but it does not stop the
    // walk.
    if (total == 0) {
      for (std::uint64_t i = unit.start; i < unit.end; ++i)
        out.selections[i] = {"history_zero_measurement", ContextSelectionAction::Omit};
      continue;
    }
    // The first older unit that does not fit ends the walk, so every older unit before it is also
    // left out even if smaller, and the kept history stays contiguous. Protected units are taken
    // even past the budget.
    if (older && total > remaining) break;
    for (std::uint64_t i = unit.start; i < unit.end; ++i) {
      const RenderedMessage& r = msgs[i - unit.start];
      if (!r.rewritten)
        out.selections[i] = {"history_rendered", ContextSelectionAction::Include};
      else if (r.paged_out)
        out.selections[i] = {"history_payload_paged_out", ContextSelectionAction::PageOut};
      else
        out.selections[i] = {"history_projected_compaction", ContextSelectionAction::Collapse};
    }
    remaining = sat_sub32(remaining, total);
    projection = sat_add32(projection, total);
    // The first protected unit that pushes the projection past the budget records the overflow,
    // unless the fixed parts already did.
    if (!older && projection > input_budget && out.overflow.kind == OverflowKind::None)
      out.overflow = {OverflowKind::ProtectedTail, projection, input_budget};
    // Messages are appended last to first, so rendered_rev stays newest first across all units.
    for (std::size_t j = msgs.size(); j > 0; --j)
      rendered_rev.emplace_back(static_cast<std::size_t>(unit.start + j - 1), std::move(msgs[j - 1]));
  }

  // 8. Chronological turns, with the resume marker when they open mid-exchange.
  std::size_t resumed = 0;
  // When the oldest kept message is an assistant or tool turn, a user marker is put first; its
  // tokens count only in the projection, since the walk is done.
  if (!rendered_rev.empty()) {
    const MessageRole first_role = rendered_rev.back().second.message->role;
    if (first_role == MessageRole::Assistant || first_role == MessageRole::Tool) {
      CoreMessage marker = user_text(std::string(kContextResumed));
      projection = sat_add32(projection, estimate_message_tokens(counter, marker));
      out.turns.push_back(RenderedTurn{std::make_shared<const CoreMessage>(std::move(marker)),
                                       std::make_shared<MessageForms>()});
      resumed = 1;
    }
  }
  out.turns.reserve(rendered_rev.size() + resumed);
  // first_unfrozen is the position of the first turn whose history index is at or past
  // frozen_history_len. The frozen prefix adds the marker to it and stays at its default when that
  // turn is first or none exists. Example: frozen length 5, indices 3–6 with a marker give a
  // prefix of 3.
  std::optional<std::size_t> first_unfrozen;
  for (std::size_t k = rendered_rev.size(); k > 0; --k) {
    auto& [index, r] = rendered_rev[k - 1];
    const std::size_t p = rendered_rev.size() - k;
    if (!first_unfrozen && index >= manager.frozen_history_len) first_unfrozen = p;
    out.turns.push_back(RenderedTurn{std::move(r.message), std::move(r.forms)});
  }

  // 9. The frozen prefix.
  if (first_unfrozen && *first_unfrozen > 0) out.frozen_prefix_len = *first_unfrozen + resumed;

  // 10. The final overflow.
  out.projected_tokens = projection;
  // The marker can push the projection over the budget here. An earlier protected-tail overflow
  // gets the final figure, and a fixed-context overflow keeps its own. Example: budget 1000, fixed
  // 300, tail 800 and marker 10 give 1110 required.
  if (projection > input_budget) {
    if (out.overflow.kind == OverflowKind::None)
      out.overflow = {OverflowKind::ProtectedTail, projection, input_budget};
    else if (out.overflow.kind == OverflowKind::ProtectedTail)
      out.overflow.required_tokens = projection;
  }
  return out;
}

}  // namespace

}  // namespace kernel::context
