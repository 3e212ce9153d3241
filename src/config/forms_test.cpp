// Form independence and robustness of the authored decoders and resolution.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

#include "config/resolve.hpp"
#include "config/test_support.hpp"
#include "types/test_support.hpp"

namespace kernel::config {
namespace {

using testing::kRichConfig;

// The canonical bytes a document resolves to, or "!" and the refusal.
std::string resolved_bytes(std::string_view text) {
  // Decoding failures and resolution refusals both become a string starting with "!", so each test
  // compares a single string whatever the outcome.
  auto d = types::testing::via_content<OperationConfig>(text);
  if (!d.ok()) return "!" + d.error().text();
  // Every document is resolved against the same baseline configuration and kAbsoluteLimits, so
  // only the text varies between calls.
  auto r = resolve_operation_config(*d, baseline_config(), kAbsoluteLimits);
  if (!r.ok()) return "!" + r.error().message;
  std::string out;
  // A configuration that resolves but cannot be written shows up as "!unwritable", not as an empty
  // string.
  if (!r->write_canonical(out).ok()) return "!unwritable";
  return out;
}

// The rich document as an 18-element array, some sections in their array form.
std::string rich_as_array() {
  // Each section listed here replaces the same section of the rich document with its array form.
  // Positions are by member, and null marks a member left out. Example: scheduler_policy
  // [500,null,null,null,7] gives the first and fifth members only.
  const std::map<std::string_view, std::string> overrides = {
      {"scheduler_policy", R"([500,null,null,null,7])"},
      {"resource_quota", R"([2,6,2,30,[5,"1000"]])"},
      {"budget_grant", R"(["res-1","500000",4,null])"},
      {"signal_policy", R"([32,"30000",true])"},
      {"payload_policy", R"([8192,512])"},
      {"memory_policy", R"([null,8,null,null,null,"3"])"},
      {"recovery_policy", R"([3,null,["100","400"]])"},
      {"governance_policy",
       R"(["deny",[["read_*","allow"],["*_admin",{"ask_user":{}}]],["rm"],[["search",10,"60000"]],)"
       R"([["required","search","query"],[1,"search","mode",["fast","deep"]],)"
       R"({"max_micros":50000000,"tool":"search","kind":2,"param_path":"limit","min_micros":-1000000}],true])"},
      {"tool_catalog",
       R"([["search","Search the corpus",{"required":["query"],"type":"object","properties":{"query":{"type":"string"},)"
       R"("limit":{"type":"integer"}}}],["read_file","",{"type":"object","properties":{"path":{"type":"string"}}}],["rm","",null]])"},
      {"verification_contracts", R"([["c1",[["draft",["search"]],["final",["research"]]]],["c2",[["only"]]]])"},
      {"feature_policy", R"([true,true,true,["search"]])"},
      {"host_effect_support",
       R"([[{"call_provider":null},"execute_tools","request_approval","spawn_tasks","preempt_tasks","persist_memory",)"
       R"("query_memory","archive_page_out","load_payload","evaluate_milestone"]])"},
  };
  json::Arena arena;
  // Sections with no override are copied from the parsed object form of kRichConfig.
  auto doc = json::parse(kRichConfig, arena, json::Form::Content);
  EXPECT_TRUE(doc.ok());
  std::string out = "[";
  // OperationConfig's member names, in declaration order, fix the array positions of the output.
  const auto& names = describe(json::Tag<OperationConfig>{}).names;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ',';
    if (auto it = overrides.find(names[i]); it != overrides.end()) {
      out += it->second;
      continue;
    }
    bool found = false;
    // Every member is scanned instead of stopping at the first match, so a repeated key would be
    // written twice.
    for (const json::Member& m : doc->map())
      if (m.key == names[i]) {
        json::write_compact(m.value, out);
        found = true;
      }
    // A section the rich document lacks becomes null at its position, which the decoders read as
    // not given.
    if (!found) out += "null";
  }
  return out + "]";
}

// Twenty key shufflings, the array form and a shuffled array form must all resolve to the same
// canonical bytes as the original object.
TEST(ConfigForms, RichConfigurationResolvesAlike) {
  const std::string want = resolved_bytes(kRichConfig);
  // Without this guard, a refused rich document would let every variant pass by matching the same
  // refusal text.
  ASSERT_NE(want[0], '!') << want;
  for (std::uint32_t seed = 1; seed <= 20; ++seed)
    EXPECT_EQ(resolved_bytes(testing::shuffled(kRichConfig, seed)), want) << "seed " << seed;
  EXPECT_EQ(resolved_bytes(rich_as_array()), want);
  EXPECT_EQ(resolved_bytes(testing::shuffled(rich_as_array(), 7)), want);
}

// Each text in `same` mixes nulls, empty objects, empty arrays and array forms. Each must resolve
// to exactly the bytes of the minimal document that declares only call_provider support.
TEST(ConfigForms, NullsAndEmptyFormsMeanNotGiven) {
  const std::string want = resolved_bytes(R"({"host_effect_support":{"supported":["call_provider"]}})");
  const std::string_view same[] = {
      R"({"artifact_set_binding":null,"execution_policy":null,"budget_grant":null,"memory_access":null,)"
      R"("host_effect_support":{"supported":[{"call_provider":{}}]}})",
      R"({"execution_policy":{"max_turns":null,"repeat_fuse":null},"governance_policy":{},"scheduler_policy":[],)"
      R"("context_policy":[null,null],"recovery_policy":{"tail_bounds":{}},"payload_policy":[],"memory_policy":{},)"
      R"("feature_policy":{"stable_core_tool_ids":null},"tool_catalog":[],"skill_catalog":[],"verification_contracts":[],)"
      R"("host_effect_support":[["call_provider"]]})",
      R"([null,null,null,null,null,null,null,null,null,null,null,null,null,[],[],[],null,[["call_provider"]]])",
  };
  for (std::string_view text : same) EXPECT_EQ(resolved_bytes(text), want) << text;
}

// Random byte edits and truncations never crash; each outcome is a refusal text or a
// configuration that writes.
TEST(ConfigForms, MutationsRefuseCleanly) {
  // The rich document is rewritten compactly, so the cut points and edit positions below fall in
  // dense JSON.
  std::string base;
  {
    json::Arena arena;
    auto n = json::parse(kRichConfig, arena, json::Form::Content);
    ASSERT_TRUE(n.ok());
    json::write_compact(*n, base);
  }
  // Every third prefix, starting with the empty one, must be refused with a nonempty message.
  for (std::size_t cut = 0; cut < base.size(); cut += 3) {
    std::string r = resolved_bytes(std::string_view(base).substr(0, cut));
    EXPECT_EQ(r[0], '!');
    EXPECT_GT(r.size(), 1u);
  }
  // The edit characters are JSON structural and numeric characters, plus 'x' and a backslash.
  const std::string alphabet = "0123456789-.eE\"[]{},:ntfx\\ ";
  // The fixed seed makes the 3000 mutations the same on every run.
  std::mt19937 rng(42);
  for (int i = 0; i < 3000; ++i) {
    std::string m = base;
    int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) m[rng() % m.size()] = alphabet[rng() % alphabet.size()];
    std::string r = resolved_bytes(m);
    // A mutated document may still resolve, in which case r holds canonical bytes. Only refusals
    // are checked for a message.
    ASSERT_FALSE(r.empty());
    if (r[0] == '!') {
      EXPECT_GT(r.size(), 1u);
    }
  }
}

TEST(ConfigForms, PatchMutationsRefuseCleanly) {
  const std::string base =
      R"({"expected_revision":"0","patch":{"kind":"replace_governance_policy","policy":{"default_action":"deny",)"
      R"("rules":[["a*","ask_user"]],"constraints":[{"kind":"range","tool":"t","param_path":"p","min_micros":1}]}}})";
  const std::string alphabet = "0123456789-.\"[]{},:ntf ";
  std::mt19937 rng(7);
  for (int i = 0; i < 3000; ++i) {
    std::string m = base;
    // Every fourth round truncates the text to a random length; the other rounds replace one byte.
    if (i % 4 == 0) m.resize(rng() % m.size());
    else m[rng() % m.size()] = alphabet[rng() % alphabet.size()];
    auto cmd = types::testing::via_content<ApplyPolicyPatchCommand>(m);
    if (!cmd.ok()) {
      EXPECT_FALSE(cmd.error().text().empty());
      continue;
    }
    // Each round starts from a fresh baseline at revision 0, so a refused patch is compared
    // against an untouched configuration.
    ResolvedOperationConfig live = baseline_config();
    std::uint64_t revision = 0;
    std::string before;
    ASSERT_TRUE(live.write_canonical(before).ok());
    auto r = apply_live_policy_patch(live, revision, *cmd);
    // Only refusals are checked: they must leave the canonical bytes unchanged and the revision at
    // 0.
    if (!r.ok()) {
      std::string after;
      ASSERT_TRUE(live.write_canonical(after).ok());
      EXPECT_EQ(after, before);
      EXPECT_EQ(revision, 0u);
    }
  }
}

}  // namespace
}  // namespace kernel::config
