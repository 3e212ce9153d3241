// The task graph of a running workflow: one node per workflow node, edges from each
// node's dependencies, a status per node and a prioritised heap of the ready nodes; and
// the node run state, the settings of one workflow node kept beside its graph node.
//
// Everything here is a value: a graph copies and compares by content, so the kernel can
// take a copy before an input and restore it when the input is refused.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/workflow.hpp"
#include "base/cow_list.hpp"
#include "json/value.hpp"
#include "types/budget.hpp"
#include "types/capability.hpp"
#include "types/core_error.hpp"
#include "types/loop.hpp"

namespace kernel::orchestration {

using base::CowList;

using NodeIndex = std::uint64_t;
using Score = __int128;

enum class NodeStatus : std::uint8_t {
  Pending = 0,
  Ready = 1,
  Running = 2,
  Completed = 3,
  CompletedPartial = 4,
  Failed = 5,
  SkippedUpstreamFailed = 6,
};
// "pending", "ready", ..., "skipped_upstream_failed".
std::string_view node_status_name(NodeStatus s);
inline bool is_finished(NodeStatus s) { return s >= NodeStatus::Completed; }

enum class ReadinessGating : std::uint8_t {
  RequireCompleted = 0,  // ready when every dependency finished; skipped on anything but completed
  ToleratePartial = 1,   // ready when every dependency finished; skipped on failed or skipped
  AnyOutcome = 2,        // ready when every dependency finished; never skipped
  Immediate = 3,         // ready at once, dependencies ignored
};

enum class NodeTrust : std::uint8_t { Trusted = 0, Quarantined = 1 };

struct ClassifyBranch {
  std::string name;
  std::vector<NodeIndex> targets;
  bool operator==(const ClassifyBranch&) const = default;
};

enum class NodeKindTag : std::uint8_t { Spawn = 0, Loop = 1, Classify = 2, Tournament = 3, Reduce = 4 };

// The kind of a node with its payload; only the payload of `tag` is meaningful.
struct NodeKind {
  NodeKindTag tag = NodeKindTag::Spawn;
  std::uint64_t max_iters = 0;                 // loop
  std::vector<ClassifyBranch> branches;        // classify
  std::vector<control::LogicalTask> entrants;  // tournament
  std::string reducer;                         // reduce
  bool operator==(const NodeKind&) const = default;

  static NodeKind spawn() { return {}; }
  static NodeKind loop(std::uint64_t max_iters);
  static NodeKind classify(std::vector<ClassifyBranch> branches);
  static NodeKind tournament(std::vector<control::LogicalTask> entrants);
  static NodeKind reduce(std::string reducer);
};

// The settings of one workflow node, at the same index as its graph node.
struct NodeRunState {
  NodeKind kind;
  control::LogicalTask task;
  std::vector<NodeIndex> deps;  // as declared: order and repetitions kept
  std::optional<std::uint64_t> token_budget;
  std::optional<std::uint32_t> max_turns;
  std::optional<std::uint64_t> max_wall_ms;
  std::optional<std::string> model_hint;
  std::optional<json::Json> output_schema;
  std::vector<types::Capability> requested_capabilities;
  std::optional<types::ResourceBudget> requested_budget;
  types::SchedulingFactors scheduling_factors;
  NodeTrust trust = NodeTrust::Trusted;
  control::ContextInheritance context_inheritance = control::ContextInheritance::None;
  control::Isolation isolation = control::Isolation::Shared;
  ReadinessGating gating = ReadinessGating::RequireCompleted;
  control::AgentRole role = control::AgentRole::Custom;
  bool operator==(const NodeRunState&) const = default;
};

// The node run states of a run: appended, never changed, shared between copies.
using NodeStates = CowList<NodeRunState>;

// The eight score weights, in this order: critical path, fanout (descendants), age,
// token cost, deadline, process priority, resource pressure, budget pressure.
struct Weights {
  std::int64_t critical_path = 1000000;
  std::int64_t fanout = 10000;
  std::int64_t age = 1000;
  std::int64_t token_cost = 1;
  std::int64_t deadline = 0;
  std::int64_t process_priority = 0;
  std::int64_t resource_pressure = 0;
  std::int64_t budget_pressure = 0;
  bool operator==(const Weights&) const = default;
};

struct NodePriority {
  std::uint64_t deadline_urgency = 0;
  std::uint64_t process_priority = 0;
  std::uint64_t resource_pressure = 0;
  std::uint64_t budget_pressure = 0;
  std::uint64_t critical_path = 0;
  std::uint64_t descendants = 0;
  std::uint64_t token_cost = 0;
  bool operator==(const NodePriority&) const = default;
};

// One heap entry. Preferred: greater score, then smaller sequence, then smaller index;
// the generation takes no part in the order (stale entries carry an older one).
struct ReadyEntry {
  Score score = 0;
  std::uint64_t sequence = 0;
  NodeIndex index = 0;
  std::uint64_t generation = 0;
  bool operator==(const ReadyEntry&) const = default;
};
// True when `a` is preferred over `b`.
bool preferred(const ReadyEntry& a, const ReadyEntry& b);

struct GraphNode {
  std::optional<types::LoopResult> result;  // the finished child's loop result
  control::LogicalTask task;
  std::vector<NodeIndex> deps;  // de-duplicated, first occurrence kept
  NodeIndex index = 0;
  NodeStatus status = NodeStatus::Pending;
  bool operator==(const GraphNode&) const = default;
};

class TaskGraph {
 public:
  TaskGraph() = default;

  // Validates the node run states (first failure wins, node by node: loop bound, classify
  // branches, tournament entrants, then each dependency), inserts them in order and rejects
  // cycles. Forward references are allowed.
  static base::Result<TaskGraph, types::CoreError> build(const std::vector<NodeRunState>& states);
  // The checks of `build` without building: the same first refusal, none when valid.
  static std::optional<types::CoreError> validate(const std::vector<NodeRunState>& states);

  // Appends a node; returns its index. A node without dependencies is ready at once.
  NodeIndex insert_node(control::LogicalTask task, std::vector<NodeIndex> deps);

  // Kahn's order over a stack (the most recently released node first), or the cycle error.
  base::Result<std::vector<NodeIndex>, types::CoreError> topological_order() const;

  // Recomputes every priority (critical path, distinct descendants, the node run state's
  // factors and token budget), installs the weights and rebuilds the heap from the ready
  // nodes in index order without new sequences.
  void recompute_priorities(const NodeStates& states, const Weights& weights);

  // Pushes one entry for the node with its current score, sequence and generation.
  void push_ready(NodeIndex index);
  // Makes a node ready (from any status but ready); out-of-range indexes are ignored.
  void mark_ready(NodeIndex index);
  // A full completion: stores the result and releases dependents whose last pending
  // dependency this was. Ignored for an out-of-range or finished node.
  void complete_node(NodeIndex index, types::LoopResult result);
  // Records a finished child's result by its termination, then sweeps readiness.
  void finish_node(NodeIndex index, types::LoopResult result, const NodeStates& states);
  // Makes pending nodes ready or skips them by their gating until nothing changes.
  void sweep_readiness(const NodeStates& states);

  // Sets a node's status (the scheduler's launches and refusals, the end of a workflow).
  // Out-of-range indexes are ignored.
  void set_status(NodeIndex index, NodeStatus status);

  // Lays recorded progress over a freshly built graph (a checkpoint rebuild): each node
  // takes its status and result; pending counts are re-derived (a dependency counts until
  // it is completed); the ready queue is rebuilt from nothing: generations, ready stamps,
  // the push sequence and the ready clock restart at 0, and each ready node, in index
  // order, gets generation 1, stamp 0 and the next sequence. Both lists must have one entry
  // per node.
  void restore_progress(const std::vector<NodeStatus>& statuses, std::vector<std::optional<types::LoopResult>> results);

  // Lays a carried ready queue over a restored graph: every node's ready stamp, the
  // sequence of each ready node's entry (one entry each, at generation 1), the push
  // sequence and the ready clock, as the live graph held them.
  void restore_ready_queue(const std::vector<std::uint64_t>& stamps, const std::vector<std::uint64_t>& sequences,
                           std::uint64_t push_sequence, std::uint64_t ready_clock);
  // The sequence of each ready node's valid queue entry; 0 for every other node.
  std::vector<std::uint64_t> ready_sequences() const;

  // The valid heap entries in pop order (score descending, sequence ascending, index
  // ascending); invalid and stale entries are dropped from the heap, the rest stay queued.
  std::vector<NodeIndex> drain_ready();
  // Whether a ready node is queued (one the last step could not launch, or released since).
  bool has_ready() const;
  // Advances the ready clock by one, saturating.
  void tick();

  void reserve(std::size_t n);
  std::size_t size() const { return nodes_.size(); }
  const CowList<GraphNode>& nodes() const { return nodes_; }
  const GraphNode& node(NodeIndex i) const { return nodes_[i]; }
  NodeStatus status(NodeIndex i) const { return nodes_[i].status; }
  const std::vector<std::uint64_t>& pending_counts() const { return pending_counts_; }
  const CowList<std::vector<NodeIndex>>& dependents() const { return dependents_; }
  // The queued entries, stale ones included, in no particular order.
  const std::vector<ReadyEntry>& ready_heap() const { return ready_heap_; }
  const std::vector<std::uint64_t>& generations() const { return generations_; }
  const std::vector<std::uint64_t>& ready_stamps() const { return ready_stamps_; }
  const CowList<NodePriority>& priorities() const { return priorities_; }
  std::uint64_t push_sequence() const { return push_sequence_; }
  std::uint64_t ready_clock() const { return ready_clock_; }
  const Weights& weights() const { return weights_; }

  // The score of a node as `push_ready` computes it now.
  Score score_of(NodeIndex index) const;

  // By content; the sweep's work list is a cache of what may change and takes no part.
  bool operator==(const TaskGraph& o) const;

 private:
  void make_ready(NodeIndex index);
  // A queue entry that still stands for its ready node (not stale, not superseded).
  bool live_entry(const ReadyEntry& e) const;
  void compute_shape(std::vector<std::uint64_t>& cp, std::vector<std::uint64_t>& desc) const;
  void dirty_dependents(NodeIndex index);

  // Per node; the lists whose entries are large or rarely change share storage between
  // copies of the graph.
  CowList<GraphNode> nodes_;
  std::vector<std::uint64_t> pending_counts_;
  CowList<std::vector<NodeIndex>> dependents_;
  // The ready queue: entries [0, heap_sorted_) are in pop order, the rest were pushed
  // since the last drain. Its storage order is not part of the graph's value.
  std::vector<ReadyEntry> ready_heap_;
  std::size_t heap_sorted_ = 0;
  std::vector<std::uint64_t> generations_;
  std::vector<std::uint64_t> ready_stamps_;
  CowList<NodePriority> priorities_;
  std::uint64_t push_sequence_ = 0;
  std::uint64_t ready_clock_ = 0;
  Weights weights_;
  // Pending nodes whose readiness may have changed since the last sweep: the nodes whose
  // dependencies changed status and the nodes inserted since. Every other pending node
  // was examined by a sweep that saw its dependencies as they are now.
  std::vector<NodeIndex> dirty_;
  // Set by a recomputation, cleared by an insertion: the priorities' critical paths and
  // descendant counts match the structure. A cache: no part of the graph's value.
  bool shape_known_ = false;
};

}  // namespace kernel::orchestration
