// memory_authority_json: write admission and the recall lifecycle for a host with no
// live operation, answered by the same functions the kernel uses inside an operation.
#include <string>

#include "config/resolved.hpp"
#include "governance/memory.hpp"
#include "py/records.hpp"

namespace kernel::py {
namespace {

PyObject* memory_authority_json(PyObject*, Args& a) {
  std::string request;
  if (!a.get(0, request)) return nullptr;
  auto answer = outside_lock(request.size() >= kLongInputBytes, [&] {
    return governance::memory_authority(request, config::baseline_config().memory_policy);
  });
  return text_or_value_error(answer.ok(), answer.ok() ? answer.value() : answer.error());
}

constexpr FunctionDecl kMemoryAuthority{
    "", "memory_authority_json", signature("(request)"),
    "\xC2\xA7" "22.13 memory authority for a host with no live operation: write admission and the recall\n"
    "lifecycle, answered by the same kernel functions the in-operation paths use.",
    &memory_authority_json};

}  // namespace

bool add_memory_authority_function(PyObject* module) {
  return add_function(module, function_def<&kMemoryAuthority>());
}

}  // namespace kernel::py
