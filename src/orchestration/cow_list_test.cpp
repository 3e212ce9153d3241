#include "orchestration/cow_list.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kernel::orchestration {
namespace {

using List = CowList<std::string, 4>;

std::vector<std::string> items(const List& l) {
  std::vector<std::string> out;
  for (const std::string& s : l) out.push_back(s);
  return out;
}

TEST(CowList, CopiesShareUntilOneChanges) {
  // An adopted head of three, then chunks of four.
  List a(std::vector<std::string>{"a", "b", "c"});
  for (int i = 0; i < 6; ++i) a.push_back("t" + std::to_string(i));
  ASSERT_EQ(a.size(), 9u);
  EXPECT_EQ(a[2], "c");
  EXPECT_EQ(a[3], "t0");
  EXPECT_EQ(a.back(), "t5");

  List b = a;
  b.mut(1) = "B";  // in the head
  b.mut(7) = "T4";  // in the second tail chunk
  b.push_back("more");
  EXPECT_EQ(items(a), (std::vector<std::string>{"a", "b", "c", "t0", "t1", "t2", "t3", "t4", "t5"}));
  EXPECT_EQ(items(b), (std::vector<std::string>{"a", "B", "c", "t0", "t1", "t2", "t3", "T4", "t5", "more"}));

  // Equal content is equal whatever the chunking.
  List c;
  for (const std::string& s : items(a)) c.push_back(s);
  EXPECT_EQ(c, a);
  EXPECT_FALSE(b == a);
  c.mut(0) = "z";
  EXPECT_FALSE(c == a);
}

}  // namespace
}  // namespace kernel::orchestration
