// The whole logical state a checkpoint carries, read back from the value tree of its
// `logical_state` member: the transaction, syscall, scheduler and context VM parts.
// Decoding is one descent over the already parsed tree (whose depth the reader bounds);
// the first refusal ends it and is handed back unchanged.
#pragma once

#include "checkpoint/context_vm.hpp"
#include "checkpoint/scheduler_state.hpp"
#include "checkpoint/syscall_state.hpp"
#include "checkpoint/transition_state.hpp"
#include "json/decode.hpp"

namespace kernel::checkpoint {

struct LogicalKernelState {
  TransitionState transition;
  SyscallState syscall;
  SchedulerState scheduler;
  ContextVmState context_vm;
  bool operator==(const LogicalKernelState&) const = default;

  static json::Res<LogicalKernelState> from_value(const json::Node& n);
};

const json::RecordMeta& describe(json::Tag<LogicalKernelState>);

}  // namespace kernel::checkpoint
