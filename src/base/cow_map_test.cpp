#include "base/cow_map.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kernel::base {
namespace {

// Few pages and shards, so that many keys share one and changes to shared pages and shards
// are exercised.
using Map = CowHashMap<std::string, int, std::hash<std::string>, 2, 2>;

Map numbered(int n) {
  Map m;
  for (int i = 0; i < n; ++i) m[std::to_string(i)] = i;
  return m;
}

TEST(CowHashMap, CopiesNeverSeeEachOthersLaterChanges) {
  struct Case {
    const char* name;
    void (*change)(Map&);
  };
  const Case cases[] = {
      {"insert", [](Map& m) { m["new"] = -1; }},
      {"overwrite", [](Map& m) { m["7"] = -7; }},
      {"find_mut", [](Map& m) { *m.find_mut("3") = -3; }},
      {"insert_or_assign", [](Map& m) { m.insert_or_assign("5", -5); }},
      {"erase", [](Map& m) { m.erase("9"); }},
      {"clear", [](Map& m) { m.clear(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Changing the copy leaves the original as it was, and the other way round.
    for (bool change_copy : {true, false}) {
      Map original = numbered(40);
      Map copy = original;
      c.change(change_copy ? copy : original);
      const Map& untouched = change_copy ? original : copy;
      EXPECT_TRUE(untouched == numbered(40));
      EXPECT_FALSE(copy == original);
      for (int i = 0; i < 40; ++i) {
        const int* v = untouched.find(std::to_string(i));
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(*v, i);
      }
    }
  }
}

TEST(CowHashMap, SizeCountsKeysNotWrites) {
  Map m = numbered(10);
  m["3"] = 30;                 // overwrite: no new key
  m.erase("absent");           // nothing to erase
  EXPECT_EQ(m.find_mut("absent"), nullptr);
  EXPECT_EQ(m.size(), 10u);
  m.erase("3");
  m.erase("3");
  EXPECT_EQ(m.size(), 9u);
  EXPECT_EQ(m.count("3"), 0u);
  m.clear();
  EXPECT_TRUE(m.empty());
  EXPECT_EQ(m.find("0"), nullptr);
}

TEST(CowHashMap, EqualityIsByContentWhateverIsShared) {
  // The same keys reached by different paths: built in another order, emptied shards, a copy.
  Map a = numbered(20);
  Map b;
  for (int i = 19; i >= 0; --i) b[std::to_string(i)] = i;
  b["extra"] = 1;
  b.erase("extra");  // leaves an empty shard behind where `a` may have none
  EXPECT_TRUE(a == b);
  Map c = a;
  c["0"] = 100;
  EXPECT_FALSE(a == c);
  c["0"] = 0;
  EXPECT_TRUE(a == c);
  Map d = a;
  d.erase("4");
  d["4x"] = 4;
  EXPECT_FALSE(a == d);
}

}  // namespace
}  // namespace kernel::base
