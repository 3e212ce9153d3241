/*
 * Tests for the workflow record decoders: each `check_roads` row feeds one input to both the
 * buffered-content road and the value-tree road. The second string is the expected outcome on
 * content, where a leading `!` marks an error message, and a third string, where given, is the
 * tree road's outcome when it differs. Round-trip tests write randomly built specs and read them
 * back on both paths, and the hostile tests start from seeds that mix the object and array forms.
 */
#include "control/workflow.hpp"

#include <gtest/gtest.h>

#include "control/test_support.hpp"

namespace kernel::control::testing {
namespace {

// The canonical written form of a minimal node: absent optional members, empty `depends_on` and a
// null `run_spec` are all left out, so several inputs below collapse to this one string.
constexpr std::string_view kNodeG = R"({"node_id":"w1","task":{"goal":"g"}})";

TEST(WorkflowNodeDecode, FormsOnBothRoads) {
  // The payload depth bound is exactly 64: 64 brackets pass and come back byte for byte (`out64`
  // equals `meta64`), while 65 are refused.
  std::string nest64 = std::string(64, '[') + std::string(64, ']');
  std::string nest65 = std::string(65, '[') + std::string(65, ']');
  std::string meta64 = R"({"node_id":"w1","task":{"goal":"g","metadata":)" + nest64 + "}}";
  std::string meta65 = R"({"node_id":"w1","task":{"goal":"g","metadata":)" + nest65 + "}}";
  std::string out64 = R"({"node_id":"w1","task":{"goal":"g","metadata":)" + nest64 + R"(}})";
  check_roads<WorkflowNode>({
      {R"({"node_id":"w1","task":{"goal":"g"}})", kNodeG},
      {R"(["w1",{"goal":"g"}])", kNodeG},
      {R"(["w1",["g"]])", kNodeG},
      {R"({"node_id":"w1","task":{"goal":"g"},"run_spec":null,"depends_on":["a","a"]})",
       R"({"node_id":"w1","task":{"goal":"g"},"depends_on":["a","a"]})"},
      {R"(["w1"])", "!invalid length 1, expected struct WorkflowNode with 4 elements"},
      {R"([])", "!invalid length 0, expected struct WorkflowNode with 4 elements"},
      {R"(["w1",["g"],[],null,1])", "!invalid length 5, expected 4 elements in sequence",
       "!invalid length 5, expected fewer elements in array"},
      {R"({})", "!missing field `node_id`"},
      {R"({"task":{"goal":"g"}})", "!missing field `node_id`"},
      {R"({"node_id":"a"})", "!missing field `task`"},
      {R"({"node_id":"a","extra":1})", "!unknown field `extra`, expected one of `node_id`, `task`, `depends_on`, `run_spec`"},
      // Content meets members as written, the tree in byte order.
      {R"({"task":{"goal":7},"zz":1})", "!invalid type: integer `7`, expected a string"},
      {R"({"zz":1,"task":{"goal":7}})", "!unknown field `zz`, expected one of `node_id`, `task`, `depends_on`, `run_spec`",
       "!invalid type: integer `7`, expected a string"},
      {R"({"depends_on":3})", "!invalid type: integer `3`, expected a sequence"},
      {R"({"node_id":"a","node_id":"b","task":{"goal":"g"}})", "!duplicate field `node_id`",
       R"({"node_id":"b","task":{"goal":"g"}})"},
      {R"({"node_id":"a","task":{"goal":"g"},"depends_on":null})", "!invalid type: null, expected a sequence"},
      {R"({"node_id":"a","task":"g"})", "!invalid type: string \"g\", expected struct LogicalTask"},
      {R"({"node_id":"a","task":null})", "!invalid type: null, expected struct LogicalTask"},
      {"5", "!invalid type: integer `5`, expected struct WorkflowNode"},
      // Node ids by the branded rule and the reader contract.
      {R"({"node_id":"","task":["g"]})", "!wire scalar rejected: node id must not be empty"},
      {R"({"node_id":"a\tb","task":["g"]})", "!wire scalar rejected: node id must not contain control characters"},
      {R"({"node_id":"a\u0085b","task":["g"]})", "!wire scalar rejected: node id must not contain control characters"},
      {R"({"node_id":7,"task":["g"]})", "!wire scalar rejected: node id must be a branded string, got the number integer `7`"},
      {R"({"node_id":null,"task":["g"]})", "!wire scalar rejected: node id must be a branded string, got null"},
      {R"({"node_id":true,"task":["g"]})", "!invalid type: boolean `true`, expected a non-empty node id string"},
      {R"({"node_id":1.5,"task":["g"]})", "!invalid type: floating point `1.5`, expected a non-empty node id string"},
      {R"(["a",["g"],[null]])", "!wire scalar rejected: node id must be a branded string, got null"},
      // Metadata within and beyond the payload bounds.
      {meta64, out64},
      {meta65, "!wire scalar rejected: payload nests deeper than 64"},
  });
  // A node id of 256 bytes is the largest accepted; 257 is refused with the byte count in the
  // message. The long id is only tried on the content road.
  std::string id256(256, 'n');
  std::string id257(257, 'n');
  EXPECT_TRUE(via_tree<WorkflowNode>(R"({"node_id":")" + id256 + R"(","task":["g"]})").ok());
  EXPECT_EQ(outcome(via_content<WorkflowNode>(R"({"node_id":")" + id257 + R"(","task":["g"]})")),
            "!wire scalar rejected: node id is 257 bytes; the bound is 256");
}

TEST(LogicalTaskDecode, MembersAndNull) {
  // Builds a metadata array of 1025 zeros: the first `0`, then 1024 more from i = 1 through 1024.
  // That is one past the 1024-entry container bound.
  std::string wide = R"(["g",[],null,[0)";
  for (int i = 1; i < 1025; ++i) wide += ",0";
  wide += "]]";
  check_roads<LogicalTask>({
      {R"(["g",[],null,{"k":1}])", R"({"goal":"g","metadata":{"k":1}})"},
      {R"({"goal":"g","lane":"x","criteria":["c"]})", R"({"goal":"g","criteria":["c"],"lane":"x"})"},
      {R"({"goal":"","lane":null,"metadata":null})", R"({"goal":""})"},
      {R"({"goal":"g","criteria":[1]})", "!invalid type: integer `1`, expected a string"},
      {R"({"goal":"g","criteria":null})", "!invalid type: null, expected a sequence"},
      {R"({"goal":1,"goal":"x"})", "!invalid type: integer `1`, expected a string", R"({"goal":"x"})"},
      {R"({"goal":"g","lane":null,"lane":"x"})", "!duplicate field `lane`",
       R"({"goal":"g","lane":"x"})"},
      {wide, "!wire scalar rejected: payload container has 1025 entries; the bound is 1024"},
  });
}

// The written form of an agent spec with only its goal; every optional member is omitted.
constexpr std::string_view kSpecG = R"({"goal":"g"})";

TEST(LogicalAgentSpecDecode, MembersEnumerationsAndFilter) {
  check_roads<LogicalAgentSpec>({
      {R"({"goal":"g"})", kSpecG},
      {R"(["g"])", kSpecG},
      {R"({"goal":"g","role":null})", kSpecG},
      {R"([])", "!invalid length 0, expected struct LogicalAgentSpec with 9 elements"},
      {R"({})", "!missing field `goal`"},
      {R"(["g",null,null,null,null,[],null,null,null,1])", "!invalid length 10, expected 9 elements in sequence",
       "!invalid length 10, expected fewer elements in array"},
      {R"({"goal":"g","capability_filter":null})", "!invalid type: null, expected struct CapabilityFilter"},
      {R"({"goal":"g","role":null,"role":"plan"})", "!duplicate field `role`",
       R"({"goal":"g","role":"plan"})"},
      // Unit enumerations: a name or a single-key map; `{}` as a payload on content only.
      {R"({"goal":"g","role":{"plan":null}})",
       R"({"goal":"g","role":"plan"})"},
      {R"({"goal":"g","role":{"plan":{}}})",
       R"({"goal":"g","role":"plan"})",
       "!invalid type: map, expected unit"},
      {R"({"goal":"g","role":{"plan":1}})", "!invalid type: integer `1`, expected unit"},
      {R"({"goal":"g","role":{}})", "!invalid value: map, expected map with a single key"},
      {R"({"goal":"g","role":{"plan":null,"verify":null}})", "!invalid value: map, expected map with a single key"},
      {R"({"goal":"g","role":1})", "!invalid type: integer `1`, expected string or map"},
      {R"({"goal":"g","role":"Plan"})", "!unknown variant `Plan`, expected one of `explore`, `plan`, `implement`, `verify`, `custom`"},
      {R"({"goal":"g","isolation":{"read_only":null,"x":1}})", "!invalid value: map, expected map with a single key"},
      {R"({"goal":"g","isolation":"explore"})", "!unknown variant `explore`, expected one of `shared`, `read_only`, `worktree`, `remote`"},
      {R"({"goal":"g","context_inheritance":"all"})", "!unknown variant `all`, expected one of `none`, `system_only`, `full`"},
      {R"({"goal":"g","isolation":"read_only","context_inheritance":{"full":null},"verification_contract_id":"","exposure_baseline":[]})",
       R"({"goal":"g","isolation":"read_only","context_inheritance":"full","verification_contract_id":"","exposure_baseline":[]})"},
      {R"({"goal":"g","capability_filter":{"allowed_kinds":["tool",{"skill":null},"tool"],"allowed_ids":["a","a"]}})",
       R"({"goal":"g","capability_filter":{"allowed_kinds":["tool","skill","tool"],"allowed_ids":["a","a"]}})"},
      {R"({"goal":"g","capability_filter":{"allowed_kinds":["tools"]}})",
       "!unknown variant `tools`, expected one of `tool`, `skill`, `memory`, `knowledge`, `mcp_server`, `command`, `agent`"},
      {R"({"goal":"g","capability_filter":{"allowed_kinds":[null]}})", "!invalid type: null, expected string or map"},
      {R"({"goal":"g","capability_filter":{"allowed":[]}})", "!unknown field `allowed`, expected `allowed_kinds` or `allowed_ids`"},
      {R"({"goal":"g","capability_filter":{"allowed_ids":null}})", "!invalid type: null, expected a sequence"},
      {R"({"goal":"g","capability_filter":[["agent"]]})",
       R"({"goal":"g","capability_filter":{"allowed_kinds":["agent"]}})"},
  });
}

TEST(LogicalAgentSpecDecode, LoopRound) {
  // `with` and `out` build the same text; they are kept apart so an input and its expected output
  // can differ.
  auto with = [](std::string_view loop) { return std::string(R"({"goal":"g","loop_round":)") + std::string(loop) + "}"; };
  auto out = [](std::string_view loop) {
    return std::string(R"({"goal":"g","loop_round":)") + std::string(loop) + "}";
  };
  std::vector<std::string> keep;
  std::vector<Roads> rows;
  // Each row's strings are moved into `keep` and the row refers to them there, so they must
  // outlive `check_roads`. The tree outcome defaults to "=".
  auto row = [&](std::string in, std::string content, std::string tree = "=") {
    keep.push_back(std::move(in));
    keep.push_back(std::move(content));
    keep.push_back(std::move(tree));
    rows.push_back({keep[keep.size() - 3], keep[keep.size() - 2], keep[keep.size() - 1]});
  };
  // Reserving before the first row stops `keep` from reallocating and moving the strings the rows
  // point at. The 14 rows hold 42 strings, under 64; more than 21 rows would need a larger
  // reserve.
  keep.reserve(64);
  // An empty object and an empty array both give a present loop round with every member absent,
  // written back as `{}`.
  row(with("{}"), out("{}"));
  row(with("[]"), out("{}"));
  // A null loop round is no loop round at all, so the output is the bare spec.
  row(with("null"), kSpecG.data());
  // Shows the top of each range: 4294967295 is the largest u32, and the largest u64 travels as a
  // decimal string.
  row(with(R"({"max_rounds":4294967295,"min_sleep_ms":"1500","max_sleep_ms":"18446744073709551615","default_action":"x"})"),
      out(R"({"max_rounds":4294967295,"min_sleep_ms":"1500","max_sleep_ms":"18446744073709551615","default_action":"x"})"));
  // Positional loop round: max_rounds, then min_sleep_ms; a null slot is simply absent.
  row(with(R"([null,"0"])"), out(R"({"min_sleep_ms":"0"})"));
  // 4294967296 is 2^32, one past the u32 maximum.
  row(with(R"({"max_rounds":4294967296})"), "!invalid value: integer `4294967296`, expected u32");
  row(with(R"({"max_rounds":-1})"), "!invalid value: integer `-1`, expected u32");
  row(with(R"({"max_rounds":3.0})"), "!invalid type: floating point `3.0`, expected u32");
  row(with(R"({"max_rounds":"3"})"), "!invalid type: string \"3\", expected u32");
  // u64 fields refuse JSON numbers, even small ones; they must be canonical decimal strings with
  // no leading zeros and no empty value.
  row(with(R"({"min_sleep_ms":1500})"), "!wire scalar rejected: u64 must be a decimal string, got the JSON number 1500");
  row(with(R"({"min_sleep_ms":"01"})"), "!wire scalar rejected: u64 decimal string must not have leading zeros, got \"01\"");
  row(with(R"({"min_sleep_ms":""})"), "!wire scalar rejected: u64 decimal string is empty");
  // 18446744073709551616 is 2^64, one past the u64 maximum.
  row(with(R"({"max_sleep_ms":"18446744073709551616"})"),
      "!wire scalar rejected: u64 decimal string \"18446744073709551616\" is out of range");
  row(with(R"({"rounds":1})"), "!unknown field `rounds`, expected one of `max_rounds`, `min_sleep_ms`, `max_sleep_ms`, `default_action`");
  check_roads<LogicalAgentSpec>(rows);
}

TEST(WorkflowValueReaders, NamedEntries) {
  json::Arena a;
  // The arena owns every parsed node, so it must outlive each tree these checks read.
  auto tree = [&](std::string_view text) { return json::parse(text, a, json::Form::Tree).value(); };
  // A null value decodes to an empty optional and not to an error.
  auto none = LogicalAgentSpec::from_value(tree("null"));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  auto some = LogicalAgentSpec::from_value(tree(R"(["g"])"));
  ASSERT_TRUE(some.ok());
  ASSERT_TRUE(some->has_value());
  EXPECT_EQ((*some)->goal, "g");
  // A list reader requires an array: an empty array gives an empty list, and a map is refused. The
  // first bad element decides the error.
  EXPECT_EQ(outcome(workflow_node_vec_from_value(tree("[]"))), "[]");
  EXPECT_EQ(outcome(workflow_node_vec_from_value(tree("{}"))), "!invalid type: map, expected a sequence");
  EXPECT_EQ(outcome(workflow_node_vec_from_value(tree(R"([["w1",["g"]],5])"))), "!invalid type: integer `5`, expected struct WorkflowNode");
  // Node id lists keep repeats, but every element still passes the branded id rule.
  EXPECT_EQ(outcome(node_id_vec_from_value(tree(R"(["a","a"])"))), R"(["a","a"])");
  EXPECT_EQ(outcome(node_id_vec_from_value(tree(R"(["a",""])"))), "!wire scalar rejected: node id must not be empty");
  EXPECT_EQ(outcome(LogicalTask::from_value(tree(R"({"goal":"g","x":1})"))),
            "!unknown field `x`, expected one of `goal`, `criteria`, `lane`, `metadata`");
}

TEST(WorkflowSpecDecode, FormsOnBothRoads) {
  check_roads<WorkflowSpec>({
      {"{}", R"({})"},
      {"[]", R"({})"},
      {R"(["plan"])", R"({"name":"plan"})"},
      {R"(["plan",[["w1",["g"]]]])", std::string(R"({"name":"plan","nodes":[)").append(kNodeG).append("]}")},
      {R"(["plan",[],1])", "!invalid length 3, expected 2 elements in sequence", "!invalid length 3, expected fewer elements in array"},
      {R"({"name":"plan","owner":"x"})", "!unknown field `owner`, expected `name` or `nodes`"},
      {R"({"name":null})", "!invalid type: null, expected a string"},
      {R"({"nodes":{}})", "!invalid type: map, expected a sequence"},
      {"true", "!invalid type: boolean `true`, expected struct WorkflowSpec"},
  });
}

TEST(DynamicWorkflowPlanDecode, PlanAndEntries) {
  check_roads<DynamicWorkflowPlan>({
      {R"({"run_id":"r","sequence":0,"nodes":[]})", R"({"run_id":"r","sequence":0,"nodes":[]})"},
      {R"(["r",0,[]])", R"({"run_id":"r","sequence":0,"nodes":[]})"},
      {R"({"run_id":"r","nodes":[]})", "!missing field `sequence`"},
      {"{}", "!missing field `run_id`"},
      {R"(["r",0])", "!invalid length 2, expected struct DynamicWorkflowPlan with 3 elements"},
      {R"(["r",0,[],1])", "!invalid length 4, expected 3 elements in sequence", "!invalid length 4, expected fewer elements in array"},
      {R"(["r",4294967296,[]])", "!invalid value: integer `4294967296`, expected u32"},
      {R"(["r",-1,[]])", "!invalid value: integer `-1`, expected u32"},
      {R"(["r",1.0,[]])", "!invalid type: floating point `1.0`, expected u32"},
      {R"(["r","1",[]])", "!invalid type: string \"1\", expected u32"},
      {R"(["r",0,[{"node_id":"a","prompt_fingerprint":"f","replay":"x"}]])",
       R"({"run_id":"r","sequence":0,"nodes":[{"node_id":"a","prompt_fingerprint":"f","replay":"x"}]})"},
      {R"(["r",0,[["",[],"f","x"]]])",
       R"({"run_id":"r","sequence":0,"nodes":[{"node_id":"","prompt_fingerprint":"f","replay":"x"}]})"},
      // `depends_on` may be left off although required members follow it.
      {R"(["r",0,[["a"]]])", "!invalid length 2, expected struct DynamicWorkflowPlanNode with 4 elements"},
      {R"(["r",0,[["a",[]]]])", "!invalid length 2, expected struct DynamicWorkflowPlanNode with 4 elements"},
      {R"(["r",0,[["a",[],"f"]]])", "!invalid length 3, expected struct DynamicWorkflowPlanNode with 4 elements"},
      {R"(["r",0,[{"node_id":"a","prompt_fingerprint":"f"}]])", "!missing field `replay`"},
      {R"(["r",0,[{"node_id":"a","prompt_fingerprint":"f","replay":"x","status":1}]])",
       "!unknown field `status`, expected one of `node_id`, `depends_on`, `prompt_fingerprint`, `replay`"},
  });
}

TEST(WorkflowRecords, RoundTrip) {
  types::testing::Gen g;
  // Sixty random specs, each with zero to two nodes.
  for (int n = 0; n < 60; ++n) {
    WorkflowSpec spec;
    spec.name = g.text();
    for (std::uint64_t k = g.below(3); k > 0; --k) {
      WorkflowNode node;
      // Ids are drawn from "n0" to "n8", so two nodes may share an id; the decoders do not check
      // uniqueness, so the round trip still holds.
      node.node_id = wire::NodeId::make("n" + std::to_string(g.below(9))).value();
      node.task.goal = g.text();
      if (g.coin()) node.task.criteria = {g.text(), g.text()};
      if (g.coin()) node.task.lane = g.text();
      if (g.coin()) node.depends_on.push_back(wire::NodeId::make("d").value());
      if (g.coin()) {
        LogicalAgentSpec s;
        s.goal = g.text();
        // The casts draw from 0 to 4, 0 to 3 and 0 to 2, matching the enumerator counts of
        // `AgentRole`, `Isolation` and `ContextInheritance`.
        if (g.coin()) s.role = static_cast<AgentRole>(g.below(5));
        if (g.coin()) s.isolation = static_cast<Isolation>(g.below(4));
        if (g.coin()) s.context_inheritance = static_cast<ContextInheritance>(g.below(3));
        if (g.coin()) s.verification_contract_id = g.text();
        if (g.coin()) s.capability_filter.allowed_kinds = {types::CapabilityKind::Agent, types::CapabilityKind::Tool};
        // An empty baseline differs from an absent one, and both must survive the round trip.
        if (g.coin()) s.exposure_baseline = std::vector<std::string>{};
        if (g.coin()) {
          LogicalLoopRoundSpec l;
          // The cast keeps only the low 32 bits of the drawn value, so the full u32 range is
          // exercised.
          if (g.coin()) l.max_rounds = static_cast<std::uint32_t>(g.next());
          if (g.coin()) l.min_sleep_ms = g.next();  // beyond 2^53 as often as not
          if (g.coin()) l.default_action = g.text();
          s.loop_round = l;
        }
        node.run_spec = s;
      }
      spec.nodes.push_back(std::move(node));
    }
    // Each spec is written and read back on both the content and the tree path.
    types::testing::round_trip(spec, json::Path::Content);
    types::testing::round_trip(spec, json::Path::Tree);
  }
}

TEST(WorkflowRecords, HostileInput) {
  types::testing::survives_hostile<WorkflowSpec>(
      R"({"name":"p","nodes":[{"node_id":"w1","task":{"goal":"g","criteria":["c"],"metadata":{"k":[1,2.5]}},"depends_on":["w0"],)"
      R"("run_spec":{"goal":"g","role":{"plan":null},"capability_filter":[["tool"],["x"]],"loop_round":[1,"20","30","x"]}}]})");
  // The plan seed mixes an array node entry with an object entry in the same list.
  types::testing::survives_hostile<DynamicWorkflowPlan>(R"(["r",3,[["a",["b"],"f","executed"],{"node_id":"b","prompt_fingerprint":"g","replay":"x"}]])");
}

}  // namespace
}  // namespace kernel::control::testing
