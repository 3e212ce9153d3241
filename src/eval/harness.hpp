// The evaluation harness: a host has a language model judge one attempt of an agent.
//
// `build_eval_messages` writes the judge's system and user texts, `parse_verdict` reads
// the judge's reply leniently into a `Verdict` (it never fails), and
// `verdict_output_schema` gives the JSON Schema of that reply. All three are pure.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kernel::eval {

// One acceptance criterion as the host gave it; unreadable attributes keep these defaults.
struct Criterion {
  std::string text;
  bool required = true;
  float weight = 1.0f;
};

struct EvalMessages {
  std::string system;
  std::string user;
};

// The judge's system text; the skill instruction is included only when asked for.
std::string evaluator_system_text(bool extract_skill_on_pass);
// One numbered line per criterion, or the general-judgement sentence when there are none.
std::string criteria_block(std::span<const Criterion> criteria);
std::string evaluator_user_text(std::string_view goal, std::span<const Criterion> criteria, std::string_view result,
                                std::uint32_t attempt);
EvalMessages build_eval_messages(std::string_view goal, std::span<const Criterion> criteria, std::string_view result,
                                 std::uint32_t attempt, bool extract_skill_on_pass);

// The weight in fixed notation with one decimal, rounded from the exact 32-bit value with
// ties to the even digit ("0.2" for 0.25, "inf" for an infinity).
std::string format_weight(float weight);
// The double narrowed to the nearest 32-bit float (ties to even); beyond the 32-bit range
// an infinity of the same sign.
float to_f32(double x);

struct CriterionResult {
  std::string criterion;
  bool passed = false;
  float score = 0.0f;
  std::string feedback;
};

struct SkillCandidate {
  std::string name;
  std::string description;
  std::optional<std::string> when_to_use;
  std::string content;
};

inline constexpr std::string_view kNoFeedback = "No feedback provided.";

struct Verdict {
  bool passed = false;
  float overall_score = 0.0f;
  std::string feedback{kNoFeedback};
  std::vector<CriterionResult> details;
  std::optional<SkillCandidate> skill_candidate;
};

// Reads the JSON object inside the reply (prose and code fences around it are dropped);
// every missing or ill-typed key takes its default, and unreadable text gives the
// all-default failing verdict.
Verdict parse_verdict(std::string_view content);

// The compact JSON Schema of the judge's reply, members in byte order of their keys.
std::string verdict_output_schema(bool extract_skill_on_pass);

}  // namespace kernel::eval
