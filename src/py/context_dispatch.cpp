// context_prepare_json and context_verify_json: the host freezes its provider route and
// prompt measurement against the context candidate of a `call_provider` effect, and
// later replays that evidence. Both are pure functions of their one text argument.
#include <string>

#include "context/dispatch.hpp"
#include "py/records.hpp"

namespace kernel::py {
namespace {

PyObject* context_prepare_json(PyObject*, Args& a) {
  std::string request;
  if (!a.get(0, request)) return nullptr;
  auto answer = outside_lock(request.size() >= kLongInputBytes, [&] { return context::prepare_context_dispatch(request); });
  return text_or_value_error(answer.ok(), answer.ok() ? answer.value() : answer.error());
}

PyObject* context_verify_json(PyObject*, Args& a) {
  std::string request;
  if (!a.get(0, request)) return nullptr;
  auto answer = outside_lock(request.size() >= kLongInputBytes, [&] { return context::verify_context_dispatch(request); });
  return text_or_value_error(answer.ok(), answer.ok() ? answer.value() : answer.error());
}

constexpr FunctionDecl kContextPrepare{
    "", "context_prepare_json", signature("(request)"),
    "Freeze host route and measurement against the kernel's committed Context candidate.", &context_prepare_json};

constexpr FunctionDecl kContextVerify{
    "", "context_verify_json", signature("(request)"),
    "Verify recorded execution evidence against a replayed Context candidate.", &context_verify_json};

}  // namespace

bool add_context_dispatch_functions(PyObject* module) {
  return add_function(module, function_def<&kContextPrepare>()) &&
         add_function(module, function_def<&kContextVerify>());
}

}  // namespace kernel::py
