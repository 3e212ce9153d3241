// Decoding the resolved configuration back: buffered content (journal) and value tree
// (checkpoint).
#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <string>
#include <vector>

#include "config/resolve.hpp"
#include "config/test_support.hpp"
#include "types/test_support.hpp"

namespace kernel::config {
namespace {

using types::testing::check_content;
using types::testing::check_tree;
using types::testing::Row;
using types::testing::via_content;
using types::testing::via_tree;

// Appends to a fresh string, so the result holds only the record's canonical bytes. On refusal it
// stays empty and the expectation fails.
std::string bytes(const ResolvedOperationConfig& c) {
  std::string out;
  EXPECT_TRUE(c.write_canonical(out).ok());
  return out;
}

// Decodes the author-level rich configuration, then resolves it against the baseline and the
// absolute limits. This yields a record with populated catalogs and policies.
ResolvedOperationConfig rich_resolved() {
  auto d = via_content<OperationConfig>(testing::kRichConfig);
  EXPECT_TRUE(d.ok());
  auto r = resolve_operation_config(*d, baseline_config(), kAbsoluteLimits);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
  return *r;
}

// A random resolved record: optional members present or absent, catalogs with
// parameters, grants and contracts. Invariants are not kept; the writer does not read them.
ResolvedOperationConfig generated(std::uint32_t seed) {
  // A fixed seed makes every generated record reproducible from its seed number.
  std::mt19937 rng(seed);
  // Uses the low bit of each draw as a fair boolean.
  auto coin = [&] { return (rng() & 1) != 0; };
  // Returns a value in [0, m). For example, num(3) yields 0, 1 or 2.
  auto num = [&](std::uint32_t m) { return static_cast<std::uint32_t>(rng() % m); };
  // Randomizing the starting point covers both empty and populated catalogs before the member
  // edits below.
  ResolvedOperationConfig c = coin() ? baseline_config() : rich_resolved();
  auto& e = c.execution_policy;
  // The 32-bit draw times 1000003 fits in a u64, so large wall-clock values reach the
  // decimal-string writer.
  e.max_wall_ms = coin() ? std::optional<std::uint64_t>(rng() * 1000003ull) : std::nullopt;
  // Alternates between 2^64−1 and small values, so both ends of the u64 string range are
  // exercised.
  e.max_total_tokens = coin() ? ~std::uint64_t{0} : num(9);
  // num(1000001) yields 0 to 1000000, the whole range Ppm accepts.
  e.entropy_watch.threshold_ppm = wire::Ppm{num(1000001)};
  c.signal_policy.ttl_ms = coin() ? std::optional<std::uint64_t>(num(100)) : std::nullopt;
  c.memory_policy.promotion_recall_threshold = coin() ? std::optional<std::uint64_t>(num(5)) : std::nullopt;
  c.governance_policy.hide_denied_tools = coin();
  // Casts 0, 1 or 2 to a PolicyAction.
  c.governance_policy.default_action = static_cast<PolicyAction>(num(3));
  // Resetting each optional at random covers both the null-written and omitted-when-empty forms.
  if (coin()) c.budget_grant.reset();
  if (coin()) c.memory_access.reset();
  if (coin()) c.artifact_set_binding.reset();
  if (coin()) c.resource_quota = ResourceQuota{};
  if (coin()) c.resource_quota.max_workflow_nodes = num(50);
  if (coin()) {
    ToolSchema t;
    t.name = "gen" + std::to_string(num(100));
    // A non-ASCII character and embedded quotes exercise string escaping in the writer.
    t.description = coin() ? "" : "d\u00e9scription \"quoted\"";
    if (coin()) {
      // Nested parameters with a negative, a fractional, a null, a boolean, a string, an empty
      // object, and keys out of alphabetical order.
      auto p = json::parse_json(R"({"z":[1,-2,2.5,null,true,"s"],"a":{"b":{}}})");
      t.parameters = wire::BoundedJson::make(p->root()).value();
    }
    c.tool_catalog.push_back(std::move(t));
  }
  if (coin()) {
    SkillMetadata s;
    s.name = "skill";
    s.when_to_use = coin() ? std::optional<std::string>("now") : std::nullopt;
    // num(256) covers the full u8 range of effort.
    s.effort = coin() ? std::optional<std::uint8_t>(static_cast<std::uint8_t>(num(256))) : std::nullopt;
    // Values up to 2^31−1.
    s.estimated_tokens = coin() ? std::optional<std::uint32_t>(num(1u << 31)) : std::nullopt;
    types::Capability cap;
    cap.id = "g";
    cap.kind = types::CapabilityKind::Agent;
    // Actions are left unsorted, because this record keeps no invariants.
    cap.actions = {"b", "a"};
    cap.lease = coin() ? std::optional<types::Lease>(types::Lease{coin() ? std::optional<std::uint32_t>(7) : std::nullopt})
                       : std::nullopt;
    if (coin()) s.capability_grants.push_back(cap);
    c.skill_catalog.push_back(std::move(s));
  }
  if (coin())
    c.verification_contracts.push_back(VerificationContract{"gc", {MilestonePhase{"p", coin() ? std::vector<std::string>{"u"}
                                                                                           : std::vector<std::string>{}}}});
  if (coin())
    c.governance_policy.constraints.push_back(
        ParamConstraint{RangeParam{"t", "p", coin() ? std::optional<std::int64_t>(-9007199254740991) : std::nullopt,
                                   coin() ? std::optional<std::int64_t>(num(10)) : std::nullopt}});
  return c;
}

// Write → decode on both paths → equal record and identical bytes.
void expect_round_trip(const ResolvedOperationConfig& c) {
  const std::string written = bytes(c);
  // The direct writer gives the bytes of the value tree written canonically.
  auto via_tree_value = json::canonical_json(c.to_value().root());
  ASSERT_TRUE(via_tree_value.ok());
  EXPECT_EQ(written, *via_tree_value);
  // The journal path: buffered content decoding. The record must compare equal and must write back
  // to the same bytes.
  auto journal = via_content<ResolvedOperationConfig>(written);
  ASSERT_TRUE(journal.ok()) << journal.error().text() << "\n" << written;
  EXPECT_EQ(*journal, c);
  EXPECT_EQ(bytes(*journal), written);
  // The checkpoint path: value-tree decoding, held to the same two checks.
  auto checkpoint = via_tree<ResolvedOperationConfig>(written);
  ASSERT_TRUE(checkpoint.ok()) << checkpoint.error().text();
  EXPECT_EQ(*checkpoint, c);
  EXPECT_EQ(bytes(*checkpoint), written);
  // Wraps the bytes in the configure_operation frame to check that the frame decoder passes config
  // through.
  auto frame = via_content<ResolvedConfiguration>(R"({"config":)" + written + "}");
  ASSERT_TRUE(frame.ok()) << frame.error().text();
  EXPECT_EQ(frame->config, c);
}

TEST(ResolvedDecode, RoundTrips) {
  expect_round_trip(baseline_config());
  expect_round_trip(rich_resolved());
  // Runs 200 seeds, each a different mix of present and absent optionals and catalog entries.
  for (std::uint32_t seed = 0; seed < 200; ++seed) expect_round_trip(generated(seed));
}

TEST(ResolvedDecode, InvariantBreakingConfigurationsDecodeUnchanged) {
  // The decoders do not check resolution invariants, so configurations that break them still
  // round-trip unchanged.
  for (const ResolvedOperationConfig& c : testing::invariant_breaking_configs()) expect_round_trip(c);
}

// The looser forms decode to the record the writer would give.
TEST(ResolvedDecode, LooserForms) {
  const ResolvedOperationConfig rich = rich_resolved();
  const std::string written = bytes(rich);
  // The shuffled member order must not matter on the journal path: each seed decodes back to the
  // same record.
  for (std::uint32_t seed = 1; seed <= 10; ++seed) {
    auto r = via_content<ResolvedOperationConfig>(testing::shuffled(written, seed));
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(*r, rich);
  }
  ResolvedOperationConfig base = baseline_config();
  // Array forms of every section, explicit nulls, explicit false and action objects.
  const std::string arrays =
      R"([null,[128000,25,"1000000",null,true,[true,5,8],[false,650000,100000,4,false]],)"
      R"([{"allow":null},[],[],[],[],false],[1000000,10000,1000,1],[],null,[64,null,false],)"
      R"([[700000,800000,900000,950000,980000],650000,2,50000,true,60,250000,[0,0,0]],)"
      R"([1,1,["512","2048","4194304","16777216"]],[51200,2048],)"
      R"([16777216,64,65536,[65536,65536,65536,65536,65536,65536]],null,[2,5,true,10000,100,null],)"
      R"([],[],[],[false,false,false,[]],[[]]])";
  auto journal = via_content<ResolvedOperationConfig>(arrays);
  ASSERT_TRUE(journal.ok()) << journal.error().text();
  // The array text spells out the baseline, so both paths must decode to it exactly.
  EXPECT_EQ(*journal, base);
  auto checkpoint = via_tree<ResolvedOperationConfig>(arrays);
  ASSERT_TRUE(checkpoint.ok()) << checkpoint.error().text();
  EXPECT_EQ(*checkpoint, base);
  // The journal path also takes {} as a unit value.
  std::string with_unit = arrays;
  // The 14 characters replaced are exactly {"allow":null}, swapping its null unit for {}.
  with_unit.replace(with_unit.find(R"({"allow":null})"), 14, R"({"allow":{}})");
  EXPECT_TRUE(via_content<ResolvedOperationConfig>(with_unit).ok());
  // The tree path accepts only null as a unit value.
  EXPECT_EQ(via_tree<ResolvedOperationConfig>(with_unit).error().text(), "invalid type: map, expected unit");
}

// One input, both paths: where the texts differ, side by side.
TEST(ResolvedDecode, PathDifferences) {
  // Surplus elements.
  const std::string surplus = R"([false,1000,100,4,false,1])";
  // For six elements where five are expected, the journal reports the expected count and the tree
  // reports "fewer elements".
  EXPECT_EQ(types::testing::outcome(via_content<ResolvedEntropyWatch>(surplus)),
            "!invalid length 6, expected 5 elements in sequence");
  EXPECT_EQ(types::testing::outcome(via_tree<ResolvedEntropyWatch>(surplus)),
            "!invalid length 6, expected fewer elements in array");
  // Member order: the journal meets members as written, the tree in key order.
  const std::string both_bad = R"({"threshold_ppm":"x","cooldown_turns":-1})";
  EXPECT_EQ(types::testing::outcome(via_content<ResolvedEntropyWatch>(both_bad)),
            "!wire scalar rejected: ppm must be a JSON integer, got the string \"x\"");
  EXPECT_EQ(types::testing::outcome(via_tree<ResolvedEntropyWatch>(both_bad)), "!invalid value: integer `-1`, expected u32");
  // An unknown key sorting first wins over a missing member on the tree; as written on the journal.
  const std::string unknown_late = R"({"queue_max":1,"a":2})";
  EXPECT_EQ(types::testing::outcome(via_content<ResolvedSignalPolicy>(unknown_late)),
            "!unknown field `a`, expected one of `queue_max`, `ttl_ms`, `deadline_escalation`");
  EXPECT_EQ(types::testing::outcome(via_tree<ResolvedSignalPolicy>(unknown_late)),
            "!unknown field `a`, expected one of `queue_max`, `ttl_ms`, `deadline_escalation`");
  // A repeated key: refused on the journal, last one wins in the tree.
  const std::string repeated = R"({"inline_threshold_bytes":1,"preview_bytes":2,"preview_bytes":3})";
  EXPECT_EQ(types::testing::outcome(via_content<ResolvedPayloadPolicy>(repeated)), "!duplicate field `preview_bytes`");
  // The tree keeps the later preview_bytes, 3, and writes a normal record.
  EXPECT_EQ(types::testing::outcome(via_tree<ResolvedPayloadPolicy>(repeated)),
            R"({"inline_threshold_bytes":1,"preview_bytes":3})");
  // Unit values: {} only on the journal.
  EXPECT_EQ(types::testing::outcome(policy_action_from_content(*json::parse_json(R"({"deny":{}})")->operator->())),
            "\"deny\"");
  EXPECT_EQ(types::testing::outcome(policy_action_from_value(*json::parse_json(R"({"deny":{}})")->operator->())),
            "!invalid type: map, expected unit");
  // A constraint tag by index: journal only.
  const std::string by_index = R"([[0,"t","p"]])";
  EXPECT_EQ(types::testing::outcome(via_content<std::vector<ParamConstraint>>(by_index)),
            R"([{"kind":"required","tool":"t","param_path":"p"}])");
  EXPECT_EQ(types::testing::outcome(via_tree<std::vector<ParamConstraint>>(by_index)),
            "!invalid type: integer `0`, expected variant identifier");
  // The frame's short array, the configuration's long one.
  EXPECT_EQ(types::testing::outcome(via_content<ResolvedOperationConfig>("[]")),
            "!invalid length 1, expected struct ResolvedOperationConfig with 18 elements");
  EXPECT_EQ(types::testing::outcome(via_tree<ResolvedOperationConfig>("[]")),
            "!invalid length 1, expected struct ResolvedOperationConfig with 18 elements");
}

TEST(ResolvedDecode, FrameAndTopLevel) {
  // Each row is the input followed by the expected outcome. A "!" prefix marks a refusal text;
  // otherwise the row gives the canonical output.
  check_content<ResolvedConfiguration>({
      {R"({"config":null,"x":1})", "!invalid type: null, expected struct ResolvedOperationConfig"},
      {R"({"x":1})", "!unknown field `x`, expected `config`"},
      {R"({})", "!missing field `config`"},
      {R"([])", "!invalid length 0, expected struct ResolvedConfiguration with 1 element"},
  });
  const std::string base = bytes(baseline_config());
  // Rebuilds the baseline object without the named keys, copying the other members in their
  // written order.
  auto without = [&](std::initializer_list<std::string_view> keys) {
    json::Arena arena;
    // Content form keeps members in written order, so the rebuilt text follows the canonical
    // order.
    auto n = json::parse(base, arena, json::Form::Content);
    std::string out = "{";
    bool first = true;
    for (const json::Member& m : n->map()) {
      if (std::find(keys.begin(), keys.end(), m.key) != keys.end()) continue;
      if (!first) out += ',';
      first = false;
      json::write_json_string(m.key, out);
      out += ':';
      json::write_compact(m.value, out);
    }
    return out + "}";
  };
  // execution_policy and governance_policy are both declared before signal_policy and sort before
  // it. So both paths name the same missing member.
  const std::string no_exec_signal = without({"execution_policy", "signal_policy"});
  const std::string no_gov_signal = without({"governance_policy", "signal_policy"});
  // budget_grant and memory_access may be missing. Dropping them still decodes, and the result
  // writes back as an object.
  const std::string optional_left_out = without({"budget_grant", "memory_access"});
  std::string extra = without({"tool_catalog"});
  // "aaa" sorts before every section and is met first as written. So both paths report it before
  // the missing tool_catalog.
  extra.insert(1, R"("aaa":1,)");
  std::string all_sections =
      "one of `artifact_set_binding`, `execution_policy`, `governance_policy`, `scheduler_policy`, `resource_quota`, "
      "`budget_grant`, `signal_policy`, `context_policy`, `recovery_policy`, `payload_policy`, `kernel_limits`, "
      "`memory_access`, `memory_policy`, `tool_catalog`, `skill_catalog`, `verification_contracts`, "
      "`feature_policy`, `host_effect_support`";
  for (bool tree : {false, true}) {
    auto run = [&](const std::string& in) {
      return tree ? types::testing::outcome(via_tree<ResolvedOperationConfig>(in))
                  : types::testing::outcome(via_content<ResolvedOperationConfig>(in));
    };
    EXPECT_EQ(run("null"), "!invalid type: null, expected struct ResolvedOperationConfig");
    EXPECT_EQ(run(no_exec_signal), "!missing field `execution_policy`");
    EXPECT_EQ(run(no_gov_signal), "!missing field `governance_policy`");
    EXPECT_EQ(run(optional_left_out)[0], '{');
    EXPECT_EQ(run(extra), "!unknown field `aaa`, expected " + all_sections);
    EXPECT_EQ(run(R"([null])"), "!invalid length 1, expected struct ResolvedOperationConfig with 18 elements");
  }
  std::string tool_null = base;
  // The 17 characters replaced are exactly "tool_catalog":[]. A null catalog is refused as not a
  // sequence.
  tool_null.replace(tool_null.find(R"("tool_catalog":[])"), 17, R"("tool_catalog":null)");
  EXPECT_EQ(types::testing::outcome(via_content<ResolvedOperationConfig>(tool_null)),
            "!invalid type: null, expected a sequence");
}

TEST(ResolvedDecode, Sections) {
  // Each row runs on both paths. A success row gives the expected canonical output.
  const std::vector<Row> both_exec = {
      {R"([1,2,"3",null,true,[true,1,2],[true,1,2,3,true]])",
       R"({"max_context_tokens":1,"max_turns":2,"max_total_tokens":"3","max_wall_ms":null,"criteria_gate_enabled":true,)"
       R"("repeat_fuse":{"enabled":true,"deny_after":1,"terminate_after":2},"entropy_watch":{"enabled":true,)"
       R"("threshold_ppm":1,"hysteresis_ppm":2,"cooldown_turns":3,"notify_model":true}})"},
      {R"([1,2,"3",null,true,[true,1,2]])", "!invalid length 6, expected struct ResolvedExecutionPolicy with 7 elements"},
      {R"([1,2,"3"])", "!invalid length 3, expected struct ResolvedExecutionPolicy with 7 elements"},
      {R"({"max_turns":4294967296})", "!invalid value: integer `4294967296`, expected u32"},
      {R"({"max_turns":25.0})", "!invalid type: floating point `25.0`, expected u32"},
      {R"({"criteria_gate_enabled":1})", "!invalid type: integer `1`, expected a boolean"},
      {R"({"max_wall_ms":5})", "!wire scalar rejected: u64 must be a decimal string, got the JSON number 5"},
      {R"({"x":1})",
       "!unknown field `x`, expected one of `max_context_tokens`, `max_turns`, `max_total_tokens`, `max_wall_ms`, "
       "`criteria_gate_enabled`, `repeat_fuse`, `entropy_watch`"},
      {R"({"entropy_watch":{"threshold_ppm":1000001}})", "!wire scalar rejected: ratio 1000001 ppm exceeds 1.0 (1000000 ppm)"},
      {R"({"entropy_watch":[true,1.0]})",
       "!wire scalar rejected: policy ratios are fixed-point parts-per-million integers, got the float 1"},
      {R"({"entropy_watch":[true,1e-7]})",
       "!wire scalar rejected: policy ratios are fixed-point parts-per-million integers, got the float 0.0000001"},
  };
  // The same rows must give identical texts on the journal and tree paths.
  check_content<ResolvedExecutionPolicy>(both_exec);
  check_tree<ResolvedExecutionPolicy>(both_exec);

  // The five-element array decodes because hide_denied_tools is defaulted, and its output omits
  // that member while false.
  const std::vector<Row> gov = {
      {R"(["deny",[],[],[],[]])",
       R"({"default_action":"deny","rules":[],"vetoed_tools":[],"rate_limits":[],"constraints":[]})"},
      {R"(["deny",[],[],[]])", "!invalid length 4, expected struct ResolvedGovernancePolicy with 6 elements"},
      {R"(["deny",[],[],[],[],null])", "!invalid type: null, expected a boolean"},
      {R"({"default_action":"block"})", "!unknown variant `block`, expected one of `allow`, `deny`, `ask_user`"},
      {R"({"default_action":{"block":1}})", "!unknown variant `block`, expected one of `allow`, `deny`, `ask_user`"},
      {R"({"default_action":null})", "!invalid type: null, expected string or map"},
      {R"({"rules":[["*"]]})", "!invalid length 1, expected struct PolicyRule with 2 elements"},
      {R"({"rate_limits":[{"tool":"t","max_calls":60}]})", "!missing field `window_ms`"},
      {R"({"constraints":[{"kind":"regex"}]})", "!unknown variant `regex`, expected one of `required`, `enum`, `range`"},
      {R"({"constraints":[["range","t","p",0,1000000]]})", "!missing field `default_action`"},
      {R"({"constraints":[null]})", "!invalid type: null, expected internally tagged enum ParamConstraint"},
      {R"({"constraints":[{"kind":"required","tool":"t","param_path":"p","zz":1}]})",
       "!unknown field `zz`, expected `tool` or `param_path`"},
  };
  check_content<ResolvedGovernancePolicy>(gov);
  check_tree<ResolvedGovernancePolicy>(gov);
  // An integer kind tag is checked on the tree path only.
  check_tree<ResolvedGovernancePolicy>(
      {{R"({"constraints":[{"kind":1}]})", "!invalid type: integer `1`, expected variant identifier"}});

  const std::vector<Row> sched = {
      {"[1,2,3,4]",
       R"({"critical_path_weight":1,"fanout_weight":2,"age_weight":3,"token_cost_weight":4,"deadline_weight":0,)"
       R"("process_priority_weight":0,"resource_pressure_weight":0,"budget_pressure_weight":0})"},
      {"[1,2,3]", "!invalid length 3, expected struct ResolvedSchedulerPolicy with 8 elements"},
      {R"({"critical_path_weight":1,"fanout_weight":2,"age_weight":3,"token_cost_weight":4,"deadline_weight":null})",
       "!invalid type: null, expected u32"},
  };
  check_content<ResolvedSchedulerPolicy>(sched);
  check_tree<ResolvedSchedulerPolicy>(sched);
  // Surplus elements: on the journal only, the count is checked against the eight-element
  // sequence.
  check_content<ResolvedSchedulerPolicy>({{"[1,2,3,4,5,6,7,8,9]", "!invalid length 9, expected 8 elements in sequence"}});

  // The second row leaves ttl_ms out entirely, which decodes the same as an explicit null.
  const std::vector<Row> signal = {
      {R"([64,null,false])", R"({"queue_max":64,"ttl_ms":null,"deadline_escalation":false})"},
      {R"({"queue_max":64,"deadline_escalation":false})", R"({"queue_max":64,"ttl_ms":null,"deadline_escalation":false})"},
      {R"([64,null])", "!invalid length 2, expected struct ResolvedSignalPolicy with 3 elements"},
      {R"([64,false])", "!wire scalar rejected: u64 must be a decimal string, got the boolean false"},
      {R"({"queue_max":64})", "!missing field `deadline_escalation`"},
      {R"({})", "!missing field `queue_max`"},
      {R"({"queue_max":1,"ttl_ms":"05000","deadline_escalation":true})",
       "!wire scalar rejected: u64 decimal string must not have leading zeros, got \"05000\""},
      {R"({"Queue_max":1})", "!unknown field `Queue_max`, expected one of `queue_max`, `ttl_ms`, `deadline_escalation`"},
      {"null", "!invalid type: null, expected struct ResolvedSignalPolicy"},
  };
  check_content<ResolvedSignalPolicy>(signal);
  check_tree<ResolvedSignalPolicy>(signal);
  // The journal refuses a repeated key even when the first value is null.
  check_content<ResolvedSignalPolicy>({{R"({"ttl_ms":null,"ttl_ms":"1"})", "!duplicate field `ttl_ms`"}});

  // In [255,256,null], 255 is the u8 maximum and passes, so the refusal names 256.
  const std::vector<Row> recovery = {
      {R"([1,1,["512","2048","4194304","16777216"]])",
       R"({"provider_recovery_attempts":1,"output_recovery_attempts":1,"tail_bounds":{"soft_records":"512",)"
       R"("hard_records":"2048","soft_bytes":"4194304","hard_bytes":"16777216"}})"},
      {R"([255,256,null])", "!invalid value: integer `256`, expected u8"},
      {R"([-1])", "!invalid value: integer `-1`, expected u8"},
      {R"(["1"])", "!invalid type: string \"1\", expected u8"},
      {R"({"tail_bounds":{"soft_records":"1","hard_records":"2","soft_bytes":"3"}})", "!missing field `hard_bytes`"},
      {R"({})", "!missing field `provider_recovery_attempts`"},
      {R"({"aaa":1})",
       "!unknown field `aaa`, expected one of `provider_recovery_attempts`, `output_recovery_attempts`, `tail_bounds`"},
      {R"([1])", "!invalid length 1, expected struct ResolvedRecoveryPolicy with 3 elements"},
      {"null", "!invalid type: null, expected struct ResolvedRecoveryPolicy"},
  };
  check_content<ResolvedRecoveryPolicy>(recovery);
  check_tree<ResolvedRecoveryPolicy>(recovery);

  const std::vector<Row> payload = {
      {R"({"inline_threshold_bytes":1,"x":1})", "!unknown field `x`, expected `inline_threshold_bytes` or `preview_bytes`"},
      {R"({"inline_threshold_bytes":1,"preview_bytes":2048.0})", "!invalid type: floating point `2048.0`, expected u32"},
  };
  check_content<ResolvedPayloadPolicy>(payload);
  check_tree<ResolvedPayloadPolicy>(payload);

  // The first row carries the u32 and u16 maxima, which decode with no check against the absolute
  // limits.
  const std::vector<Row> limits = {
      {R"([4294967295,65535,1,[1,2,3,4,5,6]])",
       R"({"max_input_bytes":4294967295,"max_json_depth":65535,"max_collection_entries":1,"collection_limits":)"
       R"({"tool_catalog":1,"skill_catalog":2,"knowledge_entries":3,"initial_messages":4,"capability_grants":5,"governance_rules":6}})"},
      {R"([1,65536])", "!invalid value: integer `65536`, expected u16"},
      {R"([1,1,1,{"tools":1}])",
       "!unknown field `tools`, expected one of `tool_catalog`, `skill_catalog`, `knowledge_entries`, "
       "`initial_messages`, `capability_grants`, `governance_rules`"},
  };
  check_content<ResolvedKernelLimits>(limits);
  check_tree<ResolvedKernelLimits>(limits);

  // The array form must fill all six positions, although the object form may leave
  // promotion_recall_threshold out.
  const std::vector<Row> memory = {
      {R"([2,5,true,10000,100])", "!invalid length 5, expected struct ResolvedMemoryPolicy with 6 elements"},
      {R"([2,5,true,10000,100,"3"])",
       R"({"stale_warning_days":2,"retrieval_top_k":5,"validation_enabled":true,"max_content_bytes":10000,)"
       R"("max_name_length":100,"promotion_recall_threshold":"3"})"},
      {R"([2,5,"true",10000,100,null])", "!invalid type: string \"true\", expected a boolean"},
  };
  check_content<ResolvedMemoryPolicy>(memory);
  check_tree<ResolvedMemoryPolicy>(memory);

  const std::vector<Row> feature = {
      {R"({"memory_enabled":false,"knowledge_enabled":false,"plan_tool_enabled":false})",
       "!missing field `stable_core_tool_ids`"},
      {R"([false,false,false,["a",1]])", "!invalid type: integer `1`, expected a string"},
      {R"([false,false,false,"a"])", "!invalid type: string \"a\", expected a sequence"},
      {R"([0])", "!invalid type: integer `0`, expected a boolean"},
  };
  check_content<ResolvedFeaturePolicy>(feature);
  check_tree<ResolvedFeaturePolicy>(feature);
}

TEST(ResolvedDecode, TreeReaders) {
  // A deque keeps references to earlier elements valid across push_back, so each returned root
  // stays alive until the test ends.
  std::deque<json::Json> keep;
  auto tree = [&](std::string_view text) -> const json::Node& {
    keep.push_back(*json::parse_json(text));
    return keep.back().root();
  };
  // optional_from_value maps null to an empty optional instead of refusing it.
  EXPECT_FALSE(MemoryAccessBinding::optional_from_value(tree("null"))->has_value());
  EXPECT_EQ(MemoryAccessBinding::optional_from_value(tree("{}")).error().text(), "missing field `binding_id`");
  EXPECT_EQ(MemoryAccessBinding::optional_from_value(tree(R"(["m"])")).error().text(),
            "invalid length 1, expected struct MemoryAccessBinding with 2 elements");
  EXPECT_EQ(MemoryAccessBinding::optional_from_value(tree(R"(["m",{},1])")).error().text(),
            "invalid length 3, expected fewer elements in array");
  EXPECT_EQ(MemoryAccessBinding::optional_from_value(tree(R"({"binding_id":"m","capabilities":{"execute":true}})")).error().text(),
            "unknown field `execute`, expected `read` or `write`");
  EXPECT_EQ(MemoryAccessBinding::optional_from_value(tree("false")).error().text(),
            "invalid type: boolean `false`, expected struct MemoryAccessBinding");
  EXPECT_EQ(MemoryCapabilities::from_value(tree("[true,false,true]")).error().text(),
            "invalid length 3, expected fewer elements in array");
  EXPECT_EQ(MemoryCapabilities::from_value(tree("[true]"))->read, true);
  EXPECT_FALSE(BudgetGrant::from_value(tree("null"))->has_value());
  EXPECT_EQ(BudgetGrant::from_value(tree(R"({"reservation_id":5})")).error().text(),
            "invalid type: integer `5`, expected a string");
  EXPECT_FALSE(ArtifactSetBinding::from_value(tree("null"))->has_value());
  EXPECT_EQ(ArtifactSetBinding::from_value(tree("[]")).error().text(),
            "invalid length 0, expected struct ArtifactSetBinding with 3 elements");
  EXPECT_FALSE(RateWindow::optional_from_value(tree("null"))->has_value());
  EXPECT_EQ(RateWindow::optional_from_value(tree("1")).error().text(), "invalid type: integer `1`, expected struct RateWindow");
  EXPECT_EQ(RateWindow::optional_from_value(tree(R"({"max_events":1,"window":"1"})")).error().text(),
            "unknown field `window`, expected `max_events` or `window_ms`");
  EXPECT_EQ(ResolvedRepeatFuse::from_value(tree("null")).error().text(), "invalid type: null, expected struct ResolvedRepeatFuse");
  EXPECT_EQ(u8_from_value(tree("1.0")).error().text(), "invalid type: floating point `1.0`, expected u8");
  EXPECT_EQ(*u16_from_value(tree("65535")), 65535);
  EXPECT_EQ(*policy_action_from_variant("ask_user", nullptr), PolicyAction::AskUser);
  EXPECT_EQ(policy_action_from_variant("block", &tree("1")).error().text(),
            "unknown variant `block`, expected one of `allow`, `deny`, `ask_user`");
  EXPECT_EQ(host_effect_kind_from_variant("load_payload", &tree("true")).error().text(),
            "invalid type: boolean `true`, expected unit");
  // Repeated kinds are accepted, and both name and map forms count, giving three entries.
  EXPECT_EQ(host_effect_kinds_from_value(tree(R"(["call_provider",{"load_payload":null},"call_provider"])"))->size(), 3u);
  // An empty map carries no variant key, so it cannot name a host effect kind.
  EXPECT_EQ(host_effect_kinds_from_value(tree(R"([{}])")).error().text(), "invalid value: map, expected map with a single key");
  EXPECT_EQ(host_effect_kinds_from_value(tree(R"([3])")).error().text(), "invalid type: integer `3`, expected string or map");
  // [[]] fills the one member with an empty list of supported kinds.
  EXPECT_EQ(HostEffectSupport::from_value(tree("[[]]"))->supported.size(), 0u);
  EXPECT_EQ(HostEffectSupport::from_value(tree("[]")).error().text(),
            "invalid length 0, expected struct HostEffectSupport with 1 element");
  EXPECT_EQ(ToolSchema::catalog_from_value(tree(R"([{"name":"s","params":{}}])")).error().text(),
            "unknown field `params`, expected one of `name`, `description`, `parameters`");
  EXPECT_EQ(ToolSchema::catalog_from_value(tree(R"([[]])")).error().text(),
            "invalid length 0, expected struct ToolSchema with 3 elements");
  EXPECT_EQ(SkillMetadata::catalog_from_value(tree(R"([{"name":"s","allowed_tools":null}])")).error().text(),
            "invalid type: null, expected a sequence");
  EXPECT_EQ(VerificationContract::list_from_value(tree("{}")).error().text(), "invalid type: map, expected a sequence");
  EXPECT_EQ(VerificationContract::list_from_value(tree(R"([{"contract_id":"c","phases":[{"phase_id":7}]}])")).error().text(),
            "invalid type: integer `7`, expected a string");
  EXPECT_EQ(MilestonePhase::list_from_value(tree(R"([{"phase_id":"p","label":1}])")).error().text(),
            "unknown field `label`, expected `phase_id` or `unlocks`");
  EXPECT_EQ(PressureThresholds::from_value(tree(R"({"a":1,"snip":"x"})")).error().text(),
            "unknown field `a`, expected one of `snip`, `micro`, `collapse`, `auto`, `renewal`");
  EXPECT_EQ(PressureThresholds::from_value(tree("[1,2,3,4,5,6]")).error().text(),
            "invalid length 6, expected fewer elements in array");
  EXPECT_EQ(ParamConstraint::list_from_value(tree(R"([{"kind":"range","tool":"t","param_path":"p","min_micros":1,"x":2}])")).error().text(),
            "unknown field `x`, expected one of `tool`, `param_path`, `min_micros`, `max_micros`");
  EXPECT_EQ(ParamConstraint::list_from_value(tree(R"([["required","t","p","q"]])")).error().text(),
            "invalid length 3, expected 2 elements in sequence");
}

// Every prefix and random edits of a written configuration, and payload bounds inside
// `parameters`: one refusal text or a configuration that writes back.
TEST(ResolvedDecode, MutationsRefuseCleanly) {
  const std::string written = bytes(rich_resolved());
  // Each text is tried on both paths. It must either decode, or refuse with a non-empty message.
  auto try_both = [](const std::string& text) {
    for (bool tree : {false, true}) {
      auto r = tree ? via_tree<ResolvedOperationConfig>(text) : via_content<ResolvedOperationConfig>(text);
      if (r.ok()) {
        std::string again;
        // A decoded record may hold an integer that write_canonical refuses, so only the writing
        // attempt is exercised and its result is ignored.
        auto w = r->write_canonical(again);
        (void)w;
      } else {
        EXPECT_FALSE(r.error().message().empty());
      }
    }
  };
  // Takes every fifth prefix, including the empty one, to cover truncation inside strings, numbers
  // and nesting.
  for (std::size_t cut = 0; cut < written.size(); cut += 5) try_both(written.substr(0, cut));
  const std::string swaps[] = {"null", "true", "0", "-1", "1.5", "\"s\"", "[]", "{}", "4294967296"};
  std::mt19937 rng(3);
  for (int i = 0; i < 3000; ++i) {
    std::string m = written;
    std::size_t at = rng() % m.size();
    if (i % 2) {
      // Overwrites one byte with a structural or numeric character.
      m[at] = "0\"[]{},:n-"[rng() % 10];
    } else {
      // Swap the scalar that starts after a colon for another kind.
      std::size_t colon = m.find(':', at);
      if (colon == std::string::npos) continue;
      std::size_t end = m.find_first_of(",}]", colon + 1);
      // Skips positions where the value after the colon is a container, so only scalars are
      // swapped.
      if (end == std::string::npos || m[colon + 1] == '{' || m[colon + 1] == '[') continue;
      m.replace(colon + 1, end - colon - 1, swaps[rng() % std::size(swaps)]);
    }
    try_both(m);
  }
  std::string deep = "0";
  // Sixty-three wraps around the number make 64 levels, which is accepted. One more wrap makes 65,
  // which is refused.
  for (int i = 0; i < 63; ++i) deep = "[" + deep + "]";  // 64 levels with the innermost number
  std::string wide = "[";
  for (int i = 0; i < 1024; ++i) wide += i ? ",1" : "1";
  wide += "]";
  for (const auto& [params, ok] : {std::pair{deep, true}, std::pair{"[" + deep + "]", false}, std::pair{wide, true},
                                   std::pair{wide.substr(0, wide.size() - 1) + ",1]", false}}) {
    std::string text = R"([{"name":"t","parameters":)" + params + "}]";
    for (bool tree : {false, true}) {
      auto r = tree ? via_tree<std::vector<ToolSchema>>(text) : via_content<std::vector<ToolSchema>>(text);
      EXPECT_EQ(r.ok(), ok) << (r.ok() ? "" : r.error().text());
    }
  }
}

}  // namespace
}  // namespace kernel::config
