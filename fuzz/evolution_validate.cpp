// Any bytes as an evolution validation request.
#include "evolution/validate.hpp"
#include "support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kernel;
  const std::string_view request(reinterpret_cast<const char*>(data), size);
  auto first = evolution::validate_evolution_request(request);
  auto second = evolution::validate_evolution_request(request);
  if (first.ok() != second.ok() || (first.ok() ? first.value() != second.value() : first.error() != second.error()))
    fuzz::contract_broken("the same request answered two ways", request);
  return 0;
}
