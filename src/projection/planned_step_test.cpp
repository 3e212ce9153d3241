/*
 * Pins the exact host text and canonical bytes of four fixed steps and reads each text back to an
 * equal step. Also checks that the reader refuses empty text, a missing disposition and an unknown
 * disposition kind, while accepting the four-element array form.
 */
#include "projection/planned_step.hpp"

#include <gtest/gtest.h>

namespace kernel::projection {
namespace {

// A workflow-rooted step with no parent task id; each call returns a new value that callers may
// change.
PlannedStep workflow_step() {
  PlannedStep s;
  s.root_kind = RootKind::Workflow;
  s.focus = ExecutionFocus{WorkflowControllerFocus{"op:workflow:1", std::nullopt}};
  return s;
}

TEST(PlannedStep, TextAndCanonicalForms) {
  struct Row {
    PlannedStep step;
    std::string text;
    std::string canonical;
  };
  PlannedStep agent;
  agent.root_kind = RootKind::Agent;
  agent.focus = ExecutionFocus{AgentTurnFocus{"root"}};
  PlannedStep parented = workflow_step();
  // std::get is valid because workflow_step sets the workflow alternative; this copy gains a
  // parent that the other rows lack.
  std::get<WorkflowControllerFocus>(parented.focus->v).parent_task_id = "root";
  const std::vector<Row> rows = {
      // Nothing but the disposition, which holds only its kind when no effect is published.
      {PlannedStep{}, R"({"disposition":{"kind":"effects"}})", R"({"disposition":{"kind":"effects"}})"},
      // Text keeps declaration order, canonical bytes sort the keys.
      {agent, R"({"root_kind":"agent","focus":{"kind":"agent_turn","task_id":"root"},"disposition":{"kind":"effects"}})",
       R"({"disposition":{"kind":"effects"},"focus":{"kind":"agent_turn","task_id":"root"},"root_kind":"agent"})"},
      // A workflow focus without a parent has no parent member at all.
      {workflow_step(),
       R"({"root_kind":"workflow","focus":{"kind":"workflow_controller","workflow_id":"op:workflow:1"},"disposition":{"kind":"effects"}})",
       R"({"disposition":{"kind":"effects"},"focus":{"kind":"workflow_controller","workflow_id":"op:workflow:1"},"root_kind":"workflow"})"},
      {parented,
       R"({"root_kind":"workflow","focus":{"kind":"workflow_controller","workflow_id":"op:workflow:1","parent_task_id":"root"},"disposition":{"kind":"effects"}})",
       R"({"disposition":{"kind":"effects"},"focus":{"kind":"workflow_controller","parent_task_id":"root","workflow_id":"op:workflow:1"},"root_kind":"workflow"})"},
  };
  // A row passes only if its text, its canonical bytes and its round trip all match; the text and
  // canonical bytes differ only in key order.
  for (const auto& r : rows) {
    EXPECT_EQ(planned_step_json(r.step), r.text);
    auto bytes = planned_step_canonical_bytes(r.step);
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(bytes.value(), r.canonical);
    // The text reads back to the same step.
    auto back = PlannedStep::deserialize(r.text);
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(back.value(), r.step);
  }
}

TEST(PlannedStep, ReaderRefusals) {
  EXPECT_FALSE(PlannedStep::deserialize("").ok());
  EXPECT_FALSE(PlannedStep::deserialize("{}").ok());
  // "other" names no disposition kind, so the tagged reader refuses it.
  EXPECT_FALSE(PlannedStep::deserialize(R"({"disposition":{"kind":"other"}})").ok());
  // Nulls for the two optionals and an empty observation list decode to the same value as a
  // default step.
  auto arr = PlannedStep::deserialize(R"([null,null,[],{"kind":"effects"}])");
  ASSERT_TRUE(arr.ok()) << arr.error().text();
  EXPECT_EQ(arr.value(), PlannedStep{});
}

}  // namespace
}  // namespace kernel::projection
