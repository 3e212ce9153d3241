/*
 * Checks the reply schema's exact compact text, that it parses as JSON with a skill property
 * exactly when the flag asks for one, and that a reply of its shape reads back through
 * parse_verdict.
 */
#include <gtest/gtest.h>

#include <string>

#include "eval/harness.hpp"
#include "json/reader.hpp"

namespace kernel::eval {
namespace {

// Written out from the schema's table: every object's members in byte order of the keys.
const std::string kSchemaWithSkill =
    R"({"properties":{)"
    R"("details":{"items":{"properties":{"criterion":{"type":"string"},"feedback":{"type":"string"},)"
    R"("passed":{"type":"boolean"},"score":{"maximum":1.0,"minimum":0.0,"type":"number"}},)"
    R"("required":["criterion","passed","score","feedback"],"type":"object"},"type":"array"},)"
    R"("feedback":{"description":"concise summary; on fail, what to fix next attempt","type":"string"},)"
    R"("overall_score":{"maximum":1.0,"minimum":0.0,"type":"number"},)"
    R"("passed":{"description":"true iff all [required] criteria pass","type":"boolean"},)"
    R"("skill":{"description":"optional reusable skill distilled from a passing run",)"
    R"("properties":{"content":{"description":"markdown body, no frontmatter","type":"string"},)"
    R"("description":{"type":"string"},"name":{"description":"snake_case","type":"string"},)"
    R"("when_to_use":{"type":"string"}},"required":["name","description","content"],"type":"object"}},)"
    R"("required":["passed","overall_score","feedback"],"type":"object"})";

TEST(VerdictOutputSchema, ExactText) {
  std::string with = verdict_output_schema(true);
  std::string without = verdict_output_schema(false);
  EXPECT_EQ(with, kSchemaWithSkill);
  // The 344 characters between the two sizes are the skill member with its leading comma.
  EXPECT_EQ(with.size(), 927u);
  EXPECT_EQ(without.size(), 583u);
  // The flag removes exactly the `skill` member of the root properties.
  std::size_t skill = with.find(R"(,"skill":)");
  // The closing brace of the root properties; everything from here on follows the skill member.
  std::size_t after = with.find(R"(},"required":["passed")");
  ASSERT_NE(skill, std::string::npos);
  ASSERT_NE(after, std::string::npos);
  EXPECT_EQ(without, with.substr(0, skill) + with.substr(after));
  // A repeated call gives identical text.
  EXPECT_EQ(verdict_output_schema(true), with);
}

TEST(VerdictOutputSchema, IsJson) {
  for (bool flag : {true, false}) {
    auto parsed = json::parse_json(verdict_output_schema(flag));
    ASSERT_TRUE(parsed.ok());
    // The skill key must be found under properties for true and be absent for false.
    EXPECT_EQ((*parsed)->find("properties")->find("skill") != nullptr, flag);
  }
}

// The skill carries just the three members its schema requires, the least the verdict reader
// accepts.
TEST(VerdictOutputSchema, AcceptedByTheParser) {
  // The schema's own sample shape round-trips through the lenient reader.
  Verdict v = parse_verdict(
      R"({"passed":true,"overall_score":0.5,"feedback":"f","details":[{"criterion":"c","passed":true,"score":1.0,"feedback":""}],)"
      R"("skill":{"name":"n","description":"d","content":"c"}})");
  EXPECT_TRUE(v.passed);
  EXPECT_EQ(v.details.size(), 1u);
  EXPECT_TRUE(v.skill_candidate.has_value());
}

}  // namespace
}  // namespace kernel::eval
