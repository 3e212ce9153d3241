// Any bytes as the host's input envelope, prepared at every stage of an operation.
#include "support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const kernel::fuzz::Stage& s : kernel::fuzz::stages()) kernel::fuzz::check_prepare(s.kernel, s.records, text);
  return 0;
}
