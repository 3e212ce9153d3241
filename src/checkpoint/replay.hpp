// Strict replay: rebuilding one operation's transaction state and driver from the journal
// records a host kept, refusing any history this binary does not reproduce digest for
// digest. Everything is built apart from the kernel; restore swaps it in at the end.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "checkpoint/rebuild.hpp"
#include "config/resolved.hpp"
#include "driver/driver.hpp"
#include "input/normalized.hpp"
#include "txn/kernel.hpp"
#include "txn/ledger.hpp"
#include "wire/errors.hpp"
#include "wire/record.hpp"

namespace kernel::checkpoint {

// What a restore had to read and re-run.
struct RestoreCost {
  std::uint64_t records_before_checkpoint = 0;
  std::uint64_t tail_inputs_replayed = 0;
  std::uint64_t records_after_checkpoint = 0;
  std::uint64_t bytes_read = 0;
  bool operator==(const RestoreCost&) const = default;
};

// Records by (operation id, input id), bytewise; a later record replaces an earlier one.
using RecordIndex = std::map<std::pair<std::string, std::string>, wire::KernelRecord>;

// The rebuilt state of one operation.
struct ReplayOutcome {
  txn::KernelLedger ledger;
  driver::Driver driver;
  RestoreCost cost;
};

// Whether `record` may follow `predecessor` (or open the journal when there is none):
// its own digests, then the operation, previous digest and step number; a genesis record
// is step 0 and carries the resolved configuration.
base::Result<void, wire::ChainError> check_record_link(const wire::KernelRecord& record,
                                                       const wire::KernelRecord* predecessor);
// The same rules without the record's own digests, for a record whose digests were
// already checked when it was decoded.
base::Result<void, wire::ChainError> check_chain_link(const wire::KernelRecord& record,
                                                      const wire::KernelRecord* predecessor);

// Re-runs one input against the state being rebuilt and commits it, provided the record
// it writes has the durable digest. A refusal leaves the state half-advanced; the caller
// discards it.
base::Result<void, wire::KernelError> replay_transition(txn::KernelLedger& ledger, driver::Driver& driver,
                                                        const input::NormalizedInput& input,
                                                        const wire::Digest& durable_record_digest);

// Replays a checkpoint's tail inputs in order, each against its entry's record digest,
// counting each input and its canonical bytes.
base::Result<void, wire::KernelError> replay_tail_inputs(txn::KernelLedger& ledger, driver::Driver& driver,
                                                         const std::vector<input::CanonicalInput>& tail,
                                                         RestoreCost& cost);

// Replays the journal records that follow a checkpoint, counting each record and its
// canonical bytes. A stored input that does not decode is a corrupt record here.
base::Result<void, wire::KernelError> replay_journal_records(txn::KernelLedger& ledger, driver::Driver& driver,
                                                             const std::vector<wire::KernelRecord>& records,
                                                             RestoreCost& cost);

// Rebuilds an operation from its whole journal, genesis record first, starting from a new
// kernel's state over `baseline` holding `index`.
base::Result<ReplayOutcome, wire::KernelError> replay_operation(const std::vector<wire::KernelRecord>& records,
                                                                const config::ResolvedOperationConfig& baseline,
                                                                RecordIndex index);

// What the replay reads of a decoded and verified checkpoint.
struct CheckpointReplay {
  CheckpointBase base;
  const LogicalKernelState* logical_state = nullptr;
  wire::Digest state_digest;
  const std::vector<input::CanonicalInput>* tail_inputs = nullptr;
};

// The logical state of a rebuilt kernel, captured as a checkpoint candidate captures it.
using RebuiltStateCapture =
    std::function<base::Result<LogicalKernelState, wire::KernelError>(const txn::KernelLedger&, const driver::Driver&)>;

// Rebuilds an operation from a verified checkpoint: the driver and the transaction state
// at its base step, whose captured state must hash to the checkpoint's state digest, then
// the tail inputs and the later records. A captured state equal to the checkpoint's own
// (whose digest verification already proved) is not written again; any other is hashed
// and compared. `records_before_checkpoint` stays 0.
base::Result<ReplayOutcome, wire::KernelError> replay_from_checkpoint(const CheckpointReplay& checkpoint,
                                                                      const std::vector<wire::KernelRecord>& records,
                                                                      const config::ResolvedOperationConfig& baseline,
                                                                      RecordIndex index,
                                                                      const RebuiltStateCapture& capture);

// Decodes the checkpoint (when given) and the records, replays them, and only when all of
// it succeeded replaces the kernel's transaction state and driver. A refusal changes
// nothing.
base::Result<RestoreCost, wire::KernelError> restore_kernel(txn::CanonicalKernel& kernel,
                                                            const std::optional<std::string>& checkpoint_bytes,
                                                            const std::vector<std::string>& record_bytes);

}  // namespace kernel::checkpoint
