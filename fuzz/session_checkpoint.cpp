// Any bytes as a host's session (one input envelope per line, as for the session target),
// with a checkpoint candidate taken after every commit. Each candidate must restore a new
// kernel alone to the live kernel's faces, and that kernel must answer the next input as
// the live one does. Every other candidate is acknowledged; the rest are kept, and the
// one kept before is rebased onto the kernel's state, which must restore alone as well.
#include "checkpoint/candidate.hpp"
#include "checkpoint/replay.hpp"
#include "support.hpp"

namespace {

using namespace kernel;

txn::CanonicalKernel restored_alone(const txn::CanonicalKernel& live, const std::string& checkpoint, const char* what) {
  txn::CanonicalKernel restored;
  auto cost = checkpoint::restore_kernel(restored, checkpoint, {});
  if (!cost.ok()) fuzz::contract_broken(what, cost.error().message + "\n" + checkpoint);
  if (!fuzz::same_faces(live, restored)) fuzz::contract_broken(what, checkpoint);
  return restored;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto lines = fuzz::split_lines(std::string_view(reinterpret_cast<const char*>(data), size));
  if (lines.size() > 32) lines.resize(32);  // every commit restores a kernel
  txn::CanonicalKernel kernel;
  std::optional<txn::CanonicalKernel> restored;
  std::optional<std::string> kept;  // a candidate not acknowledged
  std::uint64_t commits = 0;
  for (const std::string& text : lines) {
    if (restored) fuzz::check_same_answer(kernel, *restored, text);
    txn::PrepareOutcome p = kernel.prepare(text);
    if (p.status != txn::PrepareOutcome::Status::Prepared) continue;
    if (!kernel.commit(*p.prepare_token, *p.record_digest).ok()) fuzz::contract_broken("a prepared input did not commit");
    auto candidate = checkpoint::checkpoint_candidate(kernel);
    if (!candidate.ok()) fuzz::contract_broken("no checkpoint candidate after a commit", candidate.error().message);
    const checkpoint::CheckpointCandidate& c = candidate.value();
    restored = restored_alone(kernel, c.checkpoint_bytes, "a checkpoint candidate did not restore the live kernel");
    if (++commits % 2 == 0) {
      if (auto ack = kernel.ack_checkpoint(c.through_step_seq, c.covered_head); !ack.ok())
        fuzz::contract_broken("the acknowledgement of a fresh candidate was refused", ack.error().text());
      continue;
    }
    if (kept) {
      // A rebase may be refused (the older checkpoint's tail can be gone); one that is
      // given must restore the live kernel.
      if (auto rebased = checkpoint::checkpoint_rebase(kernel, *kept); rebased.ok())
        restored_alone(kernel, rebased.value().checkpoint_bytes, "a rebased checkpoint did not restore the live kernel");
    }
    kept = c.checkpoint_bytes;
  }
  return 0;
}
