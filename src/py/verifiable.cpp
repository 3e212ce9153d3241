// verifiable_operation_json: a request over the evidence of finished operations in, the
// "verifiable-report/v2" or "verifiable-fork/v2" report out.
#include <string>

#include "py/records.hpp"
#include "verify/bridge.hpp"

namespace kernel::py {
namespace {

PyObject* verifiable_operation_json(PyObject*, Args& a) {
  std::string request;
  if (!a.get(0, request)) return nullptr;
  // Even a short request can name long journals to replay.
  auto answer = outside_lock([&] { return verify::run_verifiable_request(request); });
  return text_or_value_error(answer.ok(), answer.ok() ? answer.value() : answer.error());
}

constexpr FunctionDecl kVerifiableOperation{
    "", "verifiable_operation_json", signature("(request)"),
    "Bridge of the verifiable runtime; the native core remains the single semantic implementation.",
    &verifiable_operation_json};

}  // namespace

bool add_verifiable_function(PyObject* module) {
  return add_function(module, function_def<&kVerifiableOperation>());
}

}  // namespace kernel::py
