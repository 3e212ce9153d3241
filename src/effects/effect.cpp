/*
 * Declares the JSON shape of the effect records from the header: each describe overload builds its
 * metadata once, in a function-local static on first call, and returns the same object after that.
 * The generic json::from_value and json::from_content templates find these overloads by tag type
 * and decode by them. Every record here uses Unknown::Refuse, so a stray key fails the decode. The
 * static reader methods at the end only forward to those templates.
 */
#include "effects/effect.hpp"

namespace kernel::effects {

using json::field;
using json::Unknown;

const json::RecordMeta& describe(json::Tag<CallProviderEffect>) {
  using C = CallProviderEffect;
  static const json::RecordMeta m = json::record<C>(
      "CallProviderEffect", Unknown::Refuse,
      {field<&C::context_candidate>("context_candidate"), field<&C::context>("context"),
       field<&C::tools>("tools").defaulted().omit_default()});
  return m;
}

const json::RecordMeta& describe(json::Tag<PersistMemoryEffect>) {
  using P = PersistMemoryEffect;
  static const json::RecordMeta m = json::record<P>(
      "PersistMemoryEffect", Unknown::Refuse, {field<&P::binding>("binding"), field<&P::memory>("memory")});
  return m;
}

const json::RecordMeta& describe(json::Tag<QueryMemoryEffect>) {
  using Q = QueryMemoryEffect;
  static const json::RecordMeta m = json::record<Q>(
      "QueryMemoryEffect", Unknown::Refuse,
      {field<&Q::binding>("binding"), field<&Q::query>("query"), field<&Q::requested_k>("requested_k")});
  return m;
}

const json::TaggedMeta& describe(json::Tag<EffectKind>) {
  // The position of a name in this list is its kind code and must match the variant's alternative
  // order. The header's static_assert checks the type side of that order.
  static const json::TaggedMeta m = json::tagged<&EffectKind::v>(
      "EffectKind", "kind",
      {"call_provider", "execute_tools", "request_approval", "spawn_tasks", "preempt_tasks", "persist_memory",
       "query_memory", "archive_page_out", "load_payload", "evaluate_milestone"});
  return m;
}

const json::RecordMeta& describe(json::Tag<KernelEffect>) {
  using K = KernelEffect;
  static const json::RecordMeta m = json::record<K>(
      "KernelEffect", Unknown::Refuse,
      {field<&K::effect_id>("effect_id"), field<&K::causation_input_id>("causation_input_id"),
       field<&K::effect>("effect")});
  return m;
}

// Gives the same unknown-variant refusal that decoding gives, so callers see one wording.
json::Res<HostEffectKind> EffectKind::kind_from_str(std::string_view name) { return wire::kind_from_str(name); }

json::Res<EffectKind> EffectKind::from_value(const json::Node& n) { return json::from_value<EffectKind>(n); }

json::Res<EffectKind> EffectKind::from_content(const json::Node& n) { return json::from_content<EffectKind>(n); }

json::Res<KernelEffect> KernelEffect::from_value(const json::Node& n) { return json::from_value<KernelEffect>(n); }

json::Res<KernelEffect> KernelEffect::from_content(const json::Node& n) { return json::from_content<KernelEffect>(n); }

json::Res<std::vector<KernelEffect>> KernelEffect::list_from_content(const json::Node& n) {
  return json::from_content<std::vector<KernelEffect>>(n);
}

}  // namespace kernel::effects
