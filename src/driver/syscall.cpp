// Syscall execution: what a calling task asks of the kernel, judged and applied inside
// the current transition.
#include <algorithm>
#include <limits>
#include <utility>

#include "driver/driver.hpp"
#include "driver/internal.hpp"
#include "governance/coverage.hpp"
#include "governance/memory.hpp"
#include "scheduler/authority_view.hpp"

namespace kernel::driver {
namespace {

using detail::error;
using scheduler::SemanticKernel;
using wire::KernelError;
using wire::KernelErrorCode;
namespace obs = projection::obs;
using Kind = control::SyscallRequest::Kind;

SyscallOutcome failed(KernelError e) { return SyscallOutcome{SyscallOutcome::Failed{std::move(e)}}; }
SyscallOutcome refused(std::string message, std::string_view operation) {
  return SyscallOutcome{SyscallOutcome::Refused{std::move(message), std::string(operation)}};
}
SyscallOutcome completed(std::vector<effects::KernelEffect> effects = {}) {
  SyscallOutcome::Completed c;
  c.effects = std::move(effects);
  return SyscallOutcome{std::move(c)};
}

const std::string& calling_task(const effects::SyscallCausation& c) {
  if (const auto* p = std::get_if<effects::ProviderToolCausation>(&c.v)) return p->task_id.str();
  return std::get<effects::ChildAttemptCausation>(c.v).task_id.str();
}

const std::vector<types::Capability>& task_capabilities(const SemanticKernel& k, const std::string& task) {
  static const std::vector<types::Capability> kNone;
  const scheduler::TaskControlBlock* t = k.tasks.find(task);
  return t == nullptr ? kNone : t->capabilities;
}

// The effect kinds already pending besides the one being resolved, or published earlier
// in this transition, admit no second effect of their kind.
std::optional<SyscallOutcome> one_pending_per_kind(const Driver& d, const TransitionContext& ctx,
                                                   effects::HostEffectKind kind, std::string_view operation) {
  bool pending = std::find(d.published_this_step.begin(), d.published_this_step.end(), kind) !=
                 d.published_this_step.end();
  for (const effects::KernelEffect* e : ctx.other_pending_effects)
    if (e->effect.kind() == kind) pending = true;
  if (!pending) return std::nullopt;
  return refused("a " + std::string(effects::wire_name(kind)) +
                     " effect is already pending; resolve it before emitting another (§15.3 admits at most one pending "
                     "effect per kind)",
                 operation);
}

// Host support, then the one-pending-effect rule.
std::optional<SyscallOutcome> may_publish(const Driver& d, const TransitionContext& ctx, effects::HostEffectKind kind,
                                          std::string_view operation) {
  if (!ctx.config.host_effect_support.supports(kind)) return failed(detail::host_lacks(kind));
  return one_pending_per_kind(d, ctx, kind, operation);
}

base::Result<effects::KernelEffect, KernelError> publish(Driver& d, const TransitionContext& ctx,
                                                         effects::EffectKind effect, std::uint32_t& effect_seq) {
  KTRY(wire::EffectId id, scheduler::mint_effect_id(ctx.input.operation_id.str(), ctx.step_seq, effect_seq));
  ++effect_seq;
  d.published_this_step.push_back(effect.kind());
  return effects::KernelEffect{std::move(id), ctx.input.input_id, std::move(effect)};
}

SyscallOutcome update_task(Driver& d, const control::TaskUpdate& update) {
  auto k = require_genesis_configuration(d);
  if (!k.ok()) return failed(std::move(k).error());
  k.value()->context.bump_generation();
  k.value()->context.apply_task_update(update);
  return completed();
}

// Drops the knowledge entry of a skill that was refused and is not leased: its content
// first, the entry itself when the content is already gone.
void clean_up_skill_entry(SemanticKernel& k, const std::string& name) {
  if (k.context.active_skills.count(name)) return;
  const std::string key = "skill:" + name;
  auto& slots = k.context.knowledge.slots;
  for (auto it = slots.begin(); it != slots.end(); ++it) {
    if (!it->key || *it->key != key) continue;
    if (!it->evict_at_boundary) {
      it->evict_at_boundary = true;
      it->pending.reset();
    } else {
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
  if (r.lease_turns)
    until = *r.lease_turns > std::numeric_limits<std::uint32_t>::max() - k.turn ? std::numeric_limits<std::uint32_t>::max()
                                                                              : k.turn + *r.lease_turns;
  k.context.set_skill_lease(r.name, until);
  k.note(obs::SkillAdmitted{k.turn, r.name, until});
  return completed();
}

bool object_read_allowed(const std::vector<types::Capability>& caps, const scheduler::ObjectDescriptor& o,
                         std::uint32_t turn) {
  const std::string resource = "object:" + o.owner + "/" + std::to_string(o.id);
  for (const auto& c : caps) {
    if (!c.actions.count("read")) continue;
    if (c.lease && c.lease->expires_at_turn && turn >= *c.lease->expires_at_turn) continue;
    if (governance::capability_pattern_matches(c.resource, resource)) return true;
  }
  return false;
}

SyscallOutcome page_in(Driver& d, const TransitionContext& ctx, const std::string& caller,
                       const control::PageInRequest& r, std::uint32_t& effect_seq) {
  constexpr std::string_view kOperation = "read_result";
  auto kr = require_genesis_configuration(d);
  if (!kr.ok()) return failed(std::move(kr).error());
  SemanticKernel& k = *kr.value();
  const std::string& wanted = r.handle_id.str();
  const std::string unreachable = "handle " + wanted +
                                  " is not reachable in this operation's handle table; a page-in addresses only what "
                                  "the caller already holds";
  const auto& handles = k.context.handles;
  auto by_either = std::find_if(handles.begin(), handles.end(), [&](const context::ContextHandle& h) {
    return (h.source && *h.source == wanted) || std::to_string(h.handle_id) == wanted;
  });
  if (by_either == handles.end()) return refused(unreachable, kOperation);
  if (auto object = k.tasks.objects.find(by_either->handle_id); object != k.tasks.objects.end())
    if (object->second.owner != caller && !object_read_allowed(task_capabilities(k, caller), object->second, k.turn))
      return refused("caller " + caller + " has no read capability for shared object " +
                         std::to_string(object->second.id),
                     kOperation);
  auto by_id = std::find_if(handles.begin(), handles.end(),
                            [&](const context::ContextHandle& h) { return h.source && *h.source == wanted; });
  if (by_id == handles.end()) return refused(unreachable, kOperation);
  std::string payload_ref, digest;
  std::optional<std::uint64_t> size;
  if (const auto* ext = std::get_if<context::HandleResidency::External>(&by_id->residency.v)) {
    payload_ref = ext->payload_ref;
    digest = ext->digest;
    size = ext->original_size;
  } else if (const auto* out = std::get_if<context::HandleResidency::PagedOut>(&by_id->residency.v)) {
    payload_ref = out->payload_ref;
    digest = out->digest;
  } else {
    return refused("handle " + wanted + " is " + (by_id->residency.is_resident() ? "resident" : "collapsed") +
                       " \u2014 its body is held by this kernel, not by the payload store, so there is nothing to page "
                       "in",
                   kOperation);
  }
  auto ref = wire::PayloadRef::make(payload_ref);
  if (!ref.ok())
    return failed(error(KernelErrorCode::MalformedEnvelope,
                        "handle " + wanted + " records an unusable payload locator: " + ref.error().message));
  if (auto stop = may_publish(d, ctx, effects::HostEffectKind::LoadPayload, kOperation)) return std::move(*stop);
  effects::EffectKind effect;
  effect.v = effects::LoadPayloadEffect{r.handle_id, wire::PayloadRef(std::move(ref).value())};
  auto published = publish(d, ctx, std::move(effect), effect_seq);
  if (!published.ok()) return failed(std::move(published).error());
  d.pending_payload_loads[published.value().effect_id.str()] = PendingPayloadLoad{wanted, digest, size};
  return completed({std::move(published).value()});
}

SyscallOutcome memory_write(Driver& d, const TransitionContext& ctx, const effects::SyscallCausation& causation,
                            const control::MemoryWriteProposal& p, std::uint32_t& effect_seq) {
  constexpr std::string_view kOperation = "write_memory";
  const auto& binding = ctx.config.memory_access;
  if (!binding) return refused("this operation holds no memory binding, so it can author no memory record", kOperation);
  if (!binding->capabilities.write) return refused("this operation's memory binding is read-only", kOperation);
  if (auto stop = may_publish(d, ctx, effects::HostEffectKind::PersistMemory, kOperation)) return std::move(*stop);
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
  effect.binding = *binding;
  effect.binding.capabilities.write = true;
  effect.memory = effects::CanonicalMemoryWrite{p.name,        p.kind, p.content, p.description, p.evidence_refs,
                                                ctx.input.observed_at_ms, causation};
  const std::uint32_t size = p.content.size() > std::numeric_limits<std::uint32_t>::max()
                                 ? std::numeric_limits<std::uint32_t>::max()
                                 : static_cast<std::uint32_t>(p.content.size());
  auto published = publish(d, ctx, effects::EffectKind{std::move(effect)}, effect_seq);
  if (!published.ok()) return failed(std::move(published).error());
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
  if (auto stop = may_publish(d, ctx, effects::HostEffectKind::QueryMemory, kOperation)) return std::move(*stop);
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
  d.authored_memory_queries[published.value().effect_id.str()] =
      AuthoredMemoryQuery{binding->binding_id.str(), q.text, requested_k};
  return completed({std::move(published).value()});
}

}  // namespace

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
  // The quarantine gate of workflow nodes needs a workflow run in flight, which the
  // semantic kernel does not hold yet, so every caller passes it.
  switch (request.kind()) {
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
    default:
      return failed(error(KernelErrorCode::InvalidLifecycle, "this kernel cannot execute a " +
                                                                 std::string(request.kind_name()) +
                                                                 " syscall yet; its body is not built"));
  }
}

}  // namespace kernel::driver
