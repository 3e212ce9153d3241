// Any bytes as a judge model's reply through parse_verdict, and, cut at '\n', as the goal,
// the result and the criteria (one a line, "?" first for an optional one) of
// build_eval_messages. Both are pure: the same bytes give the same answer, and the texts
// built carry the goal and the result as given.
#include "eval/harness.hpp"
#include "support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kernel;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const eval::Verdict a = eval::parse_verdict(bytes);
  const eval::Verdict b = eval::parse_verdict(bytes);
  if (a.passed != b.passed || a.feedback != b.feedback || a.details.size() != b.details.size() ||
      a.skill_candidate.has_value() != b.skill_candidate.has_value() ||
      !(a.overall_score == b.overall_score || (a.overall_score != a.overall_score && b.overall_score != b.overall_score)))
    fuzz::contract_broken("parse_verdict read the same reply two ways", bytes);

  auto lines = fuzz::split_lines(bytes);
  if (lines.size() < 2) return 0;
  std::vector<eval::Criterion> criteria;
  for (std::size_t i = 2; i < lines.size() && criteria.size() < 64; ++i) {
    eval::Criterion c;
    c.required = !(lines[i].starts_with("?"));
    c.text = c.required ? lines[i] : lines[i].substr(1);
    c.weight = static_cast<float>(lines[i].size() % 7) / 2.0f;
    criteria.push_back(std::move(c));
  }
  const auto attempt = static_cast<std::uint32_t>(size);
  const bool skill = size % 2 == 0;
  const eval::EvalMessages m = eval::build_eval_messages(lines[0], criteria, lines[1], attempt, skill);
  const eval::EvalMessages again = eval::build_eval_messages(lines[0], criteria, lines[1], attempt, skill);
  if (m.system != again.system || m.user != again.user)
    fuzz::contract_broken("build_eval_messages wrote the same request two ways", bytes);
  if (m.user.find(lines[0]) == std::string::npos || m.user.find(lines[1]) == std::string::npos)
    fuzz::contract_broken("the judge's text lost the goal or the result", bytes);
  if (eval::verdict_output_schema(skill).empty()) fuzz::contract_broken("an empty verdict schema");
  return 0;
}
