/*
 * Decoding for content digests held as text, the record and unit descriptions of the context
 * records, and a direct writer for the candidate's long lists. keep_runs prebuilds runs of kRun
 * elements in both the sorted and the host form, reusing a previous list's runs whose elements
 * still match. The descriptions of ContextState and ContextCandidate replace those lists' member
 * writer with write_flat_list. At write time it either appends a kept run's bytes, logging
 * host-text splices, or writes the elements one by one, and it hands the canonical value form and
 * lists too deep to the generic writer.
 */
#include "prompt/candidate.hpp"

#include <algorithm>
#include <type_traits>

#include "json/splice.hpp"

#include "wire/content_digest.hpp"

namespace kernel::context {

using json::field;
using json::Unknown;

// A non-string fails with invalid_type; a string parse_into rejects fails as an invalid content
// digest; both errors are located at the source.
json::Res<void> DigestTextCodec::decode(json::Src& s, std::string& v) {
  KTRY(json::Found f, s.take());
  if (f.k != json::Found::K::Str) return json::fail(s.locate(json::Error::invalid_type(f, "a string")));
  if (!wire::ContentDigest::parse_into(f.s, v))
    return json::fail(s.locate(wire::InvalidContentDigest{std::string(f.s)}.into_de_error()));
  return {};
}

// Decodes into a temporary first, so v is only replaced after the text parsed as a digest.
json::Res<void> DigestTextCodec::decode(json::Src& s, base::SharedString& v) {
  std::string text;
  KTRY_VOID(decode(s, text));
  v = base::SharedString(std::move(text));
  return {};
}

// Collects into a local vector and assigns only after every element decoded, so a failing element
// leaves v as it was.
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

// Writes the stored strings as they are, with no digest check; an empty vector gives [].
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
  // Sorted order is the keys' byte order (content_digest, entry_id, ordinal, source); the other
  // branch follows the declaration order in describe(ContextEntryRef), which it must keep
  // matching.
  if (sorted) {
    out += "{\"content_digest\":";
    json::write_json_string(e.content_digest.str(), out);
    out += ",\"entry_id\":";
    json::write_json_string(e.entry_id.str(), out);
    out += ",\"ordinal\":";
    // The ordinal goes out as a bare number, up to 4294967295 for the u32 maximum.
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
  // Only entry_id and action swap between the two orders; reason comes last in both, so it is
  // written after the branch.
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

// Elements [from, to) of `list`, each after a comma but the list's first.
template <class T, auto Put>
void put_elements(const std::vector<T>& list, std::size_t from, std::size_t to, bool sorted, std::string& out) {
  // The comma depends on i, not on i - from, so a call starting mid-list (from > 0) begins with a
  // comma that continues the text already written.
  for (std::size_t i = from; i < to; ++i) {
    if (i) out += ',';
    Put(list[i], sorted, out);
  }
}

template <class T, auto Put>
std::shared_ptr<const WrittenRun<T>> written_run(const std::vector<T>& list, std::size_t from, std::size_t to) {
  // One pass writes both forms and copies the elements, which runs_over compares later; no leading
  // comma, because the bytes are spliced in after the caller's own.
  auto run = std::make_shared<WrittenRun<T>>();
  run->items.assign(list.begin() + static_cast<std::ptrdiff_t>(from), list.begin() + static_cast<std::ptrdiff_t>(to));
  std::string text;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) {
      run->sorted += ',';
      text += ',';
    }
    Put(list[i], true, run->sorted);
    Put(list[i], false, text);
  }
  // Runs stay alive across steps, so spare capacity is dropped.
  run->sorted.shrink_to_fit();
  text.shrink_to_fit();
  // The host form gets a buffer of its own so a Splice can share it after the run is freed.
  run->text = std::make_shared<const std::string>(std::move(text));
  return run;
}

// Whether `run` was written of the elements of `list` from `from` on.
template <class T>
bool runs_over(const WrittenRun<T>& run, const std::vector<T>& list, std::size_t from) {
  // Callers keep from <= list.size(), so the subtraction cannot wrap; the size check also guards
  // std::equal from reading past the list.
  return run.items.size() <= list.size() - from &&
         std::equal(run.items.begin(), run.items.end(), list.begin() + static_cast<std::ptrdiff_t>(from));
}

template <class T, auto Put>
KeptRuns<T> keep_runs_of(const std::vector<T>& list, const KeptRuns<T>& previous) {
  // Only full runs are made: with 40 elements and kRun 16, k is 0 and 1 giving [0,16) and [16,32),
  // and the last 8 get no run.
  constexpr std::size_t n = KeptRuns<T>::kRun;
  KeptRuns<T> out;
  out.runs.reserve(list.size() / n);
  for (std::size_t k = 0; (k + 1) * n <= list.size(); ++k) {
    // Run k is reused, sharing its pointer with no bytes rewritten, only if it exists, is full and
    // still equals elements [k*n, (k+1)*n); otherwise it is written afresh.
    const auto* same = k < previous.runs.size() ? previous.runs[k].get() : nullptr;
    if (same != nullptr && same->items.size() == n && runs_over(*same, list, k * n))
      out.runs.push_back(previous.runs[k]);
    else
      out.runs.push_back(written_run<T, Put>(list, k * n, (k + 1) * n));
  }
  return out;
}

// The list with its kept runs spliced where they still hold its elements. In the host
// text a run long enough is logged, so a kept text holds those bytes by reference.
template <class T, auto Put>
void put_with_runs(const std::vector<T>& list, const KeptRuns<T>& kept, json::Writer& w) {
  constexpr std::size_t n = KeptRuns<T>::kRun;
  std::size_t at = 0;
  // at steps to k*n; with 40 elements and two matching runs, run 0 covers 0..16 and run 1 covers
  // 16..32, then the loop stops and the final put_elements writes 32..40.
  for (std::size_t k = 0; k < kept.runs.size() && at < list.size(); ++k, at = k * n) {
    const std::size_t end = std::min(list.size(), (k + 1) * n);
    const WrittenRun<T>* run = kept.runs[k].get();
    // A missing, short or stale run falls back to element-by-element writing, which also writes
    // its own leading comma.
    if (run == nullptr || run->items.size() != end - at || !runs_over(*run, list, at)) {
      put_elements<T, Put>(list, at, end, w.sorted, w.out);
      continue;
    }
    // The run's bytes hold no leading comma, so one is added unless the run opens the list.
    if (at) w.out += ',';
    // Sorted bytes are appended but never logged as a splice.
    if (w.sorted) {
      w.out += run->sorted;
      continue;
    }
    const std::string& bytes = *run->text;
    // The offset is taken before the append, so a Splice's at points at the run's first byte; the
    // log only takes host text, and only runs of at least min_size bytes.
    if (!w.canonical && w.splices != nullptr && bytes.size() >= w.splices->min_size)
      w.splices->list.push_back(json::Splice{w.out.size(), bytes, run->text});
    w.out += bytes;
  }
  put_elements<T, Put>(list, at, list.size(), w.sorted, w.out);
}

template <class T>
const KeptRuns<T>& no_runs() {
  // A shared empty KeptRuns for lists with no kept member, so put_with_runs goes straight to the
  // trailing element loop.
  static const KeptRuns<T> none;
  return none;
}

// `Kept`, when not null, names the owner's member that holds the list's kept runs.
template <auto M, auto Put, auto Kept = nullptr>
void write_flat_list(const void* obj, json::Writer& w) {
  using Owner = typename json::MemberOf<decltype(M)>::Owner;
  const Owner& owner = *static_cast<const Owner*>(obj);
  const auto& list = owner.*M;
  using T = typename std::decay_t<decltype(list)>::value_type;
  // The elements stand one level below the list and their members two.
  if ((w.canonical && !w.sorted) || (w.sorted && w.depth + 2 > json::kMaxCanonicalDepth)) {
    json::write(list, w);
    return;
  }
  w.out += '[';
  if constexpr (Kept == nullptr)
    put_with_runs<T, Put>(list, no_runs<T>(), w);
  else
    put_with_runs<T, Put>(list, owner.*Kept, w);
  w.out += ']';
}

template <auto M, auto Put, auto Kept = nullptr>
json::FieldMeta flat_list(std::string_view name) {
  // Keeps the ordinary field's decoding and flags and replaces only its writer.
  json::FieldMeta f = field<M>(name);
  f.write = &write_flat_list<M, Put, Kept>;
  return f;
}

template <auto M, auto Kept = nullptr>
json::FieldMeta entry_list(std::string_view name) {
  return flat_list<M, &put_entry_ref, Kept>(name);
}

}  // namespace

KeptRuns<ContextEntryRef> keep_runs(const std::vector<ContextEntryRef>& list, const KeptRuns<ContextEntryRef>& previous) {
  return keep_runs_of<ContextEntryRef, &put_entry_ref>(list, previous);
}

KeptRuns<ContextSelection> keep_runs(const std::vector<ContextSelection>& list, const KeptRuns<ContextSelection>& previous) {
  return keep_runs_of<ContextSelection, &put_selection>(list, previous);
}

const json::RecordMeta& describe(json::Tag<ContextEntryRef>) {
  // This member order is the host-text order put_entry_ref's unsorted branch writes, so the two
  // must change together.
  static const json::RecordMeta m = json::record<ContextEntryRef>(
      "ContextEntryRef", Unknown::Refuse,
      {field<&ContextEntryRef::entry_id>("entry_id"), field<&ContextEntryRef::content_digest, DigestTextCodec>("content_digest"),
       field<&ContextEntryRef::source>("source"), field<&ContextEntryRef::ordinal>("ordinal")});
  return m;
}

const json::RecordMeta& describe(json::Tag<ContextState>) {
  // Only history carries kept runs; kept_history is not a member here, so it is never written or
  // decoded.
  static const json::RecordMeta m = json::record<ContextState>(
      "ContextState", Unknown::Refuse,
      {field<&ContextState::schema>("schema"), field<&ContextState::generation>("generation"),
       entry_list<&ContextState::system>("system"), entry_list<&ContextState::knowledge>("knowledge"),
       entry_list<&ContextState::history, &ContextState::kept_history>("history"), entry_list<&ContextState::state>("state"),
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
  // Must match put_selection's unsorted order: entry_id, action, reason.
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
  // Selections use the direct writer with kept_selections; cache_prefix may be absent on input and
  // is written as null when empty.
  static const json::RecordMeta m = json::record<C>(
      "ContextCandidate", Unknown::Refuse,
      {field<&C::schema>("schema"), field<&C::operation_id>("operation_id"), field<&C::step_id>("step_id"),
       field<&C::input_sequence>("input_sequence"), field<&C::state>("state"),
       field<&C::runtime_inputs, DigestTextCodec>("runtime_inputs"),
       field<&C::policy_digest, DigestTextCodec>("policy_digest"),
       field<&C::rendered_snapshot, DigestTextCodec>("rendered_snapshot"), flat_list<&C::selections, &put_selection, &C::kept_selections>("selections"),
       field<&C::input_budget_tokens>("input_budget_tokens"), field<&C::projected_tokens>("projected_tokens"),
       field<&C::pressure_ppm>("pressure_ppm"), field<&C::cache_prefix>("cache_prefix").optional().null_when_absent()});
  return m;
}

}  // namespace kernel::context
