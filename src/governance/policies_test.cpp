/*
 * Tests install_policies and build_pipeline against a baseline configuration edited per case.
 * with_governance applies one edit to the baseline's governance section. call drives a pipeline
 * with an empty-object argument. Most tests install into a fresh InstalledPolicies and a small
 * queue, then check which pieces were built, replaced or kept.
 */
#include "governance/policies.hpp"

#include <gtest/gtest.h>

#include "json/reader.hpp"
#include "signals/queue.hpp"

namespace kernel::governance {
namespace {

using config::PolicyAction;

// A plain function pointer, so only captureless lambdas fit; every case starts from the same
// baseline before its one edit.
config::ResolvedOperationConfig with_governance(void (*edit)(config::ResolvedGovernancePolicy&)) {
  config::ResolvedOperationConfig c = config::baseline_config();
  edit(c.governance_policy);
  return c;
}

signals::RuntimeSignal a_signal() {
  return signals::RuntimeSignal::with_id("s1", signals::SignalSource::Gateway, signals::SignalType::Event,
                                         signals::SignalUrgency::Normal, "x");
}

void call(GovernancePipeline& p, std::string_view tool) {
  json::Arena arena;
  // Each evaluation counts as one call against the tool's window; the returned decision is
  // discarded because only the count matters to callers.
  p.evaluate({tool, json::parse("{}", arena).value(), ""});
}

TEST(InstallPolicies, BuildsAPipelineOnlyForASetGovernanceSection) {
  using Edit = void (*)(config::ResolvedGovernancePolicy&);
  // Each row sets a single field of an otherwise empty section; only the empty row must leave the
  // pipeline absent, mirroring governance_section_set.
  const struct {
    const char* what;
    Edit edit;
    bool built;
  } rows[] = {
      {"empty section", [](config::ResolvedGovernancePolicy&) {}, false},
      {"default deny", [](config::ResolvedGovernancePolicy& g) { g.default_action = PolicyAction::Deny; }, true},
      {"default ask", [](config::ResolvedGovernancePolicy& g) { g.default_action = PolicyAction::AskUser; }, true},
      {"hide only", [](config::ResolvedGovernancePolicy& g) { g.hide_denied_tools = true; }, true},
      {"a rule", [](config::ResolvedGovernancePolicy& g) { g.rules.push_back({"x", PolicyAction::Allow}); }, true},
      {"a veto", [](config::ResolvedGovernancePolicy& g) { g.vetoed_tools.push_back("x"); }, true},
      {"a limit", [](config::ResolvedGovernancePolicy& g) { g.rate_limits.push_back({"x", 1, 2}); }, true},
      {"a constraint",
       [](config::ResolvedGovernancePolicy& g) { g.constraints.push_back({config::RequiredParam{"x", "p"}}); }, true},
  };
  for (const auto& r : rows) {
    InstalledPolicies k;
    signals::SignalQueue q(4, std::nullopt, false);
    // Configure on a fresh InstalledPolicies, so any pipeline present afterwards was built from
    // this row's section alone.
    install_policies(k, q, with_governance(r.edit), PolicyInstall::Configure);
    EXPECT_EQ(k.pipeline.has_value(), r.built) << r.what;
  }
}

TEST(InstallPolicies, HideOnlyPipelineRateLimitsByTheDefault) {
  InstalledPolicies k;
  signals::SignalQueue q(4, std::nullopt, false);
  install_policies(k, q, with_governance([](config::ResolvedGovernancePolicy& g) { g.hide_denied_tools = true; }),
                   PolicyInstall::Configure);
  ASSERT_TRUE(k.pipeline);
  EXPECT_TRUE(k.pipeline->hide_denied_tools());
  // Sixty calls fill the default window of 60 calls per 60000 ms, so the next call must come back
  // rate limited even though the section set no limit.
  for (int i = 0; i < 60; ++i) call(*k.pipeline, "t");
  json::Arena arena;
  EXPECT_EQ(k.pipeline->evaluate({"t", json::parse("{}", arena).value(), ""}), GovernanceDecision::rate_limited(60000));
}

TEST(InstallPolicies, PipelineFromTheResolvedPolicy) {
  auto cfg = with_governance([](config::ResolvedGovernancePolicy& g) {
    g.default_action = PolicyAction::AskUser;
    g.rules = {{"a*", PolicyAction::Deny}, {"b", PolicyAction::Allow}};
    g.vetoed_tools = {"v"};
    // Two limits for tool t: the later one (1 call per 700 ms) must replace the earlier, which is
    // why want sets only {700, 1}.
    g.rate_limits = {{"t", 5, 100}, {"t", 1, 700}};
    // Micro bounds 1500000 and -2 must come out as 1.5 and -0.000002; enum values pass through
    // unchanged.
    g.constraints = {{config::RangeParam{"r", "n", 1500000, -2}}, {config::EnumParam{"r", "m", {"x"}}}};
  });
  GovernancePipeline want(PolicyAction::AskUser);
  want.add_rule("a*", PolicyAction::Deny);
  want.add_rule("b", PolicyAction::Allow);
  want.veto("v");
  want.set_rate_limit("t", {700, 1});
  // Field order is tool, path, kind, values, min, max; a min above max is kept as given, with no
  // reordering or rejection.
  want.add_constraint({"r", "n", ParamCheck::Kind::Range, {}, 1.5, -0.000002});
  want.add_constraint({"r", "m", ParamCheck::Kind::Enum, {"x"}, {}, {}});
  EXPECT_EQ(build_pipeline(cfg.governance_policy), want);
}

TEST(InstallPolicies, ReplacementCarriesTheWindowsAndAnEmptySectionKeepsThePipeline) {
  InstalledPolicies k;
  signals::SignalQueue q(4, std::nullopt, false);
  // Two calls per 1000 ms for t; the two calls below use up the whole window.
  auto limited = with_governance([](config::ResolvedGovernancePolicy& g) { g.rate_limits = {{"t", 2, 1000}}; });
  install_policies(k, q, limited, PolicyInstall::Configure);
  call(*k.pipeline, "t");
  call(*k.pipeline, "t");
  const CallWindows windows = k.pipeline->call_windows();

  // A recovery patch rebuilds the pipeline: the windows stay, so no fresh burst.
  auto patched = limited;
  patched.recovery_policy.provider_recovery_attempts = 7;
  // Same governance section under OtherPatch still builds a new pipeline, which must inherit the
  // used-up window so a third call is rate limited.
  install_policies(k, q, patched, PolicyInstall::OtherPatch);
  EXPECT_EQ(k.pipeline->call_windows(), windows);
  EXPECT_EQ(k.provider_recovery_attempts, 7);
  json::Arena arena;
  EXPECT_EQ(k.pipeline->evaluate({"t", json::parse("{}", arena).value(), ""}).kind,
            GovernanceDecision::Kind::RateLimited);

  // A section that no longer sets anything leaves the installed pipeline as it is.
  const InstalledPolicies before = k;
  // Baseline governance is unset, so the pipeline stays, while the recovery bounds are overwritten
  // from the baseline regardless.
  install_policies(k, q, config::baseline_config(), PolicyInstall::OtherPatch);
  EXPECT_EQ(k.pipeline, before.pipeline);
}

TEST(InstallPolicies, QuotaCopiedOnlyWhenALimitIsSet) {
  InstalledPolicies k;
  signals::SignalQueue q(4, std::nullopt, false);
  auto cfg = config::baseline_config();
  // The baseline quota sets none of the five limits, so nothing is copied and the quota stays
  // absent.
  install_policies(k, q, cfg, PolicyInstall::Configure);
  EXPECT_FALSE(k.quota);
  cfg.resource_quota.max_workflow_nodes = 3;
  install_policies(k, q, cfg, PolicyInstall::OtherPatch);
  ASSERT_TRUE(k.quota);
  EXPECT_EQ(k.quota->max_workflow_nodes, 3u);
  // Returning to the unset baseline does not clear the quota: an unset section keeps what is
  // installed.
  install_policies(k, q, config::baseline_config(), PolicyInstall::OtherPatch);
  EXPECT_EQ(k.quota->max_workflow_nodes, 3u);
}

TEST(InstallPolicies, OnlyASignalPatchOrABuildReplacesTheQueue) {
  const struct {
    PolicyInstall why;
    std::size_t depth_after;
  } rows[] = {
      {PolicyInstall::Configure, 0}, {PolicyInstall::Rebuild, 0}, {PolicyInstall::SignalPatch, 0}, {PolicyInstall::OtherPatch, 1},
  };
  for (const auto& r : rows) {
    InstalledPolicies k;
    signals::SignalQueue q(4, std::nullopt, false);
    // One ingested signal makes depth 1, so the depth afterwards shows whether the queue survived
    // the install.
    q.ingest(a_signal(), signals::lifecycle::kDone, 0);
    ASSERT_EQ(q.depth(), 1u);
    install_policies(k, q, config::baseline_config(), r.why);
    EXPECT_EQ(q.depth(), r.depth_after) << static_cast<int>(r.why);
  }
}

}  // namespace
}  // namespace kernel::governance
