// Any bytes as a context dispatch verification request.
#include "context/dispatch.hpp"
#include "support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kernel::fuzz::check_text_function(&kernel::context::verify_context_dispatch, std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
