// The refusals the host sees: the chain error of the canonical encoder and the journal
// chain, and the kernel error with its fifteen codes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "json/write.hpp"

namespace kernel::wire {

struct ChainError {
  enum class Kind : std::uint8_t { NotCanonical = 0, ChainBroken = 1, DigestMismatch = 2 };
  Kind kind = Kind::NotCanonical;
  std::string message;

  static ChainError not_canonical(json::CanonicalRefusal r) { return {Kind::NotCanonical, std::move(r.message)}; }
  // NotCanonical("…"): the form internal failure reports use.
  std::string debug() const;
  bool operator==(const ChainError&) const = default;
};

std::string_view chain_error_kind_name(ChainError::Kind k);

// Canonical bytes of a tree, or the encoder's refusal as a not-canonical chain error.
base::Result<std::string, ChainError> canonical_json_bytes(const json::Node& value);

enum class KernelErrorCode : std::uint8_t {
  MalformedEnvelope = 0,
  OperationMismatch = 1,
  ClockRegression = 2,
  InvalidLifecycle = 3,
  InvalidConfig = 4,
  InvalidAuthority = 5,
  ResourceLimitExceeded = 6,
  DuplicateInputConflict = 7,
  UnexpectedEffectOutcome = 8,
  TransactionConflict = 9,
  CheckpointIncompatible = 10,
  CheckpointCorrupted = 11,
  RecordCorrupted = 12,
  CheckpointRequired = 13,
  UnsupportedEffect = 14,
};

std::string_view kernel_error_code_name(KernelErrorCode c);

struct CheckpointRefusal {
  enum class Kind : std::uint8_t { Incompatible, Corrupted, Undecodable };
  Kind kind;
  std::string detail;
};

struct KernelError {
  KernelErrorCode code = KernelErrorCode::MalformedEnvelope;
  std::string message;

  static KernelError from_chain(const ChainError& e);
  // "kernel checkpoint rejected ({code}): {detail}"
  static KernelError checkpoint_rejected(const CheckpointRefusal& r);
  // {"code":"…"} with ,"message":"…" only when the message is not empty.
  std::string write_json() const;
  bool operator==(const KernelError&) const = default;
};

}  // namespace kernel::wire
