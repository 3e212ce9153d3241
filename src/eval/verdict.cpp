// Lenient reading of the judge's reply.
#include <string>

#include "eval/harness.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"

namespace kernel::eval {
namespace {

// The reply from its first '{' to its last '}', both included; the whole reply when it
// has no such pair. Prose and code-fence markers around the object fall away.
std::string_view cut_object_text(std::string_view content) {
  std::size_t start = content.find('{');
  std::size_t end = content.rfind('}');
  if (start == std::string_view::npos || end == std::string_view::npos || end < start) return content;
  return content.substr(start, end - start + 1);
}

std::optional<bool> as_bool(const json::Node* n) {
  if (n == nullptr || n->kind != json::Kind::Bool) return std::nullopt;
  return n->b;
}

std::optional<std::string_view> as_str(const json::Node* n) {
  if (n == nullptr || n->kind != json::Kind::Str) return std::nullopt;
  return n->str();
}

// Any JSON number, as a double and then narrowed; integers go to the nearest double.
std::optional<float> as_score(const json::Node* n) {
  if (n == nullptr) return std::nullopt;
  switch (n->kind) {
    case json::Kind::Uint:
      return to_f32(static_cast<double>(n->u));
    case json::Kind::Int:
      return to_f32(static_cast<double>(n->i));
    case json::Kind::Float:
      return to_f32(n->f);
    default:
      return std::nullopt;
  }
}

// The score a missing or non-numeric value defaults to: full marks for a pass.
float default_score(bool passed) { return passed ? 1.0f : 0.0f; }

std::optional<CriterionResult> read_criterion(const json::Node& element) {
  if (element.kind != json::Kind::Map) return std::nullopt;
  auto name = as_str(element.find("criterion"));
  if (!name) return std::nullopt;
  CriterionResult out;
  out.criterion = std::string(*name);
  out.passed = as_bool(element.find("passed")).value_or(false);
  out.score = as_score(element.find("score")).value_or(default_score(out.passed));
  out.feedback = std::string(as_str(element.find("feedback")).value_or(""));
  return out;
}

std::optional<SkillCandidate> read_skill(const json::Node* skill) {
  if (skill == nullptr || skill->kind != json::Kind::Map || skill->len == 0) return std::nullopt;
  auto name = as_str(skill->find("name"));
  auto description = as_str(skill->find("description"));
  auto content = as_str(skill->find("content"));
  if (!name || name->empty() || !description || !content) return std::nullopt;
  SkillCandidate out;
  out.name = std::string(*name);
  out.description = std::string(*description);
  if (auto when = as_str(skill->find("when_to_use")); when && !when->empty()) out.when_to_use = std::string(*when);
  out.content = std::string(*content);
  return out;
}

}  // namespace

Verdict parse_verdict(std::string_view content) {
  Verdict verdict;
  json::Arena arena;
  // Tree form: a repeated key keeps its last value. A refused text reads as null.
  auto parsed = json::parse(cut_object_text(content), arena, json::Form::Tree);
  if (!parsed.ok() || parsed->kind != json::Kind::Map) return verdict;
  const json::Node& root = *parsed;

  verdict.passed = as_bool(root.find("passed")).value_or(false);
  verdict.overall_score = as_score(root.find("overall_score")).value_or(default_score(verdict.passed));
  if (auto feedback = as_str(root.find("feedback"))) verdict.feedback = std::string(*feedback);
  if (const json::Node* details = root.find("details"); details != nullptr && details->kind == json::Kind::Seq) {
    for (const json::Node& element : details->seq()) {
      if (auto judged = read_criterion(element)) verdict.details.push_back(std::move(*judged));
    }
  }
  verdict.skill_candidate = read_skill(root.find("skill"));
  return verdict;
}

}  // namespace kernel::eval
