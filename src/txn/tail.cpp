/*
 * Computes the tail's usage, tests it against the bounds, writes checkpoint advice as JSON text,
 * builds the checkpoint-required refusal and releases a covered prefix. Usage reads the tail's own
 * count and running byte total. Release checks for the covering record before popping anything, so
 * a checkpoint that matches no record leaves the tail whole.
 */
#include "txn/tail.hpp"

#include <algorithm>

namespace kernel::txn {

TailUsage tail_usage(const JournalTail& tail) { return TailUsage{tail.size(), tail.bytes()}; }

bool below_bounds(const TailUsage& u, const config::TailBounds& b) {
  // Comparisons are strict, so a bound that is reached counts as passed: with 100 records and
  // soft_records 100 this is false.
  return u.records < b.hard_records && u.bytes < b.hard_bytes && u.records < b.soft_records && u.bytes < b.soft_bytes;
}

namespace {

// Writes "key":"v" with the number as a quoted decimal string and no separator; the caller adds
// the commas.
void member(std::string& out, std::string_view key, std::uint64_t v) {
  out += '"';
  out += key;
  out += "\":\"";
  out += std::to_string(v);
  out += '"';
}

}  // namespace

// Keys are written in byte order, so equal advice gives byte-identical text.
std::string write_checkpoint_advice(const CheckpointAdvice& a) {
  std::string out = "{\"bounds\":{";
  member(out, "hard_bytes", a.bounds.hard_bytes);
  out += ',';
  member(out, "hard_records", a.bounds.hard_records);
  out += ',';
  member(out, "soft_bytes", a.bounds.soft_bytes);
  out += ',';
  member(out, "soft_records", a.bounds.soft_records);
  out += "},";
  member(out, "through_step_seq", a.through_step_seq);
  out += ",\"usage\":{";
  member(out, "bytes", a.usage.bytes);
  out += ',';
  member(out, "records", a.usage.records);
  out += "}}";
  return out;
}

wire::KernelError tail_refusal(std::string_view text) {
  return {wire::KernelErrorCode::CheckpointRequired,
          std::string(text) +
              "; take a checkpoint candidate, install and ack it, then retry this input unchanged \u2014 it was never "
              "accepted"};
}

base::Result<void, wire::KernelError> release_covered_tail(JournalTail& tail, std::uint64_t through_step_seq,
                                                           std::string_view covered_head) {
  // The whole tail is searched, and both the step and the digest must match.
  const bool covered = std::any_of(tail.begin(), tail.end(), [&](const TailEntry& e) {
    return e.step_seq == through_step_seq && e.record_digest.str() == covered_head;
  });
  if (!covered)
    return base::err(wire::KernelError{wire::KernelErrorCode::CheckpointIncompatible,
                                       "no tail record at step " + std::to_string(through_step_seq) + " has digest " +
                                           std::string(covered_head) +
                                           "; this checkpoint does not cover a prefix of this journal"});
  while (!tail.empty() && tail.front().step_seq <= through_step_seq) tail.pop_front();
  return {};
}

}  // namespace kernel::txn
