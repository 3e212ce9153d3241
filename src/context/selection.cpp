#include "context/selection.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string_view>

#include "base/utf8.hpp"
#include "context/measure.hpp"
#include "context/text.hpp"
#include "json/write.hpp"

namespace kernel::context {

using types::ContentPart;
using types::DurableSource;

namespace {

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

bool is_ascii_punct(char c) {
  return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E);
}

std::string_view trim_ascii_punct(std::string_view w) {
  while (!w.empty() && is_ascii_punct(w.front())) w.remove_prefix(1);
  while (!w.empty() && is_ascii_punct(w.back())) w.remove_suffix(1);
  return w;
}

// Splits a text at Unicode white space.
template <class F>
void for_each_word(std::string_view text, F&& f) {
  std::size_t i = 0, start = 0;
  bool in_word = false;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t len = 1;
    bool space;
    if (c < 0x80) {
      space = c == ' ' || (c >= 0x09 && c <= 0x0D);
    } else {
      const base::Utf8Char d = base::decode_utf8(text, i);
      len = d.length ? d.length : 1;
      space = d.status == base::Utf8Char::Ok && trim_unicode_space(text.substr(i, len)).empty();
    }
    if (space) {
      if (in_word) f(text.substr(start, i - start));
      in_word = false;
    } else if (!in_word) {
      in_word = true;
      start = i;
    }
    i += len;
  }
  if (in_word) f(text.substr(start));
}

std::uint32_t clamp32(std::uint64_t v) { return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(v); }

}  // namespace

std::string unit_text(const CowList<CoreMessage>& messages, const HistoryUnit& unit) {
  std::string out;
  bool first = true;
  auto piece = [&]() -> std::string& {
    if (!first) out += '\n';
    first = false;
    return out;
  };
  for (std::uint64_t i = unit.start; i < unit.end && i < messages.size(); ++i) {
    const CoreMessage& m = messages[i];
    if (const auto* text = std::get_if<std::string>(&m.content.v)) {
      piece() += *text;
    } else {
      for (const ContentPart& p : std::get<std::vector<ContentPart>>(m.content.v)) {
        switch (p.v.index()) {
          case 0: piece() += std::get<0>(p.v).text; break;
          case 1: {
            const auto& src = std::get<1>(p.v).source;
            if (const auto* url = std::get_if<DurableSource::Url>(&src.v))
              piece() += url->url;
            else
              piece() += "[image]";
            break;
          }
          case 2: piece() += "audio"; break;
          default: {
            const auto& r = std::get<3>(p.v);
            std::string& o = piece();
            o += r.call_id;
            o += ' ';
            o += r.output;
            break;
          }
        }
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

UnitSelection select_history_units(const CowList<CoreMessage>& messages,
                                   const CowList<TokenMeasurement>& measurements, std::uint32_t history_tokens,
                                   std::uint32_t budget, std::uint64_t protected_count,
                                   const tokenizer::TokenCounter& counter, const TaskContext& task) {
  UnitSelection sel;
  const std::vector<HistoryUnit> units = segment_history_units(messages);
  const std::size_t n = units.size();
  if (n == 0) return sel;

  // Lower-cased unit texts, concatenated with a NUL between units so that a search
  // finds a reference's last occurrence once and never across two units.
  std::vector<std::string> original(n), lowered(n);
  std::vector<std::size_t> offset(n + 1, 0);
  std::string all;
  for (std::size_t u = 0; u < n; ++u) {
    original[u] = unit_text(messages, units[u]);
    lowered[u] = lower_text(original[u]);
    offset[u] = all.size();
    all += lowered[u];
    all += '\0';
  }
  offset[n] = all.size();
  // Per reference: the first occurrence at or after the last start asked for. Starts
  // only grow with the unit index, so each reference's text is scanned once in all.
  struct Seen {
    std::size_t from = 0;
    std::size_t pos = std::string::npos;
  };
  std::map<std::string, Seen, std::less<>> seen;
  auto find_from = [&](std::string_view needle, std::size_t from) -> std::size_t {
    if (from > all.size()) return std::string::npos;
    const void* hit = memmem(all.data() + from, all.size() - from, needle.data(), needle.size());
    return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - all.data()) : std::string::npos;
  };
  // For each 4-byte window, under two independent hashes, one more than the last unit
  // holding it: a reference can occur in a unit after u only if each of its windows
  // was last seen after u under both hashes (a collision only lets the test pass more
  // often), which skips most searches.
  constexpr unsigned kGramBits = 20;
  std::vector<std::uint32_t> last_unit(std::size_t{2} << kGramBits, 0);
  auto grams = [](const char* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    const std::size_t a = (v * 0x9E3779B1u) >> (32 - kGramBits);
    const std::size_t b = ((v ^ 0x5bd1e995u) * 0x85EBCA6Bu) >> (32 - kGramBits);
    return std::pair<std::size_t, std::size_t>{a, (std::size_t{1} << kGramBits) + b};
  };
  for (std::size_t u = 0; u < n; ++u) {
    const auto mark = static_cast<std::uint32_t>(u + 1);
    for (std::size_t i = offset[u]; i + 4 <= offset[u] + lowered[u].size(); ++i) {
      const auto [a, b] = grams(all.data() + i);
      last_unit[a] = mark;
      last_unit[b] = mark;
    }
  }
  auto may_occur_after = [&](std::string_view r, std::size_t u) {
    for (std::size_t i = 0; i + 4 <= r.size(); ++i) {
      const auto [a, b] = grams(r.data() + i);
      if (last_unit[a] <= u + 1 || last_unit[b] <= u + 1) return false;
    }
    return true;
  };
  auto referenced_after = [&](std::string_view ref_lower, std::size_t u) {
    if (!may_occur_after(ref_lower, u)) return false;
    const std::size_t start = offset[u + 1];
    if (ref_lower.find('\0') != std::string_view::npos) {
      for (std::size_t v = u + 1; v < n; ++v)
        if (lowered[v].find(ref_lower) != std::string::npos) return true;
      return false;
    }
    auto it = seen.find(ref_lower);
    if (it == seen.end()) {
      it = seen.emplace(std::string(ref_lower), Seen{start, find_from(ref_lower, start)}).first;
    } else if (it->second.pos != std::string::npos && it->second.pos < start) {
      it->second = Seen{start, find_from(ref_lower, start)};
    }
    return it->second.pos != std::string::npos;
  };

  // The goal's and the directives' terms, each with what it belongs to.
  struct TermUse {
    bool goal = false;
    std::vector<std::size_t> directives;
  };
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

  const std::size_t first_protected = protected_count >= n ? 0 : n - static_cast<std::size_t>(protected_count);
  const std::uint64_t d_tokens = std::max<std::uint32_t>(1, history_tokens);

  sel.units.reserve(n);
  for (std::size_t u = 0; u < n; ++u) {
    const HistoryUnit& unit = units[u];
    UnitScore s;
    s.start = unit.start;
    s.end = unit.end;
    std::uint32_t tokens = 0;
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
    if (error_result) {
      s.open_work = true;
    } else {
      for (std::string_view id : call_ids) s.open_work = s.open_work || !ok_results.contains(id);
      s.open_work = s.open_work || contains_any(text, kOpenWork);
    }

    if (u + 1 < n) {
      bool later = false;
      for (std::string_view id : call_ids) {
        if (later) break;
        if (trim_unicode_space(id).empty()) continue;
        later = referenced_after(lower_text(id), u);
      }
      if (!later) {
        for_each_word(original[u], [&](std::string_view w) {
          if (later) return;
          const std::string_view t = trim_ascii_punct(w);
          if (t.size() < 4 || t.find('/') == std::string_view::npos) return;
          later = referenced_after(lower_text(t), u);
        });
      }
      s.referenced_later = later;
    }

    s.key_content = error_result || contains_any(text, kKeyContent);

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

    s.recency = clamp32((u + 1) * 1000 / n);
    s.token_share = clamp32(static_cast<std::uint64_t>(tokens) * 1000 / d_tokens);
    s.age = clamp32((n - u) * 1000 / n);
    s.score = 4000 * static_cast<std::int64_t>(s.goal_overlap) + 20000 * (s.open_work ? 1 : 0) +
              5000 * (s.referenced_later ? 1 : 0) + 6000 * (s.key_content ? 1 : 0) +
              2 * static_cast<std::int64_t>(s.recency) - static_cast<std::int64_t>(s.age) -
              2 * static_cast<std::int64_t>(s.token_share);
    s.must_keep = anchored || s.open_work || u >= first_protected;
    sel.units.push_back(s);
  }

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
    if (sel.units[u].must_keep) {
      kept[u] = true;
      kept_total = sat_add32(kept_total, sel.units[u].tokens);
    } else {
      others.push_back(u);
    }
  }
  std::sort(others.begin(), others.end(), [&](std::size_t x, std::size_t y) {
    const UnitScore& a = sel.units[x];
    const UnitScore& b = sel.units[y];
    const __int128 lhs = static_cast<__int128>(a.score) * std::max<std::uint32_t>(1, b.tokens);
    const __int128 rhs = static_cast<__int128>(b.score) * std::max<std::uint32_t>(1, a.tokens);
    if (lhs != rhs) return lhs > rhs;
    if (a.score != b.score) return a.score > b.score;
    return a.start > b.start;
  });
  for (std::size_t u : others) {
    const std::uint32_t next = sat_add32(kept_total, sel.units[u].tokens);
    if (next <= budget) {
      kept[u] = true;
      kept_total = next;
    }
  }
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
  for (std::size_t i = partition.measurements.size(); i < n; ++i)
    partition.measurements.push_back(
        make_measurement(partition.messages[i], estimate_message_tokens(counter, partition.messages[i])));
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
  for (std::size_t i = n; i < partition.measurements.size(); ++i)
    kept_measurements.push_shared(partition.measurements.shared(i));
  partition.messages = std::move(kept_messages);
  partition.measurements = std::move(kept_measurements);
  partition.tokens = selection.kept_tokens;
  out.tokens_freed = selection.archived_tokens;
  return out;
}

}  // namespace kernel::context
