// The signal queue: what happens to each runtime signal that reaches a task, and the
// bounded priority heap of the signals that have to wait.
//
// For every incoming signal the queue returns a disposition: ignore a duplicate, pass it
// on at once (observe, run, interrupt, interrupt_now), hold it (queue), or refuse it
// because the queue is full and the signal cannot displace anything (dropped). Around
// that it keeps a memory of the last 256 dedupe keys, merges signals that share a
// coalesce key, expires held entries after a time-to-live, raises once the urgency of
// entries whose deadline passed, and displaces the least important entry for a more
// urgent newcomer.
//
// The heap is the classic array binary heap and its storage order is observable (the
// order of expired ids, merge search, displacement ties), so every operation follows one
// fixed discipline and the queue is a deterministic function of its calls. The queue
// reads no clock: times are arguments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/result.hpp"
#include "signals/signal.hpp"

namespace kernel::signals {

// The addressed task's lifecycle code as the task table keeps it: 0 to 8 done (the value
// also tells how it ended), 9 pending_launch, 10 starting, 11 ready, 12 running,
// 13 suspended.
using LifecycleCode = std::uint8_t;
namespace lifecycle {
inline constexpr LifecycleCode kDone = 0;
inline constexpr LifecycleCode kLastDone = 8;
inline constexpr LifecycleCode kPendingLaunch = 9;
inline constexpr LifecycleCode kStarting = 10;
inline constexpr LifecycleCode kReady = 11;
inline constexpr LifecycleCode kRunning = 12;
inline constexpr LifecycleCode kSuspended = 13;
}  // namespace lifecycle

inline constexpr std::size_t kDedupeCapacity = 256;

struct QueuedSignal {
  // The ordering fields first, next to the id, so the heap's scans touch one cache line
  // per entry.
  std::uint64_t arrival_ms = 0;                    // 0: never expires
  SignalUrgency priority = SignalUrgency::Normal;  // always equal to signal.urgency
  bool deadline_escalated = false;
  RuntimeSignal signal;
  // Every dedupe key this entry answers for: its own first, then those of merged signals,
  // each once.
  std::vector<std::string> dedupe_keys;
  // The same keys as a set, built once the list is long enough that a scan would cost more
  // than a lookup, so merging many signals with distinct keys stays linear. Not part of the
  // entry's value.
  std::unordered_set<std::string> dedupe_key_set;

  // An entry as a checkpoint brings it back: arrival = the signal's timestamp, priority =
  // its urgency.
  static QueuedSignal restored(RuntimeSignal signal, std::vector<std::string> dedupe_keys, bool deadline_escalated);
  // Adds a key the entry does not answer for yet.
  void add_dedupe_key(const std::string& key);
  bool operator==(const QueuedSignal& o) const {
    return arrival_ms == o.arrival_ms && priority == o.priority && deadline_escalated == o.deadline_escalated &&
           signal == o.signal && dedupe_keys == o.dedupe_keys;
  }
};

// Queue order: A comes out before B when its priority is greater; then when it arrived
// earlier; then when its id is greater byte-wise (a proper prefix is smaller).
bool comes_before(const QueuedSignal& a, const QueuedSignal& b);

struct SignalIngestOutcome {
  std::vector<std::string> expired;  // in the order they were taken out of the heap
  std::optional<std::string> displaced;
  SignalDisposition disposition = SignalDisposition::Ignore;
};

class SignalQueue {
 public:
  SignalQueue(std::uint64_t queue_max, std::optional<std::uint64_t> ttl_ms, bool deadline_escalation);

  // Routes one signal addressed to a task in the given lifecycle, at time `now`.
  SignalIngestOutcome ingest(RuntimeSignal signal, LifecycleCode lifecycle, std::uint64_t now);
  // Expires entries past their time-to-live and escalates those past their deadline;
  // returns the expired ids in the order they were taken out.
  std::vector<std::string> expire_and_escalate(std::uint64_t now);
  // Removes the first entry in queue order. Expires and forgets nothing.
  std::optional<QueuedSignal> pop();
  // Inserts a ready-made entry without any check.
  void push(QueuedSignal entry);
  // Forgets every remembered key; held entries keep theirs.
  void clear_dedupe();
  // Takes the held entries of a queue this one replaces, given in their release order,
  // under this queue's rules: each is pushed while there is room, else it displaces a less
  // urgent entry as a newcomer of its priority would, else it is dropped. Its keys are
  // remembered while it is held. One outcome per entry (queue or dropped, with the
  // displaced id), in order.
  std::vector<SignalIngestOutcome> adopt(std::vector<QueuedSignal> entries);
  std::size_t depth() const { return heap_.size(); }

  std::uint64_t queue_max() const { return queue_max_; }
  std::optional<std::uint64_t> ttl_ms() const { return ttl_ms_; }
  bool deadline_escalation() const { return deadline_escalation_; }

  // Heap storage order.
  std::span<const QueuedSignal> entries() const { return heap_; }
  // Remembered keys, oldest first.
  const std::deque<std::string>& remembered_keys() const { return dedupe_order_; }
  bool remembers(const std::string& key) const { return dedupe_seen_.contains(key); }

  // Checkpoint capture: the held entries in release order (popped from a copy; nothing
  // expires on the way) and the remembered keys, oldest first. The live queue is unchanged.
  std::vector<QueuedSignal> entries_in_release_order() const;

  // Checkpoint rebuild: checks that the content is one this queue could hold, then replaces
  // the heap (entries pushed in the given order) and the key memory (the given keys,
  // the first the oldest). A refusal returns the reason and leaves the queue unchanged.
  base::Result<void, std::string> restore(std::vector<QueuedSignal> entries, std::vector<std::string> dedupe_keys);

  // Two queues are equal when they hold the same entries in the same storage order and
  // remember the same keys in the same order (the rest follows from those).
  bool operator==(const SignalQueue& o) const {
    return queue_max_ == o.queue_max_ && ttl_ms_ == o.ttl_ms_ && deadline_escalation_ == o.deadline_escalation_ &&
           heap_ == o.heap_ && dedupe_order_ == o.dedupe_order_;
  }

 private:
  void sift_up(std::size_t i);
  void heap_push(QueuedSignal entry);
  QueuedSignal heap_pop();  // the heap is not empty
  // Keeps the count of held entries per coalesce key.
  void count_coalesce_key(const QueuedSignal& entry, bool held);
  // Re-pushes, in storage order, every entry from position `from` on. Entries before it
  // would be pushed back to the same places, so they are left where they are.
  void rebuild_from(std::size_t from);
  void remember(const std::string& key);
  void forget(const std::string& key);
  void forget_keys_of(const QueuedSignal& entry);
  SignalIngestOutcome hold(RuntimeSignal signal, bool escalated_on_arrival, SignalIngestOutcome out);
  bool merge(const RuntimeSignal& signal, bool escalated_on_arrival);
  std::optional<QueuedSignal> displace_for(SignalUrgency incoming);

  std::uint64_t queue_max_;
  std::optional<std::uint64_t> ttl_ms_;
  bool deadline_escalation_;
  std::vector<QueuedSignal> heap_;
  std::unordered_set<std::string> dedupe_seen_;
  std::deque<std::string> dedupe_order_;
  // Held entries per coalesce key: a key no entry holds needs no merge search.
  std::unordered_map<std::string, std::uint32_t> held_coalesce_keys_;
};

}  // namespace kernel::signals
