/*
 * Tests `capture_logical_state` and `capture_task_control_state` on a driver built from the
 * baseline config with a four-byte preview limit. `body_of` pushes one tool message into history,
 * captures, then empties history, so each case's message is the only and last one. The handles
 * registered before the loop make call ids c3 and c4 external and paged out. Other tests check
 * capture without a kernel, that a repeated capture is equal and leaves the driver unchanged,
 * where message tokens come from, and the exact JSON of a task block, including the refusal of an
 * empty task id.
 */
#include "checkpoint/capture.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/resolved.hpp"
#include "context/render.hpp"

namespace kernel::checkpoint {
namespace {

using Part = types::ContentPart;

Part text(std::string t) { return Part{Part::Text{std::move(t)}}; }
Part result(std::string id, std::string out, std::optional<types::DurableContent> durable = std::nullopt) {
  return Part{Part::ToolResult{std::move(id), std::move(out), false, std::move(durable)}};
}

driver::Driver configured_driver() {
  driver::Driver d;
  config::ResolvedOperationConfig c = config::baseline_config();
  // Four bytes keeps previews short enough to see truncation: "héllo" has 'h' at one byte and 'é'
  // at two, so the first four bytes give the expected preview "hél".
  c.payload_policy.preview_bytes = 4;
  d.config = c;
  d.semantic_kernel = scheduler::SemanticKernel::from_config(c);
  return d;
}

void add_handle(driver::Driver& d, std::string call_id, context::HandleResidency residency) {
  context::ContextHandle h;
  h.source = std::move(call_id);
  // Ids start at 7 and grow with each added handle, so c3's handle gets 7 and c4's gets 8,
  // matching `handle_id` in the expected reference bodies.
  h.handle_id = static_cast<std::uint32_t>(d.semantic_kernel->context.handles.size() + 7);
  h.residency = std::move(residency);
  d.semantic_kernel->context.handles.push_back(std::move(h));
}

// The stored body of the last history message, as JSON, or the refusal.
std::string body_of(driver::Driver& d, std::vector<Part> parts) {
  auto& history = d.semantic_kernel->context.history;
  history.messages.push_back(types::CoreMessage{types::MessageRole::Tool, types::Content{std::move(parts)}, {}});
  auto c = capture_logical_state(d);
  // History is emptied before the error check, so a refused case also leaves nothing behind for
  // the next one.
  history.messages = context::CowList<types::CoreMessage>{};
  // The leading "!" tells a refusal apart from a body, whose JSON always starts with '{'.
  if (!c.ok()) return "!" + c.error().message;
  return json::write_json(c.value().context_vm.messages.back().body);
}

TEST(LogicalStateCapture, MessageBodies) {
  // For the paged-out case the expected preview is this notice for "paged body" and c4, not a
  // prefix of the output.
  const std::string notice = context::truncate_with_read_result_notice("paged body", "c4");
  struct Case {
    const char* name;
    std::vector<Part> parts;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"text", {text("hi")}, R"({"form":"inline","text":"hi","is_error":false})"},
      {"two tool results", {result("c1", "a"), result("c2", "b")},
       R"({"form":"structured","durable_tool_results":[{"call_id":"c1","is_error":false,"blocks":[{"type":"text","text":"a"}]},{"call_id":"c2","is_error":false,"blocks":[{"type":"text","text":"b"}]}]})"},
      {"external output", {result("c3", "héllo")},
       R"({"form":"reference","handle_id":7,"digest":"sha256:e","preview":"hél","tool_call_id":"c3","is_error":false})"},
      {"paged-out output", {result("c4", "paged body")},
       R"({"form":"reference","handle_id":8,"digest":"sha256:p","preview":)" + json::write_json(notice) +
           R"(,"tool_call_id":"c4","is_error":false})"},
      {"durable blocks go structured even when external",
       {result("c3", "x", types::DurableContent{{types::DurableContentBlock{types::DurableContentBlock::Text{"d"}}}})},
       R"({"form":"structured","durable_tool_results":[{"call_id":"c3","is_error":false,"blocks":[{"type":"text","text":"d"}]}]})"},
      {"text with one plain result", {text("see "), result("c9", "out")},
       R"({"form":"structured","durable_tool_results":[{"call_id":"c9","is_error":false,"blocks":[{"type":"text","text":"see out"}]}]})"},
      {"text and image",
       {text("look"), Part{Part::Image{types::DurableSource{types::DurableSource::Url{"https://x/y.png"}}, std::nullopt,
                                       std::nullopt}}},
       "structured-content"},
      {"text with two results", {text("t"), result("c1", "a"), result("c2", "b")},
       "!every non-tool message uses the canonical durable content model"},
  };
  driver::Driver d = configured_driver();
  // With these handles, results for c3 and c4 are stored as references, unless the result carries
  // durable blocks, which keeps it structured.
  add_handle(d, "c3", context::HandleResidency{context::HandleResidency::External{"ref", "sha256:e", 10}});
  add_handle(d, "c4", context::HandleResidency{context::HandleResidency::PagedOut{"ref", "sha256:p"}});
  for (const Case& c : cases) {
    std::string got = body_of(d, c.parts);
    // The sentinel checks only the JSON prefix, so the image block's own encoding is not pinned
    // down here.
    if (c.expected == "structured-content") {
      EXPECT_EQ(got.rfind(R"({"form":"structured","durable_content":{"blocks":[)", 0), 0u) << c.name << ": " << got;
      continue;
    }
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

TEST(LogicalStateCapture, WithoutAKernelAndRightAfterConfiguration) {
  auto empty = capture_logical_state(driver::Driver{});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty.value().context_vm == ContextVmState{});
  EXPECT_TRUE(empty.value().scheduler == SchedulerState{});
  EXPECT_FALSE(empty.value().syscall.policy_revision.has_value());
  EXPECT_FALSE(empty.value().syscall.live_config.has_value());

  driver::Driver d = configured_driver();
  auto c = capture_logical_state(d);
  ASSERT_TRUE(c.ok()) << c.error().message;
  EXPECT_TRUE(c.value().syscall.policy_revision.has_value());
  EXPECT_TRUE(c.value().syscall.live_config.has_value());
  EXPECT_EQ(c.value().scheduler.tasks.size(), d.semantic_kernel->tasks.tasks.size());
  // Twice in a row: equal, and the kernel unchanged.
  driver::Driver copy = d;
  EXPECT_TRUE(capture_logical_state(d).value() == c.value());
  EXPECT_TRUE(copy == d);
}

TEST(LogicalStateCapture, TokensFromMeasurementsThenEstimates) {
  driver::Driver d = configured_driver();
  auto& system = d.semantic_kernel->context.system;
  // Five system messages but only three measurements: the first three tokens must be 11, 12 and 13
  // in order, and the last two come from estimates, checked only to be nonzero.
  system = context::MessagePartition{};
  for (int i = 0; i < 5; ++i)
    system.messages.push_back(types::CoreMessage{types::MessageRole::System, types::Content{std::string("rule ") + char('a' + i)}, {}});
  for (std::uint32_t t : {11u, 12u, 13u}) system.measurements.push_back(context::TokenMeasurement{"f", t, {}, {}});
  auto c = capture_logical_state(d);
  ASSERT_TRUE(c.ok());
  std::vector<std::uint32_t> tokens;
  for (const auto& m : c.value().context_vm.messages)
    if (m.partition == StoredMessagePartition::System) tokens.push_back(m.tokens);
  ASSERT_EQ(tokens.size(), 5u);
  EXPECT_EQ(std::vector<std::uint32_t>(tokens.begin(), tokens.begin() + 3), (std::vector<std::uint32_t>{11, 12, 13}));
  EXPECT_GT(tokens[3], 0u);
  EXPECT_GT(tokens[4], 0u);
}

TEST(LogicalStateCapture, TaskControlBlocks) {
  scheduler::TaskControlBlock b;
  b.task_id = "t1";
  // The expected JSON has no "parent_task_id" key, so an id that is not a legal ref is dropped
  // rather than refused.
  b.parent_task_id = "";  // not a legal task id: left out
  b.lifecycle = types::done_with(types::TerminationReason::TokenBudget);
  scheduler::WaitSet w;
  w.mode = scheduler::WaitMode::All;
  w.conditions = {scheduler::WaitCondition{scheduler::WaitCondition::Kind::Children, "", {"c2", "c1"}, 0},
                  scheduler::WaitCondition{scheduler::WaitCondition::Kind::Timer, "", {}, 500}};
  w.satisfied = {1, 0};
  b.wait_set = w;
  b.process = scheduler::ChildProcess{control::AgentRole::Plan, control::Isolation::Worktree,
                                      control::ContextInheritance::Full, std::nullopt};
  auto t = capture_task_control_state(b);
  ASSERT_TRUE(t.ok());
  // Conditions keep their given order and their child ids stay unsorted, while satisfied {1, 0}
  // comes out as [0, 1]. The u64 deadline and token count are decimal strings, but turns_used is a
  // plain number.
  EXPECT_EQ(json::write_json(t.value()),
            R"({"task_id":"t1","lifecycle":"done","termination":"token_budget","wait_set":{"mode":"all","conditions":[{"kind":"children","task_ids":["c2","c1"]},{"kind":"timer","deadline_ms":"500"}],"satisfied":[0,1]},"capability_ids":[],"process":{"role":"plan","isolation":"worktree","context_inheritance":"full"},"tokens_used":"0","turns_used":0})");
  b.task_id = "";
  // A missing task id, unlike a bad parent id, refuses the whole block with a fixed sentence.
  EXPECT_EQ(capture_task_control_state(b).error().message, "an internal task id is always a legal branded ref");
}

}  // namespace
}  // namespace kernel::checkpoint
