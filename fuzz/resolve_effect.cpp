// Any bytes as the outcome of each pending effect: the model's answer and the tool batch.
#include "support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kernel::fuzz;
  const std::string_view outcome(reinterpret_cast<const char*>(data), size);
  for (const char* name : {"model", "tools"}) {
    const Stage& s = stage(name);
    for (const std::string& id : s.pending) {
      std::string payload = R"({"kind":"resolve_effect","effect_id":")" + id + R"(","outcome":)";
      payload.append(outcome);
      payload += '}';
      check_prepare(s.kernel, s.records, envelope("in-" + std::to_string(s.inputs + 1), payload));
    }
  }
  return 0;
}
