/*
 * Checks every CoreError display text. This covers rho rounding, quotes inserted unescaped, the
 * largest uint64, and serialization errors with and without a position. It also checks that fmt
 * appends to existing text rather than replacing it.
 */
#include "types/core_error.hpp"

#include <gtest/gtest.h>

#include "json/decode.hpp"

namespace kernel::types {
namespace {

TEST(CoreError, DisplayTexts) {
  using E = CoreError;
  // Parsing "[" as u32 fails with an error that carries a position. That gives the Serialization
  // case whose text ends in line and column.
  auto positioned = json::from_json<std::uint32_t>("[");
  ASSERT_FALSE(positioned.ok());
  struct Case {
    CoreError e;
    std::string_view want;
  };
  const Case cases[] = {
      {E{E::ContextPressure{0.8}}, "context pressure exceeded: rho=0.80"},
      {E{E::ContextPressure{1}}, "context pressure exceeded: rho=1.00"},
      {E{E::ContextPressure{0.956}}, "context pressure exceeded: rho=0.96"},
      {E{E::ContextPressure{12345.678}}, "context pressure exceeded: rho=12345.68"},
      {E{E::ToolDenied{"shell", "not granted"}}, "tool 'shell' denied by governance: not granted"},
      {E{E::ToolDenied{"x\"y", ""}}, "tool 'x\"y' denied by governance: "},
      {E{E::SignalRouting{"no route"}}, "signal routing failed: no route"},
      {E{E::OrchestrationCycle{}}, "orchestration cycle detected in task graph"},
      {E{E::TokenBudgetExhausted{1200, 1000}}, "token budget exhausted: used=1200, limit=1000"},
      {E{E::TokenBudgetExhausted{18446744073709551615u, 0}}, "token budget exhausted: used=18446744073709551615, limit=0"},
      {E{E::InvalidConfiguration{"node a depends on itself"}}, "invalid configuration: node a depends on itself"},
      {E{E::SessionNotFound{"s-1"}}, "session not found: s-1"},
      {E{E::Serialization{json::Error::missing_field("id")}}, "serialization error: missing field `id`"},
      {E{E::Serialization{positioned.error()}}, "serialization error: invalid type: sequence, expected u32 at line 1 column 0"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.e.text(), c.want);
  // The prefix must survive, which shows that fmt appends.
  std::string out = "prefix: ";
  CoreError{E::OrchestrationCycle{}}.fmt(out);
  EXPECT_EQ(out, "prefix: orchestration cycle detected in task graph");
}

}  // namespace
}  // namespace kernel::types
