// Checkpoints made on the host's request: a fresh candidate of the state at the chain
// head (base and covered step both the head, no tail), and the rebase of an older
// checkpoint of this journal onto the head (its state stays the base; the journaled
// inputs since then become the tail). Neither changes the kernel.
#pragma once

#include <optional>
#include <string_view>

#include "base/result.hpp"
#include "checkpoint/capture.hpp"
#include "checkpoint/projection.hpp"
#include "txn/kernel.hpp"
#include "txn/ledger.hpp"
#include "wire/errors.hpp"

namespace kernel::checkpoint {

// The transaction part of a logical state, from the committed transaction state and the
// capture's root kind and focus; refused without a genesis configuration.
base::Result<TransitionState, wire::KernelError> capture_transition_state(
    const txn::KernelLedger& ledger, std::optional<projection::RootKind> root_kind,
    std::optional<projection::ExecutionFocus> focus);

// The whole logical state of a transaction state and its driver: the capture of the
// driver with the transition part. The replay engine compares its digest with a
// checkpoint's state digest.
base::Result<LogicalKernelState, wire::KernelError> capture_kernel_state(const txn::KernelLedger& ledger,
                                                                         const driver::Driver& driver);
// Its digest; a state that cannot be written canonically is refused as a malformed
// checkpoint.
base::Result<wire::Digest, wire::KernelError> kernel_state_digest(const txn::KernelLedger& ledger,
                                                                  const driver::Driver& driver);

// A fresh candidate over the transaction state and a capture of the driver.
base::Result<CheckpointCandidate, wire::KernelError> make_checkpoint_candidate(const txn::KernelLedger& ledger,
                                                                              LogicalStateCapture capture);

// The unsealed record that moves a verified older checkpoint's coverage to the chain
// head, or the refusal.
base::Result<UnsealedCheckpoint, wire::KernelError> make_rebase_record(const txn::KernelLedger& ledger,
                                                                       const CheckpointProjection& older);

// The kernel object's two faces: capture, seal and encode; or decode, rebase, seal and
// encode.
base::Result<CheckpointCandidate, wire::KernelError> checkpoint_candidate(const txn::CanonicalKernel& kernel);
base::Result<CheckpointCandidate, wire::KernelError> checkpoint_rebase(const txn::CanonicalKernel& kernel,
                                                                      std::string_view checkpoint_bytes);

}  // namespace kernel::checkpoint
