/*
 * Binds the host input types to the JSON layer: KernelInput as a union tagged by "kind" with the
 * names in kInputKindNames, and WireEnvelope as a record that refuses unknown members. The decode
 * entry points just run the generic readers these descriptions drive.
 */
#include "input/envelope.hpp"

#include "wire/numeric.hpp"

namespace kernel::input {

using json::field;
using json::Unknown;

const json::TaggedMeta& describe(json::Tag<KernelInput>) {
  // Built once on first use; the returned reference stays valid for the rest of the program.
  static const json::TaggedMeta m = json::tagged<&KernelInput::v>("KernelInput", "kind", kInputKindNames);
  return m;
}

InputKind KernelInput::kind() const { return input_kind_of(v); }

const json::RecordMeta& describe(json::Tag<WireEnvelope>) {
  static const json::RecordMeta m = json::record<WireEnvelope>(
      "WireEnvelope", Unknown::Refuse,
      {
          field<&WireEnvelope::operation_id>("operation_id"),
          field<&WireEnvelope::input_id>("input_id"),
          field<&WireEnvelope::observed_at_ms, wire::DecU64>("observed_at_ms"),
          field<&WireEnvelope::input>("input"),
      });
  return m;
}


json::Res<KernelInput> KernelInput::deserialize(json::Reader& r) { return json::read_json<KernelInput>(r); }

json::Res<WireEnvelope> WireEnvelope::from_json(std::string_view text) { return json::from_json<WireEnvelope>(text); }

}  // namespace kernel::input
