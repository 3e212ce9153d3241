/*
 * Builds a SemanticKernel from the resolved operation configuration, and converts a root run spec
 * to and from the form a checkpoint writes. from_config copies the limits, scheduler weights,
 * entropy watch, repeat fuse and feature flags, then installs policies and the built-in registry
 * entries. It then drops every registered skill and adds the catalog's skills, so the registry's
 * skills are exactly the configured catalog. build_root_task_entry fills the role and isolation
 * defaults, and root_entry_written_form removes them again while they hold those defaults.
 */
#include "scheduler/semantic_kernel.hpp"

#include "governance/registry.hpp"
#include "scheduler/action.hpp"
#include "tokenizer/token_counter.hpp"

namespace kernel::scheduler {

// Two holders are equal when they share one pointer, including both being null. Exactly one null
// makes them unequal. Otherwise the actions are compared by value, so separately allocated but
// equal actions compare equal.
bool HeldAction::operator==(const HeldAction& o) const {
  if (action == o.action) return true;
  if (!action || !o.action) return false;
  return *action == *o.action;
}

// Needs both an active page-out and a held continuation whose action is a provider call; the held
// action is dereferenced unchecked, so a held continuation must carry a non-null action.
bool SemanticKernel::page_out_holds_provider_call() const {
  return active_page_out && host_effect_continuation &&
         std::holds_alternative<KernelAction::CallProvider>(host_effect_continuation->action->v);
}

SemanticKernel SemanticKernel::from_config(const config::ResolvedOperationConfig& config) {
  const auto& exec = config.execution_policy;
  SemanticKernel k;
  // The root task is created from these limits before the context manager exists; the argument
  // order is context tokens, turns, total tokens, wall time.
  k.root_limits = TaskLimits{exec.max_context_tokens, exec.max_turns, exec.max_total_tokens, exec.max_wall_ms};
  k.tasks.insert_task(TaskControlBlock::new_root(k.root_limits));
  // The kernel's own counter (over the process-wide vocabulary), the four strategies and
  // the context manager with its fixed settings.
  k.context = context::ContextManager::from_config(config, tokenizer::load_shared_tokenizer());
  k.wall_budget_ms = exec.max_wall_ms;
  k.max_total_tokens = exec.max_total_tokens;
  k.max_context_tokens = exec.max_context_tokens;
  k.max_turns = exec.max_turns;
  // With a grant, the root's child budget pool starts from the grant's tokens, subagents (as child
  // tasks) and rounds (as turns); find("root") relies on the root inserted above.
  if (config.budget_grant) {
    k.budget_grant = config.budget_grant;
    types::ResourceBudget pool;
    pool.tokens = config.budget_grant->tokens;
    pool.child_tasks = config.budget_grant->subagents;
    pool.turns = config.budget_grant->rounds;
    k.tasks.find("root")->child_budget_remaining = pool;
  }
  const auto& s = config.scheduler_policy;
  // The eight weights are stored by position in this order, which fills the eight-slot array
  // exactly.
  k.scheduler_weights = {s.critical_path_weight,   s.fanout_weight,           s.age_weight,
                         s.token_cost_weight,      s.deadline_weight,         s.process_priority_weight,
                         s.resource_pressure_weight, s.budget_pressure_weight};
  // Threshold and hysteresis arrive as parts-per-million values and are stored as ratios.
  k.entropy_watch = EntropyWatch{exec.entropy_watch.threshold_ppm.ratio(), exec.entropy_watch.hysteresis_ppm.ratio(),
                                 exec.entropy_watch.cooldown_turns, exec.entropy_watch.enabled,
                                 exec.entropy_watch.notify_model};
  k.repeat_fuse = RepeatFuse{exec.repeat_fuse.deny_after, exec.repeat_fuse.terminate_after, exec.repeat_fuse.enabled};
  k.criteria_gate_enabled = exec.criteria_gate_enabled;
  k.install_policies(config, governance::PolicyInstall::Configure);
  const auto& f = config.feature_policy;
  k.memory_enabled = f.memory_enabled;
  k.knowledge_enabled = f.knowledge_enabled;
  k.plan_tool_enabled = f.plan_tool_enabled;
  governance::install_builtin_entries(k.context.registry, f.memory_enabled, f.knowledge_enabled, f.plan_tool_enabled);
  // Skill names are gathered first and removed in a second pass, so the registry is not changed
  // while its entries are being iterated.
  std::vector<std::string> skills;
  for (const auto& e : k.context.registry.entries())
    if (e.kind == types::CapabilityKind::Skill) skills.push_back(e.name);
  for (const auto& name : skills) k.context.registry.remove(types::CapabilityKind::Skill, name);
  // Catalog skills are inserted after the removal, so a skill named both in the registry and in
  // the catalog ends up holding the catalog's version.
  for (const config::SkillMetadata& skill : config.skill_catalog) {
    governance::ToolEntry e = governance::ToolEntry::make(types::CapabilityKind::Skill, skill.name, skill.description);
    e.skill = governance::tool_entry_from_catalog_skill(skill);
    k.context.registry.insert_or_replace(std::move(e));
  }
  k.tool_catalog = config.tool_catalog;
  return k;
}

void SemanticKernel::install_policies(const config::ResolvedOperationConfig& config, governance::PolicyInstall why) {
  governance::install_policies(policies, signals, config, why);
}

control::LogicalAgentSpec build_root_task_entry(const control::LogicalAgentSpec& spec) {
  control::LogicalAgentSpec entry = spec;
  // A spec that names no role becomes Custom, and one that names no isolation becomes Shared;
  // inheritance is always cleared.
  entry.role = spec.role.value_or(control::AgentRole::Custom);
  entry.isolation = spec.isolation.value_or(control::Isolation::Shared);
  entry.context_inheritance.reset();
  return entry;
}

control::LogicalAgentSpec root_entry_written_form(const control::LogicalAgentSpec& entry) {
  control::LogicalAgentSpec written = entry;
  // Example: an entry with role Custom and isolation Shared is written with both unset, so passing
  // the written form back through build_root_task_entry gives the same entry.
  if (written.role == control::AgentRole::Custom) written.role.reset();
  if (written.isolation == control::Isolation::Shared) written.isolation.reset();
  written.context_inheritance.reset();
  return written;
}

}  // namespace kernel::scheduler
