#include "scheduler/task_depth.hpp"

#include <cstdint>
#include <unordered_map>

namespace kernel::scheduler {

std::vector<std::optional<std::size_t>> task_depths_by_parent_chain(const std::vector<TaskLink>& table,
                                                                    const std::vector<std::string_view>& names) {
  std::unordered_map<std::string_view, std::size_t> first;  // name -> its first record
  first.reserve(table.size());
  for (std::size_t i = 0; i < table.size(); ++i) first.emplace(table[i].name, i);
  auto record_of = [&](std::string_view name) -> std::optional<std::size_t> {
    const auto it = first.find(name);
    if (it == first.end()) return std::nullopt;
    return it->second;
  };

  // Per record: not reached yet, on the walk under way, or its depth (none for a chain that
  // is broken or runs in a cycle).
  enum class State : std::uint8_t { Unknown, OnWalk, Known };
  std::vector<State> state(table.size(), State::Unknown);
  std::vector<std::optional<std::size_t>> depth(table.size());
  std::vector<std::size_t> walk;
  auto resolve = [&](std::size_t start) {
    walk.clear();
    std::optional<std::size_t> at = start;
    std::optional<std::size_t> base;  // the depth of the record above the walk's top
    while (true) {
      if (!at) break;  // a parent missing from the table
      if (state[*at] == State::Known) {
        base = depth[*at];
        break;
      }
      if (state[*at] == State::OnWalk) break;  // a cycle
      state[*at] = State::OnWalk;
      walk.push_back(*at);
      const auto& parent = table[*at].parent;
      if (!parent) {
        walk.pop_back();
        state[*at] = State::Known;
        depth[*at] = 0;
        base = 0;
        break;
      }
      at = record_of(*parent);
    }
    for (auto it = walk.rbegin(); it != walk.rend(); ++it) {
      if (base) base = *base + 1;
      state[*it] = State::Known;
      depth[*it] = base;
    }
  };

  std::vector<std::optional<std::size_t>> out;
  out.reserve(names.size());
  for (std::string_view name : names) {
    const auto at = record_of(name);
    if (!at) {
      out.push_back(std::nullopt);
      continue;
    }
    if (state[*at] != State::Known) resolve(*at);
    out.push_back(depth[*at]);
  }
  return out;
}

}  // namespace kernel::scheduler
