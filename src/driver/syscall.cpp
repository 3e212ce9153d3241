// Syscall execution: what a calling task asks of the kernel, judged and applied inside
// the current transition.
#include <algorithm>
#include <limits>
#include <set>
#include <utility>

#include "base/saturating.hpp"
#include "driver/driver.hpp"
#include "driver/internal.hpp"
#include "governance/coverage.hpp"
#include "governance/memory.hpp"
#include "orchestration/run.hpp"
#include "orchestration/step.hpp"
#include "scheduler/authority_view.hpp"
#include "scheduler/workflow.hpp"

namespace kernel::driver {
namespace {

using detail::error;
using scheduler::SemanticKernel;
using wire::KernelError;
using wire::KernelErrorCode;
namespace obs = projection::obs;
using Kind = control::SyscallRequest::Kind;

// Builds the three syscall outcomes: a kernel error that fails the transition, a refusal answered
// to the caller with its operation label, or a completion carrying any effects published for the
// request.
SyscallOutcome failed(KernelError e) { return SyscallOutcome{SyscallOutcome::Failed{std::move(e)}}; }
SyscallOutcome refused(std::string message, std::string_view operation) {
  return SyscallOutcome{SyscallOutcome::Refused{std::move(message), std::string(operation)}};
}
SyscallOutcome completed(std::vector<effects::KernelEffect> effects = {}) {
  SyscallOutcome::Completed c;
  c.effects = std::move(effects);
  return SyscallOutcome{std::move(c)};
}

// A causation that is not a provider tool call is read as a child attempt; std::get throws
// std::bad_variant_access if the variant holds anything else.
const std::string& calling_task(const effects::SyscallCausation& c) {
  if (const auto* p = std::get_if<effects::ProviderToolCausation>(&c.v)) return p->task_id.str();
  return std::get<effects::ChildAttemptCausation>(c.v).task_id.str();
}

// A task absent from the task table gets a reference to a static empty list, so the caller is
// judged as holding no capabilities and the returned reference never dangles.
const std::vector<types::Capability>& task_capabilities(const SemanticKernel& k, const std::string& task) {
  static const std::vector<types::Capability> kNone;
  const scheduler::TaskControlBlock* t = k.tasks.find(task);
  return t == nullptr ? kNone : t->capabilities;
}

// The effect kinds already pending besides the one being resolved, or published earlier
// in this transition, admit no second effect of their kind.
std::optional<SyscallOutcome> one_pending_per_kind(const Driver& d, const TransitionContext& ctx,
                                                   wire::HostEffectKind kind, std::string_view operation) {
  // Two sources count: kinds recorded by publish (or by submit_workflow) earlier in this
  // transition, and effects still awaiting resolution other than the one being resolved now.
  bool pending = std::find(d.published_this_step.begin(), d.published_this_step.end(), kind) !=
                 d.published_this_step.end();
  for (const effects::KernelEffect* e : ctx.other_pending_effects)
    if (e->effect.kind() == kind) pending = true;
  if (!pending) return std::nullopt;
  return refused("a " + std::string(wire::wire_name(kind)) +
                     " effect is already pending; resolve it before emitting another (§15.3 admits at most one pending "
                     "effect per kind)",
                 operation);
}

// Host support, then the one-pending-effect rule.
std::optional<SyscallOutcome> may_publish(const Driver& d, const TransitionContext& ctx, wire::HostEffectKind kind,
                                          std::string_view operation) {
  // A host that cannot carry the kind is a configuration failure, not a refusal, and is checked
  // before the per-kind rule so it wins when both apply.
  if (auto r = config::require_host_support(ctx.config.host_effect_support, kind); !r.ok())
    return failed(std::move(r).error());
  return one_pending_per_kind(d, ctx, kind, operation);
}

// Mints the effect id from the operation id, the step sequence and the running effect_seq; if
// minting fails, KTRY returns before effect_seq advances or the kind is recorded. Example:
// effect_seq 0 mints with 0 and leaves 1 for the next effect in the same step.
base::Result<effects::KernelEffect, KernelError> publish(Driver& d, const TransitionContext& ctx,
                                                         effects::EffectKind effect, std::uint32_t& effect_seq) {
  KTRY(wire::EffectId id, scheduler::mint_effect_id(ctx.input.operation_id.str(), ctx.step_seq, effect_seq));
  ++effect_seq;
  // Recording the kind here is what lets one_pending_per_kind refuse a second effect of the same
  // kind later in this transition.
  d.published_this_step.push_back(effect.kind());
  return effects::KernelEffect{std::move(id), ctx.input.input_id, std::move(effect)};
}

SyscallOutcome update_task(Driver& d, const control::TaskUpdate& update) {
  auto k = require_genesis_configuration(d);
  if (!k.ok()) return failed(std::move(k).error());
  // The generation is bumped before the update is applied, so the context is marked changed
  // whenever the update goes through.
  k.value()->context.bump_generation();
  k.value()->context.apply_task_update(update);
  return completed();
}

// Drops the knowledge entry of a skill that was refused and is not leased: its content
// first, the entry itself when the content is already gone.
void clean_up_skill_entry(SemanticKernel& k, const std::string& name) {
  // A skill that still holds a lease keeps its knowledge entry untouched.
  if (k.context.active_skills.count(name)) return;
  const std::string key = "skill:" + name;
  auto& slots = k.context.knowledge.slots;
  for (auto it = slots.begin(); it != slots.end(); ++it) {
    // Only the first slot keyed "skill:<name>" is handled; the loop returns after it.
    if (!it->key || *it->key != key) continue;
    // First pass: mark the slot for eviction at the next boundary and drop its pending content. A
    // later refusal finds it already marked and erases it outright.
    if (!it->evict_at_boundary) {
      it->evict_at_boundary = true;
      it->pending.reset();
    } else {
      // Token accounting saturates at zero rather than wrapping. Example: 100 counted tokens and a
      // 150-token slot leave 0.
      k.context.knowledge.tokens = it->tokens > k.context.knowledge.tokens ? 0 : k.context.knowledge.tokens - it->tokens;
      slots.erase(it);
    }
    return;
  }
}

SyscallOutcome activate_skill(Driver& d, const std::string& caller, const control::ActivateSkillRequest& r) {
  auto kr = require_genesis_configuration(d);
  if (!kr.ok()) return failed(std::move(kr).error());
  SemanticKernel& k = *kr.value();
  // An undeclared skill and a skill whose grants exceed the caller's capabilities are both
  // refused, and each refusal also cleans up any stale knowledge entry for that name.
  auto skill = k.context.skill_catalog.find(r.name);
  if (skill == k.context.skill_catalog.end()) {
    clean_up_skill_entry(k, r.name);
    return refused("this operation declares no skill named " + r.name +
                       "; activation is a capability mutation and is refused rather than invented",
                   "skill");
  }
  if (auto uncovered = governance::uncovered_capabilities(skill->second.capability_grants, task_capabilities(k, caller))) {
    clean_up_skill_entry(k, r.name);
    return refused(skill_widening_refusal(r.name, *uncovered), "skill");
  }
  std::optional<std::uint32_t> until;
  // With no lease_turns the lease is set with no end turn. Otherwise the end is turn plus
  // lease_turns, saturating. Example: turn 7 with 3 lease turns gives an end of 10.
  if (r.lease_turns)
    until = base::sat_add(k.turn, *r.lease_turns);
  k.context.set_skill_lease(r.name, until);
  k.note(obs::SkillAdmitted{k.turn, r.name, until});
  return completed();
}

SyscallOutcome page_in(Driver& d, const TransitionContext& ctx, const std::string& caller,
                       const control::PageInRequest& r, std::uint32_t& effect_seq) {
  constexpr std::string_view kOperation = "read_result";
  auto kr = require_genesis_configuration(d);
  if (!kr.ok()) return failed(std::move(kr).error());
  SemanticKernel& k = *kr.value();
  // The handle may be named either by its source string or by its numeric handle_id written in
  // decimal.
  const std::string& wanted = r.handle_id.str();
  const std::string unreachable = "handle " + wanted +
                                  " is not reachable in this operation's handle table; a page-in addresses only what "
                                  "the caller already holds";
  const auto& handles = k.context.handles;
  // This first match, by either form, decides reachability and the shared-object read check.
  auto by_either = std::find_if(handles.begin(), handles.end(), [&](const context::ContextHandle& h) {
    return (h.source && *h.source == wanted) || std::to_string(h.handle_id) == wanted;
  });
  if (by_either == handles.end()) return refused(unreachable, kOperation);
  // The object's owner always passes; any other caller needs object_read_allowed to grant it at
  // the current turn.
  if (auto object = k.tasks.objects.find(by_either->handle_id); object != k.tasks.objects.end())
    if (object->second.owner != caller && !detail::object_read_allowed(task_capabilities(k, caller), object->second, k.turn))
      return refused("caller " + caller + " has no read capability for shared object " +
                         std::to_string(object->second.id),
                     kOperation);
  // Paging in still needs a handle whose source equals the requested id. A handle found only by
  // its numeric id passes the checks above but is refused here as unreachable.
  auto by_id = std::find_if(handles.begin(), handles.end(),
                            [&](const context::ContextHandle& h) { return h.source && *h.source == wanted; });
  if (by_id == handles.end()) return refused(unreachable, kOperation);
  std::string payload_ref, digest;
  std::optional<std::uint64_t> size;
  // External residency is the only case that supplies the original size; a paged-out handle
  // carries only a locator and a digest.
  if (const auto* ext = std::get_if<context::HandleResidency::External>(&by_id->residency.v)) {
    payload_ref = ext->payload_ref;
    digest = ext->digest;
    size = ext->original_size;
  } else if (const auto* out = std::get_if<context::HandleResidency::PagedOut>(&by_id->residency.v)) {
    payload_ref = out->payload_ref;
    digest = out->digest;
  } else if (by_id->residency.is_collapsed()) {
    // The narration collapse only hides a body the kernel still holds: reading it makes
    // it resident again from the kernel's own copy, with no host effect.
    std::uint64_t length = 0;
    const auto& history = k.context.history.messages;
    // Scans history from the newest message back and stops at the first matching tool result with
    // nonempty output. A result with empty output leaves length at 0, so the scan continues to
    // older messages.
    for (std::size_t i = history.size(); i-- > 0 && length == 0;)
      if (const auto* parts = std::get_if<std::vector<types::ContentPart>>(&history[i].content.v))
        for (const auto& p : *parts)
          if (const auto* result = std::get_if<types::ContentPart::ToolResult>(&p.v); result && result->call_id == wanted)
            length = result->output.size();
    // The position is taken from the const iterator and then used to reach the same handle through
    // edit() for mutation.
    const auto index = static_cast<std::size_t>(by_id - handles.begin());
    context::ContextHandle& handle = k.context.handles.edit()[index];
    // A default-constructed residency is what the observation below reports as "resident".
    handle.residency = context::HandleResidency{};
    k.context.bump_generation();
    k.note(obs::PayloadResidencyChanged{k.turn, wanted, std::string("collapsed"), "resident", std::nullopt, length});
    return completed();
  } else {
    return refused("handle " + wanted + " is resident"
                   " \u2014 its body is held by this kernel, not by the payload store, so there is nothing to page "
                       "in",
                   kOperation);
  }
  // The recorded locator is validated before any publish checks; an unusable locator fails the
  // transition as a malformed envelope.
  auto ref = wire::PayloadRef::make(payload_ref);
  if (!ref.ok())
    return failed(error(KernelErrorCode::MalformedEnvelope,
                        "handle " + wanted + " records an unusable payload locator: " + ref.error().message));
  if (auto stop = may_publish(d, ctx, wire::HostEffectKind::LoadPayload, kOperation)) return std::move(*stop);
  effects::EffectKind effect;
  effect.v = effects::LoadPayloadEffect{r.handle_id, wire::PayloadRef(std::move(ref).value())};
  auto published = publish(d, ctx, std::move(effect), effect_seq);
  if (!published.ok()) return failed(std::move(published).error());
  // Keyed by the new effect id, this records the handle, digest and optional size that the load
  // result will be matched against when it resolves.
  d.pending_payload_loads[published.value().effect_id.str()] = PendingPayloadLoad{wanted, digest, size};
  return completed({std::move(published).value()});
}

SyscallOutcome memory_write(Driver& d, const TransitionContext& ctx, const effects::SyscallCausation& causation,
                            const control::MemoryWriteProposal& p, std::uint32_t& effect_seq) {
  constexpr std::string_view kOperation = "write_memory";
  const auto& binding = ctx.config.memory_access;
  // Order of gates: binding present, binding writable, host support with a free PersistMemory
  // slot, genesis configuration, policy size and name limits, then the authority quota. Only the
  // policy-limit denial is also noted as an observation.
  if (!binding) return refused("this operation holds no memory binding, so it can author no memory record", kOperation);
  if (!binding->capabilities.write) return refused("this operation's memory binding is read-only", kOperation);
  if (auto stop = may_publish(d, ctx, wire::HostEffectKind::PersistMemory, kOperation)) return std::move(*stop);
  auto kr = require_genesis_configuration(d);
  if (!kr.ok()) return failed(std::move(kr).error());
  SemanticKernel& k = *kr.value();
  if (auto denial = governance::check_memory_write_limits(ctx.config.memory_policy, p.name, p.content.size())) {
    k.note(obs::MemoryValidationFailed{k.turn, p.name, *denial});
    return refused(*denial, kOperation);
  }
  scheduler::AuthorityView view(k);
  const governance::AuthorityVerdict verdict = governance::check_memory_write_quota(view);
  if (verdict.kind != governance::AuthorityVerdict::Kind::Allowed)
    return refused(authority_refusal_reason(verdict, "memory write denied"), kOperation);
  effects::PersistMemoryEffect effect;
  // The published binding is a copy of the configured one with write set explicitly.
  effect.binding = *binding;
  effect.binding.capabilities.write = true;
  effect.memory = effects::CanonicalMemoryWrite{p.name,        p.kind, p.content, p.description, p.evidence_refs,
                                                ctx.input.observed_at_ms, causation};
  // Content longer than the uint32 range is recorded at the maximum value rather than truncated
  // modulo.
  const std::uint32_t size = base::saturate_cast<std::uint32_t>(p.content.size());
  auto published = publish(d, ctx, effects::EffectKind{std::move(effect)}, effect_seq);
  if (!published.ok()) return failed(std::move(published).error());
  // Tracks the authored write by effect id so its persistence result can be tied back to the
  // binding, name, size and kind.
  d.authored_memory_writes[published.value().effect_id.str()] =
      AuthoredMemoryWrite{binding->binding_id.str(), p.name, size, p.kind};
  return completed({std::move(published).value()});
}

SyscallOutcome memory_query(Driver& d, const TransitionContext& ctx, const effects::SyscallCausation& causation,
                            const control::MemoryQueryProposal& q, std::uint32_t& effect_seq) {
  constexpr std::string_view kOperation = "query_memory";
  const auto& binding = ctx.config.memory_access;
  if (!binding) return refused("this operation holds no memory binding, so it can read no memory record", kOperation);
  if (!binding->capabilities.read) return refused("this operation's memory binding is write-only", kOperation);
  if (auto stop = may_publish(d, ctx, wire::HostEffectKind::QueryMemory, kOperation)) return std::move(*stop);
  // requested_k is the caller's limit capped at the policy's retrieval_top_k; no limit means
  // top_k, and a zero limit is raised to 1. Example: top_k 5 gives 5 for limit 8 and for no limit,
  // and 1 for limit 0. A top_k of 0 with no limit also yields 1.
  const std::uint32_t k = ctx.config.memory_policy.retrieval_top_k;
  const std::uint32_t l = q.limit.value_or(k);
  const std::uint32_t requested_k = l == 0 ? 1 : std::min(l, k);
  effects::QueryMemoryEffect effect;
  effect.binding = *binding;
  effect.binding.capabilities.read = true;
  effect.query = effects::CanonicalMemoryQuery{q.text, q.kinds, ctx.input.observed_at_ms, causation};
  effect.requested_k = requested_k;
  auto published = publish(d, ctx, effects::EffectKind{std::move(effect)}, effect_seq);
  if (!published.ok()) return failed(std::move(published).error());
  // Tracks the authored query by effect id with the binding, text and the k actually requested.
  d.authored_memory_queries[published.value().effect_id.str()] =
      AuthoredMemoryQuery{binding->binding_id.str(), q.text, requested_k};
  return completed({std::move(published).value()});
}

// ---- workflows ----

std::optional<std::string> undeclared_contract(const TransitionContext& ctx,
                                               const std::vector<control::WorkflowNode>& nodes) {
  // Nodes without a run spec, or whose spec names no contract, are skipped. The first node naming
  // a contract absent from the config catalog yields the refusal text.
  for (const auto& node : nodes) {
    if (!node.run_spec || !node.run_spec->verification_contract_id) continue;
    const std::string& id = *node.run_spec->verification_contract_id;
    const auto& contracts = ctx.config.verification_contracts;
    if (std::none_of(contracts.begin(), contracts.end(), [&](const auto& c) { return c.contract_id == id; }))
      return "the run spec names verification contract " + id +
             ", which this operation's catalog does not declare; a contract reference that resolves to nothing is a "
             "milestone gate the run believes it has (\u00a77.3)";
  }
  return std::nullopt;
}

// Appends a batch to the running workflow: a refusal inside the append is answered to
// the caller by the workflow itself, and the syscall completes without nodes appended.
SyscallOutcome append_workflow_batch(Driver& d, const TransitionContext& ctx, const std::vector<control::WorkflowNode>& nodes,
                                     const std::string& caller, std::string_view operation,
                                     governance::AuthorityAction action) {
  // Here a spec that does not build into a run is refused to the caller, whereas submit_workflow
  // fails the transition for the same problem.
  if (auto refusal = undeclared_contract(ctx, nodes)) return refused(std::move(*refusal), operation);
  auto states = orchestration::WorkflowRun::from_spec(nodes);
  if (!states.ok()) return refused(std::move(states).error().message, operation);
  // A node id already declared by any earlier batch or by the initial submission rejects the whole
  // batch before the workflow sees it.
  const std::set<std::string_view> known(d.drive.root_workflow_node_ids.begin(), d.drive.root_workflow_node_ids.end());
  for (const auto& node : nodes)
    if (known.count(node.node_id.str()))
      return refused("workflow node id " + wire::debug_node_id(node.node_id) +
                         " is already declared in this DAG; node identity is unique across every appended batch",
                     operation);
  auto kr = require_genesis_configuration(d);
  if (!kr.ok()) return failed(std::move(kr).error());
  scheduler::AuthorityView view(*kr.value());
  // append_dynamic_workflow_nodes both judges the action and answers any refusal through the
  // workflow, so a false return completes the syscall rather than refusing it.
  const bool appended = orchestration::append_dynamic_workflow_nodes(view, std::move(states).value(), caller,
                                                                     std::move(action), operation);
  if (appended) {
    // Ids and node specs are recorded only after a successful append, keeping the driver's node
    // lists in step with the workflow graph.
    for (const auto& node : nodes) d.drive.root_workflow_node_ids.push_back(node.node_id.str());
    for (const auto& node : nodes) d.root_workflow_nodes.push_back(node);
  }
  SyscallOutcome::Completed c;
  c.nodes_appended = appended;
  return SyscallOutcome{std::move(c)};
}

SyscallOutcome submit_workflow(Driver& d, const TransitionContext& ctx, const std::string& caller,
                               const control::WorkflowSpec& spec, std::uint32_t& effect_seq) {
  constexpr std::string_view kOperation = "start_workflow";
  const auto& nodes = spec.nodes;
  if (nodes.empty()) return refused("an authored workflow with no nodes has nothing to spawn", kOperation);
  // With a workflow already running, a start request is treated as an append under a
  // StartWorkflowAction.
  if (d.semantic_kernel && d.semantic_kernel->workflow)
    return append_workflow_batch(d, ctx, nodes, caller, kOperation, governance::StartWorkflowAction{});
  // The focus the new workflow suspends: a held plan's focus would come first, but no
  // plan is held while a step is planned.
  const std::optional<projection::ExecutionFocus>& focus = d.held_plan ? d.held_plan->focus : d.focus;
  // Checks run in order: a root must have started, a workflow root never admits a nested start,
  // and the current focus must be an agent turn whose task becomes the new workflow's parent.
  const KernelError no_turn = error(KernelErrorCode::InvalidLifecycle,
                                    "no root has started, so there is no agent turn to suspend");
  if (!d.root_kind) return failed(no_turn);
  if (*d.root_kind == projection::RootKind::Workflow)
    return failed(error(KernelErrorCode::InvalidAuthority,
                        "this operation's root is a workflow; its focus never moves, and a nested workflow start is not "
                        "a transition it admits (\u00a77.4)"));
  if (!focus) return failed(no_turn);
  const auto* turn = std::get_if<projection::AgentTurnFocus>(&focus->v);
  if (turn == nullptr)
    return failed(error(KernelErrorCode::InvalidAuthority,
                        "a workflow is already the execution focus; workflows do not stack, so a second start request "
                        "is refused with no spawn effect (\u00a77.4 focus depth \u2264 1)"));
  const std::string parent = turn->task_id;
  if (auto refusal = undeclared_contract(ctx, nodes)) return refused(std::move(*refusal), kOperation);
  if (auto states = orchestration::WorkflowRun::from_spec(nodes); !states.ok()) return failed(std::move(states).error());
  // Node ids are collected before the workflow id is minted and before any kernel state changes,
  // so a failure up to the authority check leaves the driver as it was.
  std::vector<std::string> ids = collect_workflow_node_ids(nodes);
  auto workflow_id = mint_workflow_id(ctx.input.operation_id.str(), ctx.step_seq);
  if (!workflow_id.ok()) return failed(std::move(workflow_id).error());
  if (auto stop = may_publish(d, ctx, wire::HostEffectKind::SpawnTasks, kOperation)) return std::move(*stop);
  auto kr = require_genesis_configuration(d);
  if (!kr.ok()) return failed(std::move(kr).error());
  SemanticKernel& k = *kr.value();
  {
    scheduler::AuthorityView view(k);
    const governance::AuthorityVerdict verdict =
        governance::check_authority(view, governance::StartWorkflowAction{nodes.size()});
    if (verdict.kind != governance::AuthorityVerdict::Kind::Allowed)
      return refused(authority_refusal_reason(verdict, "workflow authoring denied"), kOperation);
  }
  k.workflow_root = false;
  // The driver's node lists and workflow id are replaced only after install_workflow accepts the
  // nodes.
  if (auto refusal = scheduler::install_workflow(k, nodes)) return refused(std::move(*refusal), kOperation);
  d.drive.root_workflow_node_ids = base::CowList<std::string>(std::move(ids));
  d.root_workflow_nodes = base::CowList<control::WorkflowNode>(nodes);
  d.drive.root_workflow_id = workflow_id.value();
  orchestration::StepAction first;
  {
    scheduler::AuthorityView view(k);
    // The scheduler is advanced once with no prior result, on behalf of the parent task, to find
    // the workflow's first step.
    first = orchestration::WorkflowScheduler::advance(view, std::nullopt, parent);
  }
  // A run that admitted none of its nodes has ended already (its end is noted): the turn
  // that started it keeps the focus and goes on as after any run, once the model's
  // response and its call results are in the history.
  if (std::holds_alternative<orchestration::StepAction::Continue>(first.v)) return completed();
  scheduler::KernelAction action = scheduler::workflow_step_action(k, std::move(first));
  // The first step is driven through the semantic kernel; its effects are published by the kernel
  // rather than by publish, so their kinds are recorded in published_this_step below.
  auto outcome = scheduler::drive_semantic_kernel(&k, detail::drive_context(d, ctx), std::move(action), false, effect_seq);
  if (!outcome.ok()) return failed(std::move(outcome).error());
  auto* effects = std::get_if<std::vector<effects::KernelEffect>>(&outcome.value().v);
  // Any result other than a list of effects means the drive tried to end the operation, which
  // entering a nested workflow must not do.
  if (effects == nullptr)
    return failed(error(KernelErrorCode::InvalidLifecycle, "entering a nested workflow cannot terminate the operation"));
  for (const auto& e : *effects) d.published_this_step.push_back(e.effect.kind());
  SyscallOutcome::Completed c;
  c.effects = std::move(*effects);
  // The focus moves to the workflow controller, keeping the parent task so control can return to
  // that agent turn.
  c.focus_change = projection::ExecutionFocus{projection::WorkflowControllerFocus{std::move(workflow_id).value(), parent}};
  return SyscallOutcome{std::move(c)};
}

SyscallOutcome append_workflow_nodes(Driver& d, const TransitionContext& ctx, const std::string& caller,
                                     const std::vector<control::WorkflowNode>& nodes) {
  constexpr std::string_view kOperation = "submit_workflow_nodes";
  // Unlike submit_workflow, this never starts a workflow; without one in flight it is refused.
  if (nodes.empty()) return refused("an empty submission appends nothing", kOperation);
  if (d.semantic_kernel && d.semantic_kernel->workflow)
    return append_workflow_batch(d, ctx, nodes, caller, kOperation, governance::SubmitNodesAction{});
  return refused("no workflow is in flight, so there is no graph to append to", kOperation);
}

// The family word under which a quarantined node is refused a kind that would widen its
// authority; none for the kinds every caller may use.
std::optional<std::string_view> quarantine_family(Kind kind) {
  // The kinds not listed (mailbox and channel receive, object read, task update, page-in) return
  // no family and are never quarantine-checked.
  switch (kind) {
    case Kind::SubmitWorkflow:
    case Kind::AppendWorkflowNodes:
      return "workflow";
    case Kind::ActivateSkill:
      return "capability";
    case Kind::RequestMemoryWrite:
    case Kind::RequestMemoryQuery:
      return "memory";
    case Kind::SendMessage:
    case Kind::PublishChannel:
      return "ipc";
    default:
      return std::nullopt;
  }
}

}  // namespace

// Maps a verdict to refusal text. Allowed, or any verdict that carries no reason text, falls
// through to the caller's fallback. Example: RateLimited with retry_after_ms 250 gives "rate
// limited; retry after 250ms".
std::string authority_refusal_reason(const governance::AuthorityVerdict& verdict, std::string_view fallback) {
  using V = governance::AuthorityVerdict::Kind;
  switch (verdict.kind) {
    case V::Denied:
      return std::string(verdict.rule) + ": " + verdict.message;
    case V::AwaitingApproval:
      return "awaiting approval: " + verdict.message;
    case V::Deferred:
      return "deferred at slot " + std::to_string(verdict.slot);
    case V::RateLimited:
      return "rate limited; retry after " + std::to_string(verdict.retry_after_ms) + "ms";
    case V::Allowed:
      break;
  }
  return std::string(fallback);
}

SyscallOutcome execute_syscall(Driver& driver, const TransitionContext& ctx, const effects::SyscallCausation& causation,
                               const control::SyscallRequest& request, std::uint32_t& effect_seq) {
  const std::string& caller = calling_task(causation);
  // The quarantine gate runs before dispatch and only while a workflow exists; a truthy node_trust
  // result for the caller refuses any authority-widening family, with the family word as the
  // operation label.
  if (auto family = quarantine_family(request.kind()))
    if (driver.semantic_kernel && driver.semantic_kernel->workflow && driver.semantic_kernel->workflow->node_trust(caller))
      return refused("quarantine: task " + caller + " is quarantined and may not widen its authority through a " +
                         std::string(*family) + " syscall",
                     *family);
  // Each case extracts the request alternative that matches its kind; std::get throws if kind()
  // and the stored alternative disagree.
  switch (request.kind()) {
    case Kind::SubmitWorkflow:
      return submit_workflow(driver, ctx, caller, std::get<control::SubmitWorkflowRequest>(request.v).spec, effect_seq);
    case Kind::AppendWorkflowNodes:
      return append_workflow_nodes(driver, ctx, caller, std::get<control::AppendWorkflowNodesRequest>(request.v).nodes);
    case Kind::SendMessage:
      return detail::send_message(driver, caller, std::get<control::SendMessageRequest>(request.v));
    case Kind::PublishChannel:
      return detail::publish_channel(driver, caller, std::get<control::PublishChannelRequest>(request.v));
    case Kind::ReceiveMailbox:
      return detail::receive_mailbox(driver, caller, std::get<control::ReceiveMailboxRequest>(request.v));
    case Kind::ReceiveChannel:
      return detail::receive_channel(driver, caller, std::get<control::ReceiveChannelRequest>(request.v));
    case Kind::ReadObject:
      return detail::read_object(driver, caller, std::get<control::ReadObjectRequest>(request.v));
    case Kind::UpdateTask:
      return update_task(driver, std::get<control::UpdateTaskRequest>(request.v).update);
    case Kind::ActivateSkill:
      return activate_skill(driver, caller, std::get<control::ActivateSkillRequest>(request.v));
    case Kind::PageIn:
      return page_in(driver, ctx, caller, std::get<control::PageInRequest>(request.v), effect_seq);
    case Kind::RequestMemoryWrite:
      return memory_write(driver, ctx, causation, std::get<control::RequestMemoryWriteRequest>(request.v).proposal,
                          effect_seq);
    case Kind::RequestMemoryQuery:
      return memory_query(driver, ctx, causation, std::get<control::RequestMemoryQueryRequest>(request.v).query,
                          effect_seq);
  }
  // Reached only for a kind value outside the enumerated cases, which is reported as a lifecycle
  // error rather than refused.
  return failed(error(KernelErrorCode::InvalidLifecycle,
                      "unknown syscall kind " + std::string(request.kind_name())));
}

}  // namespace kernel::driver
