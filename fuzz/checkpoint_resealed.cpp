// Any bytes as a checkpoint (the first line) and the journal records after it, the
// checkpoint re-sealed first (its digests recomputed over its changed content) and each
// record too, so that mutations reach the rebuild and the replay rather than the digest
// checks.
#include "support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kernel;
  auto lines = fuzz::split_lines(std::string_view(reinterpret_cast<const char*>(data), size));
  std::optional<std::string> checkpoint = fuzz::reseal_checkpoint(lines.front());
  lines.erase(lines.begin());
  fuzz::reseal_records(lines);
  fuzz::check_restore(checkpoint, lines);
  return 0;
}
