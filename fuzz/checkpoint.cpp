// Any bytes as a checkpoint (the first line) and the journal records after it (the other
// lines), through restore.
#include "support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kernel;
  auto lines = fuzz::split_lines(std::string_view(reinterpret_cast<const char*>(data), size));
  std::optional<std::string> checkpoint = std::move(lines.front());
  lines.erase(lines.begin());
  fuzz::check_restore(checkpoint, lines);
  return 0;
}
