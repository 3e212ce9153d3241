#include "prompt/rendered_context.hpp"

#include "json/splice.hpp"

namespace kernel::context {

using json::field;

namespace {

// The deepest level of any value of the JSON text read from `from`, where `open`
// containers are open and the deepest level so far is `deepest` (keys count at the level
// of their values, so they change nothing).
std::uint64_t deepest_level(std::string_view text, std::size_t from, std::uint64_t open, std::uint64_t deepest) {
  for (std::size_t i = from; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ',' || c == ':' || c == ' ') continue;
    if (c == '}' || c == ']') {
      --open;
      continue;
    }
    deepest = std::max(deepest, open + 1);
    if (c == '{' || c == '[') {
      ++open;
    } else if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i)
        if (text[i] == '\\') ++i;
    }
  }
  return deepest;
}

// The turns as the vector writer gives them, each turn's kept forms spliced where the entry
// belongs to that very turn and stands within the canonical bounds at its level.
void write_turns(const void* obj, json::Writer& w) {
  const auto& r = *static_cast<const RenderedContext*>(obj);
  const auto& kept = r.kept.list;
  if (kept.size() != r.turns.size() || (w.canonical && !w.sorted)) {
    json::write(r.turns, w);
    return;
  }
  if (w.sorted && json::too_deep(w)) return;
  w.out += '[';
  ++w.depth;
  for (std::size_t i = 0; i < r.turns.size(); ++i) {
    if (i) w.out += ',';
    const TurnText* t = kept[i].get();
    if (t != nullptr && t->of(r.turns[i])) {
      if (!w.sorted) {
        w.out.append(t->compact_outer, 0, t->compact_head);
        const std::string_view content = t->content();
        if (w.splices != nullptr && content.size() >= w.splices->min_size)
          w.splices->list.push_back(json::Splice{w.out.size(), content, t->canonical});
        w.out += content;
        w.out.append(t->compact_outer, t->compact_head);
        continue;
      }
      if (const std::string* bytes = t->canonical_at(w.depth)) {
        w.out += *bytes;
        continue;
      }
    }
    json::write(r.turns[i], w);
  }
  --w.depth;
  w.out += ']';
}

json::FieldMeta turns_field() {
  json::FieldMeta f = field<&RenderedContext::turns>("turns").defaulted().omit_default();
  f.write = &write_turns;
  return f;
}

}  // namespace

const std::string* TurnText::canonical_at(std::uint64_t depth) const {
  return depth + levels - 1 <= json::kMaxCanonicalDepth ? canonical.get() : nullptr;
}

std::shared_ptr<const TurnText> TurnText::make(const base::Shared<effects::ProviderMessage>& message) {
  auto t = std::make_shared<TurnText>();
  t->message = message;
  std::string canonical;
  json::Writer w{canonical, true};
  w.sorted = true;
  json::write(*message, w);
  if (w.refusal) return nullptr;
  // The same message with an empty content: its canonical bytes and compact text are
  // those of the message around the content string, which every writer escapes alike.
  effects::ProviderMessage bare = *message;
  bare.content.clear();
  std::string rest;
  json::Writer bw{rest, true};
  bw.sorted = true;
  json::write(bare, bw);
  static constexpr std::string_view kCanonicalEmpty = R"({"content":"")";
  static constexpr std::string_view kCompactEmpty = R"(,"content":"")";
  if (bw.refusal || !rest.starts_with(kCanonicalEmpty) || !canonical.starts_with(kCanonicalEmpty.substr(0, 12)))
    return nullptr;
  const std::size_t rest_len = rest.size() - kCanonicalEmpty.size();
  if (canonical.size() < TurnText::kContentAt + 2 + rest_len) return nullptr;
  t->content_end = canonical.size() - rest_len;
  if (canonical.compare(t->content_end, std::string::npos, rest, kCanonicalEmpty.size(), std::string::npos) != 0)
    return nullptr;
  t->levels = deepest_level(canonical, t->content_end, 1, 2);
  // Kept texts may hold these bytes for many steps: no spare room from the string's growth.
  canonical.shrink_to_fit();
  t->canonical = std::make_shared<const std::string>(std::move(canonical));
  t->compact_outer = json::write_json(bare);
  const std::size_t at = t->compact_outer.find(kCompactEmpty);
  if (at == std::string::npos) return nullptr;
  t->compact_head = at + kCompactEmpty.size() - 2;
  t->compact_outer.erase(t->compact_head, 2);
  return t;
}

const json::RecordMeta& describe(json::Tag<RenderedContext>) {
  using R = RenderedContext;
  static const json::RecordMeta m = json::record<R>(
      "RenderedContext", json::Unknown::Refuse,
      {field<&R::system_stable>("system_stable").defaulted().omit_default(),
       field<&R::system_knowledge>("system_knowledge").defaulted().omit_default(), turns_field(),
       field<&R::state_turn>("state_turn").defaulted().omit_in_canonical(),
       field<&R::frozen_prefix_len>("frozen_prefix_len").defaulted().omit_in_canonical()});
  return m;
}

json::Res<RenderedContext> RenderedContext::from_content(const json::Node& n) {
  return json::from_content<RenderedContext>(n);
}

}  // namespace kernel::context
