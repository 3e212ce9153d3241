// The running form of one workflow: its task graph, one node run state per graph node,
// and the bookkeeping of children in flight, loop iterations and tournaments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "control/workflow.hpp"
#include "orchestration/graph.hpp"
#include "orchestration/tournament.hpp"
#include "types/core_error.hpp"
#include "types/loop.hpp"
#include "wire/errors.hpp"

namespace kernel::config {
struct ResolvedSchedulerPolicy;
}

namespace kernel::orchestration {

// The operation's eight configured weights, in the graph's order, widened to signed 64 bits.
Weights weights_of(const config::ResolvedSchedulerPolicy& policy);

// One node as checkpoint capture reads it.
struct NodeCaptureView {
  NodeIndex index = 0;
  NodeRunState state;
  std::optional<types::LoopResult> result;
  std::optional<std::string> active_agent_id;  // only while the node is running
  std::uint64_t iterations_completed = 0;
  NodeStatus status = NodeStatus::Pending;
  bool operator==(const NodeCaptureView&) const = default;
};

// The child task id of a node that is not a loop node, and the subject of notices about
// any node: "wf-node{index}" in the first workflow run of an operation, "wf{n}-node{index}"
// in its n-th run (n from 2).
std::string node_child_name(NodeIndex index, std::uint64_t ordinal = 1);

// The run ordinal and node index a child name of that form gives; none for any other name.
std::optional<std::pair<std::uint64_t, NodeIndex>> parse_node_child_name(std::string_view name);

// The positions of the tournament nodes among a run's node run states, found once per
// appended state (the states are only ever appended), so the scheduler step visits those
// nodes alone. Derived from the states: it takes no part in comparisons, and a run built
// afresh (a checkpoint rebuild) finds the same positions.
class TournamentIndex {
 public:
  const std::vector<NodeIndex>& of(const NodeStates& states) const;
  bool operator==(const TournamentIndex&) const { return true; }

 private:
  mutable std::size_t scanned_ = 0;
  mutable std::vector<NodeIndex> found_;
};

class WorkflowRun {
 public:
  TaskGraph graph;
  NodeStates node_states;
  std::unordered_map<std::string, NodeIndex> in_flight;  // child task id -> node
  std::unordered_map<NodeIndex, std::uint64_t> iterations;
  std::unordered_map<NodeIndex, TournamentState> tournaments;
  std::unordered_map<NodeIndex, NodeIndex> tournament_members;  // entrant or judge -> tournament
  std::unordered_map<NodeIndex, std::pair<std::string, std::string>> judge_matches;
  Weights weights;
  // The run's place among the operation's workflow runs (1 for the first); it names the
  // run's children.
  std::uint64_t ordinal = 1;
  TournamentIndex tournament_index;

  bool operator==(const WorkflowRun&) const = default;

  // The tournament nodes, in increasing index order.
  const std::vector<NodeIndex>& tournament_nodes() const { return tournament_index.of(node_states); }

  // Converts spec nodes into node run states: unique ids, role defaults, the metadata
  // keys, dependency ids to indexes, then the graph's own validation. Every refusal has
  // code invalid_config.
  static base::Result<std::vector<NodeRunState>, wire::KernelError> from_spec(
      const std::vector<control::WorkflowNode>& nodes);

  // Builds the graph (its refusal creates nothing), computes priorities with the default
  // weights and sweeps readiness.
  static base::Result<WorkflowRun, types::CoreError> create(std::vector<NodeRunState> states);

  // True when the in-flight child with this id runs a quarantined node.
  bool node_trust(std::string_view child_id) const;

  // The capture view of the nodes in [start, end), in index order (end is clamped to the
  // node count).
  std::vector<NodeCaptureView> node_views(NodeIndex start, NodeIndex end) const;
  NodeCaptureView node_view(NodeIndex index) const;

  // The children in flight with their nodes, in node order (then id). The map's own order
  // follows how it was filled, which differs between a live run and one rebuilt from a
  // checkpoint: whatever is built from the children in flight uses this order.
  std::vector<std::pair<NodeIndex, std::string>> in_flight_in_node_order() const;

  // The child task id of a node: its child name, followed by "-i{iterations}" for a loop.
  std::string child_task_id(NodeIndex index) const;

  // Appends a node run state and its graph node (dependencies as in the state), without
  // recomputing priorities. Returns the new index.
  NodeIndex append_node(NodeRunState state);

  // Tournament nodes that are ready and not started yet, in increasing index order, in
  // [start, end).
  std::vector<NodeIndex> startable_tournaments(NodeIndex start, NodeIndex end) const;

  // Installs a round as judge nodes, or completes tournament node `t` with the winner.
  void apply_node_outcome(NodeIndex t, const TournamentStep& step);
  // Ends tournament node `t`: completed with a winner's loop result, or failed without.
  void complete_in_flight(NodeIndex t, std::optional<std::string> winner);

  // Starts a ready tournament node: marks it running and adds one entrant node per
  // entrant task; with fewer than two entrant tasks it ends the node without winner.
  void start_tournament(NodeIndex t);
};

}  // namespace kernel::orchestration
