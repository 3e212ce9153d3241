/*
 * Tests apply_live_policy_patch on a live configuration. Each patch command is decoded from text
 * and applied. It is either accepted, with the revision advanced and returned, or refused, with
 * the live configuration and revision exactly as they were. The LivePatch fixture builds the
 * starting configuration. Its apply helper wraps a patch object in a command carrying an expected
 * revision and checks the no-change rule on every refusal. Cases cover revision checks, signal,
 * governance, quota tightening, recovery and revision saturation.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "config/resolve.hpp"
#include "types/test_support.hpp"

namespace kernel::config {
namespace {

// A text that fails to decode records a test failure and falls back to a default command, so the
// test can go on.
ApplyPolicyPatchCommand command(std::string_view text) {
  auto r = types::testing::via_content<ApplyPolicyPatchCommand>(text);
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().text());
  return r.ok() ? std::move(r).value() : ApplyPolicyPatchCommand{};
}

// Canonical bytes serve as the equality test for detecting any change to the live configuration.
std::string bytes(const ResolvedOperationConfig& c) {
  std::string out;
  EXPECT_TRUE(c.write_canonical(out).ok());
  return out;
}

// A live configuration with quota caps, a ttl, a denying governance policy and
// deadline escalation, at revision 0.
struct LivePatch : ::testing::Test {
  ResolvedOperationConfig live;
  std::uint64_t revision = 0;
  void SetUp() override {
    live = baseline_config();
    live.host_effect_support.supported = {wire::HostEffectKind::CallProvider};
    // A concurrent cap of 2 under a total cap of 8 lets TightenQuota show both a raise (to 9) and
    // a total that falls below the concurrent cap (1).
    live.resource_quota.max_concurrent_subagents = 2;
    live.resource_quota.max_total_subagents = 8;
    // In order: queue_max 64, ttl_ms 500, deadline escalation on.
    live.signal_policy = {64, 500, true};
    live.governance_policy.default_action = PolicyAction::Deny;
    live.governance_policy.hide_denied_tools = true;
  }
  // Applies a patch given as the `patch` member; "ok" or the refusal. After a refusal
  // the live configuration and the revision must be exactly as before.
  std::string apply(std::string_view patch, std::string_view expected = "0") {
    // The expected revision is sent as a decimal string, which lets the full 64-bit range pass, as
    // in RevisionSaturates.
    std::string text = R"({"expected_revision":")" + std::string(expected) + R"(","patch":)" + std::string(patch) + "}";
    ApplyPolicyPatchCommand cmd = command(text);
    std::string before = bytes(live);
    std::uint64_t rev_before = revision;
    auto r = apply_live_policy_patch(live, revision, cmd);
    if (r.ok()) {
      // An accepted patch returns the revision it produced.
      EXPECT_EQ(*r, revision);
      return "ok";
    }
    EXPECT_EQ(bytes(live), before) << patch;
    EXPECT_EQ(revision, rev_before) << patch;
    // Every refusal that goes through this helper must be of kind Invalid. The BoundExceeded case
    // in Governance calls apply_live_policy_patch directly.
    EXPECT_EQ(r.error().kind, ConfigRefusalKind::Invalid);
    return r.error().message;
  }
};

// After the first patch moves the revision to 1, a patch expecting 0 is refused. A patch expecting
// 1 is accepted and moves it to 2.
TEST_F(LivePatch, RevisionMismatch) {
  EXPECT_EQ(apply(R"({"kind":"replace_signal_policy","policy":{"queue_max":1000}})"), "ok");
  EXPECT_EQ(revision, 1u);
  EXPECT_EQ(live.signal_policy.queue_max, 1000u);
  EXPECT_EQ(apply(R"({"kind":"replace_signal_policy","policy":{"queue_max":0}})", "0"),
            "policy revision mismatch: patch expects 0, the operation is at 1; re-read the policy and rebase the patch");
  EXPECT_EQ(apply(R"({"kind":"replace_signal_policy","policy":{"queue_max":5}})", "1"), "ok");
  EXPECT_EQ(revision, 2u);
}

TEST_F(LivePatch, Signal) {
  EXPECT_EQ(apply(R"({"kind":"replace_signal_policy","policy":{"queue_max":0}})"), "signal_policy.queue_max must be positive");
  // Kind 0 is the index form of replace_signal_policy. Below, kind 1 is governance and kind 3 is
  // recovery.
  EXPECT_EQ(apply(R"({"kind":0,"policy":{"queue_max":5,"ttl_ms":"0"}})"),
            "signal_policy.ttl_ms must be positive; omit it for no expiry");
  // Omitting ttl_ms removes the live one; omitting deadline_escalation keeps the live flag.
  EXPECT_EQ(apply(R"({"kind":0,"policy":{"queue_max":5}})"), "ok");
  // queue_max is 5, the ttl is removed, and deadline escalation stays true from the fixture.
  EXPECT_EQ(live.signal_policy, (ResolvedSignalPolicy{5, std::nullopt, true}));
}

TEST_F(LivePatch, Governance) {
  EXPECT_EQ(apply(R"({"kind":"replace_governance_policy","policy":{"default_action":"allow"}})"), "ok");
  EXPECT_EQ(live.governance_policy.default_action, PolicyAction::Allow);
  EXPECT_TRUE(live.governance_policy.hide_denied_tools);  // kept when not given
  // Loosening is allowed, and a patch is not held to the host-effect requirements.
  EXPECT_EQ(apply(R"({"kind":1,"policy":{"rules":[["*","ask_user"]],"hide_denied_tools":false}})", "1"), "ok");
  EXPECT_FALSE(live.governance_policy.hide_denied_tools);
  EXPECT_EQ(apply(R"({"kind":1,"policy":{"rules":[["","deny"]]}})", "2"), "governance rule tool_pattern must not be empty");
  // Lowering the governance_rules bound to 1 makes a two-rule patch exceed it. That refusal is
  // BoundExceeded, which the apply helper would reject, so the call is made directly.
  live.kernel_limits.collection_limits.governance_rules = 1;
  auto cmd = command(R"({"expected_revision":"2","patch":{"kind":1,"policy":{"rules":[["a","deny"],["b","deny"]]}}})");
  std::string before = bytes(live);
  auto r = apply_live_policy_patch(live, revision, cmd);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), (ConfigRefusal{"governance policy declares 2 rules/limits/constraints; the resolved governance_rules "
                                      "bound is 1",
                                      ConfigRefusalKind::BoundExceeded}));
  EXPECT_EQ(bytes(live), before);
}

TEST_F(LivePatch, TightenQuota) {
  EXPECT_EQ(apply(R"({"kind":"tighten_resource_quota","max_total_subagents":9})"),
            "policy patch raises max_total_subagents from 8 to 9; a live quota change may only tighten \u2014 growing one "
            "is a reservation fact and needs its own contract");
  EXPECT_EQ(apply(R"({"kind":"tighten_resource_quota","max_spawn_depth":0})"),
            "resource_quota.max_spawn_depth must be positive; omit it for no depth cap");
  EXPECT_EQ(apply(R"({"kind":"tighten_resource_quota","max_total_subagents":1})"),
            "resource_quota.max_concurrent_subagents (2) exceeds max_total_subagents (1); the concurrent cap can never be "
            "reached");
  // Every earlier attempt in this test was refused, so the revision is still 0 here.
  EXPECT_EQ(apply(R"({"kind":"tighten_resource_quota","max_total_subagents":4,"max_workflow_nodes":7})"), "ok");
  EXPECT_EQ(live.resource_quota.max_total_subagents, 4u);
  EXPECT_EQ(live.resource_quota.max_workflow_nodes, 7u);  // set where no cap was
  EXPECT_EQ(live.resource_quota.max_concurrent_subagents, 2u);  // omitted: kept
}

TEST_F(LivePatch, Recovery) {
  EXPECT_EQ(apply(R"({"kind":"replace_recovery_policy","policy":{"provider_recovery_attempts":17}})"),
            "recovery_policy.provider_recovery_attempts is 17; the bound is 16");
  // Both an empty tail_bounds and a full one are refused; only null, in the next patch, counts as
  // not given.
  for (std::string_view tb : {R"({})", R"({"soft_records":"512","hard_records":"2048","soft_bytes":"4194304","hard_bytes":"16777216"})"})
    EXPECT_EQ(apply(R"({"kind":3,"policy":{"tail_bounds":)" + std::string(tb) + "}}"),
              "recovery_policy.tail_bounds is boot-only: it is frozen in the genesis record and cannot be patched live");
  EXPECT_EQ(apply(R"({"kind":3,"policy":{"provider_recovery_attempts":16,"tail_bounds":null}})"), "ok");
  EXPECT_EQ(live.recovery_policy.provider_recovery_attempts, 16);
  // output_recovery_attempts ends at 1 even though the patch did not give it.
  EXPECT_EQ(live.recovery_policy.output_recovery_attempts, 1);
}

// At the maximum the revision stays where it is instead of wrapping to 0, and the patch is still
// accepted.
TEST_F(LivePatch, RevisionSaturates) {
  revision = std::numeric_limits<std::uint64_t>::max();
  // The policy [7] is the array form and sets queue_max to 7.
  EXPECT_EQ(apply(R"({"kind":0,"policy":[7]})", "18446744073709551615"), "ok");
  EXPECT_EQ(revision, std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace kernel::config
