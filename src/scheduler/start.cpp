/*
 * Starts an operation's root from a StartOperation input. Every entry kind installs the initial
 * context: history messages, knowledge and requested capabilities. An agent root first installs
 * milestone phases when a contract is given, then stores its run entry and begins its first turn.
 * A workflow root loads the given nodes under "root", and a dynamic root loads none. The first
 * turn either adds the opening user message and defers to continue_or_terminate, or ends the run
 * at once on a zero round or token grant.
 */
#include "scheduler/start.hpp"

#include <algorithm>
#include <utility>

#include "base/variant.hpp"
#include "context/manager.hpp"
#include "context/measure.hpp"
#include "scheduler/agent.hpp"
#include "scheduler/milestone.hpp"
#include "scheduler/workflow.hpp"

namespace kernel::scheduler {
namespace {

types::CoreMessage core_message_of(const input::LogicalMessage& m) {
  types::CoreMessage core;
  core.role = m.role;
  // Only a tool message carrying a call id becomes a tool-result part; tool calls are converted
  // for every role.
  if (m.role == types::MessageRole::Tool && m.tool_call_id) {
    types::ContentPart::ToolResult part;
    part.call_id = m.tool_call_id->str();
    part.output = m.content;
    part.is_error = m.is_error;
    core.content.v = std::vector<types::ContentPart>{types::ContentPart{std::move(part)}};
  } else {
    core.content.v = m.content;
  }
  for (const auto& c : m.tool_calls)
    core.tool_calls.push_back(types::ToolCall{c.call_id.str(), c.name, c.arguments.json()});
  return core;
}

void install_initial_context(SemanticKernel& k, const input::InitialContext& initial) {
  for (const auto& m : initial.messages) {
    types::CoreMessage core = core_message_of(m);
    const std::uint32_t tokens = context::estimate_message_tokens(k.context.token_counter(), core);
    context::note_history_references(k.context, std::move(core), tokens);
  }
  // Taken right after the messages are noted and before knowledge is seeded.
  k.initial_history_len = k.context.history.messages.size();
  seed_knowledge_entries(k, initial.knowledge);
  // Capabilities are replaced only by a non-empty request, and only if a root task exists.
  if (!initial.requested_capabilities.empty())
    if (auto* root = k.tasks.find("root")) root->capabilities = initial.requested_capabilities;
}

// The agent's first turn: the task state from the task, then the opening user message
// and the loop's first decision, unless a zero round or token grant ends the run first.
KernelAction begin_first_turn(SemanticKernel& k, const control::LogicalTask& task) {
  namespace obs = projection::obs;
  k.notes.clear();
  k.context.task_state = context::TaskState{};
  k.context.task_state.goal = task.goal;
  k.context.task_state.criteria = task.criteria;
  k.context.bump_generation();
  const auto& grant = k.budget_grant;
  // A zero round grant counts only when a run spec is stored; a zero token grant counts
  // regardless.
  const bool rounds_out = grant && grant->rounds && *grant->rounds == 0 && k.run_spec.has_value();
  const bool tokens_out = grant && grant->tokens && *grant->tokens == 0;
  if (!rounds_out && !tokens_out) {
    types::CoreMessage m;
    m.role = types::MessageRole::User;
    m.content.v = std::string("Proceed with the task described in [TASK STATE].");
    // Every opening message is charged at least one token.
    const std::uint32_t tokens = std::max<std::uint32_t>(1, context::estimate_message_tokens(k.context.token_counter(), m));
    context::note_history_references(k.context, std::move(m), tokens);
    k.tool_batch.reset();
    return continue_or_terminate(k);
  }
  if (rounds_out) {
    k.note(obs::BudgetExceeded{k.turn, "rounds", "", grant->reservation_id});
    k.pace_decision = types::PaceDecision{types::PaceAction::Stop, std::nullopt,
                                          "round budget grant exhausted before start", std::nullopt};
  }
  if (tokens_out) k.note(obs::BudgetExceeded{k.turn, "tokens", "", grant->reservation_id});
  // With both grants at zero, both budget notes are written, the pace decision is Stop and the
  // reason is TokenBudget.
  return terminate_root(k, tokens_out ? types::TerminationReason::TokenBudget : types::TerminationReason::Completed,
                        std::nullopt);
}

}  // namespace

void seed_knowledge_entries(SemanticKernel& k, const std::vector<types::KnowledgeEntry>& entries) {
  for (const auto& e : entries) {
    // The entry's own token figure wins; otherwise the content is counted, with a floor of one.
    const std::uint32_t tokens =
        e.tokens ? *e.tokens : std::max<std::uint32_t>(1, k.context.token_counter().count(e.content));
    k.context.bump_generation();
    types::CoreMessage m;
    m.role = types::MessageRole::System;
    m.content.v = e.content;
    k.context.upsert_knowledge(e.key, std::move(m), tokens, e.pinned);
  }
}

KernelAction start_root(SemanticKernel& k, const config::ResolvedOperationConfig& config,
                        const input::StartOperation& start, const std::string* contract) {
  return std::visit(
      base::Overloaded{
          [&](const input::RootAgentEntry& agent) {
            // The contract phases go in before the initial context.
            if (contract != nullptr) install_milestone_phases(k, config, *contract);
            install_initial_context(k, start.initial_context);
            // Cleared first, so a run entry from earlier state survives only when this agent entry
            // supplies its own spec.
            k.run_spec.reset();
            if (agent.run_spec) k.run_spec = build_root_task_entry(*agent.run_spec);
            return begin_first_turn(k, agent.task);
          },
          [&](const input::RootWorkflowEntry& workflow) {
            install_initial_context(k, start.initial_context);
            k.workflow_root = true;
            return load_workflow(k, workflow.spec.nodes, "root");
          },
          [&](const input::RootDynamicWorkflowEntry&) {
            install_initial_context(k, start.initial_context);
            k.workflow_root = true;
            k.dynamic_workflow_root = true;
            // A dynamic workflow starts with an empty node list.
            return load_workflow(k, {}, "root");
          },
      },
      start.entry.v);
}

}  // namespace kernel::scheduler
