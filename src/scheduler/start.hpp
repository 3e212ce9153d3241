// The semantic kernel's one start entry: the root a start input names, begun on the
// kernel the operation's configuration made.
#pragma once

#include <string>
#include <vector>

#include "config/resolved.hpp"
#include "input/start.hpp"
#include "scheduler/action.hpp"
#include "scheduler/semantic_kernel.hpp"
#include "types/knowledge.hpp"

namespace kernel::scheduler {

// Upserts knowledge entries into the context; an entry that gives no token count is
// counted (at least one token).
void seed_knowledge_entries(SemanticKernel& k, const std::vector<types::KnowledgeEntry>& entries);

// Begins the root `start` names, once the driver's checks of it passed: an agent's
// milestone phases first (when `contract` names the contract its run spec declares), then
// for every root the initial context (messages, knowledge, the root's requested
// capabilities), then the agent's run entry and first turn, the workflow's nodes loaded
// under the root, or a dynamic workflow's empty run. Returns the action the drive takes
// first (a dynamic workflow's start drives nothing).
KernelAction start_root(SemanticKernel& k, const config::ResolvedOperationConfig& config,
                        const input::StartOperation& start, const std::string* contract);

}  // namespace kernel::scheduler
