/*
 * Shrinks a context manager's history toward a token target through an ordered list of strategies,
 * and summarises whatever gets archived. ContextManager::compact walks compaction_strategies in
 * order. It skips kinds above max_kind and stops once the local context fits the target. Snip
 * replaces long plain-text messages with head/tail excerpts, micro rewrites tool results into
 * headed digests, and collapse and auto archive whole history units chosen by
 * select_history_units. Each strategy edits m.history in place, lowers its running total and
 * reports the earliest changed index and the tokens freed, which compact merges. Archived messages
 * are mined sentence by sentence into six keyword lists and rendered as a budgeted summary kept in
 * the compression log.
 */
#include "context/compaction.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "base/saturating.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "context/measure.hpp"
#include "context/render.hpp"
#include "context/selection.hpp"
#include "context/text.hpp"
#include "json/reader.hpp"
#include "json/write.hpp"

namespace kernel::context {

using types::ContentPart;
using types::DurableSource;

namespace {

// Byte offsets of every 64th character, so that a character index maps to its byte
// offset with a short forward scan.
class CharIndex {
 public:
  // A byte counts as a character start unless its top two bits are 10, so each malformed byte
  // counts as one character. marks_[k] holds the byte offset of character 64·k: for 130 characters
  // it has three entries, for characters 0, 64 and 128.
  explicit CharIndex(std::string_view text) : text_(text) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
      if (chars % 64 == 0) marks_.push_back(i);
      ++chars;
    }
    n_ = chars;
  }
  std::size_t size() const { return n_; }
  std::size_t offset(std::size_t index) const {
    // An index at or past the end maps to the text's size, which excerpt_head_tail reads as an
    // empty tail. Otherwise the scan starts at the nearest preceding mark and steps over at most
    // 63 characters: index 130 starts at marks_[2] and steps twice.
    if (index >= n_) return text_.size();
    std::size_t pos = marks_[index / 64];
    for (std::size_t k = index % 64; k > 0; --k) {
      ++pos;
      while (pos < text_.size() && (static_cast<unsigned char>(text_[pos]) & 0xC0) == 0x80) ++pos;
    }
    return pos;
  }

 private:
  std::string_view text_;
  std::vector<std::size_t> marks_;
  std::size_t n_ = 0;
};

// The protected prefix: the first `protected_count` positions once the history holds
// at least three times as many messages.
std::size_t protected_prefix(std::size_t n, std::uint64_t protected_count) {
  // sat_mul keeps a huge protected_count from wrapping. With protected_count 2, five messages
  // protect nothing and six protect positions 0 and 1, which is where the strategies' loops then
  // start.
  const std::uint64_t triple = base::sat_mul(protected_count, 3);
  if (n < triple) return 0;
  return static_cast<std::size_t>(std::min<std::uint64_t>(protected_count, n));
}

// Null unless the content is the plain-string alternative; snip compaction only touches such
// messages.
const std::string* plain_text(const CoreMessage& m) { return std::get_if<std::string>(&m.content.v); }

// Keys joined with ", " in the order map() yields them; used both for an object digest and for the
// first item of an array digest.
std::string join_keys(const json::Node& map) {
  std::string out;
  bool first = true;
  for (const json::Member& m : map.map()) {
    if (!first) out += ", ";
    first = false;
    out += m.key;
  }
  return out;
}

CompressionResult collapse_history(ContextManager& m, std::uint32_t target, std::uint64_t protected_count,
                                   const tokenizer::TokenCounter& counter) {
  // Everything outside the history (system, knowledge and the rendered task-state block) is
  // charged first. The history gets what remains of target, floored at zero by sat_sub32: with
  // target 450 and nothing fixed, the history budget is 450.
  const std::string block = render_task_state_block(m);
  const std::uint32_t state_tokens = block.empty() ? 0 : counter.count(block);
  const std::uint32_t fixed = sat_add32(sat_add32(m.system.tokens, m.knowledge.tokens), state_tokens);
  const std::uint32_t history_budget = sat_sub32(target, fixed);
  const TaskState& ts = m.task_state;
  // The task goal, criteria, preserved refs and directives go to the selector along with the
  // per-message measurements and the history's running total.
  const UnitSelection sel =
      select_history_units(m.history.messages, m.history.measurements, m.history.tokens, history_budget,
                           protected_count, counter, TaskContext{ts.goal, ts.criteria, ts.preserved_refs, ts.directives});
  CompressionResult out;
  // No archived range means nothing changed: the result stays empty, with no first_changed.
  if (sel.archived_ranges.empty()) return out;
  std::uint64_t first = sel.archived_ranges.front().start;
  // The earliest start among the ranges becomes first_changed; it is taken before archiving
  // removes those messages from the history.
  for (const HistoryUnit& r : sel.archived_ranges) first = std::min(first, r.start);
  out.first_changed = first;
  ArchiveResult a = archive_history_units(m.history, sel, counter);
  out.archived = std::move(a.archived);
  out.archived_measurements = std::move(a.archived_measurements);
  out.tokens_freed = a.tokens_freed;
  return out;
}

// True only for a validly decoded white-space code point. Past the end or on malformed bytes it is
// false, so a '.' followed by bad bytes does not end a sentence.
bool is_space_char(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return false;
  const base::Utf8Char d = base::decode_utf8(text, pos);
  return d.status == base::Utf8Char::Ok && base::is_white_space(d.cp);
}

// These lists are matched as substrings of the lowercased sentence, not as words. "authentication"
// holds "then" and "profile" holds "file", so such sentences land in next_actions and artifacts.
constexpr std::string_view kConstraints[] = {"constraint", "must", "required", "do not", "should",
                                             "约束",       "必须", "不得",     "应当"};
constexpr std::string_view kDecisions[] = {"decision", "decided", "selected", "choose", "决定", "选择"};
constexpr std::string_view kFailures[] = {"error",   "failed", "failure", "exception", "timeout",
                                          "错误",    "失败",   "异常",    "超时"};
constexpr std::string_view kOpenQuestions[] = {"open question", "unresolved", "unknown", "待确认", "未解决"};
constexpr std::string_view kNextActions[] = {"next", "todo", "then", "follow up", "下一步", "待办", "随后"};
constexpr std::string_view kArtifacts[] = {"artifact", "file", "output", "产物", "文件"};
// A sentence opening with one of these diff or patch markers is dropped before any list is tried,
// even when it holds a keyword.
constexpr std::string_view kPatchStarts[] = {"diff --git", "+++", "---", "@@", "index "};

template <std::size_t N>
bool contains_any(std::string_view text, const std::string_view (&words)[N]) {
  for (std::string_view w : words)
    if (text.find(w) != std::string_view::npos) return true;
  return false;
}

// One sentence can enter several lists, each deduplicated by push_unique_item. The stored form is
// the trimmed sentence clipped to 240 characters, so two sentences that differ only past that
// point count as one.
void classify_sentence(std::string_view raw, bool question, KnowledgeItems& items) {
  const std::string_view trimmed = trim_unicode_space(raw);
  if (trimmed.empty()) return;
  std::string clipped = clip_summary_text(trimmed);
  // The patch check runs on the clipped text before lowercasing, so leading white space is already
  // gone and the match is case-sensitive.
  for (std::string_view p : kPatchStarts)
    if (std::string_view(clipped).starts_with(p)) return;
  const std::string lower = lower_text(clipped);
  if (contains_any(lower, kConstraints)) push_unique_item(items.constraints, clipped);
  if (contains_any(lower, kDecisions)) push_unique_item(items.decisions, clipped);
  if (contains_any(lower, kFailures)) push_unique_item(items.failures, clipped);
  // A sentence ended by '?' or '？' is an open question whatever it says.
  if (question || contains_any(lower, kOpenQuestions)) push_unique_item(items.open_questions, clipped);
  if (contains_any(lower, kNextActions)) push_unique_item(items.next_actions, clipped);
  bool artifact = contains_any(lower, kArtifacts);
  if (!artifact) {
    // A white-space-separated word holding a slash: a path or a URL.
    std::string_view rest = clipped;
    std::size_t i = 0, start = 0;
    bool in_word = false;
    // i runs one past the last byte so that a word reaching the end is still closed and checked.
    // An undecodable byte advances one byte and counts as part of a word. "see src/main.rs now" is
    // an artifact through its second word.
    while (i <= rest.size() && !artifact) {
      const bool end = i == rest.size();
      std::size_t len = 1;
      bool space = false;
      if (!end) {
        const base::Utf8Char d = base::decode_utf8(rest, i);
        len = d.length ? d.length : 1;
        space = d.status == base::Utf8Char::Ok && base::is_white_space(d.cp);
      }
      if (end || space) {
        if (in_word && rest.substr(start, i - start).find('/') != std::string_view::npos) artifact = true;
        in_word = false;
      } else if (!in_word) {
        in_word = true;
        start = i;
      }
      i += len;
    }
  }
  if (artifact) push_unique_item(items.artifacts, std::move(clipped));
}

}  // namespace

// Built once; each call returns a copy of the vector whose entries share the same strategy
// objects. The order is the order compact tries them in, and the kind numbers are what max_kind is
// compared with. So snip (1) runs before micro (2), and both run before the two archiving
// strategies.
std::vector<StrategyEntry> default_compaction_strategies() {
  static const std::vector<StrategyEntry> kStrategies = {
      {1, std::make_shared<const SnipCompact>(0.05)},
      {2, std::make_shared<const MicroCompact>()},
      {3, std::make_shared<const ContextCollapse>()},
      {4, std::make_shared<const AutoCompact>()},
  };
  return kStrategies;
}

std::string excerpt_head_tail(std::string_view text, std::uint32_t a, std::uint32_t b, std::uint32_t c,
                              const tokenizer::TokenCounter& counter) {
  // c is the caller's count of the whole text and is not re-measured: with c 111, a 100 and b 11,
  // the text comes back unchanged.
  if (c <= sat_add32(a, b)) return std::string(text);
  const std::string_view head = counter.truncate(text, a);
  const CharIndex index(text);
  const std::size_t n = index.size();
  const std::size_t lo = base::utf8_char_count(head);
  // Binary search for the smallest character index, at or after the head's end, whose suffix
  // counts at most b tokens. best starts at n, an empty tail, which is what remains when no suffix
  // fits. The search relies on suffix counts not rising as the start moves right, and it costs one
  // count per probe, about log2 of the character count.
  std::size_t low = lo, high = n, best = n;
  while (low <= high) {
    const std::size_t mid = low + (high - low) / 2;
    // mid equals n only when low and high both reach n, and that empty suffix is already the
    // default best.
    if (mid >= n) break;
    if (counter.count(text.substr(index.offset(mid))) > b) {
      low = mid + 1;
    } else {
      best = mid;
      // Stopping at index 0 keeps high from wrapping below zero.
      if (mid == 0) break;
      high = mid - 1;
    }
  }
  const std::string_view tail = text.substr(index.offset(best));
  // The omitted count comes from c, a and b, not from what the head and tail measure: 111 − 11 −
  // 11 gives 89.
  const std::uint32_t omitted = sat_sub32(sat_sub32(c, a), b);
  std::string out(head);
  out += "… [… ";
  out += std::to_string(omitted);
  out += " tokens omitted …] …";
  out += tail;
  return out;
}

std::string tool_output_digest(std::string_view output, std::uint32_t tokens, const tokenizer::TokenCounter& counter) {
  // `tokens` is the output's count, which is also the excerpt's total.
  if (tokens <= 2000) return excerpt_head_tail(output, 150, 50, tokens, counter);
  json::Arena arena;
  // Larger outputs are parsed as a JSON tree. A parse failure, including text after the document,
  // falls back to a tighter 30/10 excerpt.
  auto doc = json::parse(output, arena, json::Form::Tree);
  if (!doc.ok()) return excerpt_head_tail(output, 30, 10, tokens, counter);
  const json::Node& n = doc.value();
  if (n.kind == json::Kind::Map) {
    std::string fields;
    bool first = true;
    // Every key is listed, but only scalar fields are spelled out: booleans, numbers, and strings
    // whose len is at most 50. Null, nested values and longer strings are left out of the fields.
    for (const json::Member& m : n.map()) {
      const json::Node& v = m.value;
      std::string field;
      if (v.kind == json::Kind::Bool || v.kind == json::Kind::Uint || v.kind == json::Kind::Int ||
          v.kind == json::Kind::Float) {
        field = std::string(m.key) + ": ";
        json::write_compact(v, field);
      } else if (v.kind == json::Kind::Str && v.len <= 50) {
        field = std::string(m.key) + ": \"" + std::string(v.str()) + "\"";
      } else {
        continue;
      }
      if (!first) fields += ", ";
      first = false;
      fields += field;
    }
    return "JSON Keys: [" + join_keys(n) + "]\nJSON Fields: {" + fields + "}";
  }
  if (n.kind == json::Kind::Seq) {
    const auto items = n.seq();
    if (items.empty()) return "JSON Array: []";
    // Only the first item's keys are reported, and only when it is an object; an array opening
    // with a number reports empty keys.
    const std::string keys = items[0].kind == json::Kind::Map ? join_keys(items[0]) : std::string();
    return "JSON Array: " + std::to_string(items.size()) + " items. Keys: [" + keys + "]";
  }
  // A top-level scalar gets the same 30/10 excerpt as unparsable text.
  return excerpt_head_tail(output, 30, 10, tokens, counter);
}

// Uses the budget argument (max_context_tokens from compact), not target. limit is floor(budget ×
// ratio_), clamped into uint32 and raised to at least 50: budget 2000 gives 100, budget 900 gives
// 45 and then 50, budget 0 gives 50. Each unprotected plain-text message recorded above the limit
// is replaced by an excerpt split limit/2 head and the rest tail, and its measurement becomes the
// limit itself.
CompressionResult SnipCompact::compress(ContextManager& m, std::uint32_t, std::uint32_t budget,
                                        std::uint64_t protected_count, const tokenizer::TokenCounter& counter) const {
  const double raw = std::floor(static_cast<double>(budget) * ratio_);
  const std::uint32_t scaled = raw <= 0 ? 0 : raw >= 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(raw);
  const std::uint32_t limit = std::max<std::uint32_t>(50, scaled);
  MessagePartition& h = m.history;
  const std::size_t n = h.messages.size();
  CompressionResult out;
  std::uint32_t freed = 0;
  for (std::size_t i = protected_prefix(n, protected_count); i < n; ++i) {
    const std::string* text = plain_text(h.messages[i]);
    // Selection reads the recorded count, while the excerpt and the freed tokens use the freshly
    // measured count. When the measured count is at most the limit, the excerpt is the text itself
    // and nothing is freed. The message still counts as changed, though, and its measurement
    // becomes the limit.
    if (!text || recorded_message_tokens(h, i, counter) <= limit) continue;
    if (!out.first_changed) out.first_changed = i;
    const std::uint32_t measured = cached_message_tokens(h, i, counter);
    CoreMessage edited = h.messages[i];
    edited.content.v = excerpt_head_tail(*text, limit / 2, limit - limit / 2, measured, counter);
    h.messages.set(i, std::move(edited));
    set_message_measurement(h, i, limit);
    // freed comes from the measured count, so a message recorded at 500 but measuring under 50
    // frees nothing and h.tokens keeps its 500.
    freed = sat_add32(freed, sat_sub32(measured, limit));
  }
  // The partition's running total is lowered once by the sum, saturating at zero.
  h.tokens = sat_sub32(h.tokens, freed);
  out.tokens_freed = freed;
  return out;
}

// Rewrites each unpreserved tool result into a "[tool result: id | name | N tokens]" header
// followed by tool_output_digest of the output. A message qualifies when it holds a tool result
// whose call id is not preserved and its recorded count is at least 200. Per-message notes
// remember each output's token count and the name under which its rewrite came back unchanged. A
// message whose every output has settled under its current name is only re-measured, not rebuilt.
CompressionResult MicroCompact::compress(ContextManager& m, std::uint32_t, std::uint32_t,
                                         std::uint64_t protected_count, const tokenizer::TokenCounter& counter) const {
  MessagePartition& h = m.history;
  const std::size_t n = h.messages.size();
  const auto& preserved = m.task_state.preserved_refs;
  auto is_preserved = [&](const std::string& id) {
    return std::find(preserved.begin(), preserved.end(), id) != preserved.end();
  };
  CompressionResult out;
  std::uint32_t freed = 0;
  // The name of the first tool call of each id, as views into the history's elements;
  // an element this run replaces is kept alive until the run ends.
  std::unordered_map<std::string_view, std::string_view> call_names;
  // Holds the replaced shared elements so that call_names' views into their tool calls stay valid.
  std::vector<std::shared_ptr<const CoreMessage>> retired;
  bool names_built = false;
  std::vector<std::string_view> names;
  std::vector<std::uint32_t> counts, known;
  for (std::size_t i = protected_prefix(n, protected_count); i < n; ++i) {
    const auto* parts = std::get_if<std::vector<ContentPart>>(&h.messages[i].content.v);
    if (!parts) continue;
    bool candidate = false;
    for (const ContentPart& p : *parts)
      if (const auto* r = std::get_if<ContentPart::ToolResult>(&p.v); r && !is_preserved(r->call_id)) candidate = true;
    if (!candidate || recorded_message_tokens(h, i, counter) < 200) continue;
    // The id-to-name map is built once, over the whole history including protected messages, and
    // only when a candidate appears. emplace keeps the first call of a duplicated id.
    if (!names_built) {
      call_names.reserve(n);
      for (const CoreMessage& msg : h.messages)
        for (const types::ToolCall& c : msg.tool_calls) call_names.emplace(c.id, c.name);
      names_built = true;
    }
    if (!out.first_changed) out.first_changed = i;
    const std::uint32_t before = cached_message_tokens(h, i, counter);

    // The name each rewritten output is headed with, in output order (empty for a
    // preserved one), and whether every rewritten output is already known to come back
    // unchanged: then the message stays the very element it is.
    const ToolOutputNotes::Forms* notes = tool_output_notes(h, i);
    names.clear();
    // settled needs notes and, for every unpreserved output k, a remembered name equal to the
    // current one. A renamed call or a changed preserved set makes it false.
    bool settled = notes != nullptr;
    for (const ContentPart& p : *parts) {
      const auto* r = std::get_if<ContentPart::ToolResult>(&p.v);
      if (!r) continue;
      const std::size_t k = names.size();
      if (is_preserved(r->call_id)) {
        names.emplace_back();
        continue;
      }
      const auto name = call_names.find(r->call_id);
      names.push_back(name == call_names.end() ? std::string_view("unknown") : name->second);
      if (settled && !(k < notes->settled_under.size() && notes->settled_under[k] &&
                       *notes->settled_under[k] == names.back()))
        settled = false;
    }

    if (settled) {
      // The settled path measures with the remembered output counts and updates the measurement
      // only if it differs. It still counts the drop from the cached count as freed; first_changed
      // is already set.
      const std::uint32_t after = estimate_with_output_counts(counter, h.messages[i], &notes->output_tokens, counts);
      if (h.measurements[i].tokens != after) set_noted_measurement(h, i, after, h.measurements[i].outputs.forms);
      freed = sat_add32(freed, sat_sub32(before, after));
      continue;
    }

    CoreMessage edited = h.messages[i];
    auto fresh = std::make_shared<ToolOutputNotes::Forms>();
    fresh->settled_under.resize(names.size());
    bool changed = false;
    std::size_t k = 0;
    known.clear();
    for (ContentPart& p : std::get<std::vector<ContentPart>>(edited.content.v)) {
      auto* r = std::get_if<ContentPart::ToolResult>(&p.v);
      if (!r) continue;
      const std::size_t at = k++;
      // The remembered count is reused when present; otherwise the output is counted. known
      // collects one count per result, preserved ones included, for the message estimate.
      const std::uint32_t tokens =
          notes && at < notes->output_tokens.size() ? notes->output_tokens[at] : counter.count(r->output);
      known.push_back(tokens);
      if (is_preserved(r->call_id)) continue;
      // An output settled under the current name is carried over without rebuilding its digest.
      if (notes && at < notes->settled_under.size() && notes->settled_under[at] &&
          *notes->settled_under[at] == names[at]) {
        fresh->settled_under[at] = notes->settled_under[at];
        continue;
      }
      std::string rewritten = "[tool result: " + r->call_id + " | ";
      rewritten += names[at];
      rewritten += " | " + std::to_string(tokens) + " tokens]\n";
      rewritten += tool_output_digest(r->output, tokens, counter);
      // A rewrite identical to the output settles it under this name, but only when no durable
      // content remains. Otherwise the durable content is dropped along with the old text.
      if (rewritten == r->output && !r->durable_content) {
        fresh->settled_under[at] = std::string(names[at]);
        continue;
      }
      known.back() = counter.count(rewritten);
      r->output = std::move(rewritten);
      r->durable_content.reset();
      changed = true;
    }
    // estimate_with_output_counts fills counts, which is then moved into the notes; resetting it
    // leaves a valid empty vector for the next message.
    const std::uint32_t after = estimate_with_output_counts(counter, edited, &known, counts);
    fresh->output_tokens = std::move(counts);
    counts = {};
    if (changed) {
      retired.push_back(h.messages.shared(i));  // call_names may view its calls
      h.messages.set(i, std::move(edited));
    }
    // The notes record the element they were made for: the new element when something changed, the
    // unchanged one otherwise.
    fresh->message = h.messages.shared(i);
    set_noted_measurement(h, i, after, std::move(fresh));
    freed = sat_add32(freed, sat_sub32(before, after));
  }
  h.tokens = sat_sub32(h.tokens, freed);
  out.tokens_freed = freed;
  return out;
}

CompressionResult ContextCollapse::compress(ContextManager& m, std::uint32_t target, std::uint32_t,
                                            std::uint64_t protected_count,
                                            const tokenizer::TokenCounter& counter) const {
  // Archives whole history units to fit target; the budget argument is not used.
  return collapse_history(m, target, protected_count, counter);
}

CompressionResult AutoCompact::compress(ContextManager& m, std::uint32_t target, std::uint32_t,
                                        std::uint64_t protected_count, const tokenizer::TokenCounter& counter) const {
  // An empty history returns an empty result before any task-state block is rendered or counted.
  if (m.history.messages.empty()) return {};
  return collapse_history(m, target, protected_count, counter);
}

// ---- structured summary ----

std::string clip_summary_text(std::string_view text) {
  // Counts characters by lead bytes, as CharIndex does, and always takes the first byte whatever
  // it is. A 300-byte ASCII text keeps 240 bytes plus "…"; a 240-byte one comes back as is.
  std::size_t chars = 0, i = 0;
  while (i < text.size() && chars < 240) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    ++chars;
  }
  std::string out(text.substr(0, i));
  if (i < text.size()) out += "…";
  return out;
}

bool append_line_within_budget(std::string& summary, std::string_view line, std::uint32_t budget,
                               const tokenizer::TokenCounter& counter) {
  std::string candidate;
  if (summary.empty()) {
    candidate = line;
  } else {
    candidate.reserve(summary.size() + 1 + line.size());
    candidate = summary;
    candidate += '\n';
    candidate += line;
  }
  // The whole candidate is counted, not just the added line, so the check covers the joined text.
  // A line that does not fit leaves summary unchanged and returns false.
  if (counter.count(candidate) > budget) return false;
  summary = std::move(candidate);
  return true;
}

void push_unique_item(std::vector<std::string>& list, std::string text) {
  // Empty text and exact duplicates are skipped by a linear search, which keeps first-seen order.
  if (text.empty() || std::find(list.begin(), list.end(), text) != list.end()) return;
  list.push_back(std::move(text));
}

void extract_knowledge_items(std::string_view text, KnowledgeItems& items) {
  std::size_t start = 0, i = 0;
  while (i < text.size()) {
    const base::Utf8Char d = base::decode_utf8(text, i);
    const std::size_t len = d.length ? d.length : 1;
    // Malformed bytes become U+FFFD, which never ends a sentence, and advance one byte.
    const char32_t c = d.status == base::Utf8Char::Ok ? d.cp : U'\uFFFD';
    bool ends = false, question = false;
    switch (c) {
      case U'!': case U';': case U'\n': case U'。': case U'！': case U'；': ends = true; break;
      case U'?': case U'？': ends = question = true; break;
      // A '.' ends a sentence only before white space or at the very end, so "2.1" and "main.rs"
      // stay whole.
      case U'.': ends = i + len >= text.size() || is_space_char(text, i + len); break;
      default: break;
    }
    if (ends) {
      classify_sentence(text.substr(start, i - start), question, items);
      start = i + len;
    }
    i += len;
  }
  // Text after the last terminator becomes a final sentence that is never a question.
  if (start < text.size()) classify_sentence(text.substr(start), false, items);
}

std::string build_structured_summary(std::uint8_t max_kind, const std::vector<CoreMessage>& archived,
                                     const std::vector<TokenMeasurement>& archived_measurements, std::uint32_t budget,
                                     const tokenizer::TokenCounter& counter) {
  std::uint32_t archived_tokens = 0;
  // Recorded measurements are used where the parallel vector has one; past its end each message is
  // estimated afresh.
  for (std::size_t i = 0; i < archived.size(); ++i)
    archived_tokens = sat_add32(archived_tokens, i < archived_measurements.size()
                                                     ? archived_measurements[i].tokens
                                                     : estimate_message_tokens(counter, archived[i]));
  KnowledgeItems items;
  for (const CoreMessage& m : archived) {
    // Every tool call becomes an artifact naming the tool with its compact JSON arguments.
    for (const types::ToolCall& c : m.tool_calls) {
      std::string args;
      json::write_compact(c.arguments.root(), args);
      push_unique_item(items.artifacts, "tool " + c.name + " args " + args);
    }
    if (const auto* text = std::get_if<std::string>(&m.content.v)) {
      extract_knowledge_items(*text, items);
      continue;
    }
    // Any content that is not a plain string is read as a part list.
    for (const ContentPart& p : std::get<std::vector<ContentPart>>(m.content.v)) {
      if (const auto* t = std::get_if<ContentPart::Text>(&p.v)) {
        extract_knowledge_items(t->text, items);
      } else if (const auto* img = std::get_if<ContentPart::Image>(&p.v)) {
        if (const auto* url = std::get_if<DurableSource::Url>(&img->source.v)) push_unique_item(items.artifacts, url->url);
      } else if (const auto* r = std::get_if<ContentPart::ToolResult>(&p.v)) {
        // An error result is listed as a failure with its clipped output, and its text is also
        // mined like any other.
        if (r->is_error) push_unique_item(items.failures, "tool " + r->call_id + ": " + clip_summary_text(r->output));
        extract_knowledge_items(r->output, items);
      }
    }
  }

  std::string summary;
  const std::string kind(compaction_kind_name(max_kind));
  // The header and count lines are dropped silently when they do not fit; only a section heading
  // that fails stops the remaining sections.
  append_line_within_budget(summary, "[Compressed: " + kind + "]", budget, counter);
  append_line_within_budget(summary,
                            "archived_messages: " + std::to_string(archived.size()) +
                                "; archived_tokens: " + std::to_string(archived_tokens),
                            budget, counter);
  // Sections are written in this fixed order, which differs from the order of the lists in
  // KnowledgeItems.
  const std::pair<std::string_view, const std::vector<std::string>*> sections[] = {
      {"constraints", &items.constraints},       {"decisions", &items.decisions}, {"artifacts", &items.artifacts},
      {"open_questions", &items.open_questions}, {"failures", &items.failures},   {"next_actions", &items.next_actions},
  };
  for (const auto& [name, list] : sections) {
    if (!append_line_within_budget(summary, std::string(name) + ":", budget, counter)) break;
    if (list->empty()) {
      append_line_within_budget(summary, "- none", budget, counter);
      continue;
    }
    // At most six items appear per section, so nine decisions give six lines and "- (+3 more)". An
    // item that does not fit is skipped, while later, shorter lines may still go in.
    for (std::size_t k = 0; k < list->size() && k < 6; ++k)
      append_line_within_budget(summary, "- " + clip_summary_text((*list)[k]), budget, counter);
    if (list->size() > 6)
      append_line_within_budget(summary, "- (+" + std::to_string(list->size() - 6) + " more)", budget, counter);
  }
  return summary;
}

// The generation is bumped on every call, even when no strategy runs.
ContextManager::CompactResult ContextManager::compact(std::uint8_t max_kind, std::uint32_t target,
                                                      std::optional<std::uint64_t> now) {
  bump_generation();
  CompactResult out;
  CompressionResult& r = out.result;
  for (const StrategyEntry& e : compaction_strategies) {
    if (e.kind > max_kind) continue;
    // The check runs before every strategy, so once the local context fits the target no later
    // strategy runs; a target of 0 lets every allowed strategy run.
    if (target >= local_context_tokens()) break;
    CompressionResult one = e.strategy->compress(*this, target, max_context_tokens, protected_count, *counter);
    // The earliest first_changed across strategies wins; archived messages and their measurements
    // are appended in strategy order.
    if (one.first_changed && (!r.first_changed || *one.first_changed < *r.first_changed))
      r.first_changed = one.first_changed;
    for (CoreMessage& msg : one.archived) r.archived.push_back(std::move(msg));
    for (TokenMeasurement& tm : one.archived_measurements) r.archived_measurements.push_back(std::move(tm));
    r.tokens_freed = sat_add32(r.tokens_freed, one.tokens_freed);
  }
  const bool archived = !r.archived.empty();
  if (archived) {
    // A target of 0 falls back to max_context_tokens. With both at 0 no summary is built, yet a
    // log entry with an empty summary is still written.
    const std::uint32_t budget = target != 0 ? target : max_context_tokens;
    std::string summary;
    if (budget != 0) {
      // The summary is counted with the shared token counter rather than the manager's own
      // counter.
      summary = build_structured_summary(max_kind, r.archived, r.archived_measurements, budget,
                                         *tokenizer::shared_token_counter());
      out.summary = summary;
    }
    auto& log = task_state.compression_log.edit();
    // The entry is named after max_kind, not after the strategy that archived: compact(3) logs
    // "context_collapse".
    log.push_back(CompressionLogEntry{std::string(compaction_kind_name(max_kind)), std::move(summary)});
    // Past kMaxCompressionLog the oldest entries are erased, and their number is added to
    // compression_log_dropped.
    if (log.size() > kMaxCompressionLog) {
      const std::size_t drop = log.size() - kMaxCompressionLog;
      log.erase(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(drop));
      task_state.compression_log_dropped = base::sat_add(task_state.compression_log_dropped, drop);
    }
  }
  if (now) last_compact_ms = *now;
  if (archived) {
    // After archiving, unreferenced handles are pruned, collapsed residencies are reset and the
    // knowledge boundary is applied.
    prune_unreferenced_handles();
    for (ContextHandle& h : handles.edit())
      if (h.residency.is_collapsed()) h.residency = HandleResidency{};
    apply_knowledge_boundary();
  }
  // Any change to the history records its current length as frozen_history_len.
  if (r.first_changed) frozen_history_len = history.messages.size();
  // A provider-reported prompt size describes the history it was measured on; once a
  // compaction changed that history the kernel's own measure holds until the next report.
  if (r.changed()) observed_prompt_tokens.reset();
  return out;
}

}  // namespace kernel::context
