/*
 * Pins the evaluator prompt texts byte for byte: the system text with and without the skill
 * instruction, one-decimal weight formatting, double-to-float narrowing, the numbered criteria
 * lines and the user-text template. Each table test runs every row through the function and
 * streams the input on a mismatch, so a failure names its row.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "eval/harness.hpp"

namespace kernel::eval {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The expected system text with the skill flag on; the brace after the skill sample closes the
// reply object, which gives the final "}}".
const std::string kSystemWithSkill =
    "You are an impartial evaluator. Assess whether the agent's output meets the goal and criteria.\n"
    "[required] criteria must ALL pass for overall passed=true.\n"
    "[optional] criteria contribute to overall_score but do not block passing.\n"
    "Respond with JSON only:\n"
    "{\"passed\":bool,\"overall_score\":0.0-1.0,\"feedback\":\"concise summary\",\"details\":"
    "[{\"criterion\":\"...\",\"passed\":bool,\"score\":0.0-1.0,\"feedback\":\"...\"}]\n"
    "If passed=true and the approach is reusable, add a \"skill\" field:\n"
    "{\"name\":\"snake_case\",\"description\":\"one sentence\",\"when_to_use\":\"optional hint\","
    "\"content\":\"markdown body (no frontmatter)\"}}";

TEST(EvaluatorSystemText, ExactTextAndLengths) {
  std::string with = evaluator_system_text(true);
  std::string without = evaluator_system_text(false);
  EXPECT_EQ(with, kSystemWithSkill);
  // The sizes add up: 330 head characters, 68 for the details sample, 190 for the skill
  // instruction and 1 closing brace give 589; without the instruction, 399.
  EXPECT_EQ(with.size(), 589u);
  EXPECT_EQ(without.size(), 399u);
  EXPECT_TRUE(with.ends_with("}}"));
  EXPECT_TRUE(without.ends_with("]}"));
  // Without the flag only the skill instruction (190 characters, before the closing brace) goes.
  EXPECT_EQ(without, with.substr(0, 398) + "}");
  EXPECT_EQ(with.substr(330, 68), R"([{"criterion":"...","passed":bool,"score":0.0-1.0,"feedback":"..."}])");
}

TEST(FormatWeight, OneDecimalTiesToEven) {
  struct Case {
    float weight;
    const char* text;
  };
  // 0.25, 0.75 and 1.25 are exact binary halves, so they round to the even digit: 0.2, 0.8, 1.2.
  // Negative zero keeps its sign, and the smallest denormal rounds to 0.0.
  const Case cases[] = {
      {2.0f, "2.0"},       {0.5f, "0.5"},        {0.25f, "0.2"},   {0.75f, "0.8"},  {1.25f, "1.2"},
      {0.333f, "0.3"},     {-1.0f, "-1.0"},      {0.0f, "0.0"},    {-0.0f, "-0.0"},
      // Not ties: the exact float lies just above or below the halfway decimal.
      {0.05f, "0.1"},      {0.15f, "0.2"},       {0.35f, "0.3"},   {1.35f, "1.4"},  {-0.25f, "-0.2"},
      {kInf, "inf"},       {-kInf, "-inf"},      {1e10f, "10000000000.0"},
      {std::numeric_limits<float>::max(), "340282346638528859811704183484516925440.0"},
      {std::numeric_limits<float>::denorm_min(), "0.0"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_weight(c.weight), c.text) << c.weight;
}

TEST(ToF32, NarrowsToNearestAndOverflowsToInfinity) {
  constexpr float kMax = std::numeric_limits<float>::max();
  struct Case {
    double x;
    float want;
  };
  // These rows bracket the overflow edge: the largest float maps to itself, a value between it and
  // the halfway point 0x1.ffffffp+127 clamps to it, the halfway point and beyond become infinity,
  // and 1e-50 underflows to zero.
  const Case cases[] = {
      {0.85, 0.85f},
      {1.0, 1.0f},
      {-2.0, -2.0f},
      {1e39, kInf},
      {-1e39, -kInf},
      {1e308, kInf},
      {static_cast<double>(kMax), kMax},
      {0x1.fffffefp+127, kMax},    // above the largest float, below the halfway point
      {0x1.ffffffp+127, kInf},     // exactly halfway: ties to the even side, the infinity
      {-0x1.ffffffp+127, -kInf},
      {1e-50, 0.0f},
  };
  for (const Case& c : cases) EXPECT_EQ(to_f32(c.x), c.want) << c.x;
  // NaN compares unequal to itself, so it is checked with isnan instead of EXPECT_EQ.
  EXPECT_TRUE(std::isnan(to_f32(std::numeric_limits<double>::quiet_NaN())));
}

TEST(CriteriaBlock, Lines) {
  struct Case {
    std::vector<Criterion> criteria;
    const char* block;
  };
  // No space separates the tag or weight from the criterion text. A weight of 1.02 passes the
  // threshold yet prints as 1.0 after one-decimal rounding, while 1.005 and 0.995 stay within 0.01
  // and print nothing.
  const Case cases[] = {
      {{}, "No explicit criteria \xE2\x80\x94 use general quality judgement."},
      {{{"tests pass", true, 1.0f}}, "1. [required]tests pass"},
      {{{"a", true, 1.0f}, {"b", false, 0.5f}}, "1. [required]a\n2. [optional] weight=0.5b"},
      // The weight piece appears only beyond 0.01 of 1.0, computed in float.
      {{{"x", true, 1.005f}}, "1. [required]x"},
      {{{"x", true, 0.995f}}, "1. [required]x"},
      {{{"x", true, 1.02f}}, "1. [required] weight=1.0x"},
      {{{"x", true, 2.0f}}, "1. [required] weight=2.0x"},
      {{{"x", true, 0.25f}}, "1. [required] weight=0.2x"},
      {{{"x", true, -1.0f}}, "1. [required] weight=-1.0x"},
      {{{"x", true, kInf}}, "1. [required] weight=infx"},
      {{{"x", true, kNaN}}, "1. [required]x"},
      // Empty texts keep their number; texts go in verbatim, line breaks and braces included.
      {{{"", true, 1.0f}, {"", false, 1.0f}, {"c", true, 1.0f}}, "1. [required]\n2. [optional]\n3. [required]c"},
      {{{"line one\nline {two}", true, 1.0f}}, "1. [required]line one\nline {two}"},
  };
  for (const Case& c : cases) EXPECT_EQ(criteria_block(c.criteria), c.block);
}

TEST(CriteriaBlock, NumbersPastNine) {
  // Twelve value-initialised criteria render as required with no weight and empty text, so the
  // block holds only numbered tags, and the tail shows numbers widening past one digit.
  std::vector<Criterion> many(12);
  std::string block = criteria_block(many);
  EXPECT_TRUE(block.starts_with("1. [required]\n2. [required]\n"));
  EXPECT_TRUE(block.ends_with("\n10. [required]\n11. [required]\n12. [required]"));
}

TEST(EvaluatorUserText, Template) {
  std::vector<Criterion> criteria = {{"be brief", true, 1.0f}};
  EXPECT_EQ(evaluator_user_text("Write a haiku", criteria, "old pond", 3),
            "## Goal\nWrite a haiku\n\n## Criteria\n1. [required]be brief\n\n## Agent Output (attempt 3)\nold pond");
  // With an empty goal and result the headings still appear, and the text ends right after the
  // attempt line.
  EXPECT_EQ(evaluator_user_text("", {}, "", 0),
            "## Goal\n\n\n## Criteria\nNo explicit criteria \xE2\x80\x94 use general quality judgement.\n\n"
            "## Agent Output (attempt 0)\n");
  // Goal and result are copied verbatim, headings and braces included, and the attempt prints the
  // full 32-bit maximum.
  EXPECT_EQ(evaluator_user_text("## g {x}", {}, "} ## r {", 4294967295u),
            "## Goal\n## g {x}\n\n## Criteria\nNo explicit criteria \xE2\x80\x94 use general quality judgement.\n\n"
            "## Agent Output (attempt 4294967295)\n} ## r {");
}

TEST(BuildEvalMessages, SystemThenUser) {
  std::vector<Criterion> criteria = {{"c", false, 0.5f}};
  // The pair must equal the two texts built separately, so building the messages adds nothing of
  // its own.
  EvalMessages m = build_eval_messages("g", criteria, "r", 2, false);
  EXPECT_EQ(m.system, evaluator_system_text(false));
  EXPECT_EQ(m.user, evaluator_user_text("g", criteria, "r", 2));
}

}  // namespace
}  // namespace kernel::eval
