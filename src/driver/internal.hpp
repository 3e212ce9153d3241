// Helpers the driver's bodies share (configure and start, effect resolution, syscalls).
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/driver.hpp"
#include "json/write.hpp"

namespace kernel::driver::detail {

inline wire::KernelError error(wire::KernelErrorCode code, std::string message) { return {code, std::move(message)}; }

scheduler::DriveContext drive_context(Driver& driver, const TransitionContext& ctx);

// Whether the root's turn still waits for something it published for itself: its tool
// batch, the approval request, a memory query, a payload load, a page-out that holds the
// provider call, the evaluation of its final answer, or the launch or preemption of the
// children it waits for. The turn's continuation (its next provider call, or its end)
// waits until none is left; the answer that resolves the last one continues it.
bool turn_outstanding(const Driver& driver, const TransitionContext& ctx);

// The held end of a workflow root's run with these node outcomes, waiting for no child
// yet; the step that makes it fills in the effects it waits for.
scheduler::WorkflowEnd run_end(const Driver& driver, std::vector<projection::WorkflowNodeOutcome> outcomes,
                               bool cancelled);

// The node outcomes of the run whose end this step noted; none when no run ended.
std::optional<std::vector<projection::WorkflowNodeOutcome>> completed_run_outcomes(const scheduler::SemanticKernel& k);

// "no root has started, so there is nothing to advance" (invalid_lifecycle).
wire::KernelError no_root_error();

// "effect {} resolves a {} this runtime never authored; ..." (record_corrupted).
wire::KernelError unauthored_effect_error(std::string_view effect_id, std::string_view noun);

// The messaging syscalls and the object read of a calling task.
SyscallOutcome send_message(Driver& d, const std::string& caller, const control::SendMessageRequest& r);
SyscallOutcome publish_channel(Driver& d, const std::string& caller, const control::PublishChannelRequest& r);
SyscallOutcome receive_mailbox(Driver& d, const std::string& caller, const control::ReceiveMailboxRequest& r);
SyscallOutcome receive_channel(Driver& d, const std::string& caller, const control::ReceiveChannelRequest& r);
SyscallOutcome read_object(Driver& d, const std::string& caller, const control::ReadObjectRequest& r);

// Whether the capabilities grant reading the object "object:{owner}/{id}": a "read"
// action, a lease not expired at `turn`, a matching resource pattern.
bool object_read_allowed(const std::vector<types::Capability>& caps, const scheduler::ObjectDescriptor& o,
                         std::uint32_t turn);

}  // namespace kernel::driver::detail
