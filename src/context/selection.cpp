/*
 * Scores the turn units of a history and picks which ones to keep within a token budget, then
 * moves the rest out of a message partition. select_history_units segments the history and builds
 * each unit's flat text in original and lower-cased form. It finds, with a byte-level Aho-Corasick
 * automaton (PatternSet), which units are referenced by later ones, then scores each unit on goal
 * overlap, open work, later references, key words, recency, age and token share. Units anchored by
 * task references or directives, units with open work, and the protected tail are always kept; the
 * rest are added greedily by score per token. archive_history_units applies the archived ranges of
 * a selection made from the same partition.
 */
#include "context/selection.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <string_view>
#include <unordered_set>

#include "base/saturating.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "base/variant.hpp"
#include "context/measure.hpp"
#include "context/text.hpp"
#include "json/write.hpp"

namespace kernel::context {

using types::ContentPart;
using types::DurableSource;

namespace {

// Both lists are matched as byte substrings of the lower-cased unit text: kOpenWork flags
// unfinished work and kKeyContent flags errors and decisions.
constexpr std::string_view kOpenWork[] = {"unresolved", "open question", "retry", "blocked",
                                          "待确认",     "未解决",        "重试",  "阻塞"};
constexpr std::string_view kKeyContent[] = {"error",  "failed", "failure", "exception", "decision",
                                            "decided", "must",  "should",  "错误",      "失败",
                                            "异常",    "决定",  "选择",    "必须",      "应当"};

template <std::size_t N>
bool contains_any(std::string_view text, const std::string_view (&words)[N]) {
  for (std::string_view w : words)
    if (text.find(w) != std::string_view::npos) return true;
  return false;
}

// The four ranges are ASCII '!'..'/', ':'..'@', '['..'`' and '{'..'~': the printable characters
// that are neither letters, digits nor space.
bool is_ascii_punct(char c) {
  return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E);
}

// Only ASCII punctuation is trimmed, and a word made wholly of it becomes empty.
std::string_view trim_ascii_punct(std::string_view w) {
  while (!w.empty() && is_ascii_punct(w.front())) w.remove_prefix(1);
  while (!w.empty() && is_ascii_punct(w.back())) w.remove_suffix(1);
  return w;
}

// Whether the character starting at `pos` is Unicode white space.
bool space_at(std::string_view text, std::size_t pos) {
  const auto c = static_cast<unsigned char>(text[pos]);
  // The ASCII fast path accepts space, tab, LF, VT, FF and CR.
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  // Bytes that do not decode as valid UTF-8 count as non-space.
  const base::Utf8Char d = base::decode_utf8(text, pos);
  return d.status == base::Utf8Char::Ok && base::is_white_space(d.cp);
}

}  // namespace

// Pieces are joined by '\n'. The `piece` lambda adds the separator before every piece but the
// first. Each message contributes its string content, or each part: a text, an image URL or
// "[image]", "audio", or a tool result as "call_id output". Then each tool call follows as "id
// name " with its compact JSON arguments. Example: user "u" followed by a call c1 named f gives
// "u\nc1 f " plus the arguments.
std::string unit_text(const CowList<CoreMessage>& messages, const HistoryUnit& unit) {
  std::string out;
  bool first = true;
  auto piece = [&]() -> std::string& {
    if (!first) out += '\n';
    first = false;
    return out;
  };
  // Positions past the list end are skipped, so a unit reaching beyond the history stops early.
  for (std::uint64_t i = unit.start; i < unit.end && i < messages.size(); ++i) {
    const CoreMessage& m = messages[i];
    if (const auto* text = std::get_if<std::string>(&m.content.v)) {
      piece() += *text;
    } else {
      for (const ContentPart& p : std::get<std::vector<ContentPart>>(m.content.v)) {
        std::visit(base::Overloaded{
                       [&](const ContentPart::Text& t) { piece() += t.text; },
                       [&](const ContentPart::Image& img) {
                         if (const auto* url = std::get_if<DurableSource::Url>(&img.source.v))
                           piece() += url->url;
                         else
                           piece() += "[image]";
                       },
                       [&](const ContentPart::Audio&) { piece() += "audio"; },
                       [&](const ContentPart::ToolResult& r) {
                         std::string& o = piece();
                         o += r.call_id;
                         o += ' ';
                         o += r.output;
                       },
                   },
                   p.v);
      }
    }
    for (const types::ToolCall& c : m.tool_calls) {
      std::string& o = piece();
      o += c.id;
      o += ' ';
      o += c.name;
      o += ' ';
      json::write_compact(c.arguments.root(), o);
    }
  }
  return out;
}

namespace {

// The references of a unit: its tool call ids (not blank), and the white-space-separated
// words of its text that, trimmed of ASCII punctuation, hold a slash and 4 bytes or more;
// all lower-cased.
std::vector<std::string> unit_references(const CowList<CoreMessage>& messages, const HistoryUnit& unit,
                                         const std::string& text) {
  std::vector<std::string> out;
  for (std::uint64_t i = unit.start; i < unit.end; ++i)
    for (const types::ToolCall& c : messages[i].tool_calls)
      if (!trim_unicode_space(c.id).empty()) out.push_back(lower_text(c.id));
  // Only words holding a slash count: find each slash and widen it to its word.
  std::unordered_set<std::string_view> words;  // a path is often repeated within a unit
  // Each slash is widened to its word: backward one code point at a time and forward by decoded
  // length, both stopping at white space. A zero decode length still advances one byte, so the
  // loop ends. Resuming at `e` sees a word with several slashes once. Example: "see src/a.cpp,"
  // yields "src/a.cpp", while "a/b" (3 bytes) is dropped.
  std::size_t pos = 0;
  while ((pos = text.find('/', pos)) != std::string::npos) {
    std::size_t b = pos, e = pos + 1;
    while (b > 0) {
      std::size_t s = b - 1;
      while (s > 0 && !base::is_utf8_boundary(text, s)) --s;
      if (space_at(text, s)) break;
      b = s;
    }
    while (e < text.size() && !space_at(text, e)) {
      const base::Utf8Char d = base::decode_utf8(text, e);
      e += d.length ? d.length : 1;
    }
    const std::string_view t = trim_ascii_punct(std::string_view(text).substr(b, e - b));
    // The set holds views into `text`, which outlives it, and drops repeats within the unit.
    if (t.size() >= 4 && t.find('/') != std::string_view::npos && words.insert(t).second) out.push_back(lower_text(t));
    pos = e;
  }
  return out;
}

// Multi-pattern search (Aho-Corasick) over bytes: every pattern's last unit of occurrence
// in one pass over the unit texts.
class PatternSet {
 public:
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

  PatternSet() : nodes_(1) {}

  // Walks the trie byte by byte, adding missing children. A repeated pattern returns the id it got
  // first, so ids number the distinct patterns from 0.
  std::uint32_t add(std::string_view p) {
    std::uint32_t v = 0;
    for (unsigned char c : p) {
      std::uint32_t w = child(v, c);
      if (w == kNone) {
        w = static_cast<std::uint32_t>(nodes_.size());
        nodes_[v].next.emplace_back(c, w);
        nodes_.emplace_back();
      }
      v = w;
    }
    if (nodes_[v].out == kNone) {
      nodes_[v].out = patterns_++;
    }
    return nodes_[v].out;
  }

  // Breadth-first over the trie. Depth-one nodes keep fail 0, and each deeper node fails to where
  // its parent's fail state steps on the same byte. `dict` then links to the nearest suffix node
  // that ends a pattern. root_ maps a byte to a depth-one node, or 0 for none.
  void build() {
    root_.fill(0);
    for (const auto& [c, w] : nodes_[0].next) root_[c] = w;
    std::vector<std::uint32_t> queue;
    for (const auto& [c, w] : nodes_[0].next) queue.push_back(w);
    for (std::size_t qi = 0; qi < queue.size(); ++qi) {
      const std::uint32_t v = queue[qi];
      for (const auto& [c, w] : nodes_[v].next) {
        nodes_[w].fail = step(nodes_[v].fail, c);
        const std::uint32_t f = nodes_[w].fail;
        nodes_[w].dict = nodes_[f].out != kNone ? f : nodes_[f].dict;
        queue.push_back(w);
      }
    }
    // A small automaton gets a full transition table; queue holds the nodes in
    // breadth-first order, so a node's failure row is filled before its own.
    if (nodes_.size() * 256 <= kDenseLimit) {
      dense_.assign(nodes_.size() * 256, 0);
      std::copy(root_.begin(), root_.end(), dense_.begin());
      for (std::uint32_t v : queue) {
        std::copy_n(dense_.begin() + nodes_[v].fail * 256, 256, dense_.begin() + std::size_t{v} * 256);
        for (const auto& [c, w] : nodes_[v].next) dense_[std::size_t{v} * 256 + c] = w;
      }
    }
  }

  // For every pattern, the last unit whose text holds it (kNone when none does).
  std::vector<std::uint32_t> last_units(const std::vector<std::string>& texts) {
    // Units are scanned in increasing order, so each write to `last` leaves the highest unit
    // holding the pattern.
    std::vector<std::uint32_t> last(patterns_, kNone);
    // The match links in one flat array: a node's first match (itself or its nearest
    // matching suffix), kNone for none, so the scan touches little memory per byte.
    std::vector<std::uint32_t> first_match(nodes_.size());
    for (std::size_t v = 0; v < nodes_.size(); ++v) first_match[v] = nodes_[v].out != kNone ? static_cast<std::uint32_t>(v) : nodes_[v].dict;
    for (std::size_t u = 0; u < texts.size(); ++u) {
      const auto unit = static_cast<std::uint32_t>(u);
      std::uint32_t v = 0;
      const auto* p = reinterpret_cast<const unsigned char*>(texts[u].data());
      const auto* end = p + texts[u].size();
      while (p < end) {
        if (v == 0) {
          while (p < end && root_[*p] == 0) ++p;  // most bytes start no pattern
          if (p == end) break;
          v = root_[*p++];
        } else {
          // Without a dense table, transitions follow failure links through `step`.
          v = dense_.empty() ? step(v, *p) : dense_[std::size_t{v} * 256 + *p];
          ++p;
        }
        // The walk stops at a node already stamped for this unit; that node's whole dict chain was
        // recorded when it was stamped, so each match is recorded once per unit.
        for (std::uint32_t x = first_match[v]; x != kNone && nodes_[x].seen != unit; x = nodes_[x].dict) {
          nodes_[x].seen = unit;
          last[nodes_[x].out] = unit;
        }
      }
    }
    return last;
  }

 private:
  struct Node {
    std::vector<std::pair<unsigned char, std::uint32_t>> next;
    std::uint32_t fail = 0;
    std::uint32_t out = kNone;   // the pattern ending here
    std::uint32_t dict = kNone;  // the nearest proper suffix node that ends a pattern
    std::uint32_t seen = kNone;  // the last unit whose matches were recorded from here
  };

  std::uint32_t child(std::uint32_t v, unsigned char c) const {
    for (const auto& [k, w] : nodes_[v].next)
      if (k == c) return w;
    return kNone;
  }
  // Follows failure links until some node has a child for `c`. At the root it falls back to root_,
  // so a byte starting no pattern returns 0.
  std::uint32_t step(std::uint32_t v, unsigned char c) const {
    while (v != 0) {
      const std::uint32_t w = child(v, c);
      if (w != kNone) return w;
      v = nodes_[v].fail;
    }
    return root_[c];
  }

  static constexpr std::size_t kDenseLimit = std::size_t{1} << 20;  // table entries

  std::vector<Node> nodes_;
  std::array<std::uint32_t, 256> root_{};
  std::vector<std::uint32_t> dense_;
  std::uint32_t patterns_ = 0;
};

// Whether some reference of each unit occurs in a later unit's lower-cased text. One
// pass over the texts finds every reference's last unit; references longer than
// kLongReference bytes (a long word of a tool output) are searched directly instead,
// in the later units long enough to hold them, so the automaton stays small.
std::vector<bool> find_later_references(const CowList<CoreMessage>& messages, const std::vector<HistoryUnit>& units,
                                        const std::vector<std::string>& original,
                                        const std::vector<std::string>& lowered) {
  // The last unit gathers no references, since no later unit could hold them.
  constexpr std::size_t kLongReference = 4096;
  const std::size_t n = units.size();
  std::vector<bool> out(n, false);
  PatternSet patterns;
  std::vector<std::vector<std::uint32_t>> ids(n);
  std::vector<std::vector<std::string>> long_refs(n);
  for (std::size_t u = 0; u + 1 < n; ++u) {
    for (std::string& r : unit_references(messages, units[u], original[u])) {
      if (r.size() > kLongReference)
        long_refs[u].push_back(std::move(r));
      else
        ids[u].push_back(patterns.add(r));
    }
  }
  patterns.build();
  const std::vector<std::uint32_t> last = patterns.last_units(lowered);
  for (std::size_t u = 0; u + 1 < n; ++u) {
    for (std::uint32_t id : ids[u])
      if (last[id] != PatternSet::kNone && last[id] > u) out[u] = true;
    for (std::size_t k = 0; k < long_refs[u].size() && !out[u]; ++k) {
      const std::string& r = long_refs[u][k];
      for (std::size_t v = u + 1; v < n && !out[u]; ++v)
        out[u] = lowered[v].size() >= r.size() && lowered[v].find(r) != std::string::npos;
    }
  }
  return out;
}

}  // namespace

UnitSelection select_history_units(const CowList<CoreMessage>& messages,
                                   const CowList<TokenMeasurement>& measurements, std::uint32_t history_tokens,
                                   std::uint32_t budget, std::uint64_t protected_count,
                                   const tokenizer::TokenCounter& counter, const TaskContext& task) {
  UnitSelection sel;
  const std::vector<HistoryUnit> units = segment_history_units(messages);
  const std::size_t n = units.size();
  // An empty history gives an empty selection.
  if (n == 0) return sel;

  std::vector<std::string> original(n), lowered(n);
  for (std::size_t u = 0; u < n; ++u) {
    original[u] = unit_text(messages, units[u]);
    lowered[u] = lower_text(original[u]);
  }
  const std::vector<bool> referenced_later = find_later_references(messages, units, original, lowered);

  // The goal's and the directives' terms, each with what it belongs to.
  struct TermUse {
    bool goal = false;
    std::vector<std::size_t> directives;
  };
  // Maps each goal or criteria term, and each directive term, to what it belongs to;
  // directive_terms counts the terms term_set yields per directive.
  std::map<std::string, TermUse, std::less<>> wanted;
  std::string goal_text = task.goal;
  for (const std::string& c : task.criteria) goal_text += ' ' + c;
  for_each_term(goal_text, [&](std::string_view t) { wanted[std::string(t)].goal = true; });
  std::vector<std::size_t> directive_terms(task.directives.size(), 0);
  for (std::size_t k = 0; k < task.directives.size(); ++k) {
    for (const std::string& t : term_set(task.directives[k])) {
      wanted[t].directives.push_back(k);
      ++directive_terms[k];
    }
  }

  // Example: n = 5 with 2 protected gives first_protected 3, so units 3 and 4 are protected. A
  // count of n or more protects every unit.
  const std::size_t first_protected = protected_count >= n ? 0 : n - static_cast<std::size_t>(protected_count);
  // At least 1, so token_share never divides by zero.
  const std::uint64_t d_tokens = std::max<std::uint32_t>(1, history_tokens);

  sel.units.reserve(n);
  for (std::size_t u = 0; u < n; ++u) {
    const HistoryUnit& unit = units[u];
    UnitScore s;
    s.start = unit.start;
    s.end = unit.end;
    std::uint32_t tokens = 0;
    // A message beyond the measurements is estimated instead. Sums saturate at the u32 limit.
    for (std::uint64_t i = unit.start; i < unit.end; ++i)
      tokens = sat_add32(tokens, i < measurements.size() ? measurements[i].tokens
                                                         : estimate_message_tokens(counter, messages[i]));
    s.tokens = tokens;
    const std::string& text = lowered[u];
    std::vector<std::size_t> directive_found(task.directives.size(), 0);
    if (!wanted.empty()) {
      std::set<const TermUse*> matched;
      for_each_term(original[u], [&](std::string_view t) {
        const auto it = wanted.find(t);
        // `matched` counts each wanted term once per unit, however often it occurs.
        if (it == wanted.end() || !matched.insert(&it->second).second) return;
        if (it->second.goal) ++s.goal_overlap;
        for (std::size_t k : it->second.directives) ++directive_found[k];
      });
    }

    bool error_result = false;
    std::set<std::string_view> call_ids, ok_results;
    for (std::uint64_t i = unit.start; i < unit.end; ++i) {
      const CoreMessage& m = messages[i];
      for (const types::ToolCall& c : m.tool_calls) call_ids.insert(c.id);
      if (const auto* parts = std::get_if<std::vector<ContentPart>>(&m.content.v))
        for (const ContentPart& p : *parts)
          if (const auto* r = std::get_if<ContentPart::ToolResult>(&p.v)) {
            if (r->is_error)
              error_result = true;
            else
              ok_results.insert(r->call_id);
          }
    }
    // Open work means an error result, a call in the unit without a non-error result for its id
    // there, or an open-work word. Example: a call c1 whose ok result is in the same unit is
    // closed unless such a word appears.
    if (error_result) {
      s.open_work = true;
    } else {
      for (std::string_view id : call_ids) s.open_work = s.open_work || !ok_results.contains(id);
      s.open_work = s.open_work || contains_any(text, kOpenWork);
    }

    s.referenced_later = referenced_later[u];

    s.key_content = error_result || contains_any(text, kKeyContent);

    // A unit is anchored when it holds a non-blank preserved ref, or a whole directive,
    // lower-cased. It is also anchored when it holds at least min(2, term count) of one
    // directive's terms; a two-term directive like "be brief" needs both.
    bool anchored = false;
    for (const std::string& r : task.preserved_refs) {
      if (anchored) break;
      if (trim_unicode_space(r).empty()) continue;
      anchored = text.find(lower_text(r)) != std::string::npos;
    }
    for (std::size_t k = 0; k < task.directives.size() && !anchored; ++k) {
      const std::string& d = task.directives[k];
      if (!trim_unicode_space(d).empty() && text.find(lower_text(d)) != std::string::npos) {
        anchored = true;
        break;
      }
      if (directive_terms[k] == 0) continue;
      anchored = directive_found[k] >= std::min<std::size_t>(2, directive_terms[k]);
    }

    // Worked numbers for n = 4: unit 0 gets recency 250 and age 1000, and unit 3 gets recency 1000
    // and age 250. token_share is the unit's per-mille share of history_tokens.
    s.recency = base::saturate_cast<std::uint32_t>((u + 1) * 1000 / n);
    s.token_share = base::saturate_cast<std::uint32_t>(static_cast<std::uint64_t>(tokens) * 1000 / d_tokens);
    s.age = base::saturate_cast<std::uint32_t>((n - u) * 1000 / n);
    // Example: unit 3 of 4 with key content and 100 of 1000 tokens scores 6000 + 2000 - 250 - 200
    // = 7550. Open work outweighs any other single signal.
    s.score = 4000 * static_cast<std::int64_t>(s.goal_overlap) + 20000 * (s.open_work ? 1 : 0) +
              5000 * (s.referenced_later ? 1 : 0) + 6000 * (s.key_content ? 1 : 0) +
              2 * static_cast<std::int64_t>(s.recency) - static_cast<std::int64_t>(s.age) -
              2 * static_cast<std::int64_t>(s.token_share);
    s.must_keep = anchored || s.open_work || u >= first_protected;
    sel.units.push_back(s);
  }

  // When the whole history fits, every unit is kept and nothing is archived, whatever the scores.
  if (history_tokens <= budget) {
    for (const UnitScore& s : sel.units) {
      sel.kept_ranges.push_back({s.start, s.end});
      sel.kept_tokens = sat_add32(sel.kept_tokens, s.tokens);
    }
    return sel;
  }

  std::vector<bool> kept(n, false);
  std::uint32_t kept_total = 0;
  std::vector<std::size_t> others;
  for (std::size_t u = 0; u < n; ++u) {
    // Must-keep units are counted without a budget check, so kept_total may already exceed the
    // budget.
    if (sel.units[u].must_keep) {
      kept[u] = true;
      kept_total = sat_add32(kept_total, sel.units[u].tokens);
    } else {
      others.push_back(u);
    }
  }
  // Orders by score per token, highest first, by cross-multiplying in 128 bits, since int64 × u32
  // can overflow. Example: score 1000 over 10 tokens outranks score 3000 over 100 (100000 >
  // 30000). Ties go to the higher score, then the later unit.
  std::sort(others.begin(), others.end(), [&](std::size_t x, std::size_t y) {
    const UnitScore& a = sel.units[x];
    const UnitScore& b = sel.units[y];
    const __int128 lhs = static_cast<__int128>(a.score) * std::max<std::uint32_t>(1, b.tokens);
    const __int128 rhs = static_cast<__int128>(b.score) * std::max<std::uint32_t>(1, a.tokens);
    if (lhs != rhs) return lhs > rhs;
    if (a.score != b.score) return a.score > b.score;
    return a.start > b.start;
  });
  // A unit that does not fit is skipped, but later, smaller ones may still fit.
  for (std::size_t u : others) {
    const std::uint32_t next = sat_add32(kept_total, sel.units[u].tokens);
    if (next <= budget) {
      kept[u] = true;
      kept_total = next;
    }
  }
  // Ranges come out in history order.
  for (std::size_t u = 0; u < n; ++u) {
    const UnitScore& s = sel.units[u];
    if (kept[u]) {
      sel.kept_ranges.push_back({s.start, s.end});
    } else {
      sel.archived_ranges.push_back({s.start, s.end});
      sel.archived_tokens = sat_add32(sel.archived_tokens, s.tokens);
    }
  }
  sel.kept_tokens = kept_total;
  return sel;
}

ArchiveResult archive_history_units(MessagePartition& partition, const UnitSelection& selection,
                                    const tokenizer::TokenCounter& counter) {
  ArchiveResult out;
  const std::size_t n = partition.messages.size();
  // Messages without a measurement get an estimated one first, so both lists align index by index.
  for (std::size_t i = partition.measurements.size(); i < n; ++i)
    partition.measurements.push_back(
        make_measurement(partition.messages.shared(i), estimate_message_tokens(counter, partition.messages[i])));
  std::vector<bool> archive(n, false);
  for (const HistoryUnit& r : selection.archived_ranges)
    for (std::uint64_t i = r.start; i < r.end && i < n; ++i) archive[i] = true;
  CowList<CoreMessage> kept_messages;
  CowList<TokenMeasurement> kept_measurements;
  for (std::size_t i = 0; i < n; ++i) {
    if (archive[i]) {
      out.archived.push_back(partition.messages[i]);
      out.archived_measurements.push_back(partition.measurements[i]);
    } else {
      kept_messages.push_shared(partition.messages.shared(i));
      kept_measurements.push_shared(partition.measurements.shared(i));
    }
  }
  // Measurements beyond the message count stay in the kept list.
  for (std::size_t i = n; i < partition.measurements.size(); ++i)
    kept_measurements.push_shared(partition.measurements.shared(i));
  partition.messages = std::move(kept_messages);
  partition.measurements = std::move(kept_measurements);
  // The total comes from the selection, so the selection must describe this partition's current
  // content for the count to match.
  partition.tokens = selection.kept_tokens;
  out.tokens_freed = selection.archived_tokens;
  return out;
}

}  // namespace kernel::context
