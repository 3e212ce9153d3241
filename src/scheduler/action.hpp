// What one semantic-kernel transition asks for (`KernelAction`, eleven kinds) and what the
// transition driver makes of it: a terminal, at most one effect, or a refusal.
#pragma once

#include <array>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/cow_list.hpp"
#include "base/result.hpp"
#include "config/resolved.hpp"
#include "context/render.hpp"
#include "effects/effect.hpp"
#include "input/normalized.hpp"
#include "orchestration/records.hpp"
#include "projection/planned_step.hpp"
#include "projection/terminal.hpp"
#include "scheduler/semantic_kernel.hpp"
#include "wire/errors.hpp"

namespace kernel::scheduler {

struct KernelAction {
  struct CallProvider {
    context::RenderedPrompt prompt;
    std::vector<config::ToolSchema> tools;
    bool operator==(const CallProvider&) const = default;
  };
  struct ExecuteTools {
    std::vector<types::ToolCall> calls;
    bool operator==(const ExecuteTools&) const = default;
  };
  struct RequestApproval {
    std::vector<ToolApprovalRequest> requests;
    bool operator==(const RequestApproval&) const = default;
  };
  struct SpawnTasks {
    std::vector<projection::WorkflowSpawnInfo> specs;
    std::optional<effects::SpawnBudget> budget;
    bool operator==(const SpawnTasks&) const = default;
  };
  struct PreemptTasks {
    std::vector<std::string> task_ids;
    std::string reason;
    bool operator==(const PreemptTasks&) const = default;
  };
  struct PersistMemory {
    bool operator==(const PersistMemory&) const = default;
  };
  struct QueryMemory {
    bool operator==(const QueryMemory&) const = default;
  };
  struct ArchivePageOut {
    CompressionLogEntry entry;
    bool operator==(const ArchivePageOut&) const = default;
  };
  struct Terminal {
    types::LoopResult result;
    bool operator==(const Terminal&) const = default;
  };
  struct EvaluateMilestone {
    std::string phase_id;
    bool operator==(const EvaluateMilestone&) const = default;
  };
  struct AwaitingResume {
    bool operator==(const AwaitingResume&) const = default;
  };

  std::variant<CallProvider, ExecuteTools, RequestApproval, SpawnTasks, PreemptTasks, PersistMemory, QueryMemory,
               ArchivePageOut, Terminal, EvaluateMilestone, AwaitingResume>
      v;
  bool operator==(const KernelAction&) const = default;
};

// The wire names of the kinds, in the order KernelAction holds them: the checkpoint's
// declaration of the action reads them from here.
inline constexpr std::array<std::string_view, 11> kKernelActionNames = {
    "call_provider", "execute_tools", "request_approval", "spawn_tasks",       "preempt_tasks",  "persist_memory",
    "query_memory",  "archive_page_out", "terminal",       "evaluate_milestone", "awaiting_resume"};
static_assert(kKernelActionNames.size() == std::variant_size_v<decltype(KernelAction::v)>);

// "call_provider", "execute_tools", ...: the wire names of the kinds, which refusal texts
// name.
std::string_view action_display_name(const KernelAction& a);

// A provider call the kernel published: the task it belongs to and the tools it offered.
struct PendingProviderCall {
  std::string effect_id;
  std::string task_id;
  std::set<std::string> exposed_tools;
  bool operator==(const PendingProviderCall&) const = default;
};

// The driver's state that the drive reads and records into; the Driver embeds it and a
// checkpoint carries it.
struct DriveState {
  std::map<std::string, PendingProviderCall> provider_calls;
  std::map<std::string, std::string> attempts;  // task id -> current attempt id
  std::optional<std::string> verification_contract_id;
  std::optional<std::string> root_workflow_id;
  base::CowList<std::string> root_workflow_node_ids;
  bool operator==(const DriveState&) const = default;
};

// What the caller hands one drive.
struct DriveContext {
  const input::NormalizedInput& input;
  const config::ResolvedOperationConfig& config;
  std::uint64_t step_seq = 0;
  DriveState& state;
  // The focus of the current step, else the root focus, names the task a provider call
  // belongs to.
  const std::optional<projection::ExecutionFocus>* step_focus = nullptr;
  const std::optional<projection::ExecutionFocus>* root_focus = nullptr;
};

struct DriveOutcome {
  std::variant<projection::KernelTerminal, std::vector<effects::KernelEffect>> v;
};

// Turns one action into what the host sees. The caller restores the state taken before
// the step when this refuses.
base::Result<DriveOutcome, wire::KernelError> drive_semantic_kernel(SemanticKernel* kernel, const DriveContext& ctx,
                                                                    KernelAction action, bool check_workflow_completion,
                                                                    std::uint32_t& effect_seq);

// The terminal of a root whose loop ended with `result`: cancelled for a user abort,
// failed for an error, else the agent terminal with its termination.
projection::KernelTerminal loop_terminal(const types::LoopResult& result);

// The workflow terminal of a workflow root from its run's node outcomes (a child name
// "wf-node{i}" names the node of index i among `node_ids`): completed and
// completed_partial nodes are completed, the others failed; the status is cancelled when
// `cancelled`, else failed when any node failed, else completed.
projection::KernelTerminal workflow_terminal(const SemanticKernel& k, const std::string& workflow_id,
                                             const std::vector<std::string>& node_ids,
                                             const std::vector<projection::WorkflowNodeOutcome>& outcomes,
                                             bool cancelled);

// "{operation}:step:{step}:effect:{seq}" checked by the branded rule ("effect id"); a
// refusal is malformed_envelope with the rule's message.
base::Result<wire::EffectId, wire::KernelError> mint_effect_id(std::string_view operation_id, std::uint64_t step_seq,
                                                               std::uint32_t seq);

// The provider form of a core message and of a core tool call.
effects::ProviderMessage provider_message_from_core(const types::CoreMessage& message);
base::Result<effects::WireToolCall, wire::KernelError> wire_tool_call_from_core(const types::ToolCall& call);
// One core message as JSON: "role", "content", and "tool_calls" only when it has some.
void write_provider_message_json(const types::CoreMessage& message, std::string& out);

}  // namespace kernel::scheduler
