/*
 * Checks the budget records through table rows. Each row pairs an input document with either its
 * expected written form or, after a leading !, the expected refusal text. check_tree decodes on
 * the tree path, the round-trip test feeds random values back through encoding and decoding, and
 * the hostile test asks only that bad input be refused. The last test pins the message format of
 * the metadata refusals.
 */
#include "types/budget.hpp"

#include <gtest/gtest.h>

#include "types/test_support.hpp"

namespace kernel::types {
namespace {

// Expected written forms list members in declaration order. canonical_bytes instead sorts the
// keys.
constexpr std::string_view kEmpty =
    R"({"tokens":null,"cost_microunits":null,"turns":null,"wall_ms":null,"child_tasks":null,"concurrent_children":null,"tool_calls":null,"memory_writes":null,"object_bytes":null})";

TEST(ResourceBudget, DecodesFromValue) {
  // Numbers above the u64 range are read as floating point, so 2^64 fails as a float rather than
  // as an out-of-range integer. With turns -1 and tokens -2, the tokens error is reported because
  // the tree path takes keys in byte order. A short array names the nine expected elements, while
  // a long one only says fewer.
  testing::check_tree<ResourceBudget>({
      {"{}", kEmpty},
      {kEmpty, kEmpty},
      {"[null,null,null,null,null,null,null,null,null]", kEmpty},
      {R"({"deadline_ms":5,"tokens":18446744073709551615,"turns":4294967295})",
       R"({"tokens":18446744073709551615,"cost_microunits":null,"turns":4294967295,"wall_ms":null,"child_tasks":null,"concurrent_children":null,"tool_calls":null,"memory_writes":null,"object_bytes":null})"},
      {"[1,2,3,4,5,6,7,8,9]",
       R"({"tokens":1,"cost_microunits":2,"turns":3,"wall_ms":4,"child_tasks":5,"concurrent_children":6,"tool_calls":7,"memory_writes":8,"object_bytes":9})"},
      // refusals
      {R"({"tokens":18446744073709551616})", "!invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {R"({"tokens":-1})", "!invalid value: integer `-1`, expected u64"},
      {R"({"turns":4294967296})", "!invalid value: integer `4294967296`, expected u32"},
      {R"({"tokens":5.0})", "!invalid type: floating point `5.0`, expected u64"},
      {R"({"tokens":1e3})", "!invalid type: floating point `1000.0`, expected u64"},
      {R"({"tokens":"5"})", "!invalid type: string \"5\", expected u64"},
      {R"({"turns":-1,"tokens":-2})", "!invalid value: integer `-2`, expected u64"},
      {"[null,null,null,null,null,null,null,null]", "!invalid length 8, expected struct ResourceBudget with 9 elements"},
      {"[null,null,null,null,null,null,null,null,null,null]", "!invalid length 10, expected fewer elements in array"},
      {"null", "!invalid type: null, expected struct ResourceBudget"},
  });
}

// Keys come out sorted by bytes, and every absent limit is kept as null rather than dropped.
TEST(ResourceBudget, CanonicalFormHoldsAllNine) {
  ResourceBudget b;
  b.turns = 3;
  EXPECT_EQ(*json::canonical_bytes(b),
            R"({"child_tasks":null,"concurrent_children":null,"cost_microunits":null,"memory_writes":null,"object_bytes":null,"tokens":null,"tool_calls":null,"turns":3,"wall_ms":null})");
}

// Unlike the budget, every factor is required, null is refused rather than read as absent, and an
// extra member is refused.
TEST(SchedulingFactors, DecodesFromValue) {
  testing::check_tree<SchedulingFactors>({
      {R"({"deadline_urgency":1,"process_priority":2,"resource_pressure":3,"budget_pressure":4})",
       R"({"deadline_urgency":1,"process_priority":2,"resource_pressure":3,"budget_pressure":4})"},
      {"[1,2,3,4]", R"({"deadline_urgency":1,"process_priority":2,"resource_pressure":3,"budget_pressure":4})"},
      {R"({"deadline_urgency":1,"process_priority":2,"resource_pressure":3})", "!missing field `budget_pressure`"},
      {R"({"deadline_urgency":1,"process_priority":2,"resource_pressure":3,"budget_pressure":4,"weight":5})",
       "!unknown field `weight`, expected one of `deadline_urgency`, `process_priority`, `resource_pressure`, `budget_pressure`"},
      {R"({"deadline_urgency":null,"process_priority":2,"resource_pressure":3,"budget_pressure":4})",
       "!invalid type: null, expected u64"},
      {R"({"budget_pressure":-4})", "!invalid value: integer `-4`, expected u64"},
      {"[1,2,3]", "!invalid length 3, expected struct SchedulingFactors with 4 elements"},
      {"[1,2,3,4,5]", "!invalid length 5, expected fewer elements in array"},
      {"null", "!invalid type: null, expected struct SchedulingFactors"},
  });
}

TEST(WorkflowNodeMetadata, ErrorsNameTheNode) {
  auto node = wire::NodeId::make("wf-a").value();
  auto budget = json::parse_json(R"("big")").value();
  auto decoded = ResourceBudget::from_value(budget.root());
  ASSERT_FALSE(decoded.ok());
  auto e = requested_budget_error(node, decoded.error());
  EXPECT_EQ(e.code, wire::KernelErrorCode::InvalidConfig);
  EXPECT_EQ(e.message,
            "workflow node NodeId(\"wf-a\") metadata.requested_budget is malformed: invalid type: string \"big\", expected "
            "struct ResourceBudget");
  // Quotes and backslashes in the node id are escaped inside NodeId("…"), so a"b\c appears as
  // a\"b\\c.
  auto quoted = wire::NodeId::make("a\"b\\c").value();
  EXPECT_EQ(requested_capabilities_error(quoted, json::Error::missing_field("id")).message,
            "workflow node NodeId(\"a\\\"b\\\\c\") metadata.requested_capabilities is malformed: missing field `id`");
  EXPECT_EQ(scheduling_factors_error(node, json::Error::missing_field("budget_pressure")).message,
            "workflow node NodeId(\"wf-a\") metadata.scheduling_factors is malformed: missing field `budget_pressure`");
}

TEST(ResourceBudget, RoundTrip) {
  testing::Gen g;
  // Shifting a random word right by a random count gives values of many bit lengths, not only ones
  // near the top of the range. The u32 values come from truncating a 64-bit word.
  auto u64 = [&]() { return g.coin() ? std::optional(g.next() >> g.below(64)) : std::nullopt; };
  auto u32 = [&]() { return g.coin() ? std::optional(static_cast<std::uint32_t>(g.next())) : std::nullopt; };
  for (int i = 0; i < 200; ++i) {
    ResourceBudget b{u64(), u64(), u32(), u64(), u32(), u32(), u64(), u64(), u64()};
    testing::round_trip(b, json::Path::Tree);
    // Shifting by 40 leaves at most 24 bits for process_priority, and resource_pressure stays at
    // its zero default.
    testing::round_trip(SchedulingFactors{g.next(), g.next() >> 40, 0, g.below(9)}, json::Path::Tree);
  }
}

TEST(ResourceBudget, HostileInputsAreRefusedNotCrashes) {
  // The seed mixes a set limit, a null limit and an unknown member holding nested data.
  testing::survives_hostile<ResourceBudget>(R"({"tokens":1,"turns":2,"object_bytes":null,"x":[{"y":1}]})");
  testing::survives_hostile<SchedulingFactors>("[1,2,3,4]");
}

}  // namespace
}  // namespace kernel::types
