#include "context/snapshot.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <string_view>

#include "base/sha256.hpp"
#include "context/measure.hpp"
#include "json/reader.hpp"
#include "json/write.hpp"

namespace kernel::context {

namespace {

using Error = ContextExecutionError;

base::Err<Error> rejected(std::string_view detail) {
  return base::err(Error{Error::Serialization{"kernel record rejected: " + std::string(detail)}});
}

std::string digest_of(std::string_view canonical) { return "sha256:" + base::sha256_hex(canonical); }

// The canonical digest of a value written as compact text.
CtxResult<std::string> digest_of_text(const std::string& text) {
  auto tree = json::parse_json(text);
  if (!tree.ok()) return rejected("value is not serialisable: " + tree.error().text());
  auto bytes = json::canonical_json(tree.value().root());
  if (!bytes.ok()) return rejected(bytes.error().message);
  return digest_of(bytes.value());
}

CtxResult<std::string> message_content_digest(const CoreMessage& m, const std::vector<ContextHandle>& handles) {
  std::string text, refusal;
  if (!write_neutral_message(m, &handles, NestedJson::Canonical, text, &refusal)) return rejected(refusal);
  return digest_of(text);
}

void put_str(std::string_view s, std::string& out) { append_json_string(s, out); }

void put_strings(const std::vector<std::string>& items, std::string& out) {
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    put_str(items[i], out);
  }
  out += ']';
}

std::string task_state_record_text(const TaskState& ts) {
  std::string out = "{\"blocked_on\":";
  put_strings(ts.blocked_on, out);
  if (!ts.compression_log.empty()) {
    out += ",\"compression_log\":[";
    for (std::size_t i = 0; i < ts.compression_log.size(); ++i) {
      if (i) out += ',';
      out += "{\"action\":";
      put_str(ts.compression_log[i].action, out);
      out += ",\"summary\":";
      put_str(ts.compression_log[i].summary, out);
      out += '}';
    }
    out += ']';
  }
  if (ts.compression_log_dropped != 0) {
    out += ",\"compression_log_dropped\":";
    json::append_u64(ts.compression_log_dropped, out);
  }
  out += ",\"criteria\":";
  put_strings(ts.criteria, out);
  out += ",\"current_step\":";
  if (ts.current_step)
    json::append_u64(*ts.current_step, out);
  else
    out += "null";
  if (!ts.directives.empty()) {
    out += ",\"directives\":";
    put_strings(ts.directives, out);
  }
  out += ",\"goal\":";
  put_str(ts.goal, out);
  out += ",\"plan\":[";
  for (std::size_t i = 0; i < ts.plan.size(); ++i) {
    if (i) out += ',';
    out += "{\"done\":";
    out += ts.plan[i].done ? "true" : "false";
    out += ",\"label\":";
    put_str(ts.plan[i].label, out);
    out += '}';
  }
  out += ']';
  if (!ts.preserved_refs.empty()) {
    out += ",\"preserved_refs\":";
    put_strings(ts.preserved_refs, out);
  }
  out += ",\"progress\":";
  put_str(ts.progress, out);
  if (!ts.recent_actions.empty()) {
    out += ",\"recent_actions\":";
    put_strings(ts.recent_actions, out);
  }
  out += ",\"scratchpad\":";
  put_str(ts.scratchpad, out);
  out += '}';
  return out;
}

void put_entry(const ContextEntryRef& e, std::string& out) {
  out += "{\"content_digest\":";
  put_str(e.content_digest.str(), out);
  out += ",\"entry_id\":";
  put_str(e.entry_id.str(), out);
  out += ",\"ordinal\":";
  json::append_u64(e.ordinal, out);
  out += ",\"source\":\"";
  out += json::unit_name(e.source);
  out += "\"}";
}

// The entries as a state record writes them; entry i from `kept[i]` where that holds its
// bytes, and the entries of a full run of `runs` (canonical, as the record's) from the
// run where it was written of those very entries.
void put_entries(const std::vector<ContextEntryRef>& entries, std::string& out,
                 const std::vector<const std::string*>* kept = nullptr,
                 const KeptRuns<ContextEntryRef>* runs = nullptr) {
  constexpr std::size_t n = KeptRuns<ContextEntryRef>::kRun;
  out += '[';
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (runs && i % n == 0 && i / n < runs->runs.size()) {
      const auto& run = runs->runs[i / n];
      if (run && run->items.size() == n && entries.size() - i >= n &&
          std::equal(run->items.begin(), run->items.end(), entries.begin() + static_cast<std::ptrdiff_t>(i))) {
        if (i) out += ',';
        out += run->sorted;
        i += n - 1;
        continue;
      }
    }
    if (i) out += ',';
    if (kept && i < kept->size() && (*kept)[i])
      out += *(*kept)[i];
    else
      put_entry(entries[i], out);
  }
  out += ']';
}

ContextEntryRef entry(std::string id, std::string digest, ContextEntrySource source, std::size_t ordinal) {
  return ContextEntryRef{std::move(id), std::move(digest), source, static_cast<std::uint32_t>(ordinal)};
}

// The residency of the first handle of each call id, built on first use.
class ResidencyIndex {
 public:
  explicit ResidencyIndex(const std::vector<ContextHandle>& handles) : handles_(handles) {
    none_refer_ = std::none_of(handles.begin(), handles.end(), [](const ContextHandle& h) {
      return h.source && (h.residency.is_external() || h.residency.is_paged_out());
    });
  }

  // Whether a tool result of `m` names an external or paged-out handle: its neutral form
  // then refers to the payload instead of holding the content.
  bool refers_to_payload(const CoreMessage& m) {
    if (none_refer_) return false;
    const auto* parts = std::get_if<std::vector<types::ContentPart>>(&m.content.v);
    if (!parts) return false;
    for (const types::ContentPart& part : *parts) {
      const auto* t = std::get_if<types::ContentPart::ToolResult>(&part.v);
      if (!t) continue;
      if (!built_) build();
      auto it = first_.find(t->call_id);
      if (it != first_.end() && (it->second->is_external() || it->second->is_paged_out())) return true;
    }
    return false;
  }

 private:
  void build() {
    built_ = true;
    for (const ContextHandle& h : handles_)
      if (h.source) first_.emplace(*h.source, &h.residency);  // the first handle of a source wins
  }
  const std::vector<ContextHandle>& handles_;
  std::map<std::string_view, const HandleResidency*> first_;
  bool built_ = false;
  bool none_refer_ = false;  // no handle refers to a payload
};

// The entries of a partition's messages; with `kept`, the canonical bytes of each entry
// that the message's forms hold (none for the others).
CtxResult<std::vector<ContextEntryRef>> partition_entries(const MessagePartition& p, ContextEntrySource source,
                                                          const std::vector<ContextHandle>& handles,
                                                          std::vector<const std::string*>* kept = nullptr) {
  std::vector<ContextEntryRef> out;
  out.reserve(p.messages.size());
  if (kept) kept->assign(p.messages.size(), nullptr);
  const std::string_view name = json::unit_name(source);
  ResidencyIndex residency(handles);
  for (std::size_t i = 0; i < p.messages.size(); ++i) {
    base::SharedString d;
    // The digest remembered when the message was measured holds while no payload
    // handle replaces one of its tool results; so does the entry made of it, at the same
    // position of the same partition. The entry shares the remembered digest's text, so
    // the comparison below finds it the same text without reading it.
    const base::SharedString* known = remembered_content_digest(p, i);
    MessageForms* forms = nullptr;
    if (known && !residency.refers_to_payload(p.messages[i])) {
      if (const auto* f = remembered_forms(p, i)) forms = f->get();
      if (forms && forms->state_entry && forms->state_entry_index == i && forms->state_entry->source == source &&
          forms->state_entry->content_digest == *known) {
        out.push_back(*forms->state_entry);
        if (kept) (*kept)[i] = &forms->state_entry_bytes;
        continue;
      }
      d = *known;
    } else {
      KTRY(std::string fresh, message_content_digest(p.messages[i], handles));
      d = base::SharedString(std::move(fresh));
    }
    std::string id(name);
    id += ':' + std::to_string(i) + ':' + d.str();
    out.push_back(ContextEntryRef{std::move(id), std::move(d), source, static_cast<std::uint32_t>(i)});
    if (forms) {
      forms->state_entry = out.back();
      forms->state_entry_index = i;
      forms->state_entry_bytes.clear();
      put_entry(out.back(), forms->state_entry_bytes);
      if (kept) (*kept)[i] = &forms->state_entry_bytes;
    }
  }
  return out;
}

// The reasons a selection gives, each text held once and shared by every selection that
// names it.
enum class Reason : std::uint8_t { StablePartition, NonTextSystem, VolatileStateTurn, EmptyStateProjection };

const base::SharedString& reason_text(Reason r) {
  static const std::array<base::SharedString, 4> kTexts = {"stable_partition", "non_text_system_projection",
                                                           "volatile_state_turn", "empty_state_projection"};
  return kTexts[static_cast<std::size_t>(r)];
}

// A history message's reason as the render named it: the shared text of a name seen
// before, a new text otherwise.
base::SharedString history_reason(std::string_view reason) {
  static const std::array<base::SharedString, 5> kTexts = {"history_rendered", "history_budget_selection",
                                                           "history_zero_measurement", "history_payload_paged_out",
                                                           "history_projected_compaction"};
  for (const base::SharedString& t : kTexts)
    if (t == reason) return t;
  return base::SharedString(reason);
}

// Include for text content, omit for structured content.
ContextSelection stable_selection(const base::SharedString& entry_id, const CoreMessage& m) {
  if (m.content.is_text()) return {entry_id, ContextSelectionAction::Include, reason_text(Reason::StablePartition)};
  return {entry_id, ContextSelectionAction::Omit, reason_text(Reason::NonTextSystem)};
}

}  // namespace

namespace {

// The digest of a state record, the entries of its system and history partitions from
// their kept bytes where given.
CtxResult<std::string> state_record_digest(const ContextState& s, const std::vector<const std::string*>* system_bytes,
                                           const std::vector<const std::string*>* history_bytes) {
  std::size_t size = 256;
  if (history_bytes)
    for (const std::string* b : *history_bytes) size += b ? b->size() + 1 : 160;
  std::string text;
  text.reserve(size);
  text += "{\"generation\":";
  json::append_u64(s.generation, text);
  text += ",\"history\":";
  put_entries(s.history, text, history_bytes, &s.kept_history);
  text += ",\"knowledge\":";
  put_entries(s.knowledge, text);
  text += ",\"schema\":";
  put_str(s.schema, text);
  text += ",\"signals\":";
  put_strings(s.signals, text);
  text += ",\"state\":";
  put_entries(s.state, text);
  text += ",\"system\":";
  put_entries(s.system, text, system_bytes);
  text += ",\"task_state\":";
  put_str(s.task_state, text);
  text += '}';
  // The text is already canonical (keys in byte order, the canonical escapes); only the
  // generation can fall outside the canonical integer range.
  if (s.generation > json::kMaxSafeInteger) {
    std::string digits;
    json::append_u64(s.generation, digits);
    return rejected(json::canonical_integer_refusal(digits).message);
  }
  return digest_of(text);
}

}  // namespace

DigestMemo& digest_memo(const ContextManager& m) {
  if (!m.digest_memo.ptr) m.digest_memo.ptr = std::make_shared<DigestMemo>();
  return *m.digest_memo.ptr;
}

CtxResult<std::string> context_state_record(const ContextState& s) { return state_record_digest(s, nullptr, nullptr); }

CtxResult<std::string> message_digest_record(const json::Node& value) {
  auto bytes = json::canonical_json(value);
  if (!bytes.ok()) return rejected(bytes.error().message);
  return digest_of(bytes.value());
}

CtxResult<ContextState> build_context_state(const ContextManager& m) {
  ContextState s;
  s.generation = m.state_generation;
  std::vector<const std::string*> system_bytes, history_bytes;
  KTRY(s.system, partition_entries(m.system, ContextEntrySource::System, m.handles, &system_bytes));
  s.knowledge.reserve(m.knowledge.slots.size());
  for (std::size_t i = 0; i < m.knowledge.slots.size(); ++i) {
    const KnowledgeSlot& slot = m.knowledge.slots[i];
    KTRY(std::string d, message_content_digest(slot.message, m.handles));
    std::string id = "knowledge:" + std::to_string(i) + ':' + (slot.key ? *slot.key : std::string("unkeyed")) + ':' + d;
    s.knowledge.push_back(entry(std::move(id), std::move(d), ContextEntrySource::Knowledge, i));
  }
  KTRY(s.history, partition_entries(m.history, ContextEntrySource::History, m.handles, &history_bytes));
  {
    DigestMemo& memo = digest_memo(m);
    s.kept_history = keep_runs(s.history, memo.history_runs);
    memo.history_runs = s.kept_history;
  }
  KTRY(s.task_state, digest_of_text(task_state_record_text(m.task_state)));
  s.state.push_back(entry("state:task_state:" + s.task_state, s.task_state, ContextEntrySource::State, 0));
  for (std::size_t i = 0; i < m.signals.size(); ++i) {
    std::string quoted;
    put_str(m.signals[i], quoted);
    std::string d = digest_of(quoted);
    s.state.push_back(entry("signal:" + std::to_string(i) + ':' + d, d, ContextEntrySource::Signal, i));
    s.signals.push_back(std::move(d));
  }
  KTRY(s.digest, state_record_digest(s, &system_bytes, &history_bytes));
  return s;
}

namespace {

// A turn's object form as a prompt record writes it, from the turn's forms (written there
// the first time); none with the encoder's refusal in `refusal`.
const std::string* turn_object(const RenderedTurn& turn, std::string& refusal) {
  MessageForms& f = *turn.forms;
  if (!f.turn_object_written) {
    std::string text;
    if (write_message_object(*turn.message, NestedJson::Canonical, 3, text, &f.turn_object_refusal))
      f.turn_object = std::move(text);
    f.turn_object_written = true;
  }
  if (!f.turn_object) {
    refusal = f.turn_object_refusal;
    return nullptr;
  }
  return &*f.turn_object;
}

// The prompt record's bytes, or with `write` false only its refusal (the same checks in
// the same order, the texts left unwritten).
CtxResult<std::string> prompt_record(const RenderedPrompt& p, bool write) {
  std::string out = "{";
  std::string refusal;
  if (p.overflow.kind != OverflowKind::None) {
    out += "\"budget_overflow\":{\"kind\":";
    out += p.overflow.kind == OverflowKind::FixedContext ? "\"fixed_context\"" : "\"protected_tail\"";
    out += ",\"max_tokens\":";
    json::append_u64(p.overflow.max_tokens, out);
    out += ",\"required_tokens\":";
    json::append_u64(p.overflow.required_tokens, out);
    out += "},";
  }
  if (p.frozen_prefix_len) {
    if (*p.frozen_prefix_len > json::kMaxSafeInteger)
      return rejected("integer " + std::to_string(*p.frozen_prefix_len) +
                      " exceeds the cross-language exact-integer range (±9007199254740991); logical u64 travels as a "
                      "decimal string");
    out += "\"frozen_prefix_len\":";
    json::append_u64(*p.frozen_prefix_len, out);
    out += ',';
  }
  if (p.state_turn) {
    out += "\"state_turn\":";
    if (!write_message_object(*p.state_turn, NestedJson::Canonical, 2, out, &refusal)) return rejected(refusal);
    out += ',';
  }
  if (write) {
    std::size_t size = out.size() + p.system_knowledge.size() + p.system_stable.size() + p.system_text.size() + 64;
    for (const RenderedTurn& t : p.turns) size += t.forms->turn_object ? t.forms->turn_object->size() + 1 : 0;
    out.reserve(size);
    out += "\"system_knowledge\":";
    put_str(p.system_knowledge, out);
    out += ",\"system_stable\":";
    put_str(p.system_stable, out);
    out += ",\"system_text\":";
    put_str(p.system_text, out);
    out += ",\"turns\":[";
  }
  for (std::size_t i = 0; i < p.turns.size(); ++i) {
    const std::string* text = turn_object(p.turns[i], refusal);
    if (text == nullptr) return rejected(refusal);
    if (!write) continue;
    if (i) out += ',';
    out += *text;
  }
  out += "]}";
  return out;
}

}  // namespace

CtxResult<std::string> rendered_prompt_record(const RenderedPrompt& p) { return prompt_record(p, true); }

namespace {

// `value` as canonical bytes written through its declared writer, standing at nesting
// level `depth`; the encoder's refusal, if it breaks a bound.
template <class T>
std::optional<json::CanonicalRefusal> put_canonical(const T& value, std::uint64_t depth, std::string& out) {
  json::Writer w{out, true};
  w.sorted = true;
  w.depth = depth;
  json::write(value, w);
  return std::move(w.refusal);
}

// A measurement holds no unbounded value, so its canonical bytes are never refused. The
// bytes of a measurement the manager made are kept with the message's forms.
// The canonical bytes of one measurement.
void put_measurement(const TokenMeasurement& t, std::string& out) {
  MessageForms* f = t.measured.forms.get();
  if (f == nullptr) {
    (void)put_canonical(t, 3, out);
    return;
  }
  if (!f->measurement_bytes || f->measurement_tokens != t.tokens || f->measurement_fingerprint != t.fingerprint ||
      f->measurement_source != t.source || f->measurement_confidence != t.confidence) {
    std::string bytes;
    (void)put_canonical(t, 3, bytes);
    f->measurement_bytes = std::move(bytes);
    f->measurement_fingerprint = t.fingerprint;
    f->measurement_tokens = t.tokens;
    f->measurement_source = t.source;
    f->measurement_confidence = t.confidence;
  }
  out += *f->measurement_bytes;
}

// With `runs`, each full run of the list is taken from `runs` where the run holds the
// list's very elements and written (and kept there) otherwise.
void put_canonical_measurements(const CowList<TokenMeasurement>& list, std::string& out,
                                std::vector<std::shared_ptr<const MeasurementRun>>* runs = nullptr) {
  constexpr std::size_t n = MeasurementRun::kSize;
  out += '[';
  std::size_t i = 0;
  if (runs) {
    std::vector<std::shared_ptr<const MeasurementRun>> kept;
    kept.reserve(list.size() / n);
    for (std::size_t k = 0; (k + 1) * n <= list.size(); ++k, i += n) {
      std::shared_ptr<const MeasurementRun> run = k < runs->size() ? (*runs)[k] : nullptr;
      bool same = run != nullptr && run->items.size() == n;
      for (std::size_t j = 0; same && j < n; ++j) same = run->items[j] == list.shared(i + j);
      if (!same) {
        auto fresh = std::make_shared<MeasurementRun>();
        fresh->items.reserve(n);
        for (std::size_t j = 0; j < n; ++j) {
          if (j) fresh->bytes += ',';
          fresh->items.push_back(list.shared(i + j));
          put_measurement(list[i + j], fresh->bytes);
        }
        run = std::move(fresh);
      }
      if (i) out += ',';
      out += run->bytes;
      kept.push_back(std::move(run));
    }
    *runs = std::move(kept);
  }
  for (; i < list.size(); ++i) {
    if (i) out += ',';
    put_measurement(list[i], out);
  }
  out += ']';
}

}  // namespace

// The seven values are written as canonical bytes directly, keys in byte order; only the
// knowledge slots and the scalars after them, whose counters may leave the exact-integer
// range, go through the canonical encoder (the refusal is then the encoder's). The bytes
// are those of the canonical encoder over the whole array.
CtxResult<std::string> runtime_inputs_digest(const ContextManager& m) {
  std::optional<json::CanonicalRefusal> refusal;
  std::string text = "[{\"handles\":[";
  for (std::size_t i = 0; i < m.handles.size(); ++i) {
    const ContextHandle& h = m.handles[i];
    if (i) text += ',';
    text += "{\"id\":";
    json::append_u64(h.handle_id, text);
    text += ",\"kind\":\"";
    text += json::unit_name(h.kind);
    text += "\",\"residency\":";
    if (auto r = put_canonical(h.residency, 5, text); r && !refusal) refusal = std::move(r);
    if (h.source) {
      text += ",\"source\":";
      put_str(*h.source, text);
    }
    text += ",\"tokens\":";
    json::append_u64(h.tokens, text);
    text += '}';
  }
  text += "]},";
  put_canonical_measurements(m.system.measurements, text);
  text += ',';
  put_canonical_measurements(m.history.measurements, text, &digest_memo(m).measurement_runs);
  std::string tail = "[[";
  for (std::size_t i = 0; i < m.knowledge.slots.size(); ++i) {
    const KnowledgeSlot& s = m.knowledge.slots[i];
    if (i) tail += ',';
    tail += '[';
    if (s.key)
      put_str(*s.key, tail);
    else
      tail += "null";
    tail += s.pinned ? ",true" : ",false";
    tail += s.evict_at_boundary ? ",true," : ",false,";
    if (s.pending) {
      KTRY(std::string d, message_content_digest(s.pending->message, m.handles));
      tail += '[';
      put_str(d, tail);
      tail += ',';
      json::append_u64(s.pending->tokens, tail);
      tail += ']';
    } else {
      tail += "null";
    }
    tail += ',';
    json::append_u64(s.use_count, tail);
    tail += ',';
    if (s.last_used_step)
      json::append_u64(*s.last_used_step, tail);
    else
      tail += "null";
    tail += ',';
    json::append_u64(s.tokens, tail);
    tail += ']';
  }
  tail += "],";
  json::append_u64(m.knowledge_reference_step, tail);
  tail += m.knowledge_budget_warned ? ",true," : ",false,";
  json::append_u64(m.task_state.preserved_refs.size(), tail);
  tail += ']';
  // A payload size past the exact-integer range is the first value the encoder refuses.
  if (refusal) return rejected(refusal->message);
  auto tree = json::parse_json(tail);
  if (!tree.ok()) return rejected("value is not serialisable: " + tree.error().text());
  auto bytes = json::canonical_json(tree.value().root());
  if (!bytes.ok()) return rejected(bytes.error().message);
  // The tail array's members follow the measurements in the whole array.
  text += ',';
  text.append(bytes.value(), 1, bytes.value().size() - 1);
  return digest_memo(m).runtime_inputs.digest_string(text);
}

std::uint32_t pressure_ppm(const ContextManager& m, std::string_view task_state_block) {
  if (m.max_context_tokens == 0) return 0;
  double used;
  if (m.observed_prompt_tokens) {
    used = static_cast<double>(*m.observed_prompt_tokens);
  } else {
    const std::uint32_t t = task_state_block.empty() ? 0 : m.token_counter().count(task_state_block);
    used = static_cast<double>(t) + static_cast<double>(m.system.tokens) + static_cast<double>(m.knowledge.tokens) +
           static_cast<double>(m.history.tokens);
  }
  double p = used / static_cast<double>(m.max_context_tokens);
  p = std::clamp(p, 0.0, 1.0);
  return static_cast<std::uint32_t>(std::round(p * 1000000.0));
}

CtxResult<BuiltCandidate> build_context_candidate(const ContextManager& m, std::string operation_id,
                                                  std::string step_id, std::uint64_t input_sequence,
                                                  std::string policy_digest, bool projection_digests) {
  BuiltCandidate out;
  ContextCandidate& c = out.candidate;
  KTRY(c.state, build_context_state(m));
  c.input_budget_tokens = m.input_budget();
  out.prompt = render_prompt(m, c.input_budget_tokens);
  const RenderedPrompt& p = out.prompt;
  KTRY(std::string record, prompt_record(p, projection_digests));
  if (projection_digests) c.rendered_snapshot = digest_of(record);

  const std::string block = render_task_state_block(m);
  c.selections.reserve(c.state.system.size() + c.state.knowledge.size() + c.state.history.size() +
                       c.state.state.size());
  for (const ContextEntryRef& e : c.state.system) c.selections.push_back(stable_selection(e.entry_id, m.system.messages[e.ordinal]));
  for (const ContextEntryRef& e : c.state.knowledge)
    c.selections.push_back(stable_selection(e.entry_id, m.knowledge.slots[e.ordinal].message));
  for (const ContextEntryRef& e : c.state.history) {
    const HistorySelection& h = p.selections[e.ordinal];
    c.selections.push_back({e.entry_id, h.action, history_reason(h.reason)});
  }
  for (const ContextEntryRef& e : c.state.state) {
    const bool shown = e.source == ContextEntrySource::State ? !block.empty() : !m.signals[e.ordinal].empty();
    if (shown && p.state_turn)
      c.selections.push_back({e.entry_id, ContextSelectionAction::Include, reason_text(Reason::VolatileStateTurn)});
    else
      c.selections.push_back({e.entry_id, ContextSelectionAction::Omit, reason_text(Reason::EmptyStateProjection)});
  }
  {
    DigestMemo& memo = digest_memo(m);
    c.kept_selections = keep_runs(c.selections, memo.selection_runs);
    memo.selection_runs = c.kept_selections;
  }

  if (projection_digests && p.frozen_prefix_len) {
    const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(*p.frozen_prefix_len, p.turns.size()));
    std::string prefix = "[";
    put_str(p.system_stable, prefix);
    prefix += ',';
    put_str(p.system_knowledge, prefix);
    prefix += ",[";
    std::string refusal;
    for (std::size_t i = 0; i < k; ++i) {
      if (i) prefix += ',';
      const std::string* text = turn_object(p.turns[i], refusal);
      if (text == nullptr) return rejected(refusal);
      prefix += *text;
    }
    prefix += "]]";
    c.cache_prefix = CachePrefixBoundary{digest_of(prefix), static_cast<std::uint32_t>(k)};
  }

  KTRY(c.runtime_inputs, runtime_inputs_digest(m));
  c.projected_tokens = p.projected_tokens;
  c.pressure_ppm = pressure_ppm(m, block);
  c.operation_id = std::move(operation_id);
  c.step_id = std::move(step_id);
  c.input_sequence = input_sequence;
  c.policy_digest = std::move(policy_digest);
  return out;
}

}  // namespace kernel::context
