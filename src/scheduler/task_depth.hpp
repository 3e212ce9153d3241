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

// For each of `names`, the number of parent hops to a task without parent, following the
// first record of each name in table order. No depth when the name or a parent is missing,
// or when the chain runs into a cycle. Iterative, and each record's depth is found once, so
// the whole costs in proportion to the table and the names however deep the chains run.
std::vector<std::optional<std::size_t>> task_depths_by_parent_chain(const std::vector<TaskLink>& table,
                                                                    const std::vector<std::string_view>& names);

}  // namespace kernel::scheduler
