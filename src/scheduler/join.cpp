#include "scheduler/join.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "orchestration/records.hpp"
#include "scheduler/agent.hpp"
#include "types/convert.hpp"

namespace kernel::scheduler {
namespace {

namespace obs = projection::obs;

// u64 figures the checkpoint writes as plain JSON numbers saturate at 2^53-1.
constexpr std::uint64_t kMaxJsonInteger = 9007199254740991ull;

std::uint64_t add_json_safe(std::optional<std::uint64_t> a, std::uint64_t b) {
  const std::uint64_t x = std::min(a.value_or(0), kMaxJsonInteger);
  return std::min(x + std::min(b, kMaxJsonInteger), kMaxJsonInteger);
}

std::uint32_t add_u32(std::optional<std::uint32_t> a, std::uint32_t b) {
  const std::uint64_t s = static_cast<std::uint64_t>(a.value_or(0)) + b;
  return s > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(s);
}

std::string message_text(const std::optional<types::CoreMessage>& m) {
  if (!m) return {};
  if (const auto* text = std::get_if<std::string>(&m->content.v)) return *text;
  if (auto body = types::InlineMessageBody::from_content(m->content)) return std::move(body->text);
  return {};
}

bool waits_on_children(const SemanticKernel& k) {
  const TaskControlBlock* root = k.tasks.find("root");
  if (root == nullptr || root->lifecycle != TaskLifecycle::Suspended || !root->wait_set || !k.pending_join) return false;
  return std::any_of(root->wait_set->conditions.begin(), root->wait_set->conditions.end(),
                     [](const WaitCondition& c) { return c.kind == WaitCondition::Kind::Child; });
}

}  // namespace

orchestration::ChildTaskFacts child_task_facts(const TaskControlBlock& t) {
  orchestration::ChildTaskFacts f;
  f.name = t.task_id;
  f.parent = t.parent_task_id;
  f.lifecycle = t.lifecycle;
  f.has_process = t.process.has_value();
  if (t.process) {
    if (t.process->join_result) f.result = t.process->join_result->result;
    f.role = t.process->role;
    f.isolation = t.process->isolation;
    f.context_inheritance = t.process->context_inheritance;
  }
  f.capability_ids = t.capability_ids;
  return f;
}

KernelAction join_sub_agent(SemanticKernel& k, SubAgentJoin join) {
  k.notes.clear();
  k.context.expire_skill_leases(k.turn);
  types::LoopResult& result = join.result;
  result.total_tokens_used = std::min(result.total_tokens_used, kMaxJsonInteger);
  const std::string& name = join.task_id;
  const types::TerminationReason closing = result.termination == types::TerminationReason::Completed
                                               ? types::TerminationReason::Completed
                                               : types::TerminationReason::Error;
  if (TaskControlBlock* t = k.tasks.find(name); t != nullptr && t->live()) {
    t->lifecycle = types::done_with(closing);
    if (t->process) t->process->join_result = JoinResult{result, name};
    if (t->budget_grant) {
      auto& consumed = t->budget_grant->consumed;
      consumed.tokens = add_json_safe(consumed.tokens, result.total_tokens_used);
      consumed.turns = add_u32(consumed.turns, result.turns_used);
    }
  }
  k.context.push_pending_prompt("[sub-agent " + name + "] " + message_text(result.final_message));

  k.tasks.refund_child_grant(name);
  if (const TaskControlBlock* t = k.tasks.find(name); t != nullptr && t->process)
    if (auto record = orchestration::child_completion_record(child_task_facts(*t)))
      k.note(orchestration::deliver_child_completion(k.turn, std::move(*record)));
  if (waits_on_children(k)) {
    auto& pending = *k.pending_join;
    if (!pending.empty()) {
      auto it = std::find(pending.begin(), pending.end(), name);
      if (it == pending.end()) return KernelAction{KernelAction::AwaitingResume{}};
      pending.erase(it);
      if (!pending.empty()) return KernelAction{KernelAction::AwaitingResume{}};
    }
    k.pending_join.reset();
    k.note(obs::Resumed{k.turn, {name}, {}});
  }
  // A held approval or an outstanding batch keeps the turn: its answer continues it, and
  // the announcement waits in the pending prompts.
  if (k.pending_approval || k.tool_batch) return KernelAction{KernelAction::AwaitingResume{}};
  return continue_or_terminate(k);
}

}  // namespace kernel::scheduler
