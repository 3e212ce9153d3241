// Any bytes as a host's session: one input envelope per line, sent to a new kernel in
// order. Each input is checked against the transaction contract at the state the earlier
// inputs left, then committed when prepared, so the fuzzer reaches states deep in an
// operation.
#include "support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kernel;
  auto lines = fuzz::split_lines(std::string_view(reinterpret_cast<const char*>(data), size));
  if (lines.size() > 48) lines.resize(48);  // the contract check replays the journal at every step
  txn::CanonicalKernel kernel;
  std::vector<std::string> records;
  for (const std::string& text : lines) {
    fuzz::check_prepare(kernel, records, text);
    txn::PrepareOutcome p = kernel.prepare(text);
    if (p.status != txn::PrepareOutcome::Status::Prepared) continue;
    if (!kernel.commit(*p.prepare_token, *p.record_digest).ok()) fuzz::contract_broken("a prepared input did not commit");
    records.push_back(std::move(*p.record_bytes));
  }
  return 0;
}
