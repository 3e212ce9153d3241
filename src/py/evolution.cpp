// evolution_validate_json: an evolution bundle in, the "evolution-report/v1" report out.
#include <string>

#include "evolution/validate.hpp"
#include "py/records.hpp"

namespace kernel::py {
namespace {

// Converts the one request string and returns null if that fails; the core validation does all the
// rest.
PyObject* evolution_validate_json(PyObject*, Args& a) {
  std::string request;
  if (!a.get(0, request)) return nullptr;
  // Only the request's byte length decides outside_lock's long-input path. ok() then picks whether
  // the value or the error text goes to text_or_value_error.
  auto answer = outside_lock(request.size() >= kLongInputBytes, [&] { return evolution::validate_evolution_request(request); });
  return text_or_value_error(answer.ok(), answer.ok() ? answer.value() : answer.error());
}

constexpr FunctionDecl kEvolutionValidate{
    "", "evolution_validate_json", signature("(request)"),
    "Bridge of the evolution runtime; the native core remains the single authority of the E1\xE2\x80\x93" "E8 validation.",
    &evolution_validate_json};

}  // namespace

bool add_evolution_function(PyObject* module) {
  return add_function(module, function_def<&kEvolutionValidate>());
}

}  // namespace kernel::py
