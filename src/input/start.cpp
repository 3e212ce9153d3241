/*
 * Declares the JSON shape of the start payload to the json layer: one record table per struct and
 * a tag table for the root entry, each record refusing unknown members. The from_content functions
 * decode buffered content nodes through these same tables, so what a member may omit on read and
 * what is left out when written are both set here.
 */
#include "input/start.hpp"

namespace kernel::input {

using json::field;
using json::Unknown;

// Written forms (canonical and compact): optional members only when present, `is_error`
// only when true, lists only when not empty, so an initial context of empty lists is {}.

const json::RecordMeta& describe(json::Tag<RootAgentEntry>) {
  // task has no default, so it is required; only run_spec may be absent.
  static const json::RecordMeta m = json::record<RootAgentEntry>(
      "RootAgentEntry", Unknown::Refuse,
      {field<&RootAgentEntry::task>("task"),
       field<&RootAgentEntry::run_spec>("run_spec").defaulted().omit_in_canonical()});
  return m;
}

const json::RecordMeta& describe(json::Tag<RootWorkflowEntry>) {
  static const json::RecordMeta m =
      json::record<RootWorkflowEntry>("RootWorkflowEntry", Unknown::Refuse, {field<&RootWorkflowEntry::spec>("spec")});
  return m;
}

const json::RecordMeta& describe(json::Tag<RootDynamicWorkflowEntry>) {
  // With no fields and Unknown::Refuse, this entry accepts only its tag, as in
  // ["dynamic_workflow"]; any other member is refused.
  static const json::RecordMeta m = json::record<RootDynamicWorkflowEntry>("RootDynamicWorkflowEntry", Unknown::Refuse, {});
  return m;
}

const json::TaggedMeta& describe(json::Tag<RootEntry>) {
  // The names follow the variant's order: agent, workflow, dynamic_workflow.
  static const json::TaggedMeta m = json::tagged<&RootEntry::v>("RootEntry", "kind", {"agent", "workflow", "dynamic_workflow"});
  return m;
}

const json::RecordMeta& describe(json::Tag<LogicalMessage>) {
  // role and content have no default, so both are required; defaulted lets the other four be
  // absent on read.
  static const json::RecordMeta m = json::record<LogicalMessage>(
      "LogicalMessage", Unknown::Refuse,
      {
          field<&LogicalMessage::role>("role"),
          field<&LogicalMessage::content>("content"),
          field<&LogicalMessage::tokens>("tokens").defaulted().omit_in_canonical(),
          field<&LogicalMessage::tool_call_id>("tool_call_id").defaulted().omit_in_canonical(),
          field<&LogicalMessage::is_error>("is_error").defaulted().omit_default(),
          field<&LogicalMessage::tool_calls>("tool_calls").defaulted().omit_default(),
      });
  return m;
}

const json::RecordMeta& describe(json::Tag<InitialContext>) {
  // Every list is defaulted, so {} reads as an empty context equal to one written from empty
  // lists.
  static const json::RecordMeta m = json::record<InitialContext>(
      "InitialContext", Unknown::Refuse,
      {
          field<&InitialContext::messages>("messages").defaulted().omit_default(),
          field<&InitialContext::knowledge>("knowledge").defaulted().omit_default(),
          field<&InitialContext::capabilities>("capabilities").defaulted().omit_default(),
          field<&InitialContext::requested_capabilities>("requested_capabilities").defaulted().omit_default(),
      });
  return m;
}

const json::RecordMeta& describe(json::Tag<StartOperation>) {
  // Both members are required, even though initial_context itself may be {}.
  static const json::RecordMeta m = json::record<StartOperation>(
      "StartOperation", Unknown::Refuse,
      {field<&StartOperation::entry>("entry"), field<&StartOperation::initial_context>("initial_context")});
  return m;
}

json::Res<RootEntry> RootEntry::from_content(const json::Node& n) { return json::from_content<RootEntry>(n); }
// Reads a whole array of messages rather than one, through the same LogicalMessage table.
json::Res<std::vector<LogicalMessage>> LogicalMessage::from_content(const json::Node& n) {
  return json::from_content<std::vector<LogicalMessage>>(n);
}
json::Res<InitialContext> InitialContext::from_content(const json::Node& n) { return json::from_content<InitialContext>(n); }
json::Res<StartOperation> StartOperation::from_content(const json::Node& n) { return json::from_content<StartOperation>(n); }

}  // namespace kernel::input
