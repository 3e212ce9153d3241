/*
 * Membership checks the small recent set first and then the shared frozen one. Insert keeps the
 * two disjoint, and when recent reaches kRecentBound it folds recent into a fresh shared copy, so
 * copies taken earlier keep the old frozen set.
 */
#include "driver/id_set.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

namespace kernel::driver {

std::size_t GrowingIdSet::count(const std::string& id) const {
  if (recent_.count(id)) return 1;
  return frozen_ && frozen_->count(id) ? 1 : 0;
}

void GrowingIdSet::insert(std::string id) {
  if (frozen_ && frozen_->count(id)) return;
  // A duplicate, or an insert that leaves recent below the bound, stops here. With 64 recent ids
  // the merge runs.
  if (!recent_.insert(std::move(id)).second || recent_.size() < kRecentBound) return;
  // Merge into a new shared set; copies made before keep the old one.
  auto merged = frozen_ ? std::make_shared<std::set<std::string>>(*frozen_) : std::make_shared<std::set<std::string>>();
  merged->merge(recent_);
  recent_.clear();
  frozen_ = std::move(merged);
}

std::vector<std::string> GrowingIdSet::sorted() const {
  std::vector<std::string> out;
  out.reserve(size());
  if (!frozen_) return {recent_.begin(), recent_.end()};
  // Both sets are sorted and disjoint, so one merge yields byte order with no repeats.
  std::merge(frozen_->begin(), frozen_->end(), recent_.begin(), recent_.end(), std::back_inserter(out));
  return out;
}

bool GrowingIdSet::operator==(const GrowingIdSet& o) const {
  // Sharing one frozen set, the recent parts alone decide. Otherwise unequal sizes end the
  // comparison before any sorted copy is built.
  if (frozen_ == o.frozen_) return recent_ == o.recent_;
  return size() == o.size() && sorted() == o.sorted();
}

}  // namespace kernel::driver
