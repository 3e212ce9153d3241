// Any bytes as a memory authority request.
#include "config/resolved.hpp"
#include "governance/memory.hpp"
#include "support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kernel;
  const std::string_view request(reinterpret_cast<const char*>(data), size);
  auto first = governance::memory_authority(request, config::baseline_config().memory_policy);
  auto second = governance::memory_authority(request, config::baseline_config().memory_policy);
  if (first.ok() != second.ok() || (first.ok() ? first.value() != second.value() : first.error() != second.error()))
    fuzz::contract_broken("the same request answered two ways", request);
  return 0;
}
