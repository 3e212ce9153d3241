#include "scheduler/task_depth.hpp"

namespace kernel::scheduler {
namespace {

const TaskLink* find_first(const std::vector<TaskLink>& table, std::string_view name) {
  for (const TaskLink& t : table)
    if (t.name == name) return &t;
  return nullptr;
}

}  // namespace

std::optional<std::size_t> task_depth_by_parent_chain(const std::vector<TaskLink>& table, std::string_view name) {
  const TaskLink* current = find_first(table, name);
  if (current == nullptr) return std::nullopt;
  std::size_t hops = 0;
  while (current->parent) {
    if (hops == table.size()) return std::nullopt;
    current = find_first(table, *current->parent);
    if (current == nullptr) return std::nullopt;
    ++hops;
  }
  return hops;
}

}  // namespace kernel::scheduler
