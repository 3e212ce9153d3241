/*
 * Declares how skill activations, knowledge entries and knowledge mutations are read from and
 * written to JSON, and gives each a named decoder for content input. Each describe builds its
 * record table once, in a function-local static, and is found through its Tag overload. All three
 * refuse unknown keys.
 */
#include "types/knowledge.hpp"

namespace kernel::types {

using json::field;
using json::Unknown;

// The written forms leave out what carries no information: absent optionals, a false
// pin, empty lists.
const json::RecordMeta& describe(json::Tag<SkillActivation>) {
  using S = SkillActivation;
  static const json::RecordMeta m = json::record<S>(
      "SkillActivation", Unknown::Refuse,
      {field<&S::name>("name"), field<&S::lease_turns>("lease_turns").defaulted().omit_in_canonical()});
  return m;
}

const json::RecordMeta& describe(json::Tag<KnowledgeEntry>) {
  using K = KnowledgeEntry;
  // Only content is required: ["c",null,7,true] fills all four fields by position, and a false pin
  // writes nothing.
  static const json::RecordMeta m = json::record<K>(
      "KnowledgeEntry", Unknown::Refuse,
      {field<&K::content>("content"), field<&K::key>("key").defaulted().omit_in_canonical(),
       field<&K::tokens>("tokens").defaulted().omit_in_canonical(), field<&K::pinned>("pinned").defaulted().omit_default()});
  return m;
}

const json::RecordMeta& describe(json::Tag<KnowledgeMutation>) {
  using M = KnowledgeMutation;
  // Both lists default to empty and are left out when empty, so {} and [] decode to the same
  // mutation.
  static const json::RecordMeta m = json::record<M>(
      "KnowledgeMutation", Unknown::Refuse,
      {field<&M::upsert>("upsert").defaulted().omit_default(), field<&M::remove>("remove").defaulted().omit_default()});
  return m;
}

// Decodes a list of activations, so a bare object is refused as not a sequence.
json::Res<std::vector<SkillActivation>> SkillActivation::from_content(const json::Node& n) {
  return json::from_content<std::vector<SkillActivation>>(n);
}
json::Res<std::vector<KnowledgeEntry>> KnowledgeEntry::from_content(const json::Node& n) {
  return json::from_content<std::vector<KnowledgeEntry>>(n);
}
json::Res<KnowledgeMutation> KnowledgeMutation::from_content(const json::Node& n) {
  return json::from_content<KnowledgeMutation>(n);
}

}  // namespace kernel::types
