// The two forms of a planned step agree: its canonical bytes are the canonical writer's
// bytes of its own text, read back as a value tree, except where an observation carries a
// u64 above 2^53 - 1 (the canonical bytes then hold its decimal string).
#include <random>

#include <gtest/gtest.h>

#include "projection/planned_step.hpp"
#include "projection/step_samples.hpp"

namespace kernel::projection {
namespace {

std::string reparsed_canonical(const std::string& text) {
  auto tree = json::parse_json(text);
  EXPECT_TRUE(tree.ok()) << text;
  auto bytes = json::canonical_json(tree.value().root());
  if (!bytes.ok()) return "!" + bytes.error().message;
  return bytes.value();
}

TEST(PlannedStepForms, TextAndCanonicalBytesAgreeOverGeneratedSteps) {
  const auto effects = samples::effects_of_every_kind();
  const auto observations = samples::observations();
  const auto terminals = samples::terminals();
  std::mt19937 rng(20261214);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  for (int round = 0; round < 300; ++round) {
    PlannedStep step;
    switch (pick(3)) {
      case 0: break;
      case 1:
        step.root_kind = RootKind::Agent;
        step.focus = ExecutionFocus{AgentTurnFocus{"root"}};
        break;
      default:
        step.root_kind = RootKind::Workflow;
        step.focus = ExecutionFocus{WorkflowControllerFocus{"wf", pick(2) ? std::optional<std::string>("root") : std::nullopt}};
    }
    for (std::size_t i = pick(5); i > 0; --i) step.observations.push_back(observations[pick(observations.size())]);
    if (pick(4) == 0) {
      step.disposition.v = TerminalDisposition{terminals[pick(terminals.size())]};
    } else {
      EffectsDisposition d;
      for (std::size_t i = pick(4); i > 0; --i) d.effects.push_back(effects[pick(effects.size())]);
      step.disposition.v = std::move(d);
    }
    const std::string text = planned_step_json(step);
    auto bytes = planned_step_canonical_bytes(step);
    ASSERT_TRUE(bytes.ok()) << text;
    EXPECT_EQ(bytes.value(), reparsed_canonical(text)) << text;
    auto back = PlannedStep::deserialize(text);
    ASSERT_TRUE(back.ok()) << text << ": " << back.error().text();
    EXPECT_EQ(back.value(), step) << text;
    // Equal steps give equal bytes.
    EXPECT_EQ(planned_step_canonical_bytes(back.value()).value(), bytes.value());
  }
}

// A host-given size above 2^53 - 1 reaches an observation; the step still encodes, its
// text keeping the integer in full.
TEST(PlannedStepForms, LargeObservedSizeStillEncodes) {
  PlannedStep step;
  step.observations.push_back(KernelObservation{KernelObservation::PayloadResidencyChanged{
      1, "h", std::nullopt, "inline", std::nullopt, json::kMaxSafeInteger + 2}});
  const std::string text = planned_step_json(step);
  EXPECT_EQ(text,
            R"({"observations":[{"kind":"payload_residency_changed","turn":1,"handle_id":"h","to":"inline","original_size":9007199254740993}],"disposition":{"kind":"effects"}})");
  auto bytes = planned_step_canonical_bytes(step);
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(bytes.value(),
            R"({"disposition":{"kind":"effects"},"observations":[{"handle_id":"h","kind":"payload_residency_changed","original_size":"9007199254740993","to":"inline","turn":1}]})");
  // The integer form would have been refused by the canonical writer.
  EXPECT_EQ(reparsed_canonical(text).substr(0, 9), "!integer ");
}

TEST(PlannedStepForms, CallProviderEffectKeysAndTerminalDisposition) {
  PlannedStep step;
  step.disposition.v = EffectsDisposition{{samples::effects_of_every_kind()[0]}};
  const std::string bytes = planned_step_canonical_bytes(step).value();
  // The effect's members sort as causation_input_id, effect, effect_id; the call's as
  // context, context_candidate, kind, tools.
  EXPECT_EQ(bytes.substr(0, 60), R"({"disposition":{"effects":[{"causation_input_id":"in0","effe)");
  EXPECT_NE(bytes.find(R"("effect":{"context":{)"), std::string::npos);
  EXPECT_NE(bytes.find(R"(},"kind":"call_provider","tools":[)"), std::string::npos);
  EXPECT_NE(bytes.find(R"("cache_prefix":{"digest":"sha256:)" + std::string(64, 'c') + R"(","entries":2})"), std::string::npos);

  PlannedStep done;
  done.disposition.v = TerminalDisposition{samples::terminals()[3]};
  EXPECT_EQ(planned_step_json(done),
            R"({"disposition":{"kind":"terminal","terminal":{"kind":"failed","failure":{"code":"resource_exhausted"},"usage":{"input_tokens":"0","output_tokens":"0","turns":0}}}})");
  EXPECT_EQ(planned_step_canonical_bytes(done).value(),
            R"({"disposition":{"kind":"terminal","terminal":{"failure":{"code":"resource_exhausted"},"kind":"failed","usage":{"input_tokens":"0","output_tokens":"0","turns":0}}}})");
}

}  // namespace
}  // namespace kernel::projection
