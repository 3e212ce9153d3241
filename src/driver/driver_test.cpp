/*
 * Unit tests for the driver's free helpers. Each test builds its own inputs directly, with no
 * fixture and no state shared between tests. They cover parsing attempt ordinals, the refusal and
 * failure texts, `resume_root_turn` reissuing unanswered tool calls, `child_join_input` saturating
 * usage figures, and `resolve_effect_body` refusing a page-out outcome while the semantic kernel
 * has no page-out in flight.
 */
#include "driver/driver.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "context/measure.hpp"
#include "effects/outcome.hpp"
#include "input/normalized.hpp"
#include "scheduler/agent.hpp"

namespace kernel::driver {
namespace {

TEST(AttemptOrdinal, ReadsTheLastSegmentAsADecimalU32) {
  struct Case {
    std::string_view id;
    std::optional<std::uint32_t> ordinal;
  };
  // The edge cases: a single leading "+" is accepted but "++1" is not. A sign-only, empty or
  // non-digit tail is rejected, as is "-1". 4294967295 is the largest u32 and parses, while
  // 4294967296 and longer digit runs overflow and give nullopt.
  const Case cases[] = {
      {"op:t1:attempt:3", 3},       {"op:t1:attempt:+7", 7},  {"12", 12},
      {"op:t1:attempt:", std::nullopt}, {"op:t1:attempt:+", std::nullopt}, {"op:t1:attempt:1a", std::nullopt},
      {"op:t1:attempt:-1", std::nullopt}, {"op:attempt:4294967295", 4294967295u},
      {"op:attempt:4294967296", std::nullopt}, {"op:attempt:99999999999999999999", std::nullopt},
      {"op:attempt:++1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(attempt_ordinal(c.id), c.ordinal) << c.id;
  // Only the text after the last colon is taken; an id without a colon is returned whole.
  EXPECT_EQ(attempt_ordinal_text("a:b:c"), "c");
  EXPECT_EQ(attempt_ordinal_text("abc"), "abc");
}

TEST(AuthorityRefusalReason, OneTextPerVerdict) {
  using V = governance::AuthorityVerdict;
  // Each refusing verdict has its own text. The allowed verdict at the end returns the fallback
  // argument unchanged.
  EXPECT_EQ(authority_refusal_reason(V::denied("workflow_growth", "too many"), "x"), "workflow_growth: too many");
  EXPECT_EQ(authority_refusal_reason(V::awaiting_approval("ask"), "x"), "awaiting approval: ask");
  EXPECT_EQ(authority_refusal_reason(V::deferred(3), "x"), "deferred at slot 3");
  EXPECT_EQ(authority_refusal_reason(V::rate_limited(0), "x"), "rate limited; retry after 0ms");
  EXPECT_EQ(authority_refusal_reason(V::allowed(), "memory write denied"), "memory write denied");
}

TEST(HostFailureText, KindAloneOrKindAndMessage) {
  // With an empty message the text is the kind's name alone; the third field never shows up in the
  // text.
  EXPECT_EQ(host_failure_text({effects::HostFailureKind::TransportExhausted, "", false}), "transport_exhausted");
  EXPECT_EQ(host_failure_text({effects::HostFailureKind::ResourceExhausted, "full", std::nullopt}),
            "resource_exhausted: full");
}

TEST(SkillWideningRefusal, JoinsTheUncoveredIds) {
  types::Capability a, b;
  a.id = "cap-a";
  b.id = "cap-b";
  EXPECT_EQ(skill_widening_refusal("s", {a, b}),
            "skill s declares capability grants that would widen the mounting agent's authority: cap-a, cap-b");
}

}  // namespace
}  // namespace kernel::driver

namespace kernel::driver {
namespace {

// Builds an assistant message carrying one "search" call with empty arguments for each id, so
// note_history_references records those calls as outstanding.
types::CoreMessage assistant_calling(std::vector<std::string> ids) {
  types::CoreMessage m;
  m.role = types::MessageRole::Assistant;
  m.content.v = std::string("calling");
  for (auto& id : ids) m.tool_calls.push_back(types::ToolCall{std::move(id), "search", json::Json{}});
  return m;
}

TEST(ResumeRootTurn, ReissuesOnlyTheLatestCallsWithoutAResult) {
  config::ResolvedOperationConfig config;
  config.execution_policy.max_turns = 10;
  config.execution_policy.max_total_tokens = 100000;
  config.execution_policy.max_context_tokens = 100000;
  scheduler::SemanticKernel k = scheduler::SemanticKernel::from_config(config);
  context::note_history_references(k.context, assistant_calling({"old"}));
  // Two assistant messages are noted and only "b" is answered. The older message's "old" call has
  // no result either.
  context::note_history_references(k.context, assistant_calling({"a", "b", "c"}));
  scheduler::append_synthetic_tool_result(k, "b", "done", false);
  scheduler::KernelAction action = resume_root_turn(k);
  const auto* tools = std::get_if<scheduler::KernelAction::ExecuteTools>(&action.v);
  ASSERT_NE(tools, nullptr);
  std::vector<std::string> ids;
  for (const auto& c : tools->calls) ids.push_back(c.id);
  // Only the latest message's unanswered calls come back, in their original order. "old" is not
  // reissued, and "b" is dropped because it already has a result.
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "c"}));
  ASSERT_TRUE(k.tool_batch.has_value());
  EXPECT_EQ(k.tool_batch->size(), 2u);

  scheduler::append_synthetic_tool_result(k, "a", "done", false);
  scheduler::append_synthetic_tool_result(k, "c", "done", false);
  // Once every call of the latest message has a result, no tool batch is issued and any held batch
  // is cleared.
  action = resume_root_turn(k);
  EXPECT_FALSE(std::holds_alternative<scheduler::KernelAction::ExecuteTools>(action.v));
  EXPECT_FALSE(k.tool_batch.has_value());
}

}  // namespace
}  // namespace kernel::driver

namespace kernel::driver {
namespace {

TEST(ChildJoinInput, UsageSaturatesAtTheLargestPlainNumber) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // 2^53 - 1, the ceiling the header gives for usage figures.
  constexpr std::uint64_t kSafe = 9007199254740991ULL;
  struct Case {
    std::optional<signals::UsageFacts> usage;
    std::uint64_t tokens;
    std::uint32_t turns;
  };
  // The fields run input, output, total, turns. A present total wins (100), else input plus output
  // (3 + 4 = 7). A total of u64 max, or a sum that would overflow (max + 5) or exceed the ceiling
  // (kSafe + 1), clamps to kSafe; kSafe - 1 passes unchanged.
  const Case cases[] = {
      {std::nullopt, 0, 0},
      {signals::UsageFacts{3, 4, std::nullopt, 2u}, 7, 2},
      {signals::UsageFacts{3, 4, 100, std::nullopt}, 100, 0},
      {signals::UsageFacts{std::nullopt, std::nullopt, kMax, 1u}, kSafe, 1},
      {signals::UsageFacts{kMax, 5, std::nullopt, std::nullopt}, kSafe, 0},
      {signals::UsageFacts{kSafe, 1, std::nullopt, std::nullopt}, kSafe, 0},
      {signals::UsageFacts{std::nullopt, std::nullopt, kSafe - 1, std::nullopt}, kSafe - 1, 0},
  };
  for (const auto& c : cases) {
    signals::ChildCompleted done;
    done.task_id = wire::TaskId(wire::TaskId::make("t").value());
    done.result.usage = c.usage;
    done.result.output = "out";
    // The Failed status is expected to map to the Error termination.
    const scheduler::SubAgentJoin join = child_join_input(done, signals::ChildStatus::Failed);
    EXPECT_EQ(join.result.total_tokens_used, c.tokens);
    EXPECT_EQ(join.result.turns_used, c.turns);
    EXPECT_EQ(join.result.termination, types::TerminationReason::Error);
    EXPECT_EQ(join.task_id, "t");
  }
}

}  // namespace
}  // namespace kernel::driver

namespace kernel::driver {
namespace {

// A page-out outcome whose effect the kernel published while no page-out is in flight in
// the semantic kernel: the semantic kernel's own lifecycle refusal answers it.
TEST(PageOutOutcome, WithoutAPageOutInFlightIsALifecycleRefusal) {
  config::ResolvedOperationConfig config;
  config.execution_policy.max_turns = 10;
  config.execution_policy.max_total_tokens = 100000;
  config.execution_policy.max_context_tokens = 100000;
  // An archive page-out for handle "h". It becomes the pending effect that ctx carries below, so
  // the ledger check passes and the refusal must come from the semantic kernel.
  const auto published = json::from_json<effects::EffectKind>(
      R"({"kind":"archive_page_out","handle_id":"h","payload":{"content":"c","digest":"d","original_size":"1","preview":""}})");
  ASSERT_TRUE(published.ok()) << published.error().text();
  const effects::KernelEffect pending{wire::EffectId::minted("e1", "test id"), wire::InputId::minted("i1", "test id"),
                                      published.value()};
  struct Case {
    const char* outcome;
    const char* message;
  };
  const Case cases[] = {
      {R"({"status":"succeeded","result":{"kind":"page_out_archived","receipt":{"handle_id":"h","payload_ref":"p","digest":"d","original_size":"1"}}})",
       "page-out result requires an active host effect"},
      {R"({"status":"failed","failure":{"kind":"unknown","message":"full"}})",
       "page-out failure requires an active host effect"},
  };
  for (const Case& c : cases) {
    // A fresh driver each case, so the semantic kernel has no page-out in flight.
    Driver d;
    d.semantic_kernel = scheduler::SemanticKernel::from_config(config);
    d.root_kind = projection::RootKind::Agent;
    const input::NormalizedInput input;
    // Step 1, no other pending effects, no previous record digest, and `pending` as the effect
    // being resolved.
    TransitionContext ctx{input, config, {}, 1, std::nullopt, &pending};
    auto outcome = json::from_json<effects::EffectOutcome>(c.outcome);
    ASSERT_TRUE(outcome.ok()) << outcome.error().text();
    const effects::ResolveEffect resolve{pending.effect_id, std::move(outcome).value()};
    auto t = resolve_effect_body(d, ctx, resolve);
    // Both a success and a failure outcome are refused with InvalidLifecycle, each under its own
    // message from the semantic kernel.
    ASSERT_FALSE(t.ok()) << c.message;
    EXPECT_EQ(t.error().code, wire::KernelErrorCode::InvalidLifecycle);
    EXPECT_EQ(t.error().message, c.message);
  }
}

}  // namespace
}  // namespace kernel::driver
