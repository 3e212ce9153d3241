/*
 * Gives each planned-step type its JSON description through a describe overload, built once in a
 * function-local static and returned by reference for the json library's reader and writers to
 * use. Deserializing goes through json::from_json. The host text comes from a json::Writer in
 * declaration order. The canonical bytes come from json::canonical_bytes, and a refusal there is
 * rewrapped as a not-canonical chain error.
 */
#include "projection/planned_step.hpp"

namespace kernel::projection {

using json::field;
using json::Unknown;

const json::UnitsMeta& describe(json::Tag<RootKind>) {
  // Names follow enumerator order, so "agent" reads as Agent and "workflow" as Workflow.
  static const json::UnitsMeta m = json::units<RootKind>("RootKind", {"agent", "workflow"});
  return m;
}

const json::RecordMeta& describe(json::Tag<AgentTurnFocus>) {
  // Unknown::Refuse makes any extra member an error, and the task id is read and written as the
  // branded task-id scalar.
  static const json::RecordMeta m =
      json::record<AgentTurnFocus>("AgentTurnFocus", Unknown::Refuse, {field<&AgentTurnFocus::task_id, wire::AsBranded<wire::TaskIdLabel>>("task_id")});
  return m;
}

const json::RecordMeta& describe(json::Tag<WorkflowControllerFocus>) {
  using F = WorkflowControllerFocus;
  // A missing parent_task_id reads as nullopt, and a nullopt parent is left out when writing.
  static const json::RecordMeta m = json::record<F>(
      "WorkflowControllerFocus", Unknown::Refuse,
      {field<&F::workflow_id, wire::AsBranded<wire::WorkflowIdLabel>>("workflow_id"),
       field<&F::parent_task_id, wire::AsBranded<wire::TaskIdLabel>>("parent_task_id").defaulted().omit_default()});
  return m;
}

const json::TaggedMeta& describe(json::Tag<ExecutionFocus>) {
  // Tag names under the "kind" member follow the order of the variant's alternatives.
  static const json::TaggedMeta m =
      json::tagged<&ExecutionFocus::v>("ExecutionFocus", "kind", {"agent_turn", "workflow_controller"});
  return m;
}

const json::RecordMeta& describe(json::Tag<EffectsDisposition>) {
  // The list is defaulted and left out when empty, so {"kind":"effects"} alone is an effects
  // disposition with no effects.
  static const json::RecordMeta m = json::record<EffectsDisposition>(
      "EffectsDisposition", Unknown::Refuse, {field<&EffectsDisposition::effects>("effects").defaulted().omit_default()});
  return m;
}

const json::RecordMeta& describe(json::Tag<TerminalDisposition>) {
  static const json::RecordMeta m = json::record<TerminalDisposition>(
      "TerminalDisposition", Unknown::Refuse, {field<&TerminalDisposition::terminal>("terminal")});
  return m;
}

const json::TaggedMeta& describe(json::Tag<StepDisposition>) {
  static const json::TaggedMeta m = json::tagged<&StepDisposition::v>("StepDisposition", "kind", {"effects", "terminal"});
  return m;
}

// Only disposition is required, so "{}" is refused for lacking it; missing observations read as an
// empty list.
const json::RecordMeta& describe(json::Tag<PlannedStep>) {
  using P = PlannedStep;
  // Members that name no field are skipped unread, however deep. The root kind and the
  // focus may be null or missing from the object, but hold their places in the array form.
  static const json::RecordMeta m = json::record<P>(
      "PlannedStep", Unknown::Skip,
      {field<&P::root_kind>("root_kind").optional().omit_default(), field<&P::focus>("focus").optional().omit_default(),
       field<&P::observations>("observations").defaulted().omit_default(), field<&P::disposition>("disposition")});
  return m;
}

json::Res<PlannedStep> PlannedStep::deserialize(std::string_view text) { return json::from_json<PlannedStep>(text); }

std::string planned_step_json(const PlannedStep& step, json::SpliceLog* splices, std::size_t room) {
  std::string out;
  // Reserving once lets a caller that knows the text's size avoid regrowing the string during the
  // write.
  out.reserve(room);
  json::Writer w{out, false};
  // The log is attached before json::write runs, so the writers see it.
  w.splices = splices;
  json::write(step, w);
  return out;
}

base::Result<std::string, wire::ChainError> planned_step_canonical_bytes(const PlannedStep& step) {
  auto bytes = json::canonical_bytes(step);
  if (!bytes.ok()) return base::err(wire::ChainError::not_canonical(std::move(bytes).error()));
  return std::move(bytes).value();
}

}  // namespace kernel::projection
