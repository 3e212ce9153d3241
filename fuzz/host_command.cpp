// Any bytes as a host control command, before the start, while the model is asked and
// while a tool batch runs.
#include "support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kernel::fuzz;
  std::string payload = R"({"kind":"host_control","command":)";
  payload.append(reinterpret_cast<const char*>(data), size);
  payload += '}';
  for (const char* name : {"configured", "model", "tools"}) {
    const Stage& s = stage(name);
    check_prepare(s.kernel, s.records, envelope("in-" + std::to_string(s.inputs + 1), payload));
  }
  return 0;
}
