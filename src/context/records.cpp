/*
 * Registers JSON descriptions of the context records with the json codec: measurement sources,
 * confidences, token measurements, handle kinds and residency kinds. It hand-writes the codec for
 * HandleResidency, whose unit variants are bare strings and whose struct variants are single-key
 * objects. Each describe overload builds its metadata once in a function-local static and returns
 * it by reference. The residency decoder accepts raw text or an already parsed node and sends both
 * through one node-level routine. It also supplies residency and compaction kind names and the
 * display text of context execution errors.
 */
#include "context/records.hpp"

#include <array>

#include "base/variant.hpp"
#include "projection/observation.hpp"

namespace kernel::context {

using json::field;
using json::Unknown;

// Native and LocalExact sources skip unknown fields when decoding, unlike TokenMeasurement and the
// residency records, which refuse them.
const json::RecordMeta& describe(json::Tag<MeasurementSource::Native>) {
  static const json::RecordMeta m = json::record<MeasurementSource::Native>(
      "Native", Unknown::Skip, {field<&MeasurementSource::Native::provider>("provider")},
      {"struct variant MeasurementSource::Native"});
  return m;
}

const json::RecordMeta& describe(json::Tag<MeasurementSource::LocalExact>) {
  static const json::RecordMeta m = json::record<MeasurementSource::LocalExact>(
      "LocalExact", Unknown::Skip, {field<&MeasurementSource::LocalExact::tokenizer>("tokenizer")},
      {"struct variant MeasurementSource::LocalExact"});
  return m;
}

// MeasurementSource is written as an object tagged by "kind", e.g. {"kind":"host_provided"} for a
// source with no fields, or {"kind":"native","provider":"p"}.
const json::TaggedMeta& describe(json::Tag<MeasurementSource>) {
  static const json::TaggedMeta m = json::tagged<&MeasurementSource::v>(
      "MeasurementSource", "kind", {"native", "local_exact", "postflight", "heuristic", "host_provided"});
  return m;
}

// Unit enums are written as a bare name string, e.g. "high_confidence".
const json::UnitsMeta& describe(json::Tag<MeasurementConfidence>) {
  static const json::UnitsMeta m =
      json::units<MeasurementConfidence>("MeasurementConfidence", {"exact", "high_confidence", "low_confidence"});
  return m;
}

// Unknown::Refuse makes decoding a measurement fail on any key not listed here, so a record with
// extra keys is rejected rather than partly read.
const json::RecordMeta& describe(json::Tag<TokenMeasurement>) {
  static const json::RecordMeta m = json::record<TokenMeasurement>(
      "TokenMeasurement", Unknown::Refuse,
      {field<&TokenMeasurement::fingerprint>("fingerprint"), field<&TokenMeasurement::tokens>("tokens"),
       field<&TokenMeasurement::source>("source"), field<&TokenMeasurement::confidence>("confidence")});
  return m;
}

// External carries original_size beside the payload_ref and digest that PagedOut also has, and
// both refuse unknown keys.
const json::RecordMeta& describe(json::Tag<HandleResidency::External>) {
  using E = HandleResidency::External;
  static const json::RecordMeta m = json::record<E>(
      "External", Unknown::Refuse,
      {field<&E::payload_ref>("payload_ref"), field<&E::digest>("digest"), field<&E::original_size>("original_size")},
      {"struct variant HandleResidency::External"});
  return m;
}

const json::RecordMeta& describe(json::Tag<HandleResidency::PagedOut>) {
  using P = HandleResidency::PagedOut;
  static const json::RecordMeta m = json::record<P>(
      "PagedOut", Unknown::Refuse, {field<&P::payload_ref>("payload_ref"), field<&P::digest>("digest")},
      {"struct variant HandleResidency::PagedOut"});
  return m;
}

const json::UnitsMeta& describe(json::Tag<HandleKind>) {
  static const json::UnitsMeta m =
      json::units<HandleKind>("HandleKind", {"tool_result", "memory_page", "knowledge_entry", "sub_agent_join"});
  return m;
}

const json::UnitsMeta& describe(json::Tag<ResidencyKind>) {
  static const json::UnitsMeta m =
      json::units<ResidencyKind>("ResidencyKind", {"resident", "external", "paged_out", "collapsed"});
  return m;
}

// Maps each residency alternative to its kind; name() then takes the kind's unit name, which
// matches the strings the codec below reads and writes.
ResidencyKind HandleResidency::kind() const {
  return std::visit(base::Overloaded{
                        [](const Resident&) { return ResidencyKind::Resident; },
                        [](const External&) { return ResidencyKind::External; },
                        [](const PagedOut&) { return ResidencyKind::PagedOut; },
                        [](const Collapsed&) { return ResidencyKind::Collapsed; },
                    },
                    v);
}

std::string_view HandleResidency::name() const { return json::unit_name(kind()); }

// Looks up a compaction action's name by its numeric value. Any value at or past the name count
// gives the first name instead of failing.
std::string_view compaction_kind_name(std::uint8_t kind) {
  const auto& names = describe(json::Tag<projection::CompactionAction>{}).names;
  return kind < names.size() ? names[kind] : names[0];
}

// Each error alternative becomes one readable line; a generation mismatch of 3 against 4, for
// example, reads "expected 3, got 4".
std::string ContextExecutionError::display() const {
  struct Visit {
    std::string operator()(const Serialization& e) const {
      return "context canonical value could not be serialized: " + e.message;
    }
    std::string operator()(const DigestMismatch& e) const {
      return "context " + e.name + " digest mismatch: expected " + e.expected + ", got " + e.actual;
    }
    std::string operator()(const UnknownEntry& e) const {
      return "context plan references an entry that is not in state: " + e.entry_id;
    }
    std::string operator()(const GenerationMismatch& e) const {
      return "context plan state generation mismatch: expected " + std::to_string(e.expected) + ", got " +
             std::to_string(e.actual);
    }
    std::string operator()(const FieldMismatch& e) const {
      return "context execution input field mismatch: " + e.field;
    }
    std::string operator()(const UnsupportedSchema& e) const { return "unsupported context schema: " + e.schema; }
    std::string operator()(const Duplicate& e) const {
      return "duplicate context entry or selection: " + e.entry_id;
    }
  };
  return std::visit(Visit{}, v);
}

}  // namespace kernel::context

namespace kernel::json {

namespace {

// Decodes a residency from a parsed node in either form: a bare string for a unit variant, or a
// map whose single key names the variant. A bare "external" or "paged_out" is refused because
// those variants need their fields, and any other string reports the known kind names.
Res<void> residency_from_node(Path path, const Node& n, context::HandleResidency& v) {
  using R = context::HandleResidency;
  if (n.kind == Kind::Str) {
    const std::string_view name = n.str();
    if (name == "resident") {
      v.v = R::Resident{};
      return {};
    }
    if (name == "collapsed") {
      v.v = R::Collapsed{};
      return {};
    }
    if (name == "external" || name == "paged_out")
      return fail(Error::invalid_type(Found::str(name), "struct variant"));
    return fail(Error::unknown_variant(name, describe(Tag<context::ResidencyKind>{}).names));
  }
  if (n.kind != Kind::Map) return fail(Error::invalid_type(found_of(n), "enum HandleResidency"));
  const auto members = n.map();
  // Exactly one key is required, so {} and a map naming two variants are both refused.
  if (members.size() != 1) return fail(Error::invalid_value(Found::map(), "map with a single key"));
  const Member& m = members[0];
  if (m.key == "external") {
    R::External e;
    Src s = Src::at(path, m.value);
    KTRY_VOID(decode_record(s, context::describe(Tag<R::External>{}), &e));
    v.v = std::move(e);
    return {};
  }
  if (m.key == "paged_out") {
    R::PagedOut p;
    Src s = Src::at(path, m.value);
    KTRY_VOID(decode_record(s, context::describe(Tag<R::PagedOut>{}), &p));
    v.v = std::move(p);
    return {};
  }
  // Unit variants are also accepted in map form, but only with a null value, e.g.
  // {"resident":null}.
  if (m.key == "resident" || m.key == "collapsed") {
    if (!m.value.is_null()) return fail(Error::invalid_type(found_of(m.value), "unit variant"));
    v.v = m.key == "resident" ? R{R::Resident{}}.v : R{R::Collapsed{}}.v;
    return {};
  }
  return fail(Error::unknown_variant(m.key, describe(Tag<context::ResidencyKind>{}).names));
}

}  // namespace

// Text input is first read into a node and decoded from the content root. A source that already
// holds a node is decoded in place, keeping its own path for error locations.
Res<void> Codec<context::HandleResidency>::decode(Src& s, context::HandleResidency& v) {
  if (s.is_text()) {
    Reader& r = s.reader();
    KTRY(Node n, r.read(Form::Content));
    return residency_from_node(Path::Content, n, v);
  }
  return residency_from_node(s.path(), s.node(), v);
}

// Writes the same two forms the decoder reads, so each residency round-trips. Struct variants hand
// their fields to the record descriptions above.
void Codec<context::HandleResidency>::write(const context::HandleResidency& v, Writer& w) {
  using R = context::HandleResidency;
  std::visit(base::Overloaded{
                 [&](const R::Resident&) { w.out += "\"resident\""; },
                 [&](const R::External& e) {
                   w.out += "{\"external\":";
                   json::write(e, w);
                   w.out += '}';
                 },
                 [&](const R::PagedOut& p) {
                   w.out += "{\"paged_out\":";
                   json::write(p, w);
                   w.out += '}';
                 },
                 [&](const R::Collapsed&) { w.out += "\"collapsed\""; },
             },
             v.v);
}

}  // namespace kernel::json
