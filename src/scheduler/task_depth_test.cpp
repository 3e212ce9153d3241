#include "scheduler/task_depth.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace kernel::scheduler {
namespace {

TEST(TaskDepth, ParentChains) {
  const std::vector<TaskLink> table = {
      {"root", std::nullopt}, {"child", "root"},  {"grand", "child"}, {"orphan", "missing"},
      {"a", "b"},             {"b", "a"},          {"self", "self"},   {"child", std::nullopt},
  };
  struct Row {
    std::string name;
    std::optional<std::size_t> depth;
  };
  const std::vector<Row> rows = {
      {"root", 0}, {"child", 1}, {"grand", 2}, {"orphan", std::nullopt}, {"nobody", std::nullopt},
      {"a", std::nullopt}, {"self", std::nullopt},
  };
  // Asked one at a time and all at once, in both orders (a chain's depths found on an
  // earlier walk are reused by a later one).
  std::vector<std::string_view> all;
  for (const auto& r : rows) {
    EXPECT_EQ(task_depths_by_parent_chain(table, {r.name}), std::vector<std::optional<std::size_t>>{r.depth}) << r.name;
    all.push_back(r.name);
  }
  for (int pass = 0; pass < 2; ++pass) {
    const auto depths = task_depths_by_parent_chain(table, all);
    ASSERT_EQ(depths.size(), all.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
      const auto& r = *std::find_if(rows.begin(), rows.end(), [&](const Row& row) { return row.name == all[i]; });
      EXPECT_EQ(depths[i], r.depth) << all[i] << " pass " << pass;
    }
    std::reverse(all.begin(), all.end());
  }
  EXPECT_EQ(task_depths_by_parent_chain({}, {"root"}), std::vector<std::optional<std::size_t>>{std::nullopt});
}

TEST(TaskDepth, ChainsThatEndInACycleOrABreakHaveNoDepth) {
  // Chains that lead into a cycle or to a missing parent, entered from their middle first.
  const std::vector<TaskLink> table = {
      {"x3", "x2"}, {"x2", "x1"}, {"x1", "loop"}, {"loop", "back"}, {"back", "loop"},
      {"y2", "y1"}, {"y1", "gone"},
      {"z2", "z1"}, {"z1", "z0"}, {"z0", std::nullopt},
  };
  const std::vector<std::string_view> names = {"x1", "x3", "back", "y1", "y2", "z1", "z2", "z0"};
  const std::vector<std::optional<std::size_t>> want = {std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                                        std::nullopt, 1, 2, 0};
  EXPECT_EQ(task_depths_by_parent_chain(table, names), want);
}

}  // namespace
}  // namespace kernel::scheduler
