// Rebuilding a running driver and semantic kernel from a checkpoint's logical state: the
// kernel is constructed from the resolved configuration the operation was configured
// with, the effective configuration's policies are installed, and everything that changes
// while the operation runs is laid back from the state. The rebuild trusts nothing: every
// refusal is a kernel error with code checkpoint_incompatible, the first one ends the
// rebuild, and nothing partly rebuilt survives. Capturing the rebuilt driver gives back
// the state it was built from.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "checkpoint/context_vm.hpp"
#include "checkpoint/logical_state.hpp"
#include "driver/driver.hpp"
#include "txn/ledger.hpp"
#include "types/message.hpp"
#include "wire/errors.hpp"

namespace kernel::checkpoint {

base::Result<driver::Driver, wire::KernelError> restore_runtime_from_logical_state(const LogicalKernelState& state);

// Where a checkpoint sits in its journal: the operation, the genesis record and the base
// step's record.
struct CheckpointBase {
  wire::OperationId operation_id;
  wire::Digest genesis_digest;
  std::uint64_t base_step_seq = 0;
  wire::Digest base_record_digest;
};

// The transaction state of a checkpoint at its base step: a new kernel's state over
// `baseline` holding `index`, with every field of the transition part carried in (the
// committed configuration's tail bounds replace the baseline's). The bounded tail starts
// empty; root kind and focus live in the driver.
txn::KernelLedger ledger_from_transition_state(const config::ResolvedOperationConfig& baseline,
                                               std::map<std::pair<std::string, std::string>, wire::KernelRecord> index,
                                               const CheckpointBase& base, const TransitionState& transition);

// One stored message back as a core message: the role by its exact name, the content by
// its body form, then the tool calls with their arguments parsed.
base::Result<types::CoreMessage, wire::KernelError> restore_history_message(const json::Named<types::MessageRole>& role,
                                                                            const StoredMessageBody& body,
                                                                            const std::vector<LogicalToolCall>& tool_calls);

// The content of an inline or reference body: one tool-result part when a call id is
// given, else the plain text (the error flag then drops).
types::Content message_content_from_text(std::string text, const std::optional<std::string>& tool_call_id,
                                         bool is_error);

// The content of durable blocks: a lone text block is plain text, anything else the list
// of parts. The refusal is the inner text.
base::Result<types::Content, std::string> content_from_durable_blocks(const std::vector<types::DurableContentBlock>& blocks);
base::Result<types::ContentPart, std::string> content_part_from_durable_block(const types::DurableContentBlock& block);

base::Result<types::ToolCall, wire::KernelError> restore_tool_call(const LogicalToolCall& call);

}  // namespace kernel::checkpoint
