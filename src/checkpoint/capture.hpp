// The capture of a running driver's logical state: the syscall, scheduler and context VM
// parts, with the root kind and focus the transition part takes. Capture only reads; its
// lists come out in a fixed order (ordered maps by key, the signal queue in release
// order, rings front to back), so two kernels in one logical state give equal captures.
#pragma once

#include <optional>

#include "base/result.hpp"
#include "checkpoint/logical_state.hpp"
#include "driver/driver.hpp"
#include "scheduler/semantic_kernel.hpp"
#include "wire/errors.hpp"

namespace kernel::checkpoint {

struct LogicalStateCapture {
  SyscallState syscall;
  SchedulerState scheduler;
  ContextVmState context_vm;
  std::optional<projection::ExecutionFocus> focus;
  std::optional<projection::RootKind> root_kind;
  bool operator==(const LogicalStateCapture&) const = default;
};

// The three parts, the focus and the root kind. Refuses, with checkpoint_incompatible and
// a fixed sentence, only a state the kernel's intake never lets in (a message no stored
// body form can carry, an id or payload that lost its bound, a workflow out of step with
// its source graph); nothing changes either way.
base::Result<LogicalStateCapture, wire::KernelError> capture_logical_state(const driver::Driver& driver);

// The scheduler part of a kernel (the empty part without one). `driver` supplies what the
// driver keeps beside the kernel: attempts, the verification contract, the workflow's id
// and source nodes.
base::Result<SchedulerState, wire::KernelError> capture_scheduler_state(const driver::Driver& driver);

// One task control block.
base::Result<TaskControlState, wire::KernelError> capture_task_control_state(const scheduler::TaskControlBlock& block);

}  // namespace kernel::checkpoint
