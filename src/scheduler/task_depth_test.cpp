#include "scheduler/task_depth.hpp"

#include <gtest/gtest.h>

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
  for (const auto& r : rows) EXPECT_EQ(task_depth_by_parent_chain(table, r.name), r.depth) << r.name;
  EXPECT_EQ(task_depth_by_parent_chain({}, "root"), std::nullopt);
}

}  // namespace
}  // namespace kernel::scheduler
