/*
 * Maps the two metadata records to JSON and builds the refusal for a workflow node whose metadata
 * entry does not decode. Each describe overload builds its record description once, as a
 * function-local static, and returns it by reference. The from_value wrappers hand a parsed tree
 * to the generic json decoder for their type. The three error helpers share one message format and
 * the InvalidConfig code.
 */
#include "types/budget.hpp"

#include <string>
#include <string_view>

namespace kernel::types {

using json::field;
using json::Unknown;

// Both written forms hold all nine members, null where no value is stated.
const json::RecordMeta& describe(json::Tag<ResourceBudget>) {
  using B = ResourceBudget;
  // Field order is also the positional form: an array of exactly nine items fills tokens through
  // object_bytes in turn. Unknown::Skip lets extra members such as deadline_ms pass unread, and
  // each absent or null limit is written back as null.
  static const json::RecordMeta m = json::record<B>(
      "ResourceBudget", Unknown::Skip,
      {
          field<&B::tokens>("tokens").optional().null_when_absent(),
          field<&B::cost_microunits>("cost_microunits").optional().null_when_absent(),
          field<&B::turns>("turns").optional().null_when_absent(),
          field<&B::wall_ms>("wall_ms").optional().null_when_absent(),
          field<&B::child_tasks>("child_tasks").optional().null_when_absent(),
          field<&B::concurrent_children>("concurrent_children").optional().null_when_absent(),
          field<&B::tool_calls>("tool_calls").optional().null_when_absent(),
          field<&B::memory_writes>("memory_writes").optional().null_when_absent(),
          field<&B::object_bytes>("object_bytes").optional().null_when_absent(),
      });
  return m;
}

const json::RecordMeta& describe(json::Tag<SchedulingFactors>) {
  using S = SchedulingFactors;
  // No field is marked optional, so all four must be present and non-null. Unknown::Refuse turns
  // any other member into an error.
  static const json::RecordMeta m = json::record<S>(
      "SchedulingFactors", Unknown::Refuse,
      {field<&S::deadline_urgency>("deadline_urgency"), field<&S::process_priority>("process_priority"),
       field<&S::resource_pressure>("resource_pressure"), field<&S::budget_pressure>("budget_pressure")});
  return m;
}

json::Res<ResourceBudget> ResourceBudget::from_value(const json::Node& n) { return json::from_value<ResourceBudget>(n); }

json::Res<SchedulingFactors> SchedulingFactors::from_value(const json::Node& n) {
  return json::from_value<SchedulingFactors>(n);
}

namespace {

// For node wf-a, entry requested_budget and error text missing field `id`, the message reads:
// workflow node NodeId("wf-a") metadata.requested_budget is malformed: missing field `id`.
wire::KernelError malformed(const wire::NodeId& node, std::string_view entry, const json::Error& e) {
  std::string msg = "workflow node " + wire::debug_node_id(node) + " metadata." + std::string(entry) +
                    " is malformed: " + e.text();
  return wire::KernelError{wire::KernelErrorCode::InvalidConfig, std::move(msg)};
}

}  // namespace

wire::KernelError requested_capabilities_error(const wire::NodeId& node, const json::Error& e) {
  return malformed(node, "requested_capabilities", e);
}
wire::KernelError requested_budget_error(const wire::NodeId& node, const json::Error& e) {
  return malformed(node, "requested_budget", e);
}
wire::KernelError scheduling_factors_error(const wire::NodeId& node, const json::Error& e) {
  return malformed(node, "scheduling_factors", e);
}

}  // namespace kernel::types
