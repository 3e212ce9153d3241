// The bounded journal tail: the committed records no acknowledged checkpoint covers yet,
// their usage against the operation's tail bounds, the edge-triggered checkpoint advice
// and the release of a covered prefix.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "config/records.hpp"
#include "input/normalized.hpp"
#include "wire/digest.hpp"
#include "wire/errors.hpp"

namespace kernel::txn {

// One committed record held in the tail. The first three members are the checkpoint's
// tail input; the byte count only feeds the usage.
struct TailEntry {
  std::uint64_t step_seq = 0;
  wire::Digest record_digest;
  input::NormalizedInput input;
  std::uint64_t record_byte_count = 0;
  bool operator==(const TailEntry&) const = default;
};

// The tail's entries in step order with their byte total, kept as entries are appended
// and released so the usage costs the same however long the tail grows. Entries change
// only through push_back and pop_front.
class JournalTail {
 public:
  using const_iterator = std::deque<TailEntry>::const_iterator;

  void push_back(TailEntry e) {
    bytes_ += e.record_byte_count;
    entries_.push_back(std::move(e));
  }
  void pop_front() {
    bytes_ -= entries_.front().record_byte_count;
    entries_.pop_front();
  }
  const TailEntry& front() const { return entries_.front(); }
  const TailEntry& back() const { return entries_.back(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  std::uint64_t bytes() const { return bytes_; }

  bool operator==(const JournalTail&) const = default;

 private:
  std::deque<TailEntry> entries_;
  std::uint64_t bytes_ = 0;
};

struct TailUsage {
  std::uint64_t records = 0;
  std::uint64_t bytes = 0;
  bool operator==(const TailUsage&) const = default;
};

TailUsage tail_usage(const JournalTail& tail);

// Below all four bounds: records and bytes under both the soft and the hard values.
bool below_bounds(const TailUsage& usage, const config::TailBounds& bounds);

struct CheckpointAdvice {
  std::uint64_t through_step_seq = 0;
  TailUsage usage;
  config::TailBounds bounds;
  bool operator==(const CheckpointAdvice&) const = default;
};

// {"bounds":{"hard_bytes":"…","hard_records":"…","soft_bytes":"…","soft_records":"…"},
//  "through_step_seq":"…","usage":{"bytes":"…","records":"…"}}: every number a decimal
// string, keys in byte order, no whitespace.
std::string write_checkpoint_advice(const CheckpointAdvice& advice);

// The refusal of an input that would pass a hard bound: `checkpoint_required` with the
// given sentence and the instruction to checkpoint and retry.
wire::KernelError tail_refusal(std::string_view text);

// Releases the entries up to and including the one at `through_step_seq` whose digest is
// `covered_head`; with no such entry, `checkpoint_incompatible` and nothing released.
base::Result<void, wire::KernelError> release_covered_tail(JournalTail& tail, std::uint64_t through_step_seq,
                                                           std::string_view covered_head);

}  // namespace kernel::txn
