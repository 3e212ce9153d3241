#include "driver/id_set.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace kernel::driver {
namespace {

std::string id_of(std::size_t i) { return "call-" + std::to_string(i * 7919 % 1000); }

// Across several merges into the shared set, the set agrees with a plain std::set on every
// question, and a copy taken at any point keeps exactly the ids it had then.
TEST(GrowingIdSet, AgreesWithAPlainSetAndCopiesKeepTheirIds) {
  const std::size_t sizes[] = {0, 1, GrowingIdSet::kRecentBound - 1, GrowingIdSet::kRecentBound,
                               GrowingIdSet::kRecentBound + 1, 3 * GrowingIdSet::kRecentBound + 5};
  for (std::size_t n : sizes) {
    GrowingIdSet set;
    std::set<std::string> plain;
    std::vector<std::pair<GrowingIdSet, std::set<std::string>>> copies;
    for (std::size_t i = 0; i < n; ++i) {
      set.insert(id_of(i));
      set.insert(id_of(i / 2));  // a repeat, in the recent part or the shared one
      plain.insert(id_of(i));
      plain.insert(id_of(i / 2));
      if (i % 37 == 0) copies.emplace_back(set, plain);
    }
    EXPECT_EQ(set.size(), plain.size()) << n;
    EXPECT_EQ(set.sorted(), std::vector<std::string>(plain.begin(), plain.end())) << n;
    for (std::size_t i = 0; i < n + 3; ++i) EXPECT_EQ(set.count(id_of(i)), plain.count(id_of(i))) << n << " " << i;
    for (const auto& [copy, then] : copies) {
      EXPECT_EQ(copy.sorted(), std::vector<std::string>(then.begin(), then.end())) << n;
      EXPECT_EQ(copy == set, then == plain) << n;
    }
  }
}

// Equality is by content: the same ids added in another order, or read back from a sorted
// list (as a checkpoint restores them), compare equal; one id more or less does not.
TEST(GrowingIdSet, EqualityIsByContent) {
  GrowingIdSet forward, backward;
  const std::size_t n = 2 * GrowingIdSet::kRecentBound + 3;
  for (std::size_t i = 0; i < n; ++i) forward.insert(id_of(i));
  for (std::size_t i = n; i-- > 0;) backward.insert(id_of(i));
  const std::vector<std::string> listed = forward.sorted();
  const GrowingIdSet restored(listed.begin(), listed.end());
  EXPECT_TRUE(forward == backward);
  EXPECT_TRUE(forward == restored);
  EXPECT_EQ(restored.sorted(), listed);
  GrowingIdSet more = restored;
  more.insert("call-new");
  EXPECT_FALSE(more == restored);
  EXPECT_FALSE(GrowingIdSet() == more);
  EXPECT_TRUE(GrowingIdSet() == GrowingIdSet(listed.end(), listed.end()));
}

}  // namespace
}  // namespace kernel::driver
