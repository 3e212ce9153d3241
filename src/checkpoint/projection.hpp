// The checkpoint record: a logical state bound to one operation and one stretch of its
// journal (the base step whose state it is, the journaled inputs after it up to the
// covered step) by three SHA-256 digests (state, tail, body). Sealing checks and digests
// an unsealed record; encoding writes the checkpoint bytes and the acknowledgement token;
// decoding reads host-supplied bytes back and accepts them only after full verification.
// None of these touches the kernel.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "checkpoint/logical_state.hpp"
#include "input/normalized.hpp"
#include "wire/branded.hpp"
#include "wire/digest.hpp"
#include "wire/errors.hpp"

namespace kernel::checkpoint {

// The refusal of a checkpoint: Incompatible, Corrupted, or Undecodable (reported as
// malformed_envelope).
using CheckpointError = wire::CheckpointRefusal;

// A record before sealing: everything but the three digests.
struct UnsealedCheckpoint {
  wire::OperationId operation_id;
  wire::Digest genesis_digest;
  std::uint64_t base_step_seq = 0;
  wire::Digest base_record_digest;
  std::uint64_t through_step_seq = 0;
  wire::Digest covered_transaction_head_digest;
  LogicalKernelState logical_state;
  std::vector<input::CanonicalInput> tail_inputs;
};

struct CheckpointProjection {
  wire::OperationId operation_id;
  wire::Digest genesis_digest;
  std::uint64_t base_step_seq = 0;
  wire::Digest base_record_digest;
  std::uint64_t through_step_seq = 0;
  wire::Digest covered_transaction_head_digest;
  LogicalKernelState logical_state;
  std::vector<input::CanonicalInput> tail_inputs;
  wire::Digest state_digest;
  wire::Digest tail_digest;
  wire::Digest checkpoint_digest;
  bool operator==(const CheckpointProjection&) const = default;

  // Reads checkpoint bytes (the object the encoder writes, any key order and spacing, or
  // the eleven values as an array) and verifies the result completely.
  static base::Result<CheckpointProjection, CheckpointError> decode(std::string_view bytes);
};

// What a candidate or a rebase hands the host.
struct CheckpointCandidate {
  std::string checkpoint_bytes;
  std::uint64_t through_step_seq = 0;
  std::string covered_head;
  std::string state_digest;
  std::string ack_token;
  bool operator==(const CheckpointCandidate&) const = default;
};

// Every structured message body (messages, knowledge slots, their pending messages)
// carries exactly one valid durable form.
base::Result<void, CheckpointError> check_durable_message_bodies(const ContextVmState& context_vm);

// The tail covers exactly (base, through], contiguously, of this operation, and ends at
// the covered head.
base::Result<void, CheckpointError> check_tail_coverage(std::string_view operation_id, std::uint64_t base_step_seq,
                                                        const wire::Digest& base_record_digest,
                                                        std::uint64_t through_step_seq,
                                                        const wire::Digest& covered_head,
                                                        const std::vector<input::CanonicalInput>& tail);

// The canonical bytes of the tail written alone as the root ("[]" when empty), or the
// writer's message.
base::Result<std::string, std::string> canonical_tail_bytes(const std::vector<input::CanonicalInput>& tail);

// Seals a record: the content checks, the tail coverage, then the three digests.
base::Result<CheckpointProjection, CheckpointError> compute_checkpoint_projection(UnsealedCheckpoint record);

// The checkpoint bytes and the acknowledgement token of a sealed record. Refuses (as
// Incompatible) only a token longer than a branded reference may be.
base::Result<CheckpointCandidate, CheckpointError> encode_checkpoint(const CheckpointProjection& record);

// Both at once, each part written once.
base::Result<CheckpointCandidate, CheckpointError> seal_and_encode_checkpoint(UnsealedCheckpoint record);

// Content, coverage and the three digests recomputed from the record's values.
base::Result<void, CheckpointError> verify_checkpoint_projection(const CheckpointProjection& record);

wire::KernelError checkpoint_error_to_kernel_error(const CheckpointError& e);

}  // namespace kernel::checkpoint
