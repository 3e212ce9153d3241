// The host_control body: the host's commands on a running operation. Each one changes
// state and publishes nothing, hands the semantic kernel an action to drive, or ends the
// operation (cancel).
#include <algorithm>
#include <limits>
#include <set>
#include <utility>

#include "base/saturating.hpp"
#include "base/variant.hpp"
#include "config/resolve.hpp"
#include "driver/driver.hpp"
#include "driver/internal.hpp"
#include "governance/coverage.hpp"
#include "governance/memory.hpp"
#include "scheduler/authority_view.hpp"
#include "orchestration/run.hpp"
#include "orchestration/step.hpp"
#include "scheduler/agent.hpp"
#include "scheduler/start.hpp"
#include "scheduler/workflow.hpp"

namespace kernel::driver {
namespace {

using detail::error;
using detail::no_root_error;
using scheduler::KernelAction;
using scheduler::SemanticKernel;
using wire::KernelError;
using wire::KernelErrorCode;
namespace obs = projection::obs;

using Transition = base::Result<PlannedTransition, KernelError>;

Transition cancel(Driver& d, const TransitionContext& ctx, const control::CancelCommand& c) {
  // The focus and root kind are copied before cancel_operation runs, and the planned terminal
  // reports these copies rather than whatever the kernel leaves behind.
  const std::optional<projection::ExecutionFocus> focus = d.focus;
  const std::optional<projection::RootKind> root_kind = d.root_kind;
  std::vector<std::string> pending;
  pending.reserve(c.pending_call_ids.size());
  for (const auto& id : c.pending_call_ids) pending.push_back(id.str());
  KTRY(SemanticKernel * k, require_genesis_configuration(d));
  KernelAction action = scheduler::cancel_operation(*k, ctx.input.operation_id.str(), c.reason, std::move(pending));
  // Outstanding provider calls, authored memory writes and queries, and pending payload loads are
  // cleared before the action's kind is checked. They are therefore gone even when this step
  // returns the lifecycle error below.
  d.drive.provider_calls.clear();
  d.authored_memory_writes.clear();
  d.authored_memory_queries.clear();
  d.pending_payload_loads.clear();
  const auto* terminal = std::get_if<KernelAction::Terminal>(&action.v);
  if (terminal == nullptr)
    return base::err(error(KernelErrorCode::InvalidLifecycle,
                           "cancelling the operation produced " + std::string(scheduler::action_display_name(action)) +
                               " instead of a terminal; cancellation is the one control command that always ends the "
                               "operation (§11.1)"));
  // The cancelled terminal's usage takes total tokens and turns from the cancel action's loop
  // result. The second field is set to 0 and the last is left empty.
  const projection::UsageReport usage{terminal->result.total_tokens_used, 0, terminal->result.turns_used, std::nullopt};
  PlannedTransition t;
  t.disposition.v = projection::TerminalDisposition{projection::KernelTerminal{projection::CancelledTerminal{c.reason, usage}}};
  t.focus = focus;
  t.root_kind = root_kind;
  return t;
}

// Needs a root kind. force_compaction only changes kernel state; the kernel is then driven from
// AwaitingResume in this same step, with effect numbering starting at 0.
Transition force_compact(Driver& d, const TransitionContext& ctx) {
  if (!d.root_kind) return base::err(no_root_error());
  KTRY(SemanticKernel * k, require_genesis_configuration(d));
  scheduler::force_compaction(*k);
  std::uint32_t effect_seq = 0;
  return drive_and_settle_focus(d, ctx, KernelAction{KernelAction::AwaitingResume{}}, d.root_kind, effect_seq);
}

// Unlike force_compact, this does not check for a root kind. The context generation is bumped
// before the update is applied, and the step publishes no effects.
Transition update_task(Driver& d, const control::TaskUpdate& update) {
  KTRY(SemanticKernel * k, require_genesis_configuration(d));
  k->context.bump_generation();
  k->context.apply_task_update(update);
  return step_without_effects(d);
}

// Marks the first knowledge entry of each key evicted and drops its content.
void remove_knowledge(SemanticKernel& k, const std::vector<std::string>& keys) {
  // For each key, only the first slot carrying that key is marked, and its pending content
  // dropped; a key with no slot changes nothing. A key listed twice hits the same first slot
  // again, so the generation is bumped twice: keys {"a","a"} with one slot "a" mark that slot and
  // bump twice.
  for (const auto& key : keys)
    for (auto& slot : k.context.knowledge.slots)
      if (slot.key && *slot.key == key) {
        slot.evict_at_boundary = true;
        slot.pending.reset();
        k.context.bump_generation();
        break;
      }
}

Transition apply_knowledge_mutation(Driver& d, const types::KnowledgeMutation& m) {
  // Upserts are seeded before removals run, so remove_knowledge sees any slot the same mutation
  // just seeded.
  KTRY(SemanticKernel * k, require_genesis_configuration(d));
  scheduler::seed_knowledge_entries(*k, m.upsert);
  remove_knowledge(*k, m.remove);
  return step_without_effects(d);
}

Transition seed_knowledge(Driver& d, const std::vector<types::KnowledgeEntry>& entries) {
  KTRY(SemanticKernel * k, require_genesis_configuration(d));
  scheduler::seed_knowledge_entries(*k, entries);
  return step_without_effects(d);
}

Transition apply_skill_activation(Driver& d, const control::ApplySkillActivationCommand& c) {
  KTRY(SemanticKernel * k, require_genesis_configuration(d));
  // Every activation is checked before any lease changes.
  for (const auto& a : c.activate) {
    auto skill = k->context.skill_catalog.find(a.name);
    if (skill == k->context.skill_catalog.end())
      return base::err(error(KernelErrorCode::InvalidConfig,
                             "this operation declares no skill named " + a.name +
                                 "; activating one is a capability mutation and is refused rather than invented "
                                 "(§13.2)"));
    // The root task is looked up per activation. With no task named "root", the capability check
    // is skipped and only the catalog check applies.
    const scheduler::TaskControlBlock* root = k->tasks.find("root");
    if (root == nullptr) continue;
    // Any grant of the skill that the root's capabilities do not cover refuses the whole command,
    // and no lease has changed yet.
    if (auto uncovered = governance::uncovered_capabilities(skill->second.capability_grants, root->capabilities))
      return base::err(error(KernelErrorCode::InvalidAuthority, skill_widening_refusal(a.name, *uncovered)));
  }
  for (const auto& a : c.activate) {
    std::optional<std::uint32_t> until;
    // With no lease_turns the lease has no end turn. Otherwise it ends at the current turn plus
    // lease_turns, saturating instead of wrapping: turn 10 with 5 lease turns gives 15.
    if (a.lease_turns)
      until = base::sat_add(k->turn, *a.lease_turns);
    k->context.set_skill_lease(a.name, until);
  }
  // Deactivations run after every activation, so a skill named in both lists is leased first and
  // then unloaded.
  for (const auto& name : c.deactivate) k->context.unload_skill(name);
  return step_without_effects(d);
}

// The policy a patch replaces or tightens, as the observation names it (not the patch's
// own kind name).
std::string_view patched_policy_name(const config::LivePolicyPatch& patch) {
  namespace P = config;
  // Each of the four patch alternatives has its own lambda. A new alternative added to the variant
  // without one here fails to compile rather than falling through.
  return std::visit(base::Overloaded{
                        [](const P::ReplaceSignalPolicy&) { return std::string_view("signal"); },
                        [](const P::ReplaceGovernancePolicy&) { return std::string_view("governance"); },
                        [](const P::TightenResourceQuota&) { return std::string_view("resource_quota"); },
                        [](const P::ReplaceRecoveryPolicy&) { return std::string_view("recovery"); },
                    },
                    patch.v);
}

Transition apply_policy_patch(Driver& d, const config::ApplyPolicyPatchCommand& c) {
  if (!d.config)
    return base::err(error(KernelErrorCode::InvalidLifecycle,
                           "the operation has no genesis configuration, so it has no policy to patch"));
  // The patch is applied to copies of the live configuration and revision. A refused patch
  // therefore leaves d.config and d.policy_revision as they were.
  config::ResolvedOperationConfig live = *d.config;
  std::uint64_t revision = d.policy_revision;
  auto patched = config::apply_live_policy_patch(live, revision, c);
  if (!patched.ok()) return base::err(error(KernelErrorCode::InvalidConfig, patched.error().message));
  KTRY(SemanticKernel * k, require_genesis_configuration(d));
  const bool signal_patch = std::holds_alternative<config::ReplaceSignalPolicy>(c.patch.v);
  std::vector<signals::QueuedSignal> held;
  if (signal_patch) {
    // The policy in force until now has its pass first (expiry and escalation), so a signal
    // whose time to live ran out neither takes a place in the new queue nor outlives it there.
    scheduler::expire_held_signals(*k);
    // The snapshot is taken after expiry and before install_policies, so it holds only signals
    // that survived the old policy's pass, in release order.
    held = k->signals.entries_in_release_order();
  }
  // The driver's configuration and revision are replaced only after the kernel has installed the
  // patched policies. The install kind tells the kernel whether the signal policy is the one that
  // changed.
  k->install_policies(live, signal_patch ? governance::PolicyInstall::SignalPatch : governance::PolicyInstall::OtherPatch);
  d.config = std::move(live);
  d.policy_revision = revision;
  k->note(obs::LivePolicyChanged{k->turn, std::string(patched_policy_name(c.patch)), revision});
  if (signal_patch) {
    // The held signals move to the new queue, whose policy then has its pass at the same time
    // before its queue_max keeps the first of them: the new queue holds what the new policy
    // would hold. Each signal that does not stay is noted once, with the new queue's depth.
    const signals::SignalQueue::Adopted moved = k->signals.adopt(std::move(held), k->now_ms);
    // The depth is read once, after adoption, and saturated to 32 bits; every note below carries
    // this same value.
    const auto depth = base::saturate_cast<std::uint32_t>(k->signals.depth());
    // Signals that expired under the new policy and those dropped by its queue_max are both noted
    // as SignalExpired, one note per id.
    for (const auto* ids : {&moved.expired, &moved.dropped})
      for (const std::string& id : *ids) k->note(obs::SignalExpired{k->turn, id, depth});
  }
  return step_without_effects(d);
}

Transition update_deadline(Driver& d, const control::UpdateDeadlineCommand& c) {
  KTRY(SemanticKernel * k, require_genesis_configuration(d));
  // A command with no deadline removes the wall budget entirely and needs no start time.
  if (!c.deadline_ms) {
    k->wall_budget_ms.reset();
    return step_without_effects(d);
  }
  if (!k->started_at_ms)
    return base::err(error(KernelErrorCode::InvalidLifecycle,
                           "this operation has accepted no timed input yet, so an absolute deadline has no start to "
                           "measure from (§11.2)"));
  // The budget is the absolute deadline minus the start time, floored at 0. A start at 1000 with
  // deadline 4000 gives 3000; deadline 800 gives 0 instead of wrapping.
  k->wall_budget_ms = *c.deadline_ms > *k->started_at_ms ? *c.deadline_ms - *k->started_at_ms : 0;
  return step_without_effects(d);
}

// Never refuses: a write the policy or the window denies is an observation.
Transition admit_memory_write(Driver& d, const TransitionContext& ctx, const control::AdmitMemoryWriteCommand& c) {
  KTRY(SemanticKernel * k, require_genesis_configuration(d));
  // The memory policy is read from the genesis configuration the context carries, not from a live
  // patched one.
  std::optional<std::string> denial = governance::check_memory_write_limits(ctx.config.memory_policy, c.name, c.content_bytes);
  // The quota is checked only when the static limits pass, so each command notes at most one
  // denial.
  if (!denial) {
    scheduler::AuthorityView view(*k);
    const governance::AuthorityVerdict verdict = governance::check_memory_write_quota(view);
    if (verdict.kind != governance::AuthorityVerdict::Kind::Allowed)
      denial = authority_refusal_reason(verdict, "memory write denied");
  }
  if (denial) k->note(obs::MemoryValidationFailed{k->turn, c.record_id, std::move(*denial)});
  return step_without_effects(d);
}

// ---- host-driven workflows ----

bool live_workflow(const Driver& d) {
  // True only for a workflow root whose kernel exists and still has a workflow run.
  return d.root_kind == projection::RootKind::Workflow && d.semantic_kernel && d.semantic_kernel->workflow;
}

Transition append_workflow_nodes(Driver& d, const TransitionContext& ctx, const control::AppendWorkflowNodesCommand& c) {
  const auto& nodes = c.nodes;
  // Every check up to the kernel lookup below runs before any kernel or driver state changes. A
  // refused append therefore leaves nothing half-applied.
  if (nodes.empty())
    return base::err(error(KernelErrorCode::InvalidConfig, "a dynamic workflow append must contain at least one node"));
  if (!live_workflow(d))
    return base::err(error(KernelErrorCode::InvalidAuthority,
                           "dynamic workflow nodes may only be appended to an active root workflow"));
  for (const auto& node : nodes)
    if (node.run_spec && node.run_spec->verification_contract_id) {
      const std::string& id = *node.run_spec->verification_contract_id;
      const auto& contracts = ctx.config.verification_contracts;
      // Contract ids are matched against the genesis configuration's catalog by exact equality.
      if (std::none_of(contracts.begin(), contracts.end(), [&](const auto& k) { return k.contract_id == id; }))
        return base::err(error(KernelErrorCode::InvalidConfig,
                               "the run spec names verification contract " + id +
                                   ", which this operation's catalog does not declare; a contract reference that "
                                   "resolves to nothing is a milestone gate the run believes it has (\u00a77.3)"));
    }
  if (c.plan) {
    const auto& plan = *c.plan;
    // The plan is matched to the nodes only by count. Its node ids are not compared with the
    // appended nodes' ids.
    if (plan.run_id.empty() || plan.nodes.size() != nodes.size())
      return base::err(error(KernelErrorCode::InvalidConfig,
                             "dynamic workflow plan must name a run and one entry per appended node"));
    for (const auto& p : plan.nodes)
      if (p.replay != "executed")
        return base::err(error(KernelErrorCode::InvalidConfig,
                               "dynamic workflow append plans may only describe executed nodes"));
    for (const auto& p : plan.nodes) {
      if (p.node_id.empty() || p.prompt_fingerprint.empty())
        return base::err(error(KernelErrorCode::InvalidConfig,
                               "dynamic workflow plan nodes require an identity and prompt fingerprint"));
      // Only a node listing its own id among its dependencies is refused here.
      if (std::find(p.depends_on.begin(), p.depends_on.end(), p.node_id) != p.depends_on.end())
        return base::err(error(KernelErrorCode::InvalidConfig,
                               "dynamic workflow plan node " + p.node_id + " cannot depend on itself"));
    }
  }
  // from_spec builds the node states from the batch; a failure there returns before the kernel is
  // touched.
  KTRY(auto states, orchestration::WorkflowRun::from_spec(nodes));
  // The set holds views into the driver's id list and is read only before that list grows below,
  // so the views are never used after it reallocates.
  const std::set<std::string_view> known(d.drive.root_workflow_node_ids.begin(), d.drive.root_workflow_node_ids.end());
  for (const auto& node : nodes)
    if (known.count(node.node_id.str()))
      return base::err(error(KernelErrorCode::InvalidConfig,
                             "workflow node id " + node.node_id.str() +
                                 " is already declared in this DAG; node identity is unique across every appended "
                                 "batch"));
  std::vector<std::string> ids = collect_workflow_node_ids(nodes);
  KTRY(SemanticKernel * k, require_genesis_configuration(d));
  // The note count before submission marks where this call's own notes begin.
  const std::size_t noted = k->notes.size();
  scheduler::AuthorityView view(*k);
  KernelAction action =
      scheduler::workflow_step_action(*k, orchestration::handle_submit_workflow_nodes(view, std::move(states)));
  // The append counts as accepted only if submission noted WorkflowNodesSubmitted during this
  // call. Otherwise the driver's node lists and the plan stay unrecorded, though the action is
  // still driven.
  const bool appended = std::any_of(k->notes.begin() + static_cast<std::ptrdiff_t>(noted), k->notes.end(), [](const auto& n) {
    return std::holds_alternative<obs::WorkflowNodesSubmitted>(n.v);
  });
  if (appended) {
    for (const auto& id : ids) d.drive.root_workflow_node_ids.push_back(id);
    for (const auto& node : nodes) d.root_workflow_nodes.push_back(node);
    if (c.plan) {
      // The committed observation keeps four parallel lists in plan order, one entry per plan
      // node.
      obs::DynamicWorkflowPlanCommitted committed;
      committed.turn = k->turn;
      committed.run_id = c.plan->run_id;
      committed.sequence = c.plan->sequence;
      for (const auto& p : c.plan->nodes) {
        committed.node_ids.push_back(p.node_id);
        committed.dependencies.push_back(p.depends_on);
        committed.prompt_fingerprints.push_back(p.prompt_fingerprint);
        committed.replay.push_back(p.replay);
      }
      k->note(std::move(committed));
    }
  }
  std::uint32_t effect_seq = 0;
  // The root kind passed on is fixed as Workflow, which live_workflow already required.
  return drive_and_settle_focus(d, ctx, std::move(action), projection::RootKind::Workflow, effect_seq);
}

Transition record_dynamic_workflow_replay(Driver& d, const control::DynamicWorkflowReplayCommand& c) {
  // Every content check runs before the liveness check, so malformed facts are refused even on an
  // operation with no workflow.
  if (c.run_id.empty() || c.node_id.empty() || c.prompt_fingerprint.empty() || c.result_digest.empty())
    return base::err(error(KernelErrorCode::InvalidConfig,
                           "dynamic workflow replay facts require run_id, node_id, prompt_fingerprint and "
                           "result_digest"));
  // Unlike append plans, which accept only "executed", a replay fact may also be "reused".
  if (c.replay != "reused" && c.replay != "executed")
    return base::err(error(KernelErrorCode::InvalidConfig, "dynamic workflow replay must be executed or reused"));
  static constexpr std::string_view kStatuses[] = {"failed", "completed", "cancelled", "completed_partial",
                                                   "skipped_upstream_failed"};
  if (std::find(std::begin(kStatuses), std::end(kStatuses), c.status) == std::end(kStatuses))
    return base::err(error(KernelErrorCode::InvalidConfig, "dynamic workflow replay fact has an unsupported status"));
  if (!live_workflow(d))
    return base::err(error(KernelErrorCode::InvalidAuthority,
                           "dynamic workflow replay facts require a live workflow operation"));
  SemanticKernel& k = *d.semantic_kernel;
  // The fact is only noted; no kernel or driver state changes.
  k.note(obs::DynamicWorkflowReplayRecorded{k.turn, c.run_id, c.sequence, c.node_id, c.prompt_fingerprint, c.status,
                                            c.replay, c.result_digest, c.termination});
  return step_without_effects(d);
}

Transition complete_dynamic_workflow(Driver& d, const TransitionContext& ctx) {
  if (!live_workflow(d) || !d.semantic_kernel->dynamic_workflow_root)
    return base::err(error(KernelErrorCode::InvalidAuthority,
                           "dynamic workflow close requires an active host-driven dynamic root"));
  SemanticKernel& k = *d.semantic_kernel;
  // The dynamic flag is cleared before advance runs, so the advance is made with the root no
  // longer marked dynamic. A second close is then refused by the check above.
  k.dynamic_workflow_root = false;
  scheduler::AuthorityView view(k);
  KernelAction action =
      scheduler::workflow_step_action(k, orchestration::WorkflowScheduler::advance(view, std::nullopt, std::nullopt));
  std::uint32_t effect_seq = 0;
  return drive_and_settle_focus(d, ctx, std::move(action), projection::RootKind::Workflow, effect_seq);
}

// Mounts, then unmounts, each change noting the registry's capability_changed.
Transition apply_capability_patch(Driver& d, const types::CapabilityPatch& patch) {
  KTRY(SemanticKernel * k, require_genesis_configuration(d));
  for (const auto& grant : patch.mount) {
    // A grant with no description is mounted with an empty one.
    governance::ToolEntry entry = governance::ToolEntry::make(grant.kind, grant.id, grant.description.value_or(""));
    k->note(k->context.registry.mount(std::move(entry), std::nullopt, std::nullopt, k->turn));
  }
  // Unmounts run after every mount, so an id in both lists is mounted and then unmounted within
  // this step. Each registry result is noted in that order.
  for (const auto& ref : patch.unmount) k->note(k->context.registry.unmount(ref.kind, ref.id, k->turn));
  return step_without_effects(d);
}

}  // namespace

// Joins the uncovered capability ids with ", " after the fixed prefix. Ids a and b give
// "...authority: a, b", and an empty list ends the text at the colon.
std::string skill_widening_refusal(std::string_view skill, const std::vector<types::Capability>& uncovered) {
  std::string text = "skill " + std::string(skill) +
                     " declares capability grants that would widen the mounting agent's authority: ";
  for (std::size_t i = 0; i < uncovered.size(); ++i) {
    if (i) text += ", ";
    text += uncovered[i].id;
  }
  return text;
}

base::Result<PlannedTransition, KernelError> host_control_body(Driver& driver, const TransitionContext& ctx,
                                                               const control::HostControl& control) {
  const auto& command = control.command.v;
  // Each case reads the variant alternative its kind names. Only Cancel, ForceCompact,
  // AppendWorkflowNodes, CompleteDynamicWorkflow and AdmitMemoryWrite need the transition context.
  switch (control.command.kind()) {
    using K = control::HostCommand::Kind;
    case K::Cancel:
      return cancel(driver, ctx, std::get<control::CancelCommand>(command));
    case K::ForceCompact:
      return force_compact(driver, ctx);
    case K::UpdateTask:
      return update_task(driver, std::get<control::UpdateTaskCommand>(command).update);
    case K::ApplyKnowledgeMutation:
      return apply_knowledge_mutation(driver, std::get<control::ApplyKnowledgeMutationCommand>(command).mutation);
    case K::SeedKnowledge:
      return seed_knowledge(driver, std::get<control::SeedKnowledgeCommand>(command).entries);
    case K::ApplySkillActivation:
      return apply_skill_activation(driver, std::get<control::ApplySkillActivationCommand>(command));
    case K::ApplyPolicyPatch:
      return apply_policy_patch(driver, std::get<config::ApplyPolicyPatchCommand>(command));
    case K::UpdateDeadline:
      return update_deadline(driver, std::get<control::UpdateDeadlineCommand>(command));
    case K::AppendWorkflowNodes:
      return append_workflow_nodes(driver, ctx, std::get<control::AppendWorkflowNodesCommand>(command));
    case K::RecordDynamicWorkflowReplay:
      return record_dynamic_workflow_replay(driver, std::get<control::DynamicWorkflowReplayCommand>(command));
    case K::CompleteDynamicWorkflow:
      return complete_dynamic_workflow(driver, ctx);
    case K::ApplyCapabilityPatch:
      return apply_capability_patch(driver, std::get<control::ApplyCapabilityPatchCommand>(command).patch);
    case K::AdmitMemoryWrite:
      return admit_memory_write(driver, ctx, std::get<control::AdmitMemoryWriteCommand>(command));
  }
  // Reached only for a kind value that none of the cases above names.
  return base::err(error(KernelErrorCode::InvalidLifecycle,
                         "unknown host command " + std::string(control.command.kind_name())));
}

}  // namespace kernel::driver
