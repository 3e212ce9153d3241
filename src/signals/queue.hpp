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

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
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
  // The ordering fields (the queue copies them, with the id's first bytes, into its heap
  // array, so that sifting compares without reaching the entry).
  std::uint64_t arrival_ms = 0;
  // Orders entries of one arrival time, the smaller first: the kernel gives the step number
  // of the input that brought the signal, so signals delivered at one observed time leave in
  // the order of their inputs. 0 for a caller that gives none (ties then go by id).
  std::uint64_t arrival_seq = 0;
  SignalUrgency priority = SignalUrgency::Normal;  // always equal to signal.urgency
  // The entry's place in the release order of the checkpoint it was restored from, 1 the
  // first (or the place that checkpoint carried for it); 0 for an entry taken in live. It
  // orders entries equal in every other ordering field, which only restored entries are (the
  // kernel gives each input its own step number; a checkpoint of the kernel before arrivals
  // were carried holds every entry at arrival 0 with none, so signals of one id and urgency
  // tie): they leave in the order the checkpoint gave them, through any later escalation and
  // checkpoint. Not part of the entry's value.
  std::uint32_t restored_place = 0;
  bool deadline_escalated = false;
  RuntimeSignal signal;
  // Every dedupe key this entry answers for: its own first, then those of merged signals,
  // each once.
  std::vector<std::string> dedupe_keys;
  // The same keys as a set, built once the list is long enough that a scan would cost more
  // than a lookup, so merging many signals with distinct keys stays linear. Not part of the
  // entry's value.
  std::unordered_set<std::string> dedupe_key_set;

  // An entry as a checkpoint brings it back: arrival = the signal's timestamp, arrival_seq
  // as carried, priority = its urgency.
  static QueuedSignal restored(RuntimeSignal signal, std::vector<std::string> dedupe_keys, bool deadline_escalated,
                               std::uint64_t arrival_seq = 0);
  // Adds a key the entry does not answer for yet.
  void add_dedupe_key(const std::string& key);
  // Whether a time to live expires the entry: every entry with an arrival time or an
  // arrival_seq does. One with neither never expires: a caller that stamps its signals at 0
  // and gives no arrival_seq, or a checkpoint of the kernel before arrivals were carried.
  bool expires() const { return arrival_ms != 0 || arrival_seq != 0; }
  bool operator==(const QueuedSignal& o) const {
    return arrival_ms == o.arrival_ms && arrival_seq == o.arrival_seq && priority == o.priority &&
           deadline_escalated == o.deadline_escalated && signal == o.signal && dedupe_keys == o.dedupe_keys;
  }
};

// Queue order: A comes out before B when its priority is greater; then when it arrived
// earlier; then when its arrival_seq is smaller; then when its id is greater byte-wise (a
// proper prefix is smaller); then when its restored_place is smaller.
bool comes_before(const QueuedSignal& a, const QueuedSignal& b);

struct SignalIngestOutcome {
  std::vector<std::string> expired;  // in the order they were taken out of the heap
  std::optional<std::string> displaced;
  SignalDisposition disposition = SignalDisposition::Ignore;
};

class SignalQueue;

// The held entries in heap storage order, read through the queue.
class QueueEntries {
 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = QueuedSignal;
    using difference_type = std::ptrdiff_t;
    using pointer = const QueuedSignal*;
    using reference = const QueuedSignal&;
    iterator(const QueueEntries* v, std::size_t i) : v_(v), i_(i) {}
    reference operator*() const { return (*v_)[i_]; }
    pointer operator->() const { return &(*v_)[i_]; }
    iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator==(const iterator& o) const { return i_ == o.i_; }

   private:
    const QueueEntries* v_;
    std::size_t i_;
  };
  explicit QueueEntries(const SignalQueue& q) : q_(q) {}
  std::size_t size() const;
  const QueuedSignal& operator[](std::size_t i) const;
  iterator begin() const { return {this, 0}; }
  iterator end() const { return {this, size()}; }

 private:
  const SignalQueue& q_;
};

class SignalQueue {
 public:
  SignalQueue(std::uint64_t queue_max, std::optional<std::uint64_t> ttl_ms, bool deadline_escalation);

  // Routes one signal addressed to a task in the given lifecycle, at time `now`; a held
  // entry's arrival is the signal's timestamp and its arrival_seq 0.
  SignalIngestOutcome ingest(RuntimeSignal signal, LifecycleCode lifecycle, std::uint64_t now);
  // The same for an owner whose task's lifecycle may depend on the signal: once the queue
  // has expired and escalated its entries at `now`, found the signal no repeat of a
  // remembered key and escalated it if its deadline passed, `lifecycle_for` is called once
  // with the urgency the signal is routed with and answers the lifecycle to route it to
  // (an owner may wake its task for a critical signal). A held entry takes `arrival_seq`.
  template <class LifecycleFor>
  SignalIngestOutcome ingest(RuntimeSignal signal, std::uint64_t now, std::uint64_t arrival_seq,
                             LifecycleFor&& lifecycle_for) {
    SignalIngestOutcome out;
    const std::optional<bool> escalated_on_arrival = admit(signal, now, out);
    if (!escalated_on_arrival) return out;
    const LifecycleCode code = lifecycle_for(signal.urgency);
    return route(std::move(signal), code, *escalated_on_arrival, arrival_seq, std::move(out));
  }
  // Expires entries past their time-to-live and escalates those past their deadline;
  // returns the expired ids in the order they were taken out.
  std::vector<std::string> expire_and_escalate(std::uint64_t now);
  // Removes the first entry in queue order. Expires and forgets nothing.
  std::optional<QueuedSignal> pop();
  // Inserts a ready-made entry without any check.
  void push(QueuedSignal entry);
  // Forgets every remembered key; held entries keep theirs.
  void clear_dedupe();
  // Takes the held entries of a queue this one replaces, given in their release order; this
  // queue is new (it holds nothing and remembers no key). This queue's policy then has its
  // pass at `now` (expiry and escalation, when a time is given), and only then does its
  // queue_max keep the entries that come first in its order: the queue ends up holding what
  // it would have held had it been in force all along. Its key memory starts afresh from the
  // keys of the entries it keeps, in its order.
  struct Adopted {
    std::vector<std::string> expired;  // as expire_and_escalate gives them
    std::vector<std::string> dropped;  // no place left, in queue order
  };
  Adopted adopt(std::vector<QueuedSignal> entries, std::optional<std::uint64_t> now);
  std::size_t depth() const { return heap_.size() - gap_len_; }

  std::uint64_t queue_max() const { return queue_max_; }
  std::optional<std::uint64_t> ttl_ms() const { return ttl_ms_; }
  bool deadline_escalation() const { return deadline_escalation_; }

  // Heap storage order.
  QueueEntries entries() const { return QueueEntries(*this); }
  // Remembered keys, oldest first.
  const std::deque<std::string>& remembered_keys() const { return dedupe_order_; }
  bool remembers(const std::string& key) const { return dedupe_seen_.contains(key); }

  // Checkpoint capture: the held entries in release order (popped from a copy; nothing
  // expires on the way) and the remembered keys, oldest first. The live queue is unchanged.
  std::vector<QueuedSignal> entries_in_release_order() const;
  // Checkpoint capture: the held entries in release order as above, and the heap's storage
  // order, which expiry and the tie rules read: for each heap place, the index of its entry
  // among them; empty when every entry sits at its own index (a heap pushed in release order
  // is stored so). One pop of one copy gives both.
  // And, where their list would no longer give it, the order of entries that may come to tie
  // on every other ordering field: for each entry, its place among the entries of its
  // arrival, arrival_seq and id by their restored places (1 the first); empty when numbering
  // the entries by their index keeps that order (escalation can raise one of them past the
  // others, so the list alone no longer gives it).
  struct Captured {
    std::vector<QueuedSignal> entries;
    std::vector<std::uint32_t> storage_order;
    std::vector<std::uint32_t> restored_places;
  };
  Captured capture() const;

  // Checkpoint rebuild: checks that the content is one this queue could hold, then replaces
  // the heap and the key memory (the given keys, the first the oldest). `entries` come in
  // release order, each taking its place there as its restored_place unless
  // `restored_places`, as capture() gives them, carry one for each; `storage_order`, as
  // capture() gives it, places them; without it they are pushed in the given order. A
  // refusal returns the reason and leaves the queue unchanged.
  base::Result<void, std::string> restore(std::vector<QueuedSignal> entries, std::vector<std::string> dedupe_keys,
                                          const std::vector<std::uint32_t>& storage_order = {},
                                          const std::vector<std::uint32_t>& restored_places = {});

  // Two queues are equal when they hold the same entries in the same storage order and
  // remember the same keys in the same order (the rest follows from those).
  bool operator==(const SignalQueue& o) const;

 private:
  friend class QueueEntries;
  using Slot = std::uint32_t;
  // A heap place: the entry's ordering fields (the id by its first eight bytes) beside the
  // number of the slot that holds it, so that sifting compares without leaving the array.
  //
  // Priority and arrival share one word, the rank: the priority's distance from critical in
  // the top two bits, the arrival below them, capped at the largest the 62 bits hold. A
  // smaller rank comes first; equal ranks mean equal priorities and arrivals, unless both
  // arrivals reach the cap, when the entries' own arrivals decide.
  struct Node {
    std::uint64_t rank;
    std::uint64_t arrival_seq;
    std::uint64_t id_head;
    Slot slot;
    std::uint32_t restored_place;
  };
  static_assert(sizeof(Node) == 32, "a heap place is four words");
  static constexpr std::uint64_t kArrivalCap = (std::uint64_t{1} << 62) - 1;
  static std::uint64_t rank_of(SignalUrgency priority, std::uint64_t arrival_ms) {
    return (std::uint64_t{3} - static_cast<std::uint64_t>(priority)) << 62 | std::min(arrival_ms, kArrivalCap);
  }
  static std::uint64_t id_head(const std::string& id);
  // Held entries of one priority ordered for displacement: the later arrival, then the
  // greater arrival_seq, then the greater id, last (the slot number only makes the order
  // strict; entries equal in all three go by position).
  struct DisplaceKey {
    std::uint64_t arrival_ms;
    std::uint64_t arrival_seq;
    std::string id;
    Slot slot;
    auto operator<=>(const DisplaceKey&) const = default;
  };
  using Keyed = std::set<std::pair<std::uint64_t, Slot>>;

  // Whether A comes out before B: the fields in the nodes decide but for arrivals that both
  // reach the rank's cap and a tie on the id's first eight bytes, which the entries settle.
  bool before(const Node& a, const Node& b) const {
    if (a.rank != b.rank) return a.rank < b.rank;
    if ((a.rank & kArrivalCap) == kArrivalCap) {
      const std::uint64_t x = slots_[a.slot].arrival_ms;
      const std::uint64_t y = slots_[b.slot].arrival_ms;
      if (x != y) return x < y;
    }
    if (a.arrival_seq != b.arrival_seq) return a.arrival_seq < b.arrival_seq;
    if (a.id_head != b.id_head) return a.id_head > b.id_head;
    return id_tail_before(a, b);
  }
  // The greater id byte-wise, then the smaller restored_place.
  bool id_tail_before(const Node& a, const Node& b) const;
  // Heap positions are logical; the array keeps one gap (see heap_) that they skip.
  std::size_t physical(std::size_t i) const { return i < gap_at_ ? i : i + gap_len_; }
  std::size_t logical(std::size_t p) const { return p < gap_at_ ? p : p - gap_len_; }
  const Node& at(std::size_t i) const { return heap_[physical(i)]; }
  std::size_t position(Slot s) const { return logical(pos_[s]); }
  void place(std::size_t i, const Node& n) {
    const std::size_t p = physical(i);
    heap_[p] = n;
    pos_[n.slot] = static_cast<std::uint32_t>(p);
  }
  void move_physical(std::size_t from, std::size_t to) {
    heap_[to] = heap_[from];
    pos_[heap_[to].slot] = static_cast<std::uint32_t>(to);
  }
  // Takes the entry at logical position c out of the array, the later ones moving one
  // place down, by moving the gap to it.
  void remove_at(std::size_t c);
  void close_gap();
  void sift_up(std::size_t i);
  // Takes the root out of the heap; returns its slot (the heap is not empty).
  Slot heap_pop();
  // Removes the entries at the given positions (ascending, none before `from`) and pushes
  // every other entry from position `from` on again, in storage order. Entries before it
  // would be pushed back to the same places, so they are left where they are.
  void rebuild_from(std::size_t from, const std::vector<std::size_t>& removed);
  // The same for one entry taken out at position c: only the entries whose parent changed
  // by the shift are compared.
  void rebuild_after_removing(std::size_t c);
  // The same for entries raised in place (each now comes no later than it did), given by
  // their positions: only they are compared.
  void rebuild_raised(std::vector<std::size_t> raised);
  // Moves a new entry into a free slot and indexes it; takes it out again.
  Slot store(QueuedSignal entry);
  QueuedSignal release(Slot s);
  // The held slots in the order pop would take them (popped from a copy).
  std::vector<Slot> release_order() const;
  // The position of the first of these slots in storage order.
  std::size_t first_position(const std::vector<Slot>& slots) const;
  // Removes the given slots from the heap (the rest rebuilt from the first of them) and
  // returns their entries in storage order.
  std::vector<QueuedSignal> take_out(const std::vector<Slot>& slots);
  void set_priority(Slot s, SignalUrgency p);
  void index_deadline(Slot s, bool held);

  void remember(const std::string& key);
  void forget(const std::string& key);
  void forget_keys_of(const QueuedSignal& entry);
  // The steps of ingest before the lifecycle is read: expiry and escalation at `now` (into
  // out.expired), the duplicate check (none for a repeat) and the arrival escalation, which
  // raises the signal's urgency; answers whether it did.
  std::optional<bool> admit(RuntimeSignal& signal, std::uint64_t now, SignalIngestOutcome& out);
  // The steps after it: an immediate disposition, or the queue path.
  SignalIngestOutcome route(RuntimeSignal signal, LifecycleCode code, bool escalated_on_arrival,
                            std::uint64_t arrival_seq, SignalIngestOutcome out);
  SignalIngestOutcome hold(RuntimeSignal signal, bool escalated_on_arrival, std::uint64_t arrival_seq,
                           SignalIngestOutcome out);
  bool merge(const RuntimeSignal& signal, bool escalated_on_arrival);
  // Takes out, for a newcomer of the given urgency, every entry with the id of the least
  // important one, and forgets the keys of each; returns that id, or none when no entry is
  // less urgent than the newcomer.
  std::optional<std::string> displace_for(SignalUrgency incoming);

  std::uint64_t queue_max_;
  std::optional<std::uint64_t> ttl_ms_;
  bool deadline_escalation_;
  // The heap's array with a gap of gap_len_ unused places at gap_at_: taking an entry out
  // moves the gap to it instead of every later entry down one place, and a rebuild then
  // writes only the entries that move up. Positions past the gap count without it.
  std::vector<Node> heap_;
  std::size_t gap_at_ = 0;
  std::size_t gap_len_ = 0;
  // The entries themselves, by slot; pos_ gives each held slot's place in heap_.
  std::vector<QueuedSignal> slots_;
  std::vector<std::uint32_t> pos_;
  std::vector<Slot> free_;
  // Indexes beside the heap, none part of the queue's value: the held slots per coalesce
  // key and per id, per priority in displacement order, by arrival (for the time-to-live)
  // and by deadline (entries not yet escalated).
  std::unordered_map<std::string, std::vector<Slot>> by_coalesce_;
  std::unordered_map<std::string, std::vector<Slot>> by_id_;
  std::array<std::set<DisplaceKey>, 4> by_priority_;
  Keyed by_arrival_;
  Keyed by_deadline_;
  std::unordered_set<std::string> dedupe_seen_;
  std::deque<std::string> dedupe_order_;
};

inline std::size_t QueueEntries::size() const { return q_.depth(); }
inline const QueuedSignal& QueueEntries::operator[](std::size_t i) const { return q_.slots_[q_.at(i).slot]; }

}  // namespace kernel::signals
