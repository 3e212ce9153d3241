// The scheduler side of a rebuild from a checkpoint's logical state: the root run entry,
// the run counters, the entropy watch, the task control blocks, local channels and
// objects, the children sets and the waiter index, the signal queue and the workflow run.
// Nothing is taken on trust: content no running kernel could hold is refused, always
// with code checkpoint_incompatible, and the first refusal ends the rebuild. The caller
// drops the partly rebuilt kernel on a refusal.
#pragma once

#include "base/result.hpp"
#include "checkpoint/scheduler_state.hpp"
#include "config/resolved.hpp"
#include "scheduler/semantic_kernel.hpp"
#include "signals/queue.hpp"
#include "wire/errors.hpp"

namespace kernel::checkpoint {

// Puts the scheduler part back into a kernel built from the resolved configuration with
// the effective configuration's policies installed. `config` is the effective one.
base::Result<void, wire::KernelError> restore_scheduler_state(scheduler::SemanticKernel& k,
                                                              const config::ResolvedOperationConfig& config,
                                                              const SchedulerState& state);

// One checkpointed task as a task control block: lifecycle and termination names, the
// wait set, the budget grant's owners, the child process and its join result checked.
base::Result<scheduler::TaskControlBlock, wire::KernelError> task_control_block_from_state(
    const TaskControlState& state, const SchedulerState& scheduler, const config::ResolvedOperationConfig& config);

// One checkpointed queue entry as a queue entry; its refusal is reported unwrapped.
base::Result<signals::QueuedSignal, wire::KernelError> queued_signal_from_state(const QueuedSignalState& state);

// The kernel's signal queue from the converted entries (in release order, placed by the
// storage order when one is given, else pushed in that order, their ties settled by the
// restored places when given, else by that order) and the remembered keys; a refusal is
// wrapped as "signal checkpoint could not be rebuilt: {}".
base::Result<void, wire::KernelError> restore_signal_queue(signals::SignalQueue& queue,
                                                           std::vector<signals::QueuedSignal> entries,
                                                           std::vector<std::string> dedupe_keys,
                                                           const std::vector<std::uint32_t>& storage_order,
                                                           const std::vector<std::uint32_t>& restored_places);

// The running workflow from its checkpointed nodes, installed in the kernel with the
// launches still owed to its running nodes. Reads the task table, so it runs after it.
base::Result<void, wire::KernelError> restore_workflow(scheduler::SemanticKernel& k, const WorkflowGraphState& state);

// The spawn batch a rebuild derives for the kernel's running workflow when the checkpoint
// does not carry one: the running nodes whose child still waits for its launch, in node
// order, with admission figures computed now. None without such a node.
std::optional<orchestration::SpawnBatch> derived_pending_spawn(scheduler::SemanticKernel& k);

// The ready queue a rebuild derives when the checkpoint does not carry one, as the
// checkpoint members would give it: every ready stamp and the clock 0, each ready node's
// entry and the push sequence at the number of ready nodes.
struct ReadyQueueState {
  std::vector<std::uint64_t> stamps;     // of ready nodes; 0 for the others
  std::vector<std::uint64_t> sequences;  // of ready nodes' entries; 0 for the others
  std::uint64_t push_sequence = 0;
  std::uint64_t ready_clock = 0;
  bool operator==(const ReadyQueueState&) const = default;
};
ReadyQueueState live_ready_queue(const orchestration::TaskGraph& graph);
ReadyQueueState derived_ready_queue(const orchestration::TaskGraph& graph);

}  // namespace kernel::checkpoint
