// Any bytes as a memory authority request.
#include "config/resolved.hpp"
#include "governance/memory.hpp"
#include "support.hpp"

// Binds the baseline config's memory policy, so the request bytes are the only thing that differs
// between the two calls compared.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kernel;
  fuzz::check_text_function(
      [](std::string_view request) {
        return governance::memory_authority(request, config::baseline_config().memory_policy);
      },
      std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
