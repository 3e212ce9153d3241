// The evaluation harness's module functions: build_eval_messages, parse_verdict and
// verdict_output_schema. They convert their arguments, call the core and wrap its
// results in the module's classes.
#include <utility>

#include "eval/harness.hpp"
#include "py/records.hpp"

namespace kernel::py {
namespace {

// Each attribute of a criterion is read on its own; one that is missing, raises, or has
// the wrong type keeps its default and leaves no Python error behind.
eval::Criterion read_criterion(PyObject* obj) {
  eval::Criterion c;
  if (auto text = attr_str(obj, "text"); text.ok()) c.text = std::move(*text);
  if (auto required = attr_bool(obj, "required"); required.ok()) c.required = *required;
  // The weight arrives as a Python float (a double) and is narrowed through eval::to_f32 before it
  // is stored.
  if (auto weight = attr_f64(obj, "weight"); weight.ok()) c.weight = eval::to_f32(*weight);
  return c;
}

// Builds one ModelMessage from role and content with the two trailing fields empty; the callers
// check the result for null.
PyObject* message(const char* role, std::string content) {
  return make_model_message(ModelMessageData{role, std::move(content), std::nullopt, {}});
}

// The initial values of attempt and extract_skill_on_pass match the signature's defaults. All
// arguments are converted before the core runs, and criteria are read item by item through
// read_criterion, which cannot fail.
PyObject* build_eval_messages_body(PyObject*, Args& a) {
  std::string goal, result;
  std::vector<PyRef> items;
  std::uint32_t attempt = 0;
  bool extract_skill_on_pass = true;
  if (!(a.get(0, goal) && a.get(1, items) && a.get(2, result) && a.get(3, attempt) && a.get(4, extract_skill_on_pass)))
    return nullptr;
  std::vector<eval::Criterion> criteria;
  criteria.reserve(items.size());
  for (const PyRef& item : items) criteria.push_back(read_criterion(item.get()));
  // Only the goal and result sizes count toward the long-input test. By this point every capture
  // is a plain C++ value, so the lambda touches no Python object.
  eval::EvalMessages texts = outside_lock(goal.size() + result.size() >= kLongInputBytes, [&] {
    return eval::build_eval_messages(goal, criteria, result, attempt, extract_skill_on_pass);
  });

  // Each message is owned by a PyRef, so an early return after a later failure releases the
  // messages already built.
  PyRef system = PyRef::steal(message("system", std::move(texts.system)));
  if (!system) return nullptr;
  PyRef user = PyRef::steal(message("user", std::move(texts.user)));
  if (!user) return nullptr;
  PyObject* list = PyList_New(2);
  if (list == nullptr) return nullptr;
  // PyList_SET_ITEM steals the reference, so release() hands ownership to the list with no extra
  // decrement. The system message is always first, the user message second.
  PyList_SET_ITEM(list, 0, system.release());
  PyList_SET_ITEM(list, 1, user.release());
  return list;
}

// Moves every string out of v, so v must not be read afterwards. Details keep their order, and
// skill_candidate is filled only when the verdict has one.
VerdictData to_record(eval::Verdict&& v) {
  VerdictData r;
  r.passed = v.passed;
  r.overall_score = v.overall_score;
  r.feedback = std::move(v.feedback);
  r.details.reserve(v.details.size());
  for (eval::CriterionResult& c : v.details)
    r.details.push_back(CriterionResultData{std::move(c.criterion), c.passed, c.score, std::move(c.feedback)});
  if (v.skill_candidate) {
    eval::SkillCandidate& s = *v.skill_candidate;
    r.skill_candidate =
        SkillCandidateData{std::move(s.name), std::move(s.description), std::move(s.when_to_use), std::move(s.content)};
  }
  return r;
}

PyObject* parse_verdict_body(PyObject*, Args& a) {
  std::string content;
  if (!a.get(0, content)) return nullptr;
  // eval::parse_verdict returns a Verdict directly, so this path fails only on argument conversion
  // or object creation.
  eval::Verdict v = outside_lock(content.size() >= kLongInputBytes, [&] { return eval::parse_verdict(content); });
  return make_verdict(to_record(std::move(v)));
}

PyObject* verdict_output_schema_body(PyObject*, Args& a) {
  bool extract_skill_on_pass = true;
  if (!a.get(0, extract_skill_on_pass)) return nullptr;
  // No outside_lock here: the only input is one bool.
  return Conv<std::string>::to_py(eval::verdict_output_schema(extract_skill_on_pass));
}

constexpr FunctionDecl kBuildEvalMessages{
    "", "build_eval_messages", signature("(goal, criteria, result, attempt, extract_skill_on_pass=True)"),
    "Build the impartial-evaluator messages for one attempt. Call the evaluator LLM with these, then\n"
    "feed the text to `parse_verdict`. (0.5.0 fold of the former `EvalPipeline` class, OS-axis #6.)",
    &build_eval_messages_body};
constexpr FunctionDecl kParseVerdict{"", "parse_verdict", signature("(content)"),
                                     "Parse the evaluator LLM's JSON response into a structured `Verdict`.",
                                     &parse_verdict_body};
constexpr FunctionDecl kVerdictOutputSchema{
    "", "verdict_output_schema", signature("(extract_skill_on_pass=True)"),
    "JSON Schema (as a JSON string) for the verdict an eval node must produce \xE2\x80\x94 used as the\n"
    "`output_schema` of the eval node in the `gen_eval` workflow template.",
    &verdict_output_schema_body};

}  // namespace

// && stops at the first add that fails and returns false, so the later functions are not added.
bool add_eval_functions(PyObject* module) {
  return add_function(module, function_def<&kBuildEvalMessages>()) &&
         add_function(module, function_def<&kParseVerdict>()) &&
         add_function(module, function_def<&kVerdictOutputSchema>());
}

}  // namespace kernel::py
