// Any bytes as the planned-step text a host hands back to the kernel's two planned-step
// faces (the projection and the published-effects manifest).
#include "support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  kernel::fuzz::check_text_function(&kernel::txn::project_planned_step_json, text);
  kernel::fuzz::check_text_function(&kernel::txn::published_effects_manifest_json, text);
  return 0;
}
