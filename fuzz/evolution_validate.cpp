// Any bytes as an evolution validation request.
#include "evolution/validate.hpp"
#include "support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kernel::fuzz::check_text_function(&kernel::evolution::validate_evolution_request, std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
