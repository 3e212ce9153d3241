// The lifecycle of a task in the kernel's task table: done with one of the nine
// terminations (the byte is the termination's own value), or one of five live states.
#pragma once

#include <cstdint>
#include <optional>

#include "types/loop.hpp"

namespace kernel::types {

enum class TaskLifecycle : std::uint8_t {
  // 0 to 8: done with the TerminationReason of the same value.
  PendingLaunch = 9,
  Starting = 10,
  Ready = 11,
  Running = 12,
  Suspended = 13,
};

inline constexpr TaskLifecycle done_with(TerminationReason t) { return static_cast<TaskLifecycle>(t); }
inline constexpr bool is_done(TaskLifecycle l) { return static_cast<std::uint8_t>(l) <= 8; }
// The termination of a done task; none for a live one.
inline constexpr std::optional<TerminationReason> termination_of(TaskLifecycle l) {
  if (!is_done(l)) return std::nullopt;
  return static_cast<TerminationReason>(l);
}

}  // namespace kernel::types
