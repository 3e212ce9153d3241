// Any JSON value as the arguments of each syscall tool a model may call.
#include "control/syscall.hpp"
#include "json/reader.hpp"
#include "support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kernel;
  json::Arena arena;
  auto arguments = json::parse(std::string_view(reinterpret_cast<const char*>(data), size), arena);
  if (!arguments.ok()) return 0;
  for (std::string_view name : control::kSyscallToolNames) {
    auto request = control::SyscallRequest::from_tool_call(name, arguments.value());
    if (!request.ok() && request.error().message.empty())
      fuzz::contract_broken("a syscall refusal without a message", name);
  }
  return 0;
}
