// Any bytes as a verifiable-operation request (verify, replay, inspect or fork over the
// evidence a host kept).
#include "support.hpp"
#include "verify/bridge.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kernel::fuzz::check_text_function(&kernel::verify::run_verifiable_request,
                                    std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
