/*
 * Describes the capability types to the json layer: the kind enum as a set of unit names, and the
 * lease, capability, grant, reference and patch types as records. Capability and Lease skip
 * unknown members, while grants, references and patches refuse them. The wrappers read a whole
 * list, or a patch, through the generic decoder on either the content path or the tree path. Kind
 * names can also be read back out in snake case or camel case.
 */
#include "types/capability.hpp"

#include "base/utf8.hpp"

namespace kernel::types {

using json::field;
using json::Unknown;

const json::UnitsMeta& describe(json::Tag<CapabilityKind>) {
  // Names are listed in enumerator order, so the name at index 4, mcp_server, belongs to McpServer
  // = 4. A kind may also arrive as a one-key map such as {"tool":null}.
  static const json::UnitsMeta m = json::units<CapabilityKind>(
      "CapabilityKind", {"tool", "skill", "memory", "knowledge", "mcp_server", "command", "agent"});
  return m;
}

json::Res<CapabilityKind> capability_kind_from_str(std::string_view name) {
  return json::unit_from_str<CapabilityKind>(name);
}

json::Res<CapabilityKind> capability_kind_from_bytes(std::string_view bytes) {
  // Bytes that are not UTF-8 match no name; the refusal shows them with each invalid
  // sequence replaced by U+FFFD.
  return capability_kind_from_str(base::utf8_lossy(bytes));
}

std::string_view capability_kind_name(CapabilityKind k) { return json::unit_name(k); }

std::string_view capability_kind_camel_name(CapabilityKind k) {
  // Indexed by the enumerator value, so this table must keep the enum's order. For example, Agent
  // = 6 picks "Agent".
  static constexpr std::string_view names[] = {"Tool", "Skill", "Memory", "Knowledge", "McpServer", "Command", "Agent"};
  return names[static_cast<std::size_t>(k)];
}

const json::RecordMeta& describe(json::Tag<Lease>) {
  // expires_at_turn may be absent or null and is then written as null. An empty lease object is
  // therefore a lease without expiry, not a missing lease.
  static const json::RecordMeta m = json::record<Lease>(
      "Lease", Unknown::Skip, {field<&Lease::expires_at_turn>("expires_at_turn").optional().null_when_absent()});
  return m;
}

// Every member is always written; no lease is written as null.
const json::RecordMeta& describe(json::Tag<Capability>) {
  using C = Capability;
  // Only lease may be left out; every other member, such as delegatable, must be present. The
  // listed order is also the eight-item positional form.
  static const json::RecordMeta m = json::record<C>(
      "Capability", Unknown::Skip,
      {field<&C::id>("id"), field<&C::kind>("kind"), field<&C::resource>("resource"), field<&C::actions>("actions"),
       field<&C::constraints>("constraints"), field<&C::lease>("lease").optional().null_when_absent(),
       field<&C::delegatable>("delegatable"), field<&C::issuer>("issuer")});
  return m;
}

const json::RecordMeta& describe(json::Tag<CapabilityGrant>) {
  using G = CapabilityGrant;
  // description may be missing or null, and is then left out of the written form. As a result, a
  // positional grant takes either two or three items.
  static const json::RecordMeta m = json::record<G>(
      "CapabilityGrant", Unknown::Refuse,
      {field<&G::kind>("kind"), field<&G::id>("id"), field<&G::description>("description").defaulted().omit_in_canonical()});
  return m;
}

// Exactly kind and id; any other member, description included, is refused.
const json::RecordMeta& describe(json::Tag<CapabilityRef>) {
  static const json::RecordMeta m = json::record<CapabilityRef>(
      "CapabilityRef", Unknown::Refuse, {field<&CapabilityRef::kind>("kind"), field<&CapabilityRef::id>("id")});
  return m;
}

const json::RecordMeta& describe(json::Tag<CapabilityPatch>) {
  using P = CapabilityPatch;
  // Both lists default to empty and are dropped from the written form when empty, so {} and []
  // decode to the same empty patch.
  static const json::RecordMeta m = json::record<P>(
      "CapabilityPatch", Unknown::Refuse,
      {field<&P::mount>("mount").defaulted().omit_default(), field<&P::unmount>("unmount").defaulted().omit_default()});
  return m;
}

// from_content reads the content form, which refuses repeated keys and reads members in document
// order. from_value reads the tree form, where keys are taken in byte order and a repeated key
// keeps its last value.
json::Res<std::vector<Capability>> Capability::from_content(const json::Node& n) {
  return json::from_content<std::vector<Capability>>(n);
}
json::Res<std::vector<Capability>> Capability::from_value(const json::Node& n) {
  return json::from_value<std::vector<Capability>>(n);
}
json::Res<std::vector<CapabilityGrant>> CapabilityGrant::from_content(const json::Node& n) {
  return json::from_content<std::vector<CapabilityGrant>>(n);
}
json::Res<std::vector<CapabilityRef>> CapabilityRef::from_content(const json::Node& n) {
  return json::from_content<std::vector<CapabilityRef>>(n);
}
json::Res<CapabilityPatch> CapabilityPatch::from_content(const json::Node& n) {
  return json::from_content<CapabilityPatch>(n);
}

}  // namespace kernel::types
