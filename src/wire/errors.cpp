/*
 * Names chain-error kinds and kernel-error codes and renders both for debugging and JSON. It turns
 * chain errors and checkpoint refusals into kernel errors through a fixed code mapping.
 */
#include "wire/errors.hpp"

#include "json/debug.hpp"

namespace kernel::wire {

std::string_view chain_error_kind_name(ChainError::Kind k) {
  switch (k) {
    case ChainError::Kind::NotCanonical: return "NotCanonical";
    case ChainError::Kind::ChainBroken: return "ChainBroken";
    case ChainError::Kind::DigestMismatch: return "DigestMismatch";
  }
  // Reached only for a value outside the three kinds, which falls back to the first name.
  return "NotCanonical";
}

std::string ChainError::debug() const {
  std::string out(chain_error_kind_name(kind));
  out += '(';
  json::debug_quote(message, out);
  out += ')';
  return out;
}

base::Result<std::string, ChainError> canonical_json_bytes(const json::Node& value) {
  std::string out;
  auto r = json::write_canonical_json(value, 1, out);
  if (!r.ok()) return base::err(ChainError::not_canonical(std::move(r).error()));
  return out;
}

std::string_view kernel_error_code_name(KernelErrorCode c) {
  // One entry per code in the enum's numbering, because the lookup indexes this array by the code
  // value.
  static constexpr std::string_view kNames[] = {
      "malformed_envelope",       "operation_mismatch",        "clock_regression",     "invalid_lifecycle",
      "invalid_config",           "invalid_authority",         "resource_limit_exceeded", "duplicate_input_conflict",
      "unexpected_effect_outcome", "transaction_conflict",     "checkpoint_incompatible", "checkpoint_corrupted",
      "record_corrupted",         "checkpoint_required",       "unsupported_effect",
  };
  return kNames[static_cast<std::size_t>(c)];
}

// Each chain kind maps to one code and keeps its message: NotCanonical to malformed_envelope,
// ChainBroken to transaction_conflict and DigestMismatch to record_corrupted.
KernelError KernelError::from_chain(const ChainError& e) {
  switch (e.kind) {
    case ChainError::Kind::NotCanonical: return {KernelErrorCode::MalformedEnvelope, e.message};
    case ChainError::Kind::ChainBroken: return {KernelErrorCode::TransactionConflict, e.message};
    case ChainError::Kind::DigestMismatch: return {KernelErrorCode::RecordCorrupted, e.message};
  }
  return {KernelErrorCode::MalformedEnvelope, e.message};
}

KernelError KernelError::checkpoint_rejected(const CheckpointRefusal& r) {
  // Undecodable keeps the default malformed_envelope. For example, a Corrupted refusal with detail
  // "x" gives "kernel checkpoint rejected (checkpoint_corrupted): x".
  KernelErrorCode code = KernelErrorCode::MalformedEnvelope;
  if (r.kind == CheckpointRefusal::Kind::Incompatible) code = KernelErrorCode::CheckpointIncompatible;
  if (r.kind == CheckpointRefusal::Kind::Corrupted) code = KernelErrorCode::CheckpointCorrupted;
  std::string m = "kernel checkpoint rejected (";
  m += kernel_error_code_name(code);
  m += "): ";
  m += r.detail;
  return {code, std::move(m)};
}

std::string KernelError::write_json() const {
  std::string out = "{\"code\":";
  json::write_json_string(kernel_error_code_name(code), out);
  // An empty message is left out, so {"code":"invalid_config"} on its own is a complete result.
  if (!message.empty()) {
    out += ",\"message\":";
    json::write_json_string(message, out);
  }
  out += '}';
  return out;
}

}  // namespace kernel::wire
