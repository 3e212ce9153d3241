#include "checkpoint/rebuild.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <utility>
#include <variant>

#include "checkpoint/rebuild_scheduler.hpp"
#include "context/measure.hpp"
#include "governance/registry.hpp"
#include "json/reader.hpp"
#include "orchestration/run.hpp"
#include "scheduler/action.hpp"
#include "scheduler/join.hpp"

namespace kernel::checkpoint {
namespace {

using types::Content;
using types::ContentPart;
using types::DurableContentBlock;
using wire::KernelError;
using wire::KernelErrorCode;

KernelError incompatible(std::string message) { return KernelError{KernelErrorCode::CheckpointIncompatible, std::move(message)}; }
KernelError corrupted(std::string message) { return KernelError{KernelErrorCode::CheckpointCorrupted, std::move(message)}; }

// The first failing block's validation text.
std::optional<std::string> first_invalid(const std::vector<DurableContentBlock>& blocks) {
  for (const DurableContentBlock& b : blocks)
    if (auto v = types::DurableSource::validate(b); !v.ok()) return v.error().text();
  return std::nullopt;
}

std::optional<std::string> image_detail(const std::optional<json::Json>& options) {
  if (!options || options->root().kind != json::Kind::Map) return std::nullopt;
  const json::Node* d = options->root().find("detail");
  if (d == nullptr || d->kind != json::Kind::Str) return std::nullopt;
  return std::string(d->str());
}

constexpr std::string_view kMediaVocabulary = "this kernel content vocabulary cannot restore the durable media source";

base::Result<Content, KernelError> structured_content(const StructuredMessageBody& b) {
  constexpr std::string_view kResults = "the checkpoint carries durable tool results this runtime cannot restore: ";
  if (!b.durable_tool_results.empty() && b.durable_content)
    return base::err(incompatible("the checkpoint durable tool results must not carry another body form"));
  if (!b.durable_tool_results.empty()) {
    std::vector<ContentPart> parts;
    parts.reserve(b.durable_tool_results.size());
    for (const types::DurableToolResult& r : b.durable_tool_results) {
      if (r.call_id.empty())
        return base::err(incompatible(std::string(kResults) + "tool result call_id must be a non-empty string"));
      if (auto bad = first_invalid(r.blocks)) return base::err(incompatible(std::string(kResults) + *bad));
      parts.push_back(ContentPart{restored_tool_result(r)});
    }
    return Content{std::move(parts)};
  }
  if (!b.durable_content) return base::err(incompatible("the checkpoint structured message body has no content"));
  if (auto bad = first_invalid(b.durable_content->blocks))
    return base::err(incompatible("the checkpoint carries invalid durable content: " + *bad));
  auto content = content_from_durable_blocks(b.durable_content->blocks);
  if (!content.ok())
    return base::err(incompatible("the checkpoint carries durable content this runtime cannot restore: " + content.error()));
  return std::move(content.value());
}

}  // namespace

types::Content message_content_from_text(std::string text, const std::optional<std::string>& tool_call_id,
                                         bool is_error) {
  if (!tool_call_id) return Content{std::move(text)};
  return Content{std::vector<ContentPart>{ContentPart{ContentPart::ToolResult{*tool_call_id, std::move(text), is_error, std::nullopt}}}};
}

base::Result<ContentPart, std::string> content_part_from_durable_block(const DurableContentBlock& block) {
  using Src = types::DurableSource;
  if (const auto* t = std::get_if<DurableContentBlock::Text>(&block.v)) return ContentPart{ContentPart::Text{t->text}};
  if (const auto* img = std::get_if<DurableContentBlock::Image>(&block.v)) {
    if (!std::holds_alternative<Src::Url>(img->source.v) && !std::holds_alternative<Src::Base64>(img->source.v))
      return base::err(std::string("this kernel only restores image url/base64 sources"));
    return ContentPart{ContentPart::Image{img->source, img->media_type, image_detail(img->provider_options)}};
  }
  if (const auto* audio = std::get_if<DurableContentBlock::Audio>(&block.v)) {
    if (!std::holds_alternative<Src::Base64>(audio->source.v)) return base::err(std::string(kMediaVocabulary));
    if (!audio->media_type) return base::err(std::string("audio durable block requires media_type"));
    return ContentPart{ContentPart::Audio{audio->source, *audio->media_type}};
  }
  return base::err(std::string(kMediaVocabulary));
}

base::Result<Content, std::string> content_from_durable_blocks(const std::vector<DurableContentBlock>& blocks) {
  std::vector<ContentPart> parts;
  parts.reserve(blocks.size());
  for (const DurableContentBlock& b : blocks) {
    KTRY(ContentPart p, content_part_from_durable_block(b));
    parts.push_back(std::move(p));
  }
  if (parts.size() == 1) {
    if (auto* t = std::get_if<ContentPart::Text>(&parts[0].v)) return Content{std::move(t->text)};
  }
  return Content{std::move(parts)};
}

base::Result<types::ToolCall, KernelError> restore_tool_call(const LogicalToolCall& call) {
  auto args = json::parse_json(call.arguments);
  if (!args.ok())
    return base::err(incompatible("tool call " + call.call_id + " carries arguments that do not decode: " +
                                  args.error().text()));
  return types::ToolCall{call.call_id, call.name, std::move(args.value())};
}

base::Result<types::CoreMessage, KernelError> restore_history_message(const json::Named<types::MessageRole>& role,
                                                                      const StoredMessageBody& body,
                                                                      const std::vector<LogicalToolCall>& tool_calls) {
  auto r = role.known();
  if (!r) return base::err(incompatible("the checkpoint carries message role " + std::string(role.name())));
  types::CoreMessage m;
  m.role = *r;
  if (const auto* in = std::get_if<InlineMessageBody>(&body.v)) {
    m.content = message_content_from_text(in->text, in->tool_call_id, in->is_error);
  } else if (const auto* ref = std::get_if<ReferencedMessageBody>(&body.v)) {
    m.content = message_content_from_text(ref->preview, ref->tool_call_id, ref->is_error);
  } else {
    KTRY(m.content, structured_content(std::get<StructuredMessageBody>(body.v)));
  }
  m.tool_calls.reserve(tool_calls.size());
  for (const LogicalToolCall& c : tool_calls) {
    KTRY(types::ToolCall call, restore_tool_call(c));
    m.tool_calls.push_back(std::move(call));
  }
  return m;
}

namespace {

// An ordered map from a stored list: a stable sort on the key, then insertion, so of two
// entries with one key the later wins.
template <class Map, class Item, class Key, class Value>
Map ordered_from(const std::vector<Item>& items, Key key, Value value) {
  std::vector<const Item*> sorted;
  sorted.reserve(items.size());
  for (const Item& i : items) sorted.push_back(&i);
  std::stable_sort(sorted.begin(), sorted.end(), [&](const Item* a, const Item* b) { return key(*a) < key(*b); });
  Map out;
  for (const Item* i : sorted) out.insert_or_assign(key(*i), value(*i));
  return out;
}

context::TaskState task_state_of(const LogicalTaskState& s) {
  context::TaskState t;
  t.goal = s.goal;
  t.criteria = s.criteria;
  t.plan.reserve(s.plan.size());
  for (const LogicalPlanStep& p : s.plan) t.plan.push_back(context::PlanStep{p.label, p.done});
  if (s.current_step) t.current_step = *s.current_step;
  t.progress = s.progress;
  t.scratchpad = s.scratchpad;
  t.blocked_on = s.blocked_on;
  t.directives = s.directives;
  t.preserved_refs = s.preserved_refs;
  t.recent_actions = s.recent_actions;
  if (!s.compression_log.empty()) {
    auto& log = t.compression_log.edit();
    log.reserve(s.compression_log.size());
    for (const LogicalCompressionEntry& e : s.compression_log) log.push_back(context::CompressionLogEntry{e.action, e.summary});
  }
  t.compression_log_dropped = s.compression_log_dropped;
  return t;
}

context::CowList<context::TokenMeasurement> measurements_of(const std::vector<context::TokenMeasurement>& list) {
  context::CowList<context::TokenMeasurement> out;
  out.reserve(list.size());
  for (const auto& m : list) out.push_back(m);
  return out;
}

base::Result<context::ContextHandle, KernelError> handle_of(const HandleState& h) {
  context::ContextHandle out;
  const auto kind = h.kind.known();
  if (!kind)
    return base::err(incompatible("the checkpoint carries handle kind " + std::string(h.kind.name()) +
                                  ", which this kernel does not know"));
  out.kind = *kind;
  const auto residency = h.residency.known();
  if (!residency)
    return base::err(incompatible("the checkpoint carries residency " + std::string(h.residency.name()) +
                                  ", which this kernel does not know"));
  auto missing = [&](std::string_view what) {
    return incompatible("handle " + std::to_string(h.handle_id) + " is " + std::string(h.residency.name()) +
                        " but carries no " + std::string(what));
  };
  switch (*residency) {
    case ResidencyKind::Resident:
      out.residency.v = context::HandleResidency::Resident{};
      break;
    case ResidencyKind::Collapsed:
      out.residency.v = context::HandleResidency::Collapsed{};
      break;
    case ResidencyKind::External:
      if (!h.payload_ref) return base::err(missing("locator"));
      if (!h.digest) return base::err(missing("digest"));
      if (!h.original_size) return base::err(missing("original size"));
      out.residency.v = context::HandleResidency::External{*h.payload_ref, *h.digest, *h.original_size};
      break;
    case ResidencyKind::PagedOut:
      if (!h.payload_ref) return base::err(missing("locator"));
      if (!h.digest) return base::err(missing("digest"));
      out.residency.v = context::HandleResidency::PagedOut{*h.payload_ref, *h.digest};
      break;
  }
  out.source = h.source;
  out.handle_id = h.handle_id;
  out.tokens = h.tokens;
  return out;
}

// The tool-result parts a message carries by name, exactly as the live kernel held them:
// the same calls, in the same order, as its body.
base::Result<Content, KernelError> exact_content(const StoredMessageState& s) {
  const std::vector<ContentPart::ToolResult> derived = restored_tool_results(s.body);
  if (derived.size() != s.exact_tool_results.size())
    return base::err(incompatible("the checkpoint's exact tool results do not match the calls of their message body"));
  std::vector<ContentPart> parts;
  parts.reserve(derived.size());
  for (std::size_t i = 0; i < derived.size(); ++i) {
    const ExactToolResultState& e = s.exact_tool_results[i];
    if (e.call_id != derived[i].call_id)
      return base::err(incompatible("the checkpoint's exact tool result for call " + e.call_id +
                                    " does not match the calls of its message body"));
    if (e.durable_content)
      if (auto bad = first_invalid(e.durable_content->blocks))
        return base::err(incompatible("the checkpoint carries invalid durable content: " + *bad));
    parts.push_back(ContentPart{ContentPart::ToolResult{e.call_id, e.output, e.is_error, e.durable_content}});
  }
  return Content{std::move(parts)};
}

// The context manager's part: messages, knowledge, copies, skill leases, handles and the
// frozen history length.
base::Result<void, KernelError> restore_context(context::ContextManager& cm, const ContextVmState& vm) {
  // Each message joins its partition with its stored count; the measurements the
  // appends would compute are replaced by the stored lists below, so none is computed.
  for (const StoredMessageState& s : vm.messages) {
    KTRY(types::CoreMessage m, restore_history_message(s.role, s.body, s.tool_calls));
    if (!s.exact_tool_results.empty()) {
      KTRY(m.content, exact_content(s));
    }
    context::MessagePartition& p = s.partition == StoredMessagePartition::History ? cm.history : cm.system;
    p.tokens = context::sat_add32(p.tokens, s.tokens);
    p.messages.push_back(std::move(m));
  }
  for (const KnowledgeSlotState& slot : vm.knowledge) {
    KTRY(types::CoreMessage m, restore_history_message(slot.role, slot.body, slot.tool_calls));
    cm.upsert_knowledge(slot.key, std::move(m), slot.tokens, slot.pinned);
    context::KnowledgeSlot& last = cm.knowledge.slots.back();
    last.evict_at_boundary = slot.evict_at_boundary;
    last.use_count = slot.use_count;
    last.last_used_step = slot.last_used_step;
    if (slot.pending) {
      KTRY(types::CoreMessage pm, restore_history_message(slot.pending->role, slot.pending->body, slot.pending->tool_calls));
      cm.knowledge.slots.back().pending = context::PendingKnowledge{std::move(pm), slot.pending->tokens};
    }
  }
  cm.system.measurements = measurements_of(vm.system_measurements);
  cm.history.measurements = measurements_of(vm.history_measurements);
  context::remember_measured_messages(cm.system);
  context::remember_measured_messages(cm.history);
  // The history's total is carried, not summed again: a compaction that rewrote a message
  // adjusts the live total by its own measure, which the stored counts need not add up to.
  cm.history.tokens = vm.partition_tokens.history;
  cm.knowledge_reference_step = vm.knowledge_reference_step;
  cm.knowledge_budget_warned = vm.knowledge_budget_warned;
  cm.signals = context::CowList<std::string>(vm.signals);
  cm.task_state = task_state_of(vm.task_state);
  cm.state_generation = vm.state_generation;
  cm.last_activity_ms = vm.last_activity_ms;
  cm.last_compact_ms = vm.last_compact_ms;
  cm.active_skills = ordered_from<std::map<std::string, std::optional<std::uint32_t>>>(
      vm.active_skills, [](const SkillLeaseState& s) -> const std::string& { return s.skill; },
      [](const SkillLeaseState& s) { return s.lease_until_turn; });
  for (const HandleState& h : vm.handles) {
    KTRY(context::ContextHandle handle, handle_of(h));
    std::vector<context::ContextHandle>& handles = cm.handles.edit();
    auto same = std::find_if(handles.begin(), handles.end(),
                             [&](const context::ContextHandle& e) { return e.handle_id == handle.handle_id; });
    if (same != handles.end())
      *same = std::move(handle);
    else
      handles.push_back(std::move(handle));
  }
  cm.next_handle_id = vm.next_handle_id;
  if (cm.history.messages.size() < vm.frozen_history_len)
    return base::err(incompatible("the checkpoint freezes " + std::to_string(vm.frozen_history_len) +
                                  " history messages but restores only " + std::to_string(cm.history.messages.size())));
  cm.frozen_history_len = vm.frozen_history_len;
  return {};
}

base::Result<void, KernelError> restore_milestone(scheduler::SemanticKernel& k, const config::ResolvedOperationConfig& config,
                                                  const MilestoneState& m) {
  const config::VerificationContract* contract = nullptr;
  for (const auto& c : config.verification_contracts)
    if (c.contract_id == m.contract_id) {
      contract = &c;
      break;
    }
  if (contract == nullptr)
    return base::err(incompatible("the checkpoint runs verification contract " + m.contract_id +
                                  ", which this operation's configuration no longer declares"));
  auto phases = governance::build_tool_entries(contract->phases, config.tool_catalog, config.skill_catalog);
  std::uint64_t position = phases.size();
  if (m.phase_id) {
    auto it = std::find_if(phases.begin(), phases.end(),
                           [&](const governance::PhaseEntries& p) { return p.phase_id == *m.phase_id; });
    if (it == phases.end())
      return base::err(incompatible("the checkpoint sits on milestone phase " + *m.phase_id + " of contract " +
                                    m.contract_id + ", which that contract does not declare"));
    position = static_cast<std::uint64_t>(it - phases.begin());
  }
  k.milestone_phases = std::move(phases);
  k.milestone_index = position;
  k.blocked_count = m.blocked_count;
  return {};
}

// Kernel state that lives between two inputs, carried by its own members only while set.
// The pending preemption and the awaited children are also derived from the pending
// effects and the workflow; a member the checkpoint carries is the kernel's own value and
// wins over the derivation.
void restore_between_inputs(scheduler::SemanticKernel& k, const LogicalKernelState& state) {
  const SchedulerState& s = state.scheduler;
  auto byte = [](std::uint32_t v) { return static_cast<std::uint8_t>(std::min<std::uint32_t>(v, 255)); };
  k.repeat_streak = s.repeat_streak;
  k.repeat_signature = s.repeat_signature;
  k.pace_decision = s.pace_decision;
  k.pending_termination = s.pending_termination;
  k.criteria_gate_fired = s.criteria_gate_fired;
  k.output_limit_hit = s.output_limit_hit;
  k.delivered_prompt_count = s.delivered_prompt_count;
  k.provider_recovery_used = byte(s.provider_recovery_used);
  k.output_recovery_used = byte(s.output_recovery_used);
  k.tool_batch = s.tool_batch;
  k.deferred_tool_results = s.deferred_tool_results;
  k.held_tool_results = s.held_tool_results;
  k.held_answers = s.held_answers;
  k.call_tokens = s.call_tokens;
  k.pending_approval = s.pending_approval;
  if (s.pending_preemption) k.pending_preemption = s.pending_preemption;
  if (s.pending_join) k.pending_join = s.pending_join;
  k.compression_log.assign(s.compression_log.begin(), s.compression_log.end());
  k.active_page_out = s.active_page_out;
  if (s.host_effect_continuation)
    k.host_effect_continuation =
        scheduler::HeldAction{std::make_shared<const scheduler::KernelAction>(*s.host_effect_continuation)};
  k.pending_budget_grant = s.pending_budget_grant;
  k.dynamic_workflow_root = s.dynamic_workflow_root;
  k.workflow_end = s.workflow_end;
  k.agent_end = s.agent_end;
  k.context.sprint = state.context_vm.sprint;
  k.context.observed_prompt_tokens = state.context_vm.observed_prompt_tokens;
  if (k.policies.pipeline && !state.syscall.call_windows.empty()) {
    governance::CallWindows windows;
    for (const auto& [tool, times] : state.syscall.call_windows) {
      governance::CallWindow w;
      for (std::uint64_t t : times) w.push_back(t);
      windows.emplace(tool, std::move(w));
    }
    k.policies.pipeline->set_call_windows(std::move(windows));
  }
}

// The end a running operation holds while effects are out, named as refusals name it: a
// workflow root's ended run or an agent's end; none when neither is held.
struct HeldEnd {
  std::string_view name;
  const std::vector<std::string>* effects = nullptr;
};

HeldEnd held_end(const scheduler::SemanticKernel& k) {
  if (k.workflow_end) return {"workflow end", &k.workflow_end->effects};
  if (k.agent_end) return {"agent end", &k.agent_end->effects};
  return {};
}

// A member that waits for, or answers, another part of the state must name what that part
// holds: an ended run's end waiting for an effect no longer pending or a child no longer
// live would never be settled, and an answer held for an effect never resolved would join
// the history as the answer to nothing.
base::Result<void, KernelError> check_waited_for(const scheduler::SemanticKernel& k, const TransitionState& tr) {
  if (const HeldEnd held = held_end(k); held.effects != nullptr) {
    std::set<std::string_view> pending;
    for (const effects::KernelEffect& e : tr.pending_effects) pending.insert(e.effect_id.str());
    for (const std::string& id : *held.effects)
      if (!pending.count(id))
        return base::err(corrupted("the " + std::string(held.name) + " waits for effect " + id + ", which is not pending"));
  }
  if (k.workflow_end) {
    for (const std::string& id : k.workflow_end->children)
      if (const scheduler::TaskControlBlock* t = k.tasks.find(id); t == nullptr || !t->live() || !t->parent_task_id)
        return base::err(corrupted("the workflow end waits for child " + id + ", which is not a live child task"));
  }
  if (k.held_answers) {
    std::set<std::string_view> resolved;
    for (const ResolvedEffectState& r : tr.resolved_effects) resolved.insert(r.effect_id.str());
    for (const scheduler::HeldAnswers::Answer& a : k.held_answers->answers)
      if (!resolved.count(a.effect_id))
        return base::err(corrupted("the held answers name effect " + a.effect_id + ", which is not resolved"));
  }
  return {};
}

// A child task the host runs or is about to launch: what a join, a running node or an
// ended run can wait for.
bool child_out(const scheduler::TaskControlBlock* t) {
  using scheduler::TaskLifecycle;
  return t != nullptr && t->parent_task_id &&
         (t->lifecycle == TaskLifecycle::PendingLaunch || t->lifecycle == TaskLifecycle::Starting ||
          t->lifecycle == TaskLifecycle::Running);
}

// The launches the state holds out: the pending launch effects and the tasks they name.
struct LaunchesOut {
  std::vector<std::string_view> effect_ids;
  std::set<std::string_view> tasks;
};

LaunchesOut launches_out(const TransitionState& tr) {
  LaunchesOut out;
  for (const effects::KernelEffect& e : tr.pending_effects)
    if (const auto* spawn = std::get_if<effects::SpawnTasksEffect>(&e.effect.v)) {
      out.effect_ids.push_back(e.effect_id.str());
      for (const effects::TaskLaunch& t : spawn->tasks) out.tasks.insert(t.task_id.str());
    }
  return out;
}

// A workflow root runs its run until the run ends; the end then waits for every child
// still out, and the input that leaves it waiting for nothing writes the terminal. An end
// that leaves out a child would write the terminal before it and lose what it brings; one
// held beside a run still open would write it while a child the run launches later runs,
// and that child's report would then be refused.
base::Result<void, KernelError> check_workflow_root(const scheduler::SemanticKernel& k, const TransitionState& tr) {
  if (tr.root_kind != projection::RootKind::Workflow) return {};
  if (!k.workflow && !k.workflow_end)
    return base::err(corrupted("the workflow root is running, but holds neither its run nor that run's end"));
  if (!k.workflow_end) return {};
  if (k.workflow) return base::err(corrupted("the workflow end is held while a workflow run is open"));
  const scheduler::WorkflowEnd& end = *k.workflow_end;
  if (end.children.empty() && end.effects.empty()) return base::err(corrupted("the workflow end waits for nothing"));
  const std::set<std::string_view> children(end.children.begin(), end.children.end());
  for (std::size_t i = 0; i < k.tasks.tasks.size(); ++i)
    if (const scheduler::TaskControlBlock& t = k.tasks.tasks[i]; child_out(&t) && !children.count(t.task_id))
      return base::err(corrupted("the workflow end leaves out child " + t.task_id + ", which is still out"));
  return {};
}

// The turn's own work that a held agent end leaves no room for: a model call, a tool batch
// or an approval out.
bool turn_work(wire::HostEffectKind kind) {
  return kind == wire::HostEffectKind::CallProvider || kind == wire::HostEffectKind::ExecuteTools ||
         kind == wire::HostEffectKind::RequestApproval;
}

// An agent root whose task is done has written its terminal, or holds it as its end while
// effects are out: a running operation whose agent root is done without an end would answer
// the last effect with nothing and never write its final answer. The end is an agent root's,
// comes once every run of it is over, and waits for an effect still out (it would be written
// at once otherwise). It holds the turn, so nothing of the turn is out beside it: a model
// call's answer would replace the held terminal, and tools would run past the end.
base::Result<void, KernelError> check_agent_end(const scheduler::SemanticKernel& k, const TransitionState& tr) {
  if (!k.agent_end) {
    const scheduler::TaskControlBlock* root = k.tasks.find("root");
    if (tr.root_kind == projection::RootKind::Agent && root != nullptr && !root->live())
      return base::err(corrupted("the agent root is done while the operation runs, but no agent end is held"));
    return {};
  }
  if (tr.root_kind != projection::RootKind::Agent)
    return base::err(corrupted("the agent end is held, but the root is not an agent"));
  if (k.workflow) return base::err(corrupted("the agent end is held while a workflow run is open"));
  if (k.agent_end->effects.empty()) return base::err(corrupted("the agent end waits for nothing"));
  for (const effects::KernelEffect& e : tr.pending_effects)
    if (const wire::HostEffectKind kind = e.effect.kind(); turn_work(kind))
      return base::err(corrupted("the agent end is held while " + std::string(wire::wire_name(kind)) + " effect " +
                                 e.effect_id.str() + " is out"));
  if (k.tool_batch) return base::err(corrupted("the agent end is held while the turn holds a tool batch"));
  if (k.pending_approval) return base::err(corrupted("the agent end is held while the turn holds calls for approval"));
  return {};
}

// An operation ends with a workflow or agent terminal only once nothing it published is
// out: an end held meanwhile waits for every effect still out, and the answer to the last
// writes the terminal. An end that leaves one out would write the terminal before its
// answer, which the ended operation would then refuse.
base::Result<void, KernelError> check_held_end(const scheduler::SemanticKernel& k, const TransitionState& tr) {
  const HeldEnd held = held_end(k);
  if (held.effects == nullptr) return {};
  const std::set<std::string_view> waited(held.effects->begin(), held.effects->end());
  for (const effects::KernelEffect& e : tr.pending_effects)
    if (!waited.count(e.effect_id.str()))
      return base::err(corrupted("the " + std::string(held.name) + " leaves out effect " + e.effect_id.str() +
                                 ", which is still out"));
  return {};
}

// A child starts exactly when its launch is published and runs once the launch is
// answered, with the attempt the launch minted, until its report or its end: a starting
// child no pending launch names waits for an answer that never comes, and a child that
// runs without an attempt can never report. A join and a running node wait only for a
// child still out, each node for its own and a join for one its open run runs: the run
// finds a node's result, and a completion its node, by the child's name. While a run is
// open its join waits for every child its nodes run, once: the run ends at the first step
// that finds its join empty, so a join that leaves a running child out ends the run before
// that child reports (a workflow root's naming its node failed, an agent's handing the turn
// on). A workflow root's ended run keeps its join as it stood; its end, not the join, says
// what it waits for.
base::Result<void, KernelError> check_children_out(const scheduler::SemanticKernel& k, const LaunchesOut& launches,
                                                   const SchedulerState& s) {
  using scheduler::TaskLifecycle;
  std::set<std::string_view> attempts;
  for (const TaskAttemptState& a : s.attempts) attempts.insert(a.task_id.str());
  for (std::size_t i = 0; i < k.tasks.tasks.size(); ++i) {
    const scheduler::TaskControlBlock& t = k.tasks.tasks[i];
    if (!t.parent_task_id) continue;
    if (t.lifecycle == TaskLifecycle::Starting && !launches.tasks.count(t.task_id))
      return base::err(corrupted("child task " + t.task_id + " is starting, but no pending launch names it"));
    const bool launched = t.lifecycle == TaskLifecycle::Starting || t.lifecycle == TaskLifecycle::Running;
    if (launched && !attempts.count(t.task_id))
      return base::err(corrupted("child task " + t.task_id + " is " +
                                 std::string(json::unit_name(phase_of(t.lifecycle))) + ", but has no attempt"));
  }
  if (k.workflow && s.workflow)
    for (std::size_t i = 0; i < s.workflow->nodes.size(); ++i) {
      const WorkflowNodeState& n = s.workflow->nodes[i];
      if (!n.active_agent_id) continue;
      const std::string& id = *n.active_agent_id;
      if (id != orchestration::node_child_name(static_cast<orchestration::NodeIndex>(i), k.workflow->ordinal))
        return base::err(corrupted("workflow node " + n.node_id.str() + " runs task " + id +
                                   ", which is not its own child task"));
      if (!child_out(k.tasks.find(id)))
        return base::err(corrupted("workflow node " + n.node_id.str() + " runs task " + id +
                                   ", which is not a child task still out"));
    }
  // A workflow root's children are its run's: while the run is open, each child still out
  // runs one of its nodes (an agent's child outside its run is a straggler).
  if (k.workflow_root && k.workflow)
    for (const scheduler::TaskControlBlock& t : k.tasks.tasks)
      if (child_out(&t) && !k.workflow->in_flight.count(t.task_id))
        return base::err(
            corrupted("child task " + t.task_id + " is still out, but the workflow root's run does not run it"));
  std::set<std::string_view> joined;
  if (k.pending_join && !k.workflow_end)
    for (const std::string& id : *k.pending_join) {
      if (!child_out(k.tasks.find(id)))
        return base::err(corrupted("the pending join waits for child " + id + ", which is not a child task still out"));
      // Only an open run joins children, and only those it runs: an agent's run that ended
      // or was taken out leaves its join empty, and a child it leaves running is a straggler
      // no join waits for.
      if (!k.workflow && !k.workflow_root)
        return base::err(corrupted("the pending join waits for child " + id + ", but no run is open to join it"));
      if (k.workflow && !k.workflow->in_flight.count(id))
        return base::err(corrupted("the pending join waits for child " + id + ", which the open run does not run"));
      if (!joined.insert(id).second)
        return base::err(corrupted("the pending join waits for child " + id + " twice"));
    }
  if (k.workflow && s.workflow)
    for (const WorkflowNodeState& n : s.workflow->nodes)
      if (n.active_agent_id && !joined.count(*n.active_agent_id))
        return base::err(corrupted("the pending join leaves out child " + *n.active_agent_id + ", which workflow node " +
                                   n.node_id.str() + " runs"));
  return {};
}

// An agent's open run with none of its own children out and no launch of its own out
// waits for a place under the concurrency cap: only a straggler of an earlier run holds
// one, and only its report runs the step that frees it. With no straggler out the run
// waits for nothing and holds the turn until a cancel or the deadline.
base::Result<void, KernelError> check_waiting_run(const scheduler::SemanticKernel& k) {
  if (!k.workflow || k.workflow_root || !k.workflow->in_flight.empty() || k.pending_spawn) return {};
  for (const scheduler::TaskControlBlock& t : k.tasks.tasks)
    if (child_out(&t) && scheduler::outlived_its_run(k, t.task_id)) return {};
  return base::err(corrupted(
      "the open run runs no child and has no launch out, but no straggler is out whose report it waits for"));
}

// The batch of a launch still out rides in the kernel until the launch is answered: it
// names only tasks that launch (or the held action about to publish it) names, and a
// launch out has one, but beside an end held for it (the run it launched for is over).
base::Result<void, KernelError> check_pending_spawn(const scheduler::SemanticKernel& k, const LaunchesOut& launches) {
  if (k.pending_spawn) {
    const scheduler::KernelAction::SpawnTasks* held = nullptr;
    if (k.host_effect_continuation && k.host_effect_continuation->action)
      held = std::get_if<scheduler::KernelAction::SpawnTasks>(&k.host_effect_continuation->action->v);
    for (const projection::WorkflowSpawnInfo& node : k.pending_spawn->nodes) {
      const auto same = [&](const projection::WorkflowSpawnInfo& spec) { return spec.agent_id == node.agent_id; };
      const bool held_names = held != nullptr && std::any_of(held->specs.begin(), held->specs.end(), same);
      if (!launches.tasks.count(node.agent_id) && !held_names)
        return base::err(
            corrupted("the pending spawn names task " + node.agent_id + ", which no pending launch names"));
    }
  }
  if (!k.pending_spawn && held_end(k).effects == nullptr && !launches.effect_ids.empty())
    return base::err(corrupted("launch " + std::string(launches.effect_ids.front()) +
                               " is pending, but no pending spawn waits for its answer"));
  return {};
}

// What a running operation holds out must be waited for, and what it waits for must be
// out; once the operation has ended nothing waits.
base::Result<void, KernelError> check_what_is_out(const scheduler::SemanticKernel& k, const TransitionState& tr,
                                                  const SchedulerState& s) {
  if (tr.lifecycle != txn::OperationLifecycle::Running) return {};
  KTRY_VOID(check_agent_end(k, tr));
  KTRY_VOID(check_workflow_root(k, tr));
  KTRY_VOID(check_held_end(k, tr));
  const LaunchesOut launches = launches_out(tr);
  KTRY_VOID(check_children_out(k, launches, s));
  KTRY_VOID(check_waiting_run(k));
  return check_pending_spawn(k, launches);
}

}  // namespace

base::Result<driver::Driver, KernelError> restore_runtime_from_logical_state(const LogicalKernelState& state) {
  const TransitionState& tr = state.transition;
  const SyscallState& sc = state.syscall;
  const SchedulerState& sched = state.scheduler;
  const ContextVmState& vm = state.context_vm;

  // 1-3. Construction from the resolved configuration, policies from the effective one.
  const config::ResolvedOperationConfig& effective = sc.live_config ? *sc.live_config : tr.resolved_config;
  scheduler::SemanticKernel k = scheduler::SemanticKernel::from_config(tr.resolved_config);
  k.install_policies(effective, governance::PolicyInstall::Rebuild);
  k.workflow_root = tr.root_kind == projection::RootKind::Workflow;

  // 4. The scheduler side.
  KTRY_VOID(restore_scheduler_state(k, effective, sched));

  // 5. The first pending preemption.
  for (const effects::KernelEffect& e : tr.pending_effects) {
    const auto* p = std::get_if<effects::PreemptTasksEffect>(&e.effect.v);
    if (p == nullptr) continue;
    scheduler::PendingPreemption pre;
    pre.task_ids.reserve(p->attempts.size());
    for (const auto& a : p->attempts) pre.task_ids.push_back(a.task_id.str());
    pre.prompt = p->reason;
    k.pending_preemption = std::move(pre);
    break;
  }

  // 6-11. The context manager.
  KTRY_VOID(restore_context(k.context, vm));

  // 12. The memory write window.
  k.memory_write_times = sc.memory_write_window_ms;
  restore_between_inputs(k, state);
  KTRY_VOID(check_waited_for(k, tr));
  KTRY_VOID(check_what_is_out(k, tr, sched));

  driver::Driver d;
  // 13. The milestone tracker.
  if (sched.milestone) {
    KTRY_VOID(restore_milestone(k, effective, *sched.milestone));
    d.drive.verification_contract_id = sched.milestone->contract_id;
  }

  // 14-15. The driver's own fields.
  d.semantic_kernel = std::move(k);
  d.config = effective;
  d.policy_revision = sc.policy_revision.value_or(0);
  d.root_kind = tr.root_kind;
  d.focus = tr.focus;

  // 16. The workflow root's id and nodes.
  if (const auto& wf = sched.workflow) {
    d.drive.root_workflow_id = wf->workflow_id.str();
    d.drive.root_workflow_node_ids.reserve(wf->nodes.size());
    d.root_workflow_nodes.reserve(wf->nodes.size());
    for (const WorkflowNodeState& n : wf->nodes) {
      d.drive.root_workflow_node_ids.push_back(n.node_id.str());
      d.root_workflow_nodes.push_back(control::WorkflowNode{n.node_id, n.task, n.depends_on, n.run_spec});
    }
  }

  // 17. The ordered maps and sets.
  d.drive.attempts = ordered_from<std::map<std::string, std::string>>(
      sched.attempts, [](const TaskAttemptState& a) -> const std::string& { return a.task_id.str(); },
      [](const TaskAttemptState& a) { return a.attempt_id.str(); });
  d.drive.provider_calls = ordered_from<std::map<std::string, scheduler::PendingProviderCall>>(
      sc.provider_calls, [](const PendingProviderCallState& c) -> const std::string& { return c.effect_id.str(); },
      [](const PendingProviderCallState& c) {
        return scheduler::PendingProviderCall{c.effect_id.str(), c.task_id.str(),
                                              std::set<std::string>(c.exposed_tools.begin(), c.exposed_tools.end())};
      });
  d.consumed_call_ids = driver::GrowingIdSet(sc.consumed_call_ids.begin(), sc.consumed_call_ids.end());
  d.authored_memory_writes = ordered_from<std::map<std::string, driver::AuthoredMemoryWrite>>(
      sc.authored_memory_writes, [](const AuthoredMemoryWriteState& w) -> const std::string& { return w.effect_id.str(); },
      [](const AuthoredMemoryWriteState& w) {
        return driver::AuthoredMemoryWrite{w.binding_id.str(), w.name, w.size_bytes, w.kind};
      });
  d.authored_memory_queries = ordered_from<std::map<std::string, driver::AuthoredMemoryQuery>>(
      sc.authored_memory_queries,
      [](const AuthoredMemoryQueryState& q) -> const std::string& { return q.effect_id.str(); },
      [](const AuthoredMemoryQueryState& q) {
        return driver::AuthoredMemoryQuery{q.binding_id.str(), q.text, q.requested_k};
      });
  d.pending_payload_loads = ordered_from<std::map<std::string, driver::PendingPayloadLoad>>(
      vm.pending_payload_loads, [](const PendingPayloadLoadState& p) -> const std::string& { return p.effect_id.str(); },
      [](const PendingPayloadLoadState& p) {
        return driver::PendingPayloadLoad{p.handle_id, p.digest, p.original_size};
      });
  return d;
}

txn::KernelLedger ledger_from_transition_state(const config::ResolvedOperationConfig& baseline,
                                               std::map<std::pair<std::string, std::string>, wire::KernelRecord> index,
                                               const CheckpointBase& base, const TransitionState& t) {
  txn::KernelLedger l = txn::KernelLedger::fresh(baseline);
  l.journal_index = std::move(index);
  l.bound_operation_id = base.operation_id;
  l.genesis_digest = base.genesis_digest;
  l.resolved_config = t.resolved_config;
  l.tail_bounds = t.resolved_config.recovery_policy.tail_bounds;
  l.head = txn::JournalHead{base.operation_id, base.base_record_digest, base.base_step_seq};
  l.checkpoint_base = base.base_step_seq;
  l.lifecycle = t.lifecycle;
  l.last_observed_at_ms = t.last_observed_at_ms;
  l.terminal = t.terminal;
  for (const effects::KernelEffect& e : t.pending_effects) l.pending_effects.insert_or_assign(e.effect_id.str(), e);
  for (const ResolvedEffectState& r : t.resolved_effects)
    l.resolved_effects.insert_or_assign(r.effect_id.str(), txn::ResolvedEffectEntry{r.outcome_digest, r.input_id, r.step_seq});
  for (const LaunchTokenState& k : t.launch_tokens) l.launch_tokens.insert_or_assign(k.launch_token.str(), k.step_seq);
  for (const txn::AcceptedInput& a : t.accepted_inputs) l.accepted_inputs.insert_or_assign(a.input_id.str(), a);
  l.accepted_cancellation = t.accepted_cancellation;
  return l;
}

}  // namespace kernel::checkpoint
