#include "signals/queue.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <limits>
#include <map>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <utility>

#include "base/invariant.hpp"
#include "base/saturating.hpp"

namespace kernel::signals {
namespace {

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

QueuedSignal new_entry(RuntimeSignal signal, bool escalated_on_arrival, std::uint64_t arrival_seq) {
  QueuedSignal e;
  if (signal.dedupe_key) e.dedupe_keys.push_back(*signal.dedupe_key);
  e.arrival_ms = signal.timestamp_ms;
  e.arrival_seq = arrival_seq;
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
  r.coalesced_count = base::saturate_cast<std::uint32_t>(sum);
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
                                    bool deadline_escalated, std::uint64_t arrival_seq) {
  QueuedSignal e;
  e.dedupe_keys = std::move(dedupe_keys);
  e.arrival_ms = signal.timestamp_ms;
  e.arrival_seq = arrival_seq;
  e.deadline_escalated = deadline_escalated;
  e.priority = signal.urgency;
  e.signal = std::move(signal);
  return e;
}

bool comes_before(const QueuedSignal& a, const QueuedSignal& b) {
  if (a.priority != b.priority) return a.priority > b.priority;
  if (a.arrival_ms != b.arrival_ms) return a.arrival_ms < b.arrival_ms;
  if (a.arrival_seq != b.arrival_seq) return a.arrival_seq < b.arrival_seq;
  if (a.signal.id != b.signal.id) return a.signal.id > b.signal.id;  // byte-wise: char_traits<char> is unsigned
  return a.restored_place < b.restored_place;
}

SignalQueue::SignalQueue(std::uint64_t queue_max, std::optional<std::uint64_t> ttl_ms, bool deadline_escalation)
    : queue_max_(queue_max), ttl_ms_(ttl_ms), deadline_escalation_(deadline_escalation) {}

bool SignalQueue::operator==(const SignalQueue& o) const {
  if (queue_max_ != o.queue_max_ || ttl_ms_ != o.ttl_ms_ || deadline_escalation_ != o.deadline_escalation_ ||
      depth() != o.depth() || dedupe_order_ != o.dedupe_order_) {
    return false;
  }
  for (std::size_t i = 0; i < depth(); ++i) {
    if (!(slots_[at(i).slot] == o.slots_[o.at(i).slot])) return false;
  }
  return true;
}

std::uint64_t SignalQueue::id_head(const std::string& id) {
  std::uint64_t h = 0;
  for (std::size_t i = 0; i < 8; ++i) h = (h << 8) | (i < id.size() ? static_cast<unsigned char>(id[i]) : 0u);
  return h;
}

// ---- heap discipline ----

bool SignalQueue::id_tail_before(const Node& a, const Node& b) const {
  // As comes_before.
  const std::string& x = slots_[a.slot].signal.id;
  const std::string& y = slots_[b.slot].signal.id;
  if (x != y) return x > y;
  return a.restored_place < b.restored_place;
}

void SignalQueue::sift_up(std::size_t i) {
  // The array, its positions and the gap in locals: a write to a node could otherwise be
  // taken to change them.
  Node* const h = heap_.data();
  std::uint32_t* const pos = pos_.data();
  const std::size_t ga = gap_len_ == 0 ? depth() : gap_at_;
  const std::size_t gl = gap_len_;
  auto physical_of = [ga, gl](std::size_t k) { return k < ga ? k : k + gl; };
  std::size_t at_i = physical_of(i);
  const Node moving = h[at_i];
  const std::size_t start = at_i;
  while (i > 0) {
    const std::size_t parent = (i - 1) / 2;
    const std::size_t at_parent = physical_of(parent);
    if (!before(moving, h[at_parent])) break;
    h[at_i] = h[at_parent];
    pos[h[at_i].slot] = static_cast<std::uint32_t>(at_i);
    i = parent;
    at_i = at_parent;
  }
  if (at_i != start) {
    h[at_i] = moving;
    pos[moving.slot] = static_cast<std::uint32_t>(at_i);
  }
}

void SignalQueue::close_gap() {
  if (gap_len_ == 0) return;
  for (std::size_t p = gap_at_ + gap_len_; p < heap_.size(); ++p) move_physical(p, p - gap_len_);
  heap_.resize(heap_.size() - gap_len_);
  gap_at_ = 0;
  gap_len_ = 0;
}

void SignalQueue::remove_at(std::size_t c) {
  if (gap_len_ == 0) {
    gap_at_ = c;
  } else if (c < gap_at_) {
    // The entries between c and the gap move up past it, the last first.
    for (std::size_t j = gap_at_; j-- > c + 1;) move_physical(j, j + gap_len_);
    gap_at_ = c;
  } else {
    // The entries between the gap and c move down before it.
    for (std::size_t j = gap_at_; j < c; ++j) move_physical(j + gap_len_, j);
    gap_at_ = c;
  }
  ++gap_len_;
  if (gap_at_ == depth()) {  // a gap at the end is no gap
    heap_.resize(gap_at_);
    gap_at_ = 0;
    gap_len_ = 0;
  } else if (gap_len_ > 64 && gap_len_ > depth()) {
    close_gap();
  }
}

SignalQueue::Slot SignalQueue::heap_pop() {
  const Slot top = at(0).slot;
  const Node last = heap_.back();  // a gap never ends the array
  heap_.pop_back();
  if (gap_len_ != 0 && gap_at_ == depth()) {
    heap_.resize(gap_at_);
    gap_at_ = 0;
    gap_len_ = 0;
  }
  const std::size_t n = depth();
  if (n == 0) return top;
  // The root's hole goes down to the bottom along the children that come first (the right
  // one unless the left comes strictly before it); the last entry then moves up from there.
  std::size_t hole = 0;
  for (;;) {
    const std::size_t left = 2 * hole + 1;
    if (left >= n) break;
    const std::size_t right = left + 1;
    const std::size_t child = (right >= n || before(at(left), at(right))) ? left : right;
    place(hole, at(child));
    hole = child;
  }
  place(hole, last);
  sift_up(hole);
  return top;
}

void SignalQueue::rebuild_from(std::size_t from, const std::vector<std::size_t>& removed) {
  // Taking the entries out first leaves the later ones in storage order from `from` on;
  // pushing the entry at j again then moves only entries at or before j, so the rebuild
  // sifts each up in place, and one that stays where it is is not written at all.
  if (removed.size() == 1) {
    rebuild_after_removing(removed.front());
    return;
  }
  if (!removed.empty()) {
    close_gap();
    std::size_t w = removed.front();
    std::size_t k = 0;
    for (std::size_t r = removed.front(); r < heap_.size(); ++r) {
      if (k < removed.size() && removed[k] == r) {
        ++k;
        continue;
      }
      move_physical(r, w++);
    }
    heap_.resize(w);
  }
  // Most entries stay: the scan compares each with its parent by the fields in the array
  // (the id only on a tie) and sifts only those that move. A sift writes places at or
  // before j and leaves the gap where it is.
  const std::size_t n = depth();
  const std::size_t ga = gap_len_ == 0 ? n : gap_at_;
  const std::size_t gl = gap_len_;
  // Three stretches of j with fixed offsets: j and its parent before the gap; j after it,
  // the parent before; both after.
  const std::size_t first = std::max<std::size_t>(from, 1);
  const std::size_t end1 = std::min(n, ga);
  const std::size_t end2 = std::min(n, 2 * ga + 1);
  for (std::size_t j = first; j < end1; ++j) {
    if (before(heap_[j], heap_[(j - 1) / 2])) sift_up(j);
  }
  for (std::size_t j = std::max(first, end1); j < end2; ++j) {
    if (before(heap_[j + gl], heap_[(j - 1) / 2])) sift_up(j);
  }
  for (std::size_t j = std::max(first, end2); j < n; ++j) {
    if (before(heap_[j + gl], heap_[(j - 1) / 2 + gl])) sift_up(j);
  }
}

void SignalQueue::rebuild_raised(std::vector<std::size_t> raised) {
  // Pushing every entry from the first raised one on again keeps the places before j a
  // heap. An entry that was not raised keeps its place: its parent place held an entry
  // that did not come after it, and that place only ever takes one that comes no later (a
  // raise, an entry a sift moves through it, or, where a sift starts, the parent's entry,
  // which did not come after the one the place held before it was raised). So only the
  // raised entries are compared, each from the place it holds, in storage order.
  std::sort(raised.begin(), raised.end());
  for (const std::size_t j : raised) {
    if (j != 0 && before(at(j), at((j - 1) / 2))) sift_up(j);
  }
}

void SignalQueue::rebuild_after_removing(std::size_t c) {
  remove_at(c);
  // After the shift the entry at j (j >= c) is the one that was at j + 1, whose parent was
  // at j / 2. Its parent place is now (j - 1) / 2, which holds the entry that was there
  // when that place is before c, else the one that was one place later. So for an odd j
  // with its parent before c, and an even j with its parent at or after c, the parent is
  // the one it had, which did not come after it. Pushing the entries again keeps the
  // places before j a heap, and a sift gives each place it passes an entry that does not
  // come after the one there, save the place it starts from, which takes its parent's.
  // So such an entry stays where it is unless its parent place is one a sift started
  // from; only the other entries, and the children of those places, are compared.
  const std::size_t n = depth();
  // Positions from c on sit gap_len_ places later in the array (the gap is at c, or gone).
  KERNEL_ASSERT(gap_len_ == 0 || gap_at_ == c, "the gap is where the entry was taken out");
  const std::size_t gl = gap_len_;
  std::vector<std::size_t> started;  // the places sifts started from, ascending
  const Node* const h = heap_.data();
  const std::size_t parents_before = std::min(n, 2 * c + 1);
  for (std::size_t j = std::max<std::size_t>(c + (c & 1), 2); j < parents_before; j += 2) {
    if (!before(h[j + gl], h[(j - 1) / 2])) continue;
    sift_up(j);
    started.push_back(j);
  }
  std::size_t next_started = 0;
  for (std::size_t j = 2 * c + 1; j < n; ++j) {
    const std::size_t parent = (j - 1) / 2;
    if ((j & 1) == 0) {
      while (next_started < started.size() && started[next_started] < parent) ++next_started;
      if (next_started == started.size() || started[next_started] != parent) continue;
    }
    if (!before(h[j + gl], h[parent + gl])) continue;
    sift_up(j);
    started.push_back(j);
  }
}

SignalQueue::Slot SignalQueue::store(QueuedSignal entry) {
  Slot s;
  if (!free_.empty()) {
    s = free_.back();
    free_.pop_back();
    slots_[s] = std::move(entry);
  } else {
    s = static_cast<Slot>(slots_.size());
    slots_.push_back(std::move(entry));
    pos_.push_back(0);
  }
  const QueuedSignal& e = slots_[s];
  if (e.signal.coalesce_key) by_coalesce_[*e.signal.coalesce_key].push_back(s);
  by_id_[e.signal.id].push_back(s);
  by_priority_[static_cast<std::size_t>(e.priority)].insert(DisplaceKey{e.arrival_ms, e.arrival_seq, e.signal.id, s});
  if (ttl_ms_ && e.expires()) by_arrival_.emplace(e.arrival_ms, s);
  index_deadline(s, true);
  return s;
}

QueuedSignal SignalQueue::release(Slot s) {
  QueuedSignal& e = slots_[s];
  auto unlist = [s](auto& map, const std::string& key) {
    const auto it = map.find(key);
    KERNEL_ASSERT(it != map.end(), "a held entry is indexed");
    std::vector<Slot>& list = it->second;
    list.erase(std::find(list.begin(), list.end(), s));
    if (list.empty()) map.erase(it);
  };
  if (e.signal.coalesce_key) unlist(by_coalesce_, *e.signal.coalesce_key);
  unlist(by_id_, e.signal.id);
  by_priority_[static_cast<std::size_t>(e.priority)].erase(DisplaceKey{e.arrival_ms, e.arrival_seq, e.signal.id, s});
  if (ttl_ms_ && e.expires()) by_arrival_.erase({e.arrival_ms, s});
  index_deadline(s, false);
  QueuedSignal out = std::move(e);
  e = QueuedSignal();
  free_.push_back(s);
  return out;
}

void SignalQueue::index_deadline(Slot s, bool held) {
  const QueuedSignal& e = slots_[s];
  if (!deadline_escalation_ || e.deadline_escalated || !e.signal.deadline_ms) return;
  if (held) {
    by_deadline_.emplace(*e.signal.deadline_ms, s);
  } else {
    by_deadline_.erase({*e.signal.deadline_ms, s});
  }
}

void SignalQueue::set_priority(Slot s, SignalUrgency p) {
  QueuedSignal& e = slots_[s];
  if (e.priority == p) return;
  auto node =
      by_priority_[static_cast<std::size_t>(e.priority)].extract(DisplaceKey{e.arrival_ms, e.arrival_seq, e.signal.id, s});
  KERNEL_ASSERT(!node.empty(), "a held entry is indexed by priority");
  by_priority_[static_cast<std::size_t>(p)].insert(std::move(node));
  e.priority = p;
  heap_[pos_[s]].rank = rank_of(p, e.arrival_ms);
}

std::size_t SignalQueue::first_position(const std::vector<Slot>& slots) const {
  std::size_t first = depth();
  for (const Slot s : slots) first = std::min(first, position(s));
  return first;
}

std::vector<QueuedSignal> SignalQueue::take_out(const std::vector<Slot>& slots) {
  std::vector<std::size_t> at;
  at.reserve(slots.size());
  for (const Slot s : slots) at.push_back(position(s));
  std::sort(at.begin(), at.end());
  std::vector<Slot> in_order;
  in_order.reserve(at.size());
  for (const std::size_t i : at) in_order.push_back(this->at(i).slot);
  if (!at.empty()) rebuild_from(at.front(), at);
  std::vector<QueuedSignal> out;
  out.reserve(in_order.size());
  for (const Slot s : in_order) out.push_back(release(s));
  return out;
}

void SignalQueue::push(QueuedSignal entry) {
  const std::uint64_t rank = rank_of(entry.priority, entry.arrival_ms);
  const std::uint64_t seq = entry.arrival_seq;
  const std::uint32_t restored_place = entry.restored_place;
  const Slot s = store(std::move(entry));
  heap_.push_back(Node{rank, seq, id_head(slots_[s].signal.id), s, restored_place});
  pos_[s] = static_cast<std::uint32_t>(heap_.size() - 1);
  sift_up(depth() - 1);
}

std::optional<QueuedSignal> SignalQueue::pop() {
  if (depth() == 0) return std::nullopt;
  return release(heap_pop());
}

// ---- a queue that replaces another ----

SignalQueue::Adopted SignalQueue::adopt(std::vector<QueuedSignal> entries, std::optional<std::uint64_t> now) {
  KERNEL_ASSERT(depth() == 0 && dedupe_order_.empty(), "a queue adopts held entries when it is new");
  // Pushed in the order of the queue they come from, which this one shares, each entry stays
  // where it is pushed.
  for (QueuedSignal& e : entries) push(std::move(e));
  Adopted out;
  if (now) out.expired = expire_and_escalate(*now);
  const std::vector<Slot> order = release_order();
  const std::size_t kept = std::min<std::uint64_t>(order.size(), queue_max_);
  if (kept < order.size()) {
    const std::vector<Slot> left(order.begin() + static_cast<std::ptrdiff_t>(kept), order.end());
    for (const Slot s : left) out.dropped.push_back(slots_[s].signal.id);
    take_out(left);
  }
  for (std::size_t i = 0; i < kept; ++i)
    for (const std::string& key : slots_[order[i]].dedupe_keys) remember(key);
  return out;
}

// ---- key memory ----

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
    // Expiry is monotone in the arrival, so the expired entries lead the arrival index;
    // they leave in storage order.
    const std::uint64_t ttl = *ttl_ms_;
    std::vector<Slot> due;
    for (const auto& [arrival, s] : by_arrival_) {
      if (now < base::sat_add(arrival, ttl)) break;
      due.push_back(s);
    }
    expired = take_out(due);
  }
  if (deadline_escalation_) {
    // Entries are raised in place; the heap is then rebuilt from the first entry whose
    // priority moved (marking a critical entry changes no order).
    std::vector<Slot> due;
    for (const auto& [deadline, s] : by_deadline_) {
      if (now < deadline) break;
      due.push_back(s);
    }
    std::vector<std::size_t> raised;
    for (const Slot s : due) {
      index_deadline(s, false);
      QueuedSignal& e = slots_[s];
      e.deadline_escalated = true;
      if (e.priority == SignalUrgency::Critical) continue;
      e.signal.urgency = escalated(e.signal.urgency);
      set_priority(s, e.signal.urgency);
      raised.push_back(position(s));
    }
    rebuild_raised(std::move(raised));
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
  return ingest(std::move(signal), now, 0, [code](SignalUrgency) { return code; });
}

std::optional<bool> SignalQueue::admit(RuntimeSignal& signal, std::uint64_t now, SignalIngestOutcome& out) {
  out.expired = expire_and_escalate(now);
  if (signal.dedupe_key && dedupe_seen_.contains(*signal.dedupe_key)) {
    out.disposition = SignalDisposition::Ignore;
    return std::nullopt;
  }
  const bool escalated_on_arrival = deadline_escalation_ && signal.deadline_ms && now >= *signal.deadline_ms;
  if (escalated_on_arrival) signal.urgency = escalated(signal.urgency);
  return escalated_on_arrival;
}

SignalIngestOutcome SignalQueue::route(RuntimeSignal signal, LifecycleCode code, bool escalated_on_arrival,
                                       std::uint64_t arrival_seq, SignalIngestOutcome out) {
  KERNEL_ASSERT(code <= lifecycle::kSuspended, "a task lifecycle code is at most 13");
  if (code > lifecycle::kLastDone) {
    if (const auto d = immediate_disposition(signal.urgency, code)) {
      if (signal.dedupe_key) remember(*signal.dedupe_key);
      out.disposition = *d;
      return out;
    }
  }
  return hold(std::move(signal), escalated_on_arrival, arrival_seq, std::move(out));
}

SignalIngestOutcome SignalQueue::hold(RuntimeSignal signal, bool escalated_on_arrival, std::uint64_t arrival_seq,
                                      SignalIngestOutcome out) {
  std::optional<std::string> key = signal.dedupe_key;
  if (signal.coalesce_key && depth() != 0 && merge(signal, escalated_on_arrival)) {
    // merged into a held entry, even when the queue is full
  } else if (depth() < queue_max_) {
    push(new_entry(std::move(signal), escalated_on_arrival, arrival_seq));
  } else {
    if (depth() != 0) out.displaced = displace_for(signal.urgency);
    if (!out.displaced) {
      out.disposition = SignalDisposition::Dropped;  // its key is not remembered
      return out;
    }
    push(new_entry(std::move(signal), escalated_on_arrival, arrival_seq));
  }
  out.disposition = SignalDisposition::Queue;
  if (key) remember(*key);
  return out;
}

bool SignalQueue::merge(const RuntimeSignal& signal, bool escalated_on_arrival) {
  // The first entry in storage order with the same coalesce key wins; the index lists the
  // entries that hold the key.
  const auto found = by_coalesce_.find(*signal.coalesce_key);
  if (found == by_coalesce_.end()) return false;
  const std::vector<Slot>& holders = found->second;
  Slot first = holders.front();
  if (holders.size() > 1) first = at(first_position(holders)).slot;
  // Every entry with that id takes the signal in.
  const std::vector<Slot>& same_id = by_id_.at(slots_[first].signal.id);
  std::vector<std::size_t> raised;
  for (const Slot s : same_id) {
    QueuedSignal& e = slots_[s];
    const SignalUrgency before = e.priority;
    index_deadline(s, false);
    merge_into(e, signal, escalated_on_arrival);
    const SignalUrgency after = e.priority;
    e.priority = before;
    set_priority(s, after);
    index_deadline(s, true);
    if (after != before) raised.push_back(position(s));
  }
  rebuild_raised(std::move(raised));
  return true;
}

std::optional<std::string> SignalQueue::displace_for(SignalUrgency incoming) {
  // The candidate: among the entries of the lowest priority held, the one that would go
  // first (the latest arrival, then the greater arrival_seq, then the greater id, then the
  // later position).
  std::size_t lowest = 0;
  while (lowest < by_priority_.size() && by_priority_[lowest].empty()) ++lowest;
  KERNEL_ASSERT(lowest < by_priority_.size(), "a full queue has a displacement candidate");
  if (static_cast<std::size_t>(incoming) <= lowest) return std::nullopt;
  const auto& set = by_priority_[lowest];
  auto it = std::prev(set.end());
  Slot cand = it->slot;
  while (it != set.begin()) {
    --it;
    const QueuedSignal& c = slots_[cand];
    if (it->arrival_ms != c.arrival_ms || it->arrival_seq != c.arrival_seq || it->id != c.signal.id) break;
    if (position(it->slot) > position(cand)) cand = it->slot;
  }
  // Every entry with the candidate's id leaves, and no key any of them answered for is
  // remembered any more; the others go back in storage order.
  std::string id = slots_[cand].signal.id;
  const std::vector<Slot> same_id = by_id_.at(id);
  for (const QueuedSignal& gone : take_out(same_id)) forget_keys_of(gone);
  return id;
}

// ---- checkpoint capture and rebuild ----

std::vector<SignalQueue::Slot> SignalQueue::release_order() const {
  SignalQueue copy(queue_max_, ttl_ms_, deadline_escalation_);
  copy.heap_ = heap_;
  copy.gap_at_ = gap_at_;
  copy.gap_len_ = gap_len_;
  copy.slots_ = slots_;
  copy.pos_ = pos_;
  std::vector<Slot> out;
  out.reserve(depth());
  while (copy.depth() != 0) out.push_back(copy.heap_pop());
  return out;
}

std::vector<QueuedSignal> SignalQueue::entries_in_release_order() const {
  std::vector<QueuedSignal> out;
  out.reserve(depth());
  for (const Slot s : release_order()) out.push_back(slots_[s]);
  return out;
}

namespace {

// Whether the entries' restored places, read along the list, rise strictly among entries of
// one arrival, arrival_seq and id: those are the entries that can tie on every other
// ordering field (their urgencies may differ now, and escalation may make them equal), and
// numbering the list from 1, as a restore does, then orders each such set as their places
// do. Where two of them share a place, the heap's storage order settles their tie, and a
// restore numbering them would settle it instead.
bool places_follow_list(const std::vector<QueuedSignal>& entries) {
  std::map<std::tuple<std::uint64_t, std::uint64_t, std::string_view>, std::uint32_t> last_place;
  for (const QueuedSignal& e : entries) {
    const auto [it, first] =
        last_place.try_emplace({e.arrival_ms, e.arrival_seq, e.signal.id}, e.restored_place);
    if (first) continue;
    if (e.restored_place <= it->second) return false;
    it->second = e.restored_place;
  }
  return true;
}

// Each entry's place among the entries of its arrival, arrival_seq and id, in the order of
// their restored places (1 the first; entries of one place share it). That is all a restore
// needs of the places, in numbers that do not depend on how the kernel came by them: a kernel
// restored from a checkpoint whose list gave the order numbers every entry, where the live
// one holds the entries it took in at 0.
std::vector<std::uint32_t> places_among_ties(const std::vector<QueuedSignal>& entries) {
  using Ties = std::tuple<std::uint64_t, std::uint64_t, std::string_view>;
  auto ties_of = [](const QueuedSignal& e) { return Ties{e.arrival_ms, e.arrival_seq, e.signal.id}; };
  std::map<Ties, std::vector<std::uint32_t>> places;
  for (const QueuedSignal& e : entries) places[ties_of(e)].push_back(e.restored_place);
  for (auto& [ties, held] : places) {
    std::sort(held.begin(), held.end());
    held.erase(std::unique(held.begin(), held.end()), held.end());
  }
  std::vector<std::uint32_t> out;
  out.reserve(entries.size());
  for (const QueuedSignal& e : entries) {
    const std::vector<std::uint32_t>& held = places.at(ties_of(e));
    const auto below = std::lower_bound(held.begin(), held.end(), e.restored_place) - held.begin();
    out.push_back(static_cast<std::uint32_t>(below + 1));
  }
  return out;
}

}  // namespace

SignalQueue::Captured SignalQueue::capture() const {
  const std::vector<Slot> released = release_order();
  Captured out;
  out.entries.reserve(released.size());
  std::vector<std::uint32_t> index_of(slots_.size());
  for (std::size_t i = 0; i < released.size(); ++i) {
    out.entries.push_back(slots_[released[i]]);
    index_of[released[i]] = static_cast<std::uint32_t>(i);
  }
  out.storage_order.reserve(depth());
  bool in_place = true;
  for (std::size_t p = 0; p < depth(); ++p) {
    out.storage_order.push_back(index_of[at(p).slot]);
    in_place = in_place && out.storage_order.back() == p;
  }
  if (in_place) out.storage_order.clear();
  // Only entries of one id can tie on every other field: with each id held once (the usual
  // queue) the list gives every order there is.
  const bool ids_held_once =
      std::all_of(by_id_.begin(), by_id_.end(), [](const auto& held) { return held.second.size() == 1; });
  if (!ids_held_once && !places_follow_list(out.entries)) out.restored_places = places_among_ties(out.entries);
  return out;
}

base::Result<void, std::string> SignalQueue::restore(std::vector<QueuedSignal> entries,
                                                     std::vector<std::string> dedupe_keys,
                                                     const std::vector<std::uint32_t>& storage_order,
                                                     const std::vector<std::uint32_t>& restored_places) {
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
  // Entries equal in every other ordering field leave in the order the checkpoint gives: its
  // list's, or the places it carries where the list no longer gives that order.
  if (!restored_places.empty() && restored_places.size() != entries.size()) {
    return base::err("checkpoint places " + std::to_string(restored_places.size()) + " restored signals for " +
                     std::to_string(entries.size()) + " queued signals");
  }
  for (std::size_t i = 0; i < entries.size(); ++i)
    entries[i].restored_place = restored_places.empty() ? static_cast<std::uint32_t>(i + 1) : restored_places[i];
  if (!storage_order.empty()) {
    // The entries are placed as the live heap held them: each place names one entry, and
    // no entry comes before the one at its parent place, so pushing them in this order
    // moves none.
    if (storage_order.size() != entries.size()) {
      return base::err("checkpoint orders " + std::to_string(storage_order.size()) + " signal heap places for " +
                       std::to_string(entries.size()) + " queued signals");
    }
    std::vector<bool> placed(entries.size(), false);
    for (const std::uint32_t i : storage_order) {
      if (i >= entries.size() || placed[i]) {
        return base::err("checkpoint's signal heap order names queued signal " + std::to_string(i) +
                         (i >= entries.size() ? ", which it does not carry" : " twice"));
      }
      placed[i] = true;
    }
    std::vector<QueuedSignal> stored;
    stored.reserve(entries.size());
    for (const std::uint32_t i : storage_order) stored.push_back(std::move(entries[i]));
    for (std::size_t p = 1; p < stored.size(); ++p) {
      if (comes_before(stored[p], stored[(p - 1) / 2])) {
        return base::err("checkpoint's signal heap order is not a heap: queued signal " + stored[p].signal.id +
                         " comes before " + stored[(p - 1) / 2].signal.id + " at its parent place");
      }
    }
    entries = std::move(stored);
  }
  SignalQueue rebuilt(queue_max_, ttl_ms_, deadline_escalation_);
  for (QueuedSignal& e : entries) rebuilt.push(std::move(e));
  rebuilt.dedupe_seen_ = std::move(seen);
  rebuilt.dedupe_order_.assign(std::make_move_iterator(dedupe_keys.begin()), std::make_move_iterator(dedupe_keys.end()));
  *this = std::move(rebuilt);
  return {};
}

}  // namespace kernel::signals
