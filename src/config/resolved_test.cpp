/*
 * Checks that the resolved operation configuration and each of its sections are written as
 * canonical JSON. In that JSON, object keys are sorted and unset optional members are left out.
 * Window and record counts are written as JSON strings, while small counts stay numbers. A failed
 * write leaves the caller's buffer untouched. The helpers canonical and section wrap the two
 * writers, ResolvedOperationConfig::write_canonical and json::canonical_bytes, and turn a failed
 * write into a non-fatal test failure.
 */
#include "config/resolved.hpp"

#include <gtest/gtest.h>

#include <string>

#include "json/reader.hpp"

namespace kernel::config {
namespace {

// A failed write leaves the buffer unchanged, so on failure this returns an empty string.
std::string canonical(const ResolvedOperationConfig& c) {
  std::string out;
  auto r = c.write_canonical(out);
  EXPECT_TRUE(r.ok());
  return out;
}

TEST(ResolvedConfig, BaselineIsOneSharedRecord) {
  // baseline_config hands back a reference to one shared record, so two calls give the same
  // address.
  EXPECT_EQ(&baseline_config(), &baseline_config());
  EXPECT_TRUE(baseline_config().host_effect_support.supported.empty());
}

// Returns "" on failure, so the equality checks that follow fail cleanly instead of dereferencing
// an error result.
template <class T>
std::string section(const T& v) {
  auto r = json::canonical_bytes(v);
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : "";
}

TEST(ResolvedConfig, WrittenForms) {
  ResolvedGovernancePolicy g;
  // With default values, hide_denied_tools is left out, while empty arrays and default_action are
  // still written.
  EXPECT_EQ(section(g), R"({"constraints":[],"default_action":"allow","rate_limits":[],"rules":[],"vetoed_tools":[]})");
  g.hide_denied_tools = true;
  // With no minimum, min_micros is omitted and only the negative max_micros appears; enum values
  // keep the order they were given in, ["b","a"].
  g.constraints.push_back(ParamConstraint{RangeParam{"t", "p", std::nullopt, -5}});
  g.constraints.push_back(ParamConstraint{EnumParam{"t", "p", {"b", "a"}}});
  // window_ms is written as the string "60000", while max_calls stays the number 3.
  g.rate_limits.push_back(RateLimitSpec{"t", 3, 60000});
  g.rules.push_back(PolicyRule{"*", PolicyAction::AskUser});
  EXPECT_EQ(section(g),
            R"({"constraints":[{"kind":"range","max_micros":-5,"param_path":"p","tool":"t"},)"
            R"({"kind":"enum","param_path":"p","tool":"t","values":["b","a"]}],"default_action":"allow",)"
            R"("hide_denied_tools":true,"rate_limits":[{"max_calls":3,"tool":"t","window_ms":"60000"}],)"
            R"("rules":[{"action":"ask_user","tool_pattern":"*"}],"vetoed_tools":[]})");

  ResourceQuota q;
  // A quota with no limits set writes as an empty object.
  EXPECT_EQ(section(q), "{}");
  q.max_spawn_depth = 3;
  EXPECT_EQ(section(q), R"({"max_spawn_depth":3})");
  // A zero max_events is still written once the window is present.
  q.memory_writes_per_window = RateWindow{0, 1};
  EXPECT_EQ(section(q), R"({"max_spawn_depth":3,"memory_writes_per_window":{"max_events":0,"window_ms":"1"}})");

  // TailBounds fills soft_records, hard_records, soft_bytes and hard_bytes in that order; the
  // largest uint64 value survives exactly because it is written as a string.
  ResolvedRecoveryPolicy r{0, 16, TailBounds{0, ~std::uint64_t{0}, 1, 2}};
  EXPECT_EQ(section(r), R"({"output_recovery_attempts":16,"provider_recovery_attempts":0,"tail_bounds":)"
                        R"({"hard_bytes":"2","hard_records":"18446744073709551615","soft_bytes":"1","soft_records":"0"}})");

  // The two nullopt members are omitted, leaving only reservation_id and subagents.
  BudgetGrant b{"r", std::nullopt, 2, std::nullopt};
  EXPECT_EQ(section(b), R"({"reservation_id":"r","subagents":2})");

  // An empty description and empty parameters are both omitted.
  ToolSchema t{"t", "", {}};
  EXPECT_EQ(section(t), R"({"name":"t"})");
  SkillMetadata s;
  s.name = "s";
  EXPECT_EQ(section(s), R"({"name":"s"})");
  types::Capability cap;
  cap.id = "c";
  cap.resource = "r";
  cap.issuer = "i";
  // Actions and constraints come out sorted bytewise, so "Zed" precedes "read"; delegatable, kind
  // and a null lease are written even though they were never set.
  cap.actions = {"write", "read", "Zed"};
  cap.constraints = {"b", "a"};
  s.capability_grants.push_back(cap);
  s.effort = 3;
  EXPECT_EQ(section(s), R"({"capability_grants":[{"actions":["Zed","read","write"],"constraints":["a","b"],)"
                        R"("delegatable":false,"id":"c","issuer":"i","kind":"tool","lease":null,"resource":"r"}],)"
                        R"("effort":3,"name":"s"})");
  MilestonePhase p{"p", {}};
  EXPECT_EQ(section(p), R"({"phase_id":"p"})");

  MemoryAccessBinding m;
  m.binding_id = wire::MemoryBindingId::minted("m", "test id");
  EXPECT_EQ(section(m), R"({"binding_id":"m","capabilities":{}})");
  // Only capability flags that are set appear, so an empty binding writes {}.
  m.capabilities.write = true;
  EXPECT_EQ(section(m), R"({"binding_id":"m","capabilities":{"write":true}})");

  ArtifactSetBinding a;
  // A digest parsed with uppercase hex is written in lowercase.
  a.artifact_set_digest = wire::ContentDigest::parse("sha256:" + std::string(64, 'F')).value();
  EXPECT_EQ(section(a), R"({"artifact_set_digest":"sha256:)" + std::string(64, 'f') + R"("})");
}

TEST(ResolvedConfig, OptionalSections) {
  ResolvedOperationConfig c = baseline_config();
  std::string bare = canonical(c);
  // At the top level, an absent budget_grant or memory_access is written as null, but an absent
  // artifact_set_binding is left out entirely.
  EXPECT_NE(bare.find(R"("budget_grant":null)"), std::string::npos);
  EXPECT_NE(bare.find(R"("memory_access":null)"), std::string::npos);
  EXPECT_EQ(bare.find("artifact_set_binding"), std::string::npos);
  c.artifact_set_binding = ArtifactSetBinding{wire::ContentDigest::parse("sha256:" + std::string(64, '0')).value(),
                                              std::nullopt, std::nullopt};
  // The rfind call with position 0 is a prefix test: once set, artifact_set_binding sorts first
  // among the top-level keys.
  EXPECT_EQ(canonical(c).rfind(R"({"artifact_set_binding":{"artifact_set_digest":"sha256:)", 0), 0u);
  EXPECT_EQ(canonical(c), canonical(c));
}

TEST(ResolvedConfig, OutOfRangeIntegerRefusedWhenWritten) {
  ResolvedOperationConfig c = baseline_config();
  // 2^60 (1152921504606846976) as min_micros is refused when the config is written, not when the
  // value is stored.
  c.governance_policy.constraints.push_back(ParamConstraint{RangeParam{"t", "p", std::int64_t{1} << 60, std::nullopt}});
  std::string out = "prefix";
  auto r = c.write_canonical(out);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(out, "prefix");
}

}  // namespace
}  // namespace kernel::config
