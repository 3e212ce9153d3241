#include "prompt/candidate.hpp"

#include "wire/content_digest.hpp"

namespace kernel::context {

using json::field;
using json::Unknown;

json::Res<void> DigestTextCodec::decode(json::Src& s, std::string& v) {
  KTRY(json::Found f, s.take());
  if (f.k != json::Found::K::Str) return json::fail(s.locate(json::Error::invalid_type(f, "a string")));
  if (!wire::ContentDigest::parse_into(f.s, v))
    return json::fail(s.locate(wire::InvalidContentDigest{std::string(f.s)}.into_de_error()));
  return {};
}

json::Res<void> DigestTextCodec::decode(json::Src& s, base::SharedString& v) {
  std::string text;
  KTRY_VOID(decode(s, text));
  v = base::SharedString(std::move(text));
  return {};
}

json::Res<void> DigestTextListCodec::decode(json::Src& s, std::vector<std::string>& v) {
  std::vector<std::string> out;
  KTRY_VOID(json::decode_seq(s, [&](json::Src& e) -> json::Res<void> {
    std::string d;
    KTRY_VOID(DigestTextCodec::decode(e, d));
    out.push_back(std::move(d));
    return {};
  }));
  v = std::move(out);
  return {};
}

void DigestTextListCodec::write(const std::vector<std::string>& v, json::Writer& w) {
  w.out += '[';
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) w.out += ',';
    json::write_json_string(v[i], w.out);
  }
  w.out += ']';
}

const json::UnitsMeta& describe(json::Tag<ContextEntrySource>) {
  static const json::UnitsMeta m =
      json::units<ContextEntrySource>("ContextEntrySource", {"system", "knowledge", "history", "state", "signal"});
  return m;
}

namespace {

// The long lists of a candidate (an entry and a selection per message) written straight,
// member by member in the order of the writer's mode, instead of through the record
// loop's per-member dispatch, which costs more than the bytes themselves. Their members
// are strings and a u32, which the canonical writer never refuses, so within the nesting
// bound the text is the record writer's; elsewhere (the canonical value form, a list
// standing too deep) the record writer writes the list.
void put_entry_ref(const ContextEntryRef& e, bool sorted, std::string& out) {
  const std::string_view source = json::unit_name(e.source);
  if (sorted) {
    out += "{\"content_digest\":";
    json::write_json_string(e.content_digest.str(), out);
    out += ",\"entry_id\":";
    json::write_json_string(e.entry_id.str(), out);
    out += ",\"ordinal\":";
    json::append_u64(e.ordinal, out);
    out += ",\"source\":";
    json::write_json_string(source, out);
  } else {
    out += "{\"entry_id\":";
    json::write_json_string(e.entry_id.str(), out);
    out += ",\"content_digest\":";
    json::write_json_string(e.content_digest.str(), out);
    out += ",\"source\":";
    json::write_json_string(source, out);
    out += ",\"ordinal\":";
    json::append_u64(e.ordinal, out);
  }
  out += '}';
}

void put_selection(const ContextSelection& s, bool sorted, std::string& out) {
  const std::string_view action = json::unit_name(s.action);
  if (sorted) {
    out += "{\"action\":";
    json::write_json_string(action, out);
    out += ",\"entry_id\":";
    json::write_json_string(s.entry_id.str(), out);
  } else {
    out += "{\"entry_id\":";
    json::write_json_string(s.entry_id.str(), out);
    out += ",\"action\":";
    json::write_json_string(action, out);
  }
  out += ",\"reason\":";
  json::write_json_string(s.reason.str(), out);
  out += '}';
}

template <auto M, auto Put>
void write_flat_list(const void* obj, json::Writer& w) {
  const auto& list = static_cast<const typename json::MemberOf<decltype(M)>::Owner*>(obj)->*M;
  // The elements stand one level below the list and their members two.
  if ((w.canonical && !w.sorted) || (w.sorted && w.depth + 2 > json::kMaxCanonicalDepth)) {
    json::write(list, w);
    return;
  }
  w.out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) w.out += ',';
    Put(list[i], w.sorted, w.out);
  }
  w.out += ']';
}

template <auto M, auto Put>
json::FieldMeta flat_list(std::string_view name) {
  json::FieldMeta f = field<M>(name);
  f.write = &write_flat_list<M, Put>;
  return f;
}

template <auto M>
json::FieldMeta entry_list(std::string_view name) {
  return flat_list<M, &put_entry_ref>(name);
}

}  // namespace

const json::RecordMeta& describe(json::Tag<ContextEntryRef>) {
  static const json::RecordMeta m = json::record<ContextEntryRef>(
      "ContextEntryRef", Unknown::Refuse,
      {field<&ContextEntryRef::entry_id>("entry_id"), field<&ContextEntryRef::content_digest, DigestTextCodec>("content_digest"),
       field<&ContextEntryRef::source>("source"), field<&ContextEntryRef::ordinal>("ordinal")});
  return m;
}

const json::RecordMeta& describe(json::Tag<ContextState>) {
  static const json::RecordMeta m = json::record<ContextState>(
      "ContextState", Unknown::Refuse,
      {field<&ContextState::schema>("schema"), field<&ContextState::generation>("generation"),
       entry_list<&ContextState::system>("system"), entry_list<&ContextState::knowledge>("knowledge"),
       entry_list<&ContextState::history>("history"), entry_list<&ContextState::state>("state"),
       field<&ContextState::task_state, DigestTextCodec>("task_state"),
       field<&ContextState::signals, DigestTextListCodec>("signals"),
       field<&ContextState::digest, DigestTextCodec>("digest")});
  return m;
}

const json::UnitsMeta& describe(json::Tag<ContextSelectionAction>) {
  static const json::UnitsMeta m = json::units<ContextSelectionAction>(
      "ContextSelectionAction", {"include", "excerpt", "collapse", "page_out", "omit"});
  return m;
}

const json::RecordMeta& describe(json::Tag<ContextSelection>) {
  static const json::RecordMeta m = json::record<ContextSelection>(
      "ContextSelection", Unknown::Refuse,
      {field<&ContextSelection::entry_id>("entry_id"), field<&ContextSelection::action>("action"),
       field<&ContextSelection::reason>("reason")});
  return m;
}

const json::RecordMeta& describe(json::Tag<CachePrefixBoundary>) {
  static const json::RecordMeta m = json::record<CachePrefixBoundary>(
      "CachePrefixBoundary", Unknown::Refuse,
      {field<&CachePrefixBoundary::digest, DigestTextCodec>("digest"), field<&CachePrefixBoundary::entries>("entries")});
  return m;
}

const json::RecordMeta& describe(json::Tag<ContextCandidate>) {
  using C = ContextCandidate;
  static const json::RecordMeta m = json::record<C>(
      "ContextCandidate", Unknown::Refuse,
      {field<&C::schema>("schema"), field<&C::operation_id>("operation_id"), field<&C::step_id>("step_id"),
       field<&C::input_sequence>("input_sequence"), field<&C::state>("state"),
       field<&C::runtime_inputs, DigestTextCodec>("runtime_inputs"),
       field<&C::policy_digest, DigestTextCodec>("policy_digest"),
       field<&C::rendered_snapshot, DigestTextCodec>("rendered_snapshot"), flat_list<&C::selections, &put_selection>("selections"),
       field<&C::input_budget_tokens>("input_budget_tokens"), field<&C::projected_tokens>("projected_tokens"),
       field<&C::pressure_ppm>("pressure_ppm"), field<&C::cache_prefix>("cache_prefix").optional().null_when_absent()});
  return m;
}

}  // namespace kernel::context
