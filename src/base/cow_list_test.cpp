#include "base/cow_list.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kernel::base {
namespace {

std::vector<std::string> items(const CowList<std::string>& l) {
  std::vector<std::string> out;
  for (const std::string& s : l) out.push_back(s);
  return out;
}

CowList<std::string> numbered(int n) {
  CowList<std::string> l;
  for (int i = 0; i < n; ++i) l.push_back(std::to_string(i));
  return l;
}

TEST(CowList, ACopyNeverSeesTheOriginalsLaterChanges) {
  // Sizes around the chunk boundaries, changes in the first, a middle and the last chunk.
  for (int n : {1, 63, 64, 65, 128, 200}) {
    SCOPED_TRACE(n);
    const CowList<std::string> original = numbered(n);
    const std::vector<std::string> before = items(original);
    CowList<std::string> copy = original;
    for (int i : {0, n / 2, n - 1}) copy.set(static_cast<std::size_t>(i), "changed " + std::to_string(i));
    copy.push_back("appended");
    EXPECT_EQ(items(original), before);
    ASSERT_EQ(copy.size(), static_cast<std::size_t>(n) + 1);
    EXPECT_EQ(copy[static_cast<std::size_t>(n / 2)], "changed " + std::to_string(n / 2));
    EXPECT_EQ(copy.back(), "appended");
    EXPECT_FALSE(copy == original);

    // And the other way round: appending to the original leaves an earlier copy alone.
    CowList<std::string> grown = original;
    CowList<std::string> snapshot = grown;
    grown.push_back("x");
    grown.set(0, "y");
    EXPECT_EQ(items(snapshot), before);
    EXPECT_EQ(snapshot, original);
  }
}

TEST(CowList, UnchangedElementsStaySharedAndEqualContentIsEqual) {
  const CowList<std::string> a = numbered(150);
  CowList<std::string> b = a;
  b.push_back("more");
  for (std::size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a.shared(i), b.shared(i));
  // Lists built apart with the same content compare equal; one differing element does not.
  CowList<std::string> c = numbered(150);
  EXPECT_EQ(c, a);
  c.set(149, "other");
  EXPECT_FALSE(c == a);
  c.clear();
  EXPECT_TRUE(c.empty());
  EXPECT_EQ(c, CowList<std::string>{});
}


TEST(CowList, MutChangesOnlyThisListsCopyOfOneElement) {
  // A list made from a vector, changed in place in the first, a middle and the last chunk.
  for (int n : {1, 64, 65, 200}) {
    SCOPED_TRACE(n);
    std::vector<std::string> start;
    for (int i = 0; i < n; ++i) start.push_back(std::to_string(i));
    const CowList<std::string> a(start);
    CowList<std::string> b = a;
    std::vector<std::size_t> changed{0, static_cast<std::size_t>(n / 2), static_cast<std::size_t>(n - 1)};
    changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
    for (std::size_t i : changed) b.mut(i) += "!";
    EXPECT_EQ(items(a), start);
    for (std::size_t i = 0; i < b.size(); ++i) {
      const bool was_changed = std::find(changed.begin(), changed.end(), i) != changed.end();
      EXPECT_EQ(b[i], was_changed ? start[i] + "!" : start[i]);
      // The untouched elements are still the original's; a changed one is this list's own.
      EXPECT_EQ(b.shared(i) == a.shared(i), !was_changed) << i;
    }
    // An element this list holds alone is changed where it is, not copied again.
    const std::string* own = &b[changed[0]];
    b.mut(changed[0]) += "?";
    EXPECT_EQ(&b[changed[0]], own);
    EXPECT_FALSE(a == b);
  }
}

TEST(CowList, DropFrontKeepsTheRestSharedAndLeavesCopiesAlone) {
  for (std::size_t n : {0u, 1u, 64u, 65u, 130u}) {
    SCOPED_TRACE(n);
    CowList<std::string> a = numbered(130);
    const CowList<std::string> before = a;
    a.drop_front(n);
    ASSERT_EQ(a.size(), 130 - n);
    for (std::size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a.shared(i), before.shared(i + n)) << i;
    EXPECT_EQ(before, numbered(130));
    a.push_back("after");
    EXPECT_EQ(a.back(), "after");
  }
  CowList<std::string> b = numbered(3);
  b.drop_front(10);
  EXPECT_TRUE(b.empty());
}

TEST(CowVector, ReadsShareTheBodyAndAChangeDetachesIt) {
  CowVector<int> a{1, 2, 3};
  const CowVector<int> b = a;
  EXPECT_EQ(&a.items(), &b.items());
  int sum = 0;
  for (int v : a) sum += v;  // reading a non-const vector does not detach it
  EXPECT_EQ(sum, 6);
  EXPECT_EQ(&a.items(), &b.items());
  a.edit()[0] = 10;
  a.push_back(4);
  EXPECT_EQ(b.items(), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(a.items(), (std::vector<int>{10, 2, 3, 4}));
  EXPECT_FALSE(a == b);
  CowVector<int> c{1, 2, 3};
  EXPECT_EQ(c, b);
  c.clear();
  EXPECT_TRUE(c.empty());
  EXPECT_TRUE(c.items().empty());
}

}  // namespace
}  // namespace kernel::base
