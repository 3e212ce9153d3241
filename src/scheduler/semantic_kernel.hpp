// The per-operation semantic kernel: the agent loop's state, built from the resolved
// configuration by the genesis step and driven one input at a time. It is a value: the
// transaction layer copies it (with the Driver around it) before a step and puts the copy
// back when the step is refused, so a copy never sees its original's later changes. Large
// parts (the history) are shared copy-on-write inside the context manager.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "config/resolved.hpp"
#include "context/manager.hpp"
#include "context/render.hpp"
#include "effects/outcome.hpp"
#include "governance/authority.hpp"
#include "governance/policies.hpp"
#include "governance/registry.hpp"
#include "orchestration/records.hpp"
#include "orchestration/run.hpp"
#include "projection/observation.hpp"
#include "projection/terminal.hpp"
#include "scheduler/tasks.hpp"
#include "signals/queue.hpp"
#include "types/content.hpp"
#include "types/loop.hpp"
#include "types/message.hpp"

namespace kernel::scheduler {

struct RepeatFuse {
  std::uint32_t deny_after = 5;
  std::uint32_t terminate_after = 8;
  bool enabled = true;
  bool operator==(const RepeatFuse&) const = default;
};

struct EntropyWatch {
  double threshold = 0.65;
  double hysteresis = 0.10;
  std::uint32_t cooldown_turns = 4;
  bool enabled = false;
  bool notify_model = false;
  bool operator==(const EntropyWatch&) const = default;
};

struct EntropyState {
  static constexpr std::size_t kWindow = 8;
  std::deque<std::pair<std::uint32_t, std::uint32_t>> window;  // (failed, total) per turn
  std::deque<std::uint32_t> rollback_window;
  std::optional<std::uint32_t> last_alert_turn;
  std::uint32_t rollbacks_pending = 0;
  bool disarmed = false;
  bool operator==(const EntropyState&) const = default;
};

// How the kernel classified a tool outcome: who made it and whether it failed for good.
// The byte values are the ones checkpoints carry.
enum class OutcomeDisposition : std::uint8_t { Recoverable = 0, Fatal = 1, Refused = 2, None = 255 };

// One tool result as the agent sees it.
struct ToolOutcome {
  types::Content content;
  std::optional<types::DurableContent> durable;
  std::string call_id;
  bool is_error = false;
  effects::ToolDisposition host_disposition = effects::ToolDisposition::Recoverable;
  OutcomeDisposition disposition = OutcomeDisposition::None;
  bool operator==(const ToolOutcome&) const = default;
};

// The results of the kernel syscalls the driver ran for a model response's tool calls.
struct HeldToolResults {
  struct Result {
    std::string call_id;
    std::string text;
    bool is_error = false;
    bool operator==(const Result&) const = default;
  };
  std::vector<Result> results;
  bool awaiting_resume = false;
  bool operator==(const HeldToolResults&) const = default;
};

// The messages that answer a turn's side effects (memory recalls, paged-in bodies), held
// from their arrival until every result of the turn is in, so that a call's results
// directly follow its message. Kept in the order the turn published the effects; complete
// once the last side effect the turn awaited is answered.
struct HeldAnswers {
  struct Answer {
    std::string effect_id;
    std::vector<std::string> texts;  // user messages, in the answer's order
    bool operator==(const Answer&) const = default;
  };
  std::vector<Answer> answers;
  bool complete = false;
  bool operator==(const HeldAnswers&) const = default;
};

// A slice of history removed by compaction, waiting to be paged out to the host.
struct CompressionLogEntry {
  std::vector<types::CoreMessage> archived;
  std::string tier;  // "durable" (snip, micro) or "semantic" (collapse, auto)
  std::optional<std::string> summary;
  std::uint32_t turn = 0;
  projection::CompactionAction action = projection::CompactionAction::None;
  bool operator==(const CompressionLogEntry&) const = default;
};

// One tool call the user is asked about: what the host shows the user.
struct ToolApprovalRequest {
  std::string call_id;
  std::string tool_name;
  json::Json arguments;
  std::string reason;
  bool operator==(const ToolApprovalRequest&) const = default;
};

// The calls of a response held while the user decides: every call governance did not
// refuse, in response order, and the reason of each call that awaits the decision.
struct PendingApproval {
  std::vector<types::ToolCall> calls;
  std::map<std::string, std::string> ask_reasons;
  bool operator==(const PendingApproval&) const = default;
};

// One phase of the installed verification contract: its id and what passing it mounts.
using KernelMilestonePhase = governance::PhaseEntries;

struct PendingPreemption {
  std::vector<std::string> task_ids;
  std::string prompt;
  bool operator==(const PendingPreemption&) const = default;
};

// A workflow root whose run is over while its terminal still waits: for the children a
// preemption failed to stop, and for every effect the operation published that is still
// out (the launch, a preemption, the effects of parent requests). The terminal is written
// by the input that leaves nothing here.
struct WorkflowEnd {
  std::string workflow_id;
  std::vector<std::string> node_ids;                      // the run's node ids, in node order
  std::vector<projection::WorkflowNodeOutcome> outcomes;  // the run's node outcomes, in node order
  std::vector<std::string> children;                      // running children it waits for, in node order
  std::vector<std::string> effects;                       // effect ids it waits for
  bool cancelled = false;                                 // a preemption took the run out
  bool operator==(const WorkflowEnd&) const = default;
};

// An agent root whose end (the model's final answer, a limit) came while effects the
// operation published were still out: the terminal it wrote, and the effects it waits
// for. While it waits the turn is held; the input that answers the last of them writes
// this terminal, unless a critical signal reopens an end the model decided (its final
// answer, not the answer to a paced round's wrap-up call).
struct AgentEnd {
  projection::AgentTerminal terminal;
  std::vector<std::string> effects;  // effect ids it waits for
  bool paced = false;                // the terminal answers the wrap-up call a pace decision asked for
  bool operator==(const AgentEnd&) const = default;
};

struct KernelAction;

// A shared, immutable snapshot: copies of the kernel share it, equality compares content.
template <class T>
struct SharedValue {
  std::shared_ptr<const T> ptr;
  bool operator==(const SharedValue& o) const {
    if (ptr == o.ptr) return true;
    if (!ptr || !o.ptr) return false;
    return *ptr == *o.ptr;
  }
};

// The action held while page-outs run; at most one is ever held.
struct HeldAction {
  std::shared_ptr<const KernelAction> action;
  bool operator==(const HeldAction& o) const;
};

struct SemanticKernel {
  // Context and tools.
  context::ContextManager context{context::ContextSettings{}, nullptr};
  std::vector<config::ToolSchema> tool_catalog;
  // The names offered with the latest provider call; none before the first one (an empty
  // set is a call that offered no tools).
  std::optional<std::set<std::string>> advertised_tool_ids;

  // Limits.
  std::optional<std::uint64_t> wall_budget_ms;
  std::uint64_t max_total_tokens = 0;
  std::uint32_t max_context_tokens = 0;
  std::uint32_t max_turns = 0;
  std::optional<config::BudgetGrant> budget_grant;
  bool criteria_gate_enabled = true;
  RepeatFuse repeat_fuse;
  EntropyWatch entropy_watch;
  std::array<std::uint64_t, 8> scheduler_weights{};
  // The feature flags that decide which built-in tools are offered.
  bool memory_enabled = false;
  bool knowledge_enabled = false;
  bool plan_tool_enabled = false;

  // Policies installed by `install_policies` (resource quota, governance pipeline,
  // recovery bounds).
  governance::InstalledPolicies policies;

  // Counters and times.
  std::uint32_t turn = 0;
  std::uint32_t rounds_completed = 0;
  std::uint64_t total_tokens = 0;
  std::optional<std::uint64_t> started_at_ms;
  std::optional<std::uint64_t> now_ms;
  // The step number of the input being applied, set with now_ms: a signal held at this
  // input leaves after those held at earlier inputs of one observed time.
  std::uint64_t step_seq = 0;
  std::uint32_t repeat_streak = 0;
  std::uint8_t provider_recovery_used = 0;
  std::uint8_t output_recovery_used = 0;

  // Step state.
  std::vector<projection::KernelObservation> notes;
  std::optional<std::vector<types::ToolCall>> tool_batch;
  std::vector<ToolOutcome> deferred_tool_results;
  std::optional<HeldToolResults> held_tool_results;
  std::optional<HeldAnswers> held_answers;
  std::map<std::string, std::uint32_t> call_tokens;
  std::optional<types::TerminationReason> pending_termination;
  bool output_limit_hit = false;
  bool criteria_gate_fired = false;
  std::uint64_t delivered_prompt_count = 0;
  SharedValue<context::ContextManager> checkpoint;
  std::uint64_t checkpoint_history_len = 0;
  std::uint64_t checkpoint_prompt_count = 0;
  std::optional<types::PaceDecision> pace_decision;
  // The root run entry: the root agent's run spec as `build_root_task_entry` holds it.
  std::optional<control::LogicalAgentSpec> run_spec;
  // The form an earlier checkpoint wrote for that spec where it differs from the entry's
  // own (checkpoints once kept the spec as the start input gave it); the capture writes it
  // back so such a checkpoint restores to the same state.
  std::optional<control::LogicalAgentSpec> run_spec_written;
  EntropyState entropy;

  // Owned services.
  signals::SignalQueue signals{64, std::nullopt, false};
  TaskTable tasks;
  TaskLimits root_limits;

  // State whose rules the tool round, approvals, joins, spawns and page-outs give.
  std::deque<CompressionLogEntry> compression_log;
  std::optional<CompressionLogEntry> active_page_out;
  std::optional<HeldAction> host_effect_continuation;
  std::optional<PendingPreemption> pending_preemption;
  std::optional<std::string> repeat_signature;
  std::optional<PendingApproval> pending_approval;
  // The child task names a spawned batch still waits for; none when no join is pending.
  std::optional<std::vector<std::string>> pending_join;
  // The verification contract's phases (none without a contract), the current phase
  // (at or past the end once every phase passed) and the failed verdicts since it began.
  std::optional<std::vector<KernelMilestonePhase>> milestone_phases;
  std::uint64_t milestone_index = 0;
  std::uint64_t blocked_count = 0;
  // What the authority checks keep: the admitted memory write times (oldest first) and
  // the budget a just-admitted spawn reserved for its child.
  std::vector<std::uint64_t> memory_write_times;
  std::optional<governance::SpawnReservation> pending_budget_grant;
  // The last spawn batch the workflow scheduler returned, until its launch outcomes arrive.
  std::optional<orchestration::SpawnBatch> pending_spawn;
  // The running workflow; none when no workflow runs.
  std::optional<orchestration::WorkflowRun> workflow;
  // How many workflow runs the operation has loaded; the latest is the running one.
  std::uint64_t workflow_runs = 0;
  bool workflow_root = false;
  bool dynamic_workflow_root = false;
  std::optional<WorkflowEnd> workflow_end;
  std::optional<AgentEnd> agent_end;
  std::uint64_t initial_history_len = 0;

  bool operator==(const SemanticKernel&) const = default;

  // A new kernel from the frozen configuration (root task, counter, strategies, context
  // manager with its fixed settings, policies, meta tools, skills, catalog).
  static SemanticKernel from_config(const config::ResolvedOperationConfig& config);

  // Installs the resource quota, the governance pipeline, the signal queue (replaced only
  // on configure, rebuild and a signal-policy patch) and the two recovery bounds.
  void install_policies(const config::ResolvedOperationConfig& config, governance::PolicyInstall why);

  // Appends one observation of the current step.
  template <class T>
  void note(T observation) {
    notes.push_back(projection::KernelObservation{std::move(observation)});
  }

  void set_root_lifecycle(TaskLifecycle lifecycle, std::optional<WaitSet> wait_set = std::nullopt) {
    tasks.set_root_lifecycle(lifecycle, std::move(wait_set), root_limits);
  }

  // The turn's provider call is held by a page-out still out: it goes out at that
  // page-out's answer.
  bool page_out_holds_provider_call() const;
};

// The root run entry built from a run spec: role custom and isolation shared when the
// spec names none, no context inheritance, everything else as given.
control::LogicalAgentSpec build_root_task_entry(const control::LogicalAgentSpec& spec);
// The spec a checkpoint writes for a root run entry: role and isolation left out while
// they hold their defaults (custom, shared).
control::LogicalAgentSpec root_entry_written_form(const control::LogicalAgentSpec& entry);

}  // namespace kernel::scheduler
