// The depth of a task in the parent chain of a task table: the key of the deepest-first
// order in which cancels and preemptions reach the leaves of the task tree before their
// parents.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace kernel::scheduler {

// One record of the table as the key reads it: the task's name and its parent's.
struct TaskLink {
  std::string_view name;
  std::optional<std::string_view> parent;
};

// The number of parent hops from `name` to a task without parent, following the first
// record of each name in table order. No depth when the name or a parent is missing, or
// when the chain runs in a cycle (more hops than the table has records). Iterative.
std::optional<std::size_t> task_depth_by_parent_chain(const std::vector<TaskLink>& table, std::string_view name);

}  // namespace kernel::scheduler
