// The judge's system and user texts.
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "eval/harness.hpp"

namespace kernel::eval {
namespace {

// The system text: head, the details sample, the optional skill instruction, and the
// brace that closes the sample reply (so the skill sample sits inside the reply object).
constexpr std::string_view kSystemHead =
    "You are an impartial evaluator. Assess whether the agent's output meets the goal and criteria.\n"
    "[required] criteria must ALL pass for overall passed=true.\n"
    "[optional] criteria contribute to overall_score but do not block passing.\n"
    "Respond with JSON only:\n"
    R"({"passed":bool,"overall_score":0.0-1.0,"feedback":"concise summary","details":)";
constexpr std::string_view kDetailsSample =
    R"([{"criterion":"...","passed":bool,"score":0.0-1.0,"feedback":"..."}])";
constexpr std::string_view kSkillInstruction =
    "\nIf passed=true and the approach is reusable, add a \"skill\" field:\n"
    R"~({"name":"snake_case","description":"one sentence","when_to_use":"optional hint","content":"markdown body (no frontmatter)"})~";
constexpr std::string_view kSystemClose = "}";

constexpr std::string_view kNoCriteria = "No explicit criteria \xE2\x80\x94 use general quality judgement.";

void append_uint(std::uint64_t v, std::string& out) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

float to_f32(double x) {
  // Halfway between the largest float and 2^128: from here on the nearest float is an
  // infinity (the tie goes to the even side, which is the infinity).
  constexpr double kOverflowEdge = 0x1.ffffffp+127;
  constexpr float kMax = std::numeric_limits<float>::max();
  if (std::isnan(x)) return std::numeric_limits<float>::quiet_NaN();
  double mag = std::fabs(x);
  constexpr float kInf = std::numeric_limits<float>::infinity();
  if (mag >= kOverflowEdge) return x > 0 ? kInf : -kInf;
  if (mag > static_cast<double>(kMax)) return x > 0 ? kMax : -kMax;
  return static_cast<float>(x);
}

std::string format_weight(float weight) {
  // A float widens to a double exactly, and fixed formatting rounds the exact binary
  // value, ties to even. 64 bytes hold the widest float (39 integer digits) with sign.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, static_cast<double>(weight), std::chars_format::fixed, 1);
  return std::string(buf, r.ptr);
}

std::string evaluator_system_text(bool extract_skill_on_pass) {
  std::string out;
  out.reserve(kSystemHead.size() + kDetailsSample.size() + kSkillInstruction.size() + kSystemClose.size());
  out += kSystemHead;
  out += kDetailsSample;
  if (extract_skill_on_pass) out += kSkillInstruction;
  out += kSystemClose;
  return out;
}

std::string criteria_block(std::span<const Criterion> criteria) {
  if (criteria.empty()) return std::string(kNoCriteria);
  std::string out;
  std::uint64_t number = 0;
  for (const Criterion& c : criteria) {
    if (number != 0) out += '\n';
    append_uint(++number, out);
    out += ". ";
    out += c.required ? "[required]" : "[optional]";
    // Shown only when the weight is off 1.0 by more than 0.01, compared in float; a NaN
    // weight fails the comparison and is never shown.
    if (std::fabs(c.weight - 1.0f) > 0.01f) {
      out += " weight=";
      out += format_weight(c.weight);
    }
    out += c.text;
  }
  return out;
}

std::string evaluator_user_text(std::string_view goal, std::span<const Criterion> criteria, std::string_view result,
                                std::uint32_t attempt) {
  std::string block = criteria_block(criteria);
  std::string out;
  out.reserve(goal.size() + block.size() + result.size() + 64);
  out += "## Goal\n";
  out += goal;
  out += "\n\n## Criteria\n";
  out += block;
  out += "\n\n## Agent Output (attempt ";
  append_uint(attempt, out);
  out += ")\n";
  out += result;
  return out;
}

EvalMessages build_eval_messages(std::string_view goal, std::span<const Criterion> criteria, std::string_view result,
                                 std::uint32_t attempt, bool extract_skill_on_pass) {
  return EvalMessages{evaluator_system_text(extract_skill_on_pass), evaluator_user_text(goal, criteria, result, attempt)};
}

}  // namespace kernel::eval
