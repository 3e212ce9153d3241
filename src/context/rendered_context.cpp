/*
 * Declares the JSON record form of RenderedContext: unknown fields are refused and every field may
 * be absent. The system texts and turns are left out of output at their defaults, and the state
 * turn and frozen prefix length are left out of canonical output when absent. from_content decodes
 * through this description, in either object or positional array form.
 */
#include "context/rendered_context.hpp"

namespace kernel::context {

using json::field;

const json::RecordMeta& describe(json::Tag<RenderedContext>) {
  using R = RenderedContext;
  static const json::RecordMeta m = json::record<R>(
      "RenderedContext", json::Unknown::Refuse,
      {field<&R::system_stable>("system_stable").defaulted().omit_default(),
       field<&R::system_knowledge>("system_knowledge").defaulted().omit_default(),
       field<&R::turns>("turns").defaulted().omit_default(),
       field<&R::state_turn>("state_turn").defaulted().omit_in_canonical(),
       field<&R::frozen_prefix_len>("frozen_prefix_len").defaulted().omit_in_canonical()});
  return m;
}

json::Res<RenderedContext> RenderedContext::from_content(const json::Node& n) {
  return json::from_content<RenderedContext>(n);
}

}  // namespace kernel::context
