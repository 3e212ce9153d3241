#include "signals/queue.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <limits>
#include <unordered_set>
#include <utility>

#include "base/invariant.hpp"

namespace kernel::signals {
namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return b > kU64Max - a ? kU64Max : a + b; }

// The disposition of a signal for a task that is not done, or none when it takes the
// queue path.
std::optional<SignalDisposition> immediate_disposition(SignalUrgency urgency, LifecycleCode code) {
  const bool ready = code == lifecycle::kReady;
  const bool active = code == lifecycle::kRunning || code == lifecycle::kSuspended;
  switch (urgency) {
    case SignalUrgency::Low:
      return SignalDisposition::Observe;
    case SignalUrgency::Normal:
      if (ready) return SignalDisposition::Run;
      return std::nullopt;
    case SignalUrgency::High:
      return active ? SignalDisposition::Interrupt : SignalDisposition::Run;
    case SignalUrgency::Critical:
      return active ? SignalDisposition::InterruptNow : SignalDisposition::Run;
  }
  return std::nullopt;
}

QueuedSignal new_entry(RuntimeSignal signal, bool escalated_on_arrival) {
  QueuedSignal e;
  if (signal.dedupe_key) e.dedupe_keys.push_back(*signal.dedupe_key);
  e.arrival_ms = signal.timestamp_ms;
  e.deadline_escalated = escalated_on_arrival;
  e.priority = signal.urgency;
  e.signal = std::move(signal);
  return e;
}

// Merges S into one held entry E with E's id.
void merge_into(QueuedSignal& e, const RuntimeSignal& s, bool escalated_on_arrival) {
  RuntimeSignal& r = e.signal;
  const std::uint64_t sum = std::uint64_t{std::max<std::uint32_t>(1, r.coalesced_count)} +
                            std::max<std::uint32_t>(1, s.coalesced_count);
  r.coalesced_count = static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, kU32Max));
  r.urgency = std::max(r.urgency, s.urgency);
  e.priority = r.urgency;
  if (!r.deadline_ms) {
    r.deadline_ms = s.deadline_ms;
  } else if (s.deadline_ms) {
    r.deadline_ms = std::min(*r.deadline_ms, *s.deadline_ms);
  }
  e.deadline_escalated = e.deadline_escalated || escalated_on_arrival;
  if (s.dedupe_key) e.add_dedupe_key(*s.dedupe_key);
}

}  // namespace

void QueuedSignal::add_dedupe_key(const std::string& key) {
  constexpr std::size_t kScanned = 16;  // lists up to this long are scanned
  if (dedupe_keys.size() < kScanned) {
    if (std::find(dedupe_keys.begin(), dedupe_keys.end(), key) != dedupe_keys.end()) return;
  } else {
    if (dedupe_key_set.empty()) dedupe_key_set.insert(dedupe_keys.begin(), dedupe_keys.end());
    if (!dedupe_key_set.insert(key).second) return;
  }
  dedupe_keys.push_back(key);
}

QueuedSignal QueuedSignal::restored(RuntimeSignal signal, std::vector<std::string> dedupe_keys,
                                    bool deadline_escalated) {
  QueuedSignal e;
  e.dedupe_keys = std::move(dedupe_keys);
  e.arrival_ms = signal.timestamp_ms;
  e.deadline_escalated = deadline_escalated;
  e.priority = signal.urgency;
  e.signal = std::move(signal);
  return e;
}

bool comes_before(const QueuedSignal& a, const QueuedSignal& b) {
  if (a.priority != b.priority) return a.priority > b.priority;
  if (a.arrival_ms != b.arrival_ms) return a.arrival_ms < b.arrival_ms;
  return a.signal.id > b.signal.id;  // byte-wise: char_traits<char> compares as unsigned
}

SignalQueue::SignalQueue(std::uint64_t queue_max, std::optional<std::uint64_t> ttl_ms, bool deadline_escalation)
    : queue_max_(queue_max), ttl_ms_(ttl_ms), deadline_escalation_(deadline_escalation) {}

// ---- heap discipline ----

void SignalQueue::sift_up(std::size_t i) {
  if (i == 0) return;
  QueuedSignal moving = std::move(heap_[i]);
  while (i > 0) {
    const std::size_t parent = (i - 1) / 2;
    if (!comes_before(moving, heap_[parent])) break;
    heap_[i] = std::move(heap_[parent]);
    i = parent;
  }
  heap_[i] = std::move(moving);
}

void SignalQueue::heap_push(QueuedSignal entry) {
  heap_.push_back(std::move(entry));
  sift_up(heap_.size() - 1);
}

void SignalQueue::push(QueuedSignal entry) {
  count_coalesce_key(entry, true);
  heap_push(std::move(entry));
}

void SignalQueue::count_coalesce_key(const QueuedSignal& entry, bool held) {
  const auto& key = entry.signal.coalesce_key;
  if (!key) return;
  if (held) {
    ++held_coalesce_keys_[*key];
    return;
  }
  const auto it = held_coalesce_keys_.find(*key);
  KERNEL_ASSERT(it != held_coalesce_keys_.end() && it->second > 0, "a held coalesce key is counted");
  if (--it->second == 0) held_coalesce_keys_.erase(it);
}

std::optional<QueuedSignal> SignalQueue::pop() {
  if (heap_.empty()) return std::nullopt;
  count_coalesce_key(heap_.front(), false);
  return heap_pop();
}

QueuedSignal SignalQueue::heap_pop() {
  QueuedSignal top = std::move(heap_.front());
  if (heap_.size() == 1) {
    heap_.pop_back();
    return top;
  }
  QueuedSignal last = std::move(heap_.back());
  heap_.pop_back();
  // The root's hole goes down to the bottom along the children that come first (the right
  // one unless the left comes strictly before it); the last entry then moves up from there.
  const std::size_t n = heap_.size();
  std::size_t hole = 0;
  for (;;) {
    const std::size_t left = 2 * hole + 1;
    if (left >= n) break;
    const std::size_t right = left + 1;
    const std::size_t child = (right >= n || comes_before(heap_[left], heap_[right])) ? left : right;
    heap_[hole] = std::move(heap_[child]);
    hole = child;
  }
  heap_[hole] = std::move(last);
  sift_up(hole);
  return top;
}

void SignalQueue::rebuild_from(std::size_t from) {
  if (from >= heap_.size()) return;
  std::vector<QueuedSignal> tail(std::make_move_iterator(heap_.begin() + static_cast<std::ptrdiff_t>(from)),
                                 std::make_move_iterator(heap_.end()));
  heap_.erase(heap_.begin() + static_cast<std::ptrdiff_t>(from), heap_.end());
  for (QueuedSignal& e : tail) heap_push(std::move(e));
}

// ---- key memory ----

std::vector<SignalIngestOutcome> SignalQueue::adopt(std::vector<QueuedSignal> entries) {
  std::vector<SignalIngestOutcome> outcomes;
  outcomes.reserve(entries.size());
  for (QueuedSignal& e : entries) {
    SignalIngestOutcome out;
    if (heap_.size() >= queue_max_) {
      std::optional<QueuedSignal> displaced;
      if (!heap_.empty()) displaced = displace_for(e.priority);
      if (!displaced) {
        out.disposition = SignalDisposition::Dropped;
        outcomes.push_back(std::move(out));
        continue;
      }
      out.displaced = displaced->signal.id;
      forget_keys_of(*displaced);
    }
    for (const std::string& key : e.dedupe_keys) remember(key);
    push(std::move(e));
    out.disposition = SignalDisposition::Queue;
    outcomes.push_back(std::move(out));
  }
  return outcomes;
}

void SignalQueue::remember(const std::string& key) {
  if (dedupe_seen_.contains(key)) return;  // each key is held once
  if (dedupe_order_.size() >= kDedupeCapacity) {
    dedupe_seen_.erase(dedupe_order_.front());
    dedupe_order_.pop_front();
  }
  dedupe_seen_.insert(key);
  dedupe_order_.push_back(key);
}

void SignalQueue::forget(const std::string& key) {
  if (dedupe_seen_.erase(key) == 0) return;
  std::erase(dedupe_order_, key);
}

void SignalQueue::forget_keys_of(const QueuedSignal& entry) {
  for (const std::string& k : entry.dedupe_keys) forget(k);
}

void SignalQueue::clear_dedupe() {
  dedupe_seen_.clear();
  dedupe_order_.clear();
}

// ---- expiry and escalation ----

std::vector<std::string> SignalQueue::expire_and_escalate(std::uint64_t now) {
  std::vector<QueuedSignal> expired;
  if (ttl_ms_) {
    const std::uint64_t ttl = *ttl_ms_;
    auto is_expired = [&](const QueuedSignal& e) { return e.arrival_ms != 0 && now >= saturating_add(e.arrival_ms, ttl); };
    const auto first = std::find_if(heap_.begin(), heap_.end(), is_expired);
    if (first != heap_.end()) {
      std::vector<QueuedSignal> tail(std::make_move_iterator(first), std::make_move_iterator(heap_.end()));
      heap_.erase(first, heap_.end());
      for (QueuedSignal& e : tail) {
        if (is_expired(e)) {
          count_coalesce_key(e, false);
          expired.push_back(std::move(e));
        } else {
          heap_push(std::move(e));
        }
      }
    }
  }
  if (deadline_escalation_) {
    // Entries are raised in place; the heap is then rebuilt from the first entry whose
    // priority moved (marking a critical entry changes no order).
    std::size_t first_moved = heap_.size();
    for (std::size_t i = 0; i < heap_.size(); ++i) {
      QueuedSignal& e = heap_[i];
      if (e.deadline_escalated || !e.signal.deadline_ms || now < *e.signal.deadline_ms) continue;
      e.deadline_escalated = true;
      if (e.priority == SignalUrgency::Critical) continue;
      e.signal.urgency = escalated(e.signal.urgency);
      e.priority = e.signal.urgency;
      first_moved = std::min(first_moved, i);
    }
    rebuild_from(first_moved);
  }
  std::vector<std::string> ids;
  ids.reserve(expired.size());
  for (QueuedSignal& e : expired) {
    forget_keys_of(e);
    ids.push_back(std::move(e.signal.id));
  }
  return ids;
}

// ---- ingest ----

SignalIngestOutcome SignalQueue::ingest(RuntimeSignal signal, LifecycleCode code, std::uint64_t now) {
  KERNEL_ASSERT(code <= lifecycle::kSuspended, "a task lifecycle code is at most 13");
  SignalIngestOutcome out;
  out.expired = expire_and_escalate(now);
  if (signal.dedupe_key && dedupe_seen_.contains(*signal.dedupe_key)) {
    out.disposition = SignalDisposition::Ignore;
    return out;
  }
  bool escalated_on_arrival = false;
  if (deadline_escalation_ && signal.deadline_ms && now >= *signal.deadline_ms) {
    signal.urgency = escalated(signal.urgency);
    escalated_on_arrival = true;
  }
  if (code > lifecycle::kLastDone) {
    if (const auto d = immediate_disposition(signal.urgency, code)) {
      if (signal.dedupe_key) remember(*signal.dedupe_key);
      out.disposition = *d;
      return out;
    }
  }
  return hold(std::move(signal), escalated_on_arrival, std::move(out));
}

SignalIngestOutcome SignalQueue::hold(RuntimeSignal signal, bool escalated_on_arrival, SignalIngestOutcome out) {
  std::optional<std::string> key = signal.dedupe_key;
  std::optional<QueuedSignal> displaced;
  if (signal.coalesce_key && !heap_.empty() && merge(signal, escalated_on_arrival)) {
    // merged into a held entry, even when the queue is full
  } else if (heap_.size() < queue_max_) {
    push(new_entry(std::move(signal), escalated_on_arrival));
  } else {
    if (!heap_.empty()) displaced = displace_for(signal.urgency);
    if (!displaced) {
      out.disposition = SignalDisposition::Dropped;  // its key is not remembered
      return out;
    }
    push(new_entry(std::move(signal), escalated_on_arrival));
    out.displaced = displaced->signal.id;
    forget_keys_of(*displaced);
  }
  out.disposition = SignalDisposition::Queue;
  if (key) remember(*key);
  return out;
}

bool SignalQueue::merge(const RuntimeSignal& signal, bool escalated_on_arrival) {
  // The first entry in storage order with the same coalesce key: a scan, since storage
  // order decides which entry wins.
  const std::string& ck = *signal.coalesce_key;
  if (!held_coalesce_keys_.contains(ck)) return false;
  const auto found = std::find_if(heap_.begin(), heap_.end(), [&](const QueuedSignal& e) {
    return e.signal.coalesce_key && *e.signal.coalesce_key == ck;
  });
  if (found == heap_.end()) return false;
  const std::string id = found->signal.id;
  std::size_t first_moved = heap_.size();
  for (std::size_t i = 0; i < heap_.size(); ++i) {
    QueuedSignal& e = heap_[i];
    if (e.signal.id != id) continue;
    const SignalUrgency before = e.priority;
    merge_into(e, signal, escalated_on_arrival);
    if (e.priority != before) first_moved = std::min(first_moved, i);
  }
  rebuild_from(first_moved);
  return true;
}

std::optional<QueuedSignal> SignalQueue::displace_for(SignalUrgency incoming) {
  // One pass over the entries keeps, per priority, the entry that would go first: the
  // latest arrival, then the greater id, then the later position. The specified tie
  // order runs through storage order, so this is a scan.
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::array<std::size_t, 4> best;
  best.fill(kNone);
  for (std::size_t i = 0; i < heap_.size(); ++i) {
    const QueuedSignal& e = heap_[i];
    std::size_t& b = best[static_cast<std::size_t>(e.priority)];
    if (b == kNone) {
      b = i;
      continue;
    }
    const QueuedSignal& c = heap_[b];
    if (e.arrival_ms > c.arrival_ms || (e.arrival_ms == c.arrival_ms && e.signal.id >= c.signal.id)) b = i;
  }
  std::size_t lowest = 0;
  while (lowest < best.size() && best[lowest] == kNone) ++lowest;
  KERNEL_ASSERT(lowest < best.size(), "a full queue has a displacement candidate");
  if (static_cast<std::size_t>(incoming) <= lowest) return std::nullopt;
  const std::size_t cand = best[lowest];
  // Every entry with the candidate's id leaves; the others go back in storage order.
  const std::string id = heap_[cand].signal.id;
  std::size_t from = cand;
  for (std::size_t i = 0; i < cand; ++i) {
    if (heap_[i].signal.id == id) {
      from = i;
      break;
    }
  }
  std::vector<QueuedSignal> tail(std::make_move_iterator(heap_.begin() + static_cast<std::ptrdiff_t>(from)),
                                 std::make_move_iterator(heap_.end()));
  heap_.erase(heap_.begin() + static_cast<std::ptrdiff_t>(from), heap_.end());
  std::optional<QueuedSignal> out;
  for (std::size_t i = 0; i < tail.size(); ++i) {
    if (from + i == cand) {
      count_coalesce_key(tail[i], false);
      out = std::move(tail[i]);
    } else if (tail[i].signal.id != id) {
      heap_push(std::move(tail[i]));
    } else {
      count_coalesce_key(tail[i], false);
    }
  }
  return out;
}

// ---- checkpoint capture and rebuild ----

std::vector<QueuedSignal> SignalQueue::entries_in_release_order() const {
  SignalQueue copy(queue_max_, ttl_ms_, deadline_escalation_);
  copy.heap_ = heap_;
  std::vector<QueuedSignal> out;
  out.reserve(heap_.size());
  while (!copy.heap_.empty()) out.push_back(copy.heap_pop());
  return out;
}

base::Result<void, std::string> SignalQueue::restore(std::vector<QueuedSignal> entries,
                                                     std::vector<std::string> dedupe_keys) {
  if (dedupe_keys.size() > kDedupeCapacity) {
    return base::err("checkpoint carries " + std::to_string(dedupe_keys.size()) + " signal dedupe keys for capacity " +
                     std::to_string(kDedupeCapacity));
  }
  std::unordered_set<std::string> seen;
  for (const std::string& k : dedupe_keys) {
    if (!seen.insert(k).second) return base::err("checkpoint carries duplicate signal dedupe key " + k);
  }
  // An entry may hold keys the memory no longer remembers (evicted, or forgotten by
  // clear_dedupe) and two entries may share a key or an id: the live queue reaches all of
  // these, so a checkpoint of such a queue restores as it is.
  for (const QueuedSignal& e : entries) {
    const RuntimeSignal& s = e.signal;
    if (s.dedupe_key && std::find(e.dedupe_keys.begin(), e.dedupe_keys.end(), *s.dedupe_key) == e.dedupe_keys.end()) {
      return base::err("queued signal " + s.id + " omits its primary dedupe key " + *s.dedupe_key);
    }
  }
  if (entries.size() > queue_max_) {
    return base::err("checkpoint carries " + std::to_string(entries.size()) + " queued signals for capacity " +
                     std::to_string(queue_max_));
  }
  SignalQueue rebuilt(queue_max_, ttl_ms_, deadline_escalation_);
  for (QueuedSignal& e : entries) rebuilt.push(std::move(e));
  heap_ = std::move(rebuilt.heap_);
  held_coalesce_keys_ = std::move(rebuilt.held_coalesce_keys_);
  dedupe_seen_ = std::move(seen);
  dedupe_order_.assign(std::make_move_iterator(dedupe_keys.begin()), std::make_move_iterator(dedupe_keys.end()));
  return {};
}

}  // namespace kernel::signals
