// A set of ids that only grows (the call ids whose syscalls ran), held so that copying it
// costs the same however many ids it holds: the older ids sit in a shared immutable set and
// only the ids added since the last merge are copied with the value. The Driver is copied
// as the restore point of every step, so a plain set would cost one allocation per id ever
// added on every input.
#pragma once

#include <cstddef>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace kernel::driver {

class GrowingIdSet {
 public:
  GrowingIdSet() = default;
  template <class It>
  GrowingIdSet(It first, It last) {
    auto all = std::make_shared<std::set<std::string>>(first, last);
    if (!all->empty()) frozen_ = std::move(all);
  }

  // 1 when `id` is in the set, 0 otherwise.
  std::size_t count(const std::string& id) const;
  void insert(std::string id);
  std::size_t size() const { return (frozen_ ? frozen_->size() : 0) + recent_.size(); }
  bool empty() const { return size() == 0; }
  // Every id in byte order.
  std::vector<std::string> sorted() const;

  // Equal when they hold the same ids, however they were added.
  bool operator==(const GrowingIdSet& o) const;

  // The ids added since the last merge at which they move into a new shared set.
  static constexpr std::size_t kRecentBound = 64;

 private:
  std::shared_ptr<const std::set<std::string>> frozen_;
  std::set<std::string> recent_;  // disjoint from `frozen_`
};

}  // namespace kernel::driver
