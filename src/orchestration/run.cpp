/*
 * Turns a workflow's spec nodes into node run states and a running WorkflowRun, then keeps that
 * run's bookkeeping as children and tournaments progress. from_spec checks ids, applies role
 * defaults, reads node metadata and resolves dependencies to indexes. create then builds the
 * TaskGraph from those states, computes priorities and sweeps readiness. Child task ids come from
 * the node index and the run ordinal, and parse_node_child_name reads that form back. Tournaments
 * grow the run through append_node, adding entrants at start and judges for each round, with one
 * priority recomputation per batch.
 */
#include "orchestration/run.hpp"

#include <string_view>
#include <algorithm>
#include <charconv>
#include <unordered_set>

#include "config/resolved.hpp"
#include "types/budget.hpp"
#include "types/capability.hpp"

namespace kernel::orchestration {

namespace {

using control::AgentRole;
using control::ContextInheritance;
using control::Isolation;

// Every from_spec refusal is built here, so all of them carry the InvalidConfig code.
wire::KernelError invalid_config(std::string message) {
  return wire::KernelError{wire::KernelErrorCode::InvalidConfig, std::move(message)};
}

struct RoleDefaults {
  Isolation isolation;
  ContextInheritance inheritance;
};

// Defaults for a role whose spec leaves isolation or inheritance unset. Custom falls back to
// Shared with no inherited context, while Explore gives ReadOnly with SystemOnly.
RoleDefaults role_defaults(AgentRole r) {
  switch (r) {
    case AgentRole::Explore: return {Isolation::ReadOnly, ContextInheritance::SystemOnly};
    case AgentRole::Plan: return {Isolation::Shared, ContextInheritance::Full};
    case AgentRole::Implement: return {Isolation::Worktree, ContextInheritance::Full};
    case AgentRole::Verify: return {Isolation::ReadOnly, ContextInheritance::None};
    case AgentRole::Custom: break;
  }
  return {Isolation::Shared, ContextInheritance::None};
}

// A JSON number written as an integer without sign that fits in 64 bits.
std::optional<std::uint64_t> non_negative_integer(const json::Node& n) {
  // Only a value the reader typed as unsigned passes: -1, 5.0 and 2^64 are all refused, as the
  // tests show.
  if (n.kind == json::Kind::Uint) return n.u;
  return std::nullopt;
}

// Reads the metadata keys of one node in their fixed order; the first failure wins.
base::Result<void, wire::KernelError> read_metadata(const wire::NodeId& id, const json::Node& meta,
                                                    NodeRunState& s) {
  // Keys read before a failing one stay written into s, but from_spec discards s along with the
  // error.
  const std::string prefix = "workflow node " + wire::debug_node_id(id) + " metadata.";
  if (const json::Node* v = meta.find("model_hint"); v && v->kind == json::Kind::Str)
    s.model_hint = std::string(v->str());
  // Copied whatever its kind, so an explicit null is kept as a present schema.
  if (const json::Node* v = meta.find("output_schema")) s.output_schema = json::Json::copy_of(*v);
  if (const json::Node* v = meta.find("token_budget")) {
    auto n = non_negative_integer(*v);
    if (!n) return base::err(invalid_config(prefix + "token_budget must be a non-negative integer"));
    s.token_budget = *n;
  }
  if (const json::Node* v = meta.find("max_turns")) {
    auto n = non_negative_integer(*v);
    // 4294967295 is the largest accepted value, so the narrowing cast below never truncates.
    if (!n || *n > UINT32_MAX) return base::err(invalid_config(prefix + "max_turns must be a 32-bit non-negative integer"));
    s.max_turns = static_cast<std::uint32_t>(*n);
  }
  if (const json::Node* v = meta.find("max_wall_ms")) {
    auto n = non_negative_integer(*v);
    if (!n) return base::err(invalid_config(prefix + "max_wall_ms must be a non-negative integer"));
    s.max_wall_ms = *n;
  }
  if (const json::Node* v = meta.find("requested_capabilities")) {
    auto caps = types::Capability::from_value(*v);
    if (!caps) return base::err(types::requested_capabilities_error(id, caps.error()));
    s.requested_capabilities = std::move(*caps);
  }
  if (const json::Node* v = meta.find("requested_budget")) {
    auto b = types::ResourceBudget::from_value(*v);
    if (!b) return base::err(types::requested_budget_error(id, b.error()));
    s.requested_budget = std::move(*b);
  }
  if (const json::Node* v = meta.find("scheduling_factors")) {
    auto f = types::SchedulingFactors::from_value(*v);
    if (!f) return base::err(types::scheduling_factors_error(id, f.error()));
    s.scheduling_factors = *f;
  }
  return {};
}

// Completed, naming the winning entrant; every other field keeps its default.
types::LoopResult winner_result(std::string winner) {
  types::LoopResult r;
  r.termination = types::TerminationReason::Completed;
  r.tournament_winner = std::move(winner);
  return r;
}

}  // namespace

// The field order must match Weights' member order; a swap would reweight the priority terms
// without any error.
Weights weights_of(const config::ResolvedSchedulerPolicy& p) {
  return Weights{p.critical_path_weight,    p.fanout_weight,           p.age_weight,
                 p.token_cost_weight,       p.deadline_weight,         p.process_priority_weight,
                 p.resource_pressure_weight, p.budget_pressure_weight};
}

// Ordinal 1, and also 0, writes no number: node 3 gives "wf-node3" in the first run and
// "wf2-node3" in the second.
std::string node_child_name(NodeIndex index, std::uint64_t ordinal) {
  std::string out = "wf";
  if (ordinal > 1) out += std::to_string(ordinal);
  out += "-node";
  out += std::to_string(index);
  return out;
}

std::optional<std::pair<std::uint64_t, NodeIndex>> parse_node_child_name(std::string_view name) {
  // Reads the leading decimal digits into out and drops them from s; fails when there is no digit
  // or the value overflows 64 bits.
  auto digits = [](std::string_view& s, std::uint64_t& out) {
    const char* end = s.data() + s.size();
    auto [ptr, ec] = std::from_chars(s.data(), end, out);
    if (ec != std::errc{} || ptr == s.data()) return false;
    s.remove_prefix(static_cast<std::size_t>(ptr - s.data()));
    return true;
  };
  if (!name.starts_with("wf")) return std::nullopt;
  name.remove_prefix(2);
  std::uint64_t ordinal = 1;
  // An explicit ordinal below 2 is refused, since ordinal 1 is only written without a number; so
  // "wf1-node0" is not a child name.
  if (!name.empty() && name.front() >= '0' && name.front() <= '9') {
    if (!digits(name, ordinal) || ordinal < 2) return std::nullopt;
  }
  if (!name.starts_with("-node")) return std::nullopt;
  name.remove_prefix(5);
  if (name.empty() || name.front() < '0' || name.front() > '9') return std::nullopt;
  std::uint64_t index = 0;
  if (!digits(name, index)) return std::nullopt;
  // A loop node's child carries its iteration after the index.
  if (!name.empty() && !name.starts_with("-i")) return std::nullopt;
  // Nothing after "-i" is read: "wf3-node12-i4" gives (3, 12).
  return std::pair<std::uint64_t, NodeIndex>{ordinal, static_cast<NodeIndex>(index)};
}

base::Result<std::vector<NodeRunState>, wire::KernelError> WorkflowRun::from_spec(
    const std::vector<control::WorkflowNode>& nodes) {
  // A full first pass is needed because a dependency may name a node declared later. The views
  // point into the caller's node ids.
  std::unordered_map<std::string_view, NodeIndex> index_of;
  index_of.reserve(nodes.size());
  // The first repeat in declaration order is refused before any dependency is resolved: for a, b,
  // b, a the error names b.
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (!index_of.emplace(nodes[i].node_id.view(), i).second)
      return base::err(invalid_config("workflow node id " + wire::debug_node_id(nodes[i].node_id) +
                                      " appears twice; node identity is unique within a DAG"));
  }
  std::vector<NodeRunState> states;
  states.reserve(nodes.size());
  for (const control::WorkflowNode& node : nodes) {
    NodeRunState& s = states.emplace_back();
    s.task = node.task;
    const control::LogicalAgentSpec* spec = node.run_spec ? &*node.run_spec : nullptr;
    // An explicit isolation or inheritance always beats the role default.
    s.role = spec && spec->role ? *spec->role : AgentRole::Custom;
    RoleDefaults d = role_defaults(s.role);
    s.isolation = spec && spec->isolation ? *spec->isolation : d.isolation;
    s.context_inheritance = spec && spec->context_inheritance ? *spec->context_inheritance : d.inheritance;
    // Metadata that is not an object, such as null or [1], is skipped. A metadata refusal comes
    // before this node's dependency checks.
    if (spec && spec->metadata.root().kind == json::Kind::Map) {
      auto r = read_metadata(node.node_id, spec->metadata.root(), s);
      if (!r) return base::err(std::move(r.error()));
    }
    // Order and repeats are kept: depending on c, b, c gives {2, 1, 2}.
    s.deps.reserve(node.depends_on.size());
    for (const wire::NodeId& dep : node.depends_on) {
      auto it = index_of.find(dep.view());
      if (it == index_of.end())
        return base::err(invalid_config("workflow node " + wire::debug_node_id(node.node_id) + " depends on " +
                                        wire::debug_node_id(dep) + ", which this DAG does not declare"));
      s.deps.push_back(it->second);
    }
  }
  // Cycles and self-dependencies are only found here, after every node is read.
  if (auto refusal = TaskGraph::validate(states)) return base::err(invalid_config(refusal->text()));
  return states;
}

base::Result<WorkflowRun, types::CoreError> WorkflowRun::create(std::vector<NodeRunState> states) {
  auto graph = TaskGraph::build(states);
  if (!graph) return base::err(std::move(graph.error()));
  WorkflowRun run;
  run.graph = std::move(*graph);
  run.node_states = NodeStates(std::move(states));
  // run.weights is still default-constructed here, so priorities use the default weights.
  run.graph.recompute_priorities(run.node_states, run.weights);
  run.graph.sweep_readiness(run.node_states);
  return run;
}

bool WorkflowRun::node_trust(std::string_view child_id) const {
  // The map is keyed by std::string, so the view is copied for the lookup. An unknown child, or
  // one mapped past the states, reads false.
  auto it = in_flight.find(std::string(child_id));
  if (it == in_flight.end() || it->second >= node_states.size()) return false;
  return node_states[it->second].trust == NodeTrust::Quarantined;
}

NodeCaptureView WorkflowRun::node_view(NodeIndex i) const {
  NodeCaptureView v;
  v.index = i;
  if (i < node_states.size()) v.state = node_states[i];
  if (i < graph.size()) {
    v.result = graph.node(i).result;
    v.status = graph.status(i);
  }
  if (auto it = iterations.find(i); it != iterations.end()) v.iterations_completed = it->second;
  // Only a Running node reports an agent; the scan over in_flight is linear and takes the first
  // child mapped to i.
  if (v.status == NodeStatus::Running) {
    for (const auto& [id, node] : in_flight) {
      if (node == i) {
        v.active_agent_id = id;
        break;
      }
    }
  }
  return v;
}

std::vector<NodeCaptureView> WorkflowRun::node_views(NodeIndex start, NodeIndex end) const {
  std::vector<NodeCaptureView> out;
  end = std::min<NodeIndex>(end, graph.size());
  for (NodeIndex i = start; i < end; ++i) out.push_back(node_view(i));
  return out;
}

std::vector<std::pair<NodeIndex, std::string>> WorkflowRun::in_flight_in_node_order() const {
  std::vector<std::pair<NodeIndex, std::string>> out;
  out.reserve(in_flight.size());
  for (const auto& [id, node] : in_flight) out.emplace_back(node, id);
  // Pairs sort by node, then by id, so the order does not depend on how the map was filled.
  std::sort(out.begin(), out.end());
  return out;
}

std::string WorkflowRun::child_task_id(NodeIndex index) const {
  std::string id = node_child_name(index, ordinal);
  // A loop absent from iterations is at iteration 0, so loop node 2 gives "wf-node2-i0".
  if (index < node_states.size() && node_states[index].kind.tag == NodeKindTag::Loop) {
    auto it = iterations.find(index);
    char buf[24];
    auto end = std::to_chars(buf, buf + sizeof buf, it == iterations.end() ? 0 : it->second).ptr;
    id.append("-i").append(buf, end);
  }
  return id;
}

const std::vector<NodeIndex>& TournamentIndex::of(const NodeStates& states) const {
  // A vector shorter than the one scanned means different states, so the cache restarts. Otherwise
  // only the states appended since the last call are scanned.
  if (states.size() < scanned_) {  // not the states it was built over
    scanned_ = 0;
    found_.clear();
  }
  for (; scanned_ < states.size(); ++scanned_)
    if (states[scanned_].kind.tag == NodeKindTag::Tournament) found_.push_back(scanned_);
  return found_;
}

NodeIndex WorkflowRun::append_node(NodeRunState state) {
  // node_states grows by one with each graph node, keeping state positions aligned with graph
  // indexes; node_view and the tournament code use the two interchangeably.
  NodeIndex i = graph.insert_node(state.task, state.deps);
  node_states.push_back(std::move(state));
  return i;
}

std::vector<NodeIndex> WorkflowRun::startable_tournaments(NodeIndex start, NodeIndex end) const {
  std::vector<NodeIndex> out;
  end = std::min<NodeIndex>({end, NodeIndex{graph.size()}, NodeIndex{node_states.size()}});
  for (NodeIndex i : tournament_nodes()) {
    // start_tournament adds the entry in tournaments, so a node is offered only until it is
    // started.
    if (i >= start && i < end && graph.status(i) == NodeStatus::Ready && !tournaments.contains(i)) out.push_back(i);
  }
  return out;
}

void WorkflowRun::apply_node_outcome(NodeIndex t, const TournamentStep& step) {
  if (const auto* w = std::get_if<TournamentStep::Winner>(&step.v)) {
    complete_in_flight(t, w->name);
    return;
  }
  const auto& round = std::get<TournamentStep::Round>(step.v);
  std::vector<NodeIndex> judges;
  judges.reserve(round.matches.size());
  // Each judge copies the tournament node's task and trust, has no dependencies, and records the
  // two entrants it decides between.
  for (const TournamentMatch& m : round.matches) {
    NodeRunState judge;
    if (t < node_states.size()) {
      judge.task = node_states[t].task;
      judge.trust = node_states[t].trust;
    }
    judge.role = AgentRole::Verify;
    judge.isolation = Isolation::ReadOnly;
    judge.context_inheritance = ContextInheritance::None;
    const NodeIndex j = append_node(std::move(judge));
    tournament_members[j] = t;
    judge_matches[j] = {m.a, m.b};
    judges.push_back(j);
  }
  // One recomputation after the inserts leaves the graph exactly as one per insert would:
  // each rebuilds the heap from nothing and priorities depend only on the structure.
  if (!judges.empty()) graph.recompute_priorities(node_states, weights);
  // Replaces any earlier round: winners get one empty slot per judge, and pending_judges starts at
  // the judge count. A round without matches leaves nothing pending.
  if (auto it = tournaments.find(t); it != tournaments.end()) {
    TournamentState& ts = it->second;
    ts.judges = std::move(judges);
    ts.winners.assign(ts.judges.size(), std::nullopt);
    ts.pending_judges = ts.judges.size();
  }
}

void WorkflowRun::complete_in_flight(NodeIndex t, std::optional<std::string> winner) {
  tournaments.erase(t);
  if (winner) {
    graph.complete_node(t, winner_result(std::move(*winner)));
  } else if (t < graph.size() && !is_finished(graph.status(t))) {
    graph.set_status(t, NodeStatus::Failed);
  }
  // Sweeping afterwards lets the dependents of t react to its new status.
  graph.sweep_readiness(node_states);
}

void WorkflowRun::start_tournament(NodeIndex t) {
  // node_states[t] is read without a check, so t must index a node run state.
  graph.set_status(t, NodeStatus::Running);
  const std::vector<control::LogicalTask>& tasks = node_states[t].kind.entrants;
  // With zero or one entrant task, the node goes straight from Running to Failed.
  if (tasks.size() < 2) {
    complete_in_flight(t, std::nullopt);
    return;
  }
  // Copied: appending node states may move the tournament node's own state.
  const std::vector<control::LogicalTask> entrant_tasks = tasks;
  const NodeTrust trust = node_states[t].trust;
  TournamentState ts;
  for (const control::LogicalTask& task : entrant_tasks) {
    NodeRunState e;
    e.task = task;
    e.trust = trust;
    e.context_inheritance = ContextInheritance::None;
    e.isolation = Isolation::ReadOnly;
    e.role = AgentRole::Custom;
    const NodeIndex i = append_node(std::move(e));
    tournament_members[i] = t;
    ts.entrants.push_back(i);
  }
  graph.recompute_priorities(node_states, weights);
  ts.pending_entrants = ts.entrants.size();
  tournaments[t] = std::move(ts);
}

}  // namespace kernel::orchestration
