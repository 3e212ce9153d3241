// Any bytes as journal records (one per line): each record read on its own, then the
// whole journal through restore by strict replay.
#include "support.hpp"
#include "wire/record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kernel;
  const auto records = fuzz::split_lines(std::string_view(reinterpret_cast<const char*>(data), size));
  for (const std::string& bytes : records) {
    auto record = wire::RecordProjection::decode(bytes);
    if (!record.ok()) continue;
    // A record that reads writes bytes that read back as the same record.
    auto again = wire::RecordProjection::decode(record.value().record_bytes());
    if (!again.ok() || !(again.value() == record.value()))
      fuzz::contract_broken("a record's own bytes do not read back as it", bytes);
  }
  fuzz::check_restore(std::nullopt, records);
  return 0;
}
