// The planning half of the runtime: the Driver holds the semantic kernel and the
// configuration in force and plans exactly one step per admitted input. The Driver is a
// value: the transaction layer copies it before a step and puts the copy back when the
// step is refused or aborted, so a refusal leaves every part of it as it was.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "base/cow_list.hpp"
#include "base/result.hpp"
#include "config/resolved.hpp"
#include "control/host_command.hpp"
#include "control/syscall.hpp"
#include "control/workflow.hpp"
#include "driver/id_set.hpp"
#include "effects/outcome.hpp"
#include "effects/payload.hpp"
#include "governance/authority.hpp"
#include "effects/effect.hpp"
#include "input/normalized.hpp"
#include "projection/planned_step.hpp"
#include "scheduler/action.hpp"
#include "scheduler/join.hpp"
#include "scheduler/semantic_kernel.hpp"
#include "signals/event.hpp"
#include "wire/errors.hpp"

namespace kernel::driver {

// The plan of a step that was planned and not yet committed.
struct HeldPlan {
  std::optional<projection::ExecutionFocus> focus;
  std::uint64_t step_seq = 0;
  std::optional<projection::RootKind> root_kind;  // none: the committed kind stays
  bool operator==(const HeldPlan&) const = default;
};

// What one planning call reads: the admitted input, the configuration in force (for a
// configure input the one it carries), the step number the record will take and the
// effects still pending.
struct TransitionContext {
  const input::NormalizedInput& input;
  const config::ResolvedOperationConfig& config;
  std::vector<const effects::KernelEffect*> other_pending_effects;
  std::uint64_t step_seq = 0;
  std::optional<wire::Digest> previous_record_digest;
  const effects::KernelEffect* pending_effect = nullptr;  // resolve_effect only
};

// The driver transition's result before the noted observations are attached.
struct PlannedTransition {
  projection::StepDisposition disposition;
  std::optional<projection::ExecutionFocus> focus;
  std::optional<projection::RootKind> root_kind;
};

// A memory write a syscall published, until its receipt or failure arrives.
struct AuthoredMemoryWrite {
  std::string binding_id;
  std::string name;
  std::uint32_t size_bytes = 0;
  control::MemoryKind kind = control::MemoryKind::User;
  bool operator==(const AuthoredMemoryWrite&) const = default;
};

// A memory query a syscall published, until its recalls or failure arrive.
struct AuthoredMemoryQuery {
  std::string binding_id;
  std::string query;
  std::uint32_t requested_k = 0;
  bool operator==(const AuthoredMemoryQuery&) const = default;
};

// A payload load a page-in published: the body must digest to what the kernel recorded.
struct PendingPayloadLoad {
  std::string handle_id;
  std::string digest;
  std::optional<std::uint64_t> size;
  bool operator==(const PendingPayloadLoad&) const = default;
};

struct Driver {
  std::optional<scheduler::SemanticKernel> semantic_kernel;
  std::optional<config::ResolvedOperationConfig> config;
  std::uint64_t policy_revision = 0;
  // The drive's own records (published provider calls, attempts, the verification
  // contract, the workflow root's id and node ids).
  scheduler::DriveState drive;
  base::CowList<control::WorkflowNode> root_workflow_nodes;
  // The resolution ledgers, keyed by effect id (call id for the consumed calls): an entry
  // is added when its effect is published and removed when its outcome is applied.
  GrowingIdSet consumed_call_ids;
  std::map<std::string, AuthoredMemoryWrite> authored_memory_writes;
  std::map<std::string, AuthoredMemoryQuery> authored_memory_queries;
  std::map<std::string, PendingPayloadLoad> pending_payload_loads;
  // The effect kinds the syscalls of the step being planned published so far; empty
  // between steps.
  std::vector<wire::HostEffectKind> published_this_step;
  std::optional<wire::KernelError> fault;
  std::optional<projection::ExecutionFocus> focus;
  std::optional<HeldPlan> held_plan;
  std::optional<projection::RootKind> root_kind;

  bool operator==(const Driver&) const = default;

  // Plans one step: refuses with the driver's fault, latches a conflict when a plan is
  // still held, else runs the transition, moves the noted observations out of the
  // semantic kernel and holds the plan until commit.
  base::Result<projection::PlannedStep, wire::KernelError> plan_step(const TransitionContext& ctx);
  // Makes the held plan of `step_seq` current (its focus and root kind).
  base::Result<void, wire::KernelError> commit_step(std::uint64_t step_seq);
  // Drops the held plan, latches `error` unless a fault is already latched, and returns
  // a copy of the latched fault.
  wire::KernelError discard(wire::KernelError error);
  // Plans and commits at once: the replay of one journaled input.
  base::Result<projection::PlannedStep, wire::KernelError> replay_step(const TransitionContext& ctx);
};

// The driver transition: one step for one admitted input.
base::Result<PlannedTransition, wire::KernelError> dispatch_normalized_payload(Driver& driver,
                                                                             const TransitionContext& ctx);

// A step that publishes nothing and keeps the committed focus and root kind.
PlannedTransition step_without_effects(const Driver& driver);

// The semantic kernel, or "the operation has no genesis configuration, so it has no
// semantic kernel to drive" (invalid_lifecycle).
base::Result<scheduler::SemanticKernel*, wire::KernelError> require_genesis_configuration(Driver& driver);

// "{operation}:workflow:{step}" checked by the branded rule under the label "workflow id".
base::Result<std::string, wire::KernelError> mint_workflow_id(std::string_view operation_id, std::uint64_t step_seq);

// Drives the semantic kernel with one action and settles the step's focus: an agent root
// whose nested workflow just completed returns to the workflow's parent task.
base::Result<PlannedTransition, wire::KernelError> drive_and_settle_focus(Driver& driver, const TransitionContext& ctx,
                                                                          scheduler::KernelAction action,
                                                                          std::optional<projection::RootKind> root_kind,
                                                                          std::uint32_t& effect_seq);

// What a syscall gives its caller: a failure that refuses the step, a refusal the calling
// task sees as an error result, or its effects and reply.
struct SyscallOutcome {
  struct Failed {
    wire::KernelError error;
  };
  struct Refused {
    std::string message;
    std::string operation;
  };
  struct Completed {
    std::vector<effects::KernelEffect> effects;
    std::optional<std::string> text;
    std::optional<projection::ExecutionFocus> focus_change;
    bool nodes_appended = false;
  };
  std::variant<Failed, Refused, Completed> v;
};

// The body of a deliver_external_event input: a signal delivery or a child completion.
base::Result<PlannedTransition, wire::KernelError> external_event_body(Driver& driver, const TransitionContext& ctx,
                                                                     const signals::DeliverExternalEvent& event);

// The text after the last ":" of an attempt id (the whole id without one), and that text
// read as a decimal u32 (an optional leading "+", then only digits, no overflow).
std::string_view attempt_ordinal_text(std::string_view attempt_id);
std::optional<std::uint32_t> attempt_ordinal(std::string_view attempt_id);

// The join input of a completion with the given (supervised) status: the output as the
// final message, the termination by status, and the usage (tokens: the total, else input
// plus output; both saturate at 2^53 - 1, the largest figure the kernel keeps).
scheduler::SubAgentJoin child_join_input(const signals::ChildCompleted& c, signals::ChildStatus status);

// The body of a host_control input: one of the host's commands.
base::Result<PlannedTransition, wire::KernelError> host_control_body(Driver& driver, const TransitionContext& ctx,
                                                                   const control::HostControl& control);

// "skill {} declares capability grants that would widen the mounting agent's authority:
// {}" with the uncovered capability ids joined by ", ".
std::string skill_widening_refusal(std::string_view skill, const std::vector<types::Capability>& uncovered);

// The text a refused authority check is reported under; `fallback` for an allowed verdict.
std::string authority_refusal_reason(const governance::AuthorityVerdict& verdict, std::string_view fallback);

// Runs one syscall of a calling task inside the current transition; `effect_seq` is the
// transition's shared effect counter.
SyscallOutcome execute_syscall(Driver& driver, const TransitionContext& ctx, const effects::SyscallCausation& causation,
                               const control::SyscallRequest& request, std::uint32_t& effect_seq);

// The body of a resolve_effect input: applies the outcome to its pending effect.
base::Result<PlannedTransition, wire::KernelError> resolve_effect_body(Driver& driver, const TransitionContext& ctx,
                                                                     const effects::ResolveEffect& resolve);

// Back into the agent turn after a side effect was answered: a root with a workflow or
// children still out keeps waiting; otherwise the turn resumes as after a nested run.
scheduler::KernelAction resume_root_turn(scheduler::SemanticKernel& k);

// Tells the model a control request was refused and notes control_request_rejected.
void reject_control_request(Driver& driver, std::string_view operation, std::string_view reason,
                            std::string_view subject);

// "{kind}: {message}", or the kind's name alone when the message is empty.
std::string host_failure_text(const effects::HostEffectFailure& failure);
std::string_view host_failure_kind_name(effects::HostFailureKind kind);

// Notes one local_runnable_trace of the ready tasks (by source rank, id, kind), or
// nothing when no task is ready.
void record_local_runnable_trace(scheduler::SemanticKernel& k);

// Wakes the tasks whose timers are due at `now` (a deadline equal to `now` is due), in
// deadline order; a trace is noted when any task woke.
void fire_due_timers(scheduler::SemanticKernel& k, std::uint64_t now);

// What a subscriber takes from a channel: every message past its cursor; the buffer
// drops what every subscriber has taken, and expired copies are left out of the answer.
std::vector<scheduler::MailboxMessage> channel_receive(scheduler::Channel& channel, const std::string& subscriber,
                                                       std::uint32_t turn);

// The compact JSON text of a shared object's descriptor (the read_object reply).
std::string object_descriptor_json(const scheduler::ObjectDescriptor& o);


// The node ids of a workflow spec, in node order.
std::vector<std::string> collect_workflow_node_ids(const std::vector<control::WorkflowNode>& nodes);

}  // namespace kernel::driver
