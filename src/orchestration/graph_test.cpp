/*
 * Unit tests for TaskGraph. The tests build graphs from NodeRunState vectors, then check
 * validation messages and which one wins, initial readiness, Kahn order, priority figures, 128-bit
 * scores, ready-heap tie rules, how finish_node maps terminations to statuses and spreads skips
 * through the gating modes, copy independence and restore_progress. Two randomized tests check the
 * graph against an independent computation. One is a plain reachability search for descendant
 * counts. The other is a literal Model of sweep and drain, which must give the same statuses and
 * ready orders step by step. The helpers node, ended and build_error keep each case to one line.
 */
#include "orchestration/graph.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace kernel::orchestration {
namespace {

using types::TerminationReason;

// Builds a node with a fixed goal, the given deps and gating; RequireCompleted is the default, so
// most cases state only their deps.
NodeRunState node(std::vector<NodeIndex> deps, ReadinessGating g = ReadinessGating::RequireCompleted) {
  NodeRunState s;
  s.task.goal = "g";
  s.deps = std::move(deps);
  s.gating = g;
  return s;
}

// A LoopResult carrying only a termination reason, which is the only field these tests vary when
// finishing or completing nodes.
types::LoopResult ended(TerminationReason t) {
  types::LoopResult r;
  r.termination = t;
  return r;
}

// Returns an empty string when build succeeds and the error text otherwise, so passing and failing
// rows compare the same way.
std::string build_error(const std::vector<NodeRunState>& states) {
  auto g = TaskGraph::build(states);
  return g ? "" : g.error().text();
}

// Each row either builds (empty want) or fails with the first message the checks reach; several
// rows break two rules at once to pin down which check is reported.
TEST(TaskGraphBuild, ValidationMessagesInOrder) {
  ClassifyBranch to1{"yes", {1}};
  ClassifyBranch to9{"far", {9}};
  std::vector<control::LogicalTask> one(1);
  std::vector<control::LogicalTask> two(2);
  auto with_kind = [](NodeRunState s, NodeKind k) {
    s.kind = std::move(k);
    return s;
  };
  struct Row {
    const char* name;
    std::vector<NodeRunState> states;
    std::string want;
  };
  // In the loop row, node 0 depends on itself and on missing node 7, yet the max_iters=0 message
  // wins; in the next row, self-dependency beats the out-of-range dep.
  std::vector<Row> rows = {
      {"empty", {}, ""},
      {"loop bound before bad deps", {with_kind(node({0, 7}), NodeKind::loop(0))},
       "invalid configuration: node 0 is a loop with max_iters=0 (would never run)"},
      {"self before range", {node({0, 1})}, "invalid configuration: node 0 depends on itself"},
      {"range", {node({1})}, "invalid configuration: node 0 depends on out-of-range node 1 (have 1)"},
      {"classify target out of range", {with_kind(node({}), NodeKind::classify({to9}))},
       "invalid configuration: classify node 0 branch 'far' references out-of-range node 9"},
      {"classify target must depend", {with_kind(node({}), NodeKind::classify({to1})), node({})},
       "invalid configuration: classify node 0 branch 'yes' node 1 must depends_on 0"},
      {"classify ok", {with_kind(node({}), NodeKind::classify({to1})), node({0})}, ""},
      {"tournament of one", {with_kind(node({}), NodeKind::tournament(one))},
       "invalid configuration: tournament node 0 needs at least 2 entrants (have 1)"},
      {"tournament of two", {with_kind(node({}), NodeKind::tournament(two))}, ""},
      // The cycle is reported only after every node passed its own checks.
      {"cycle after per-node checks", {node({1}), node({0}), node({2})},
       "invalid configuration: node 2 depends on itself"},
      {"cycle", {node({1}), node({0})}, "orchestration cycle detected in task graph"},
      {"forward reference", {node({2, 1}), node({}), node({})}, ""},
  };
  for (const Row& r : rows) EXPECT_EQ(build_error(r.states), r.want) << r.name;
}

TEST(TaskGraphBuild, ForwardReferencesAndDuplicateDeps) {
  // A depends on C and B (C listed twice); B and C are ready at once.
  auto g = TaskGraph::build({node({2, 1, 2}), node({}), node({})}).value();
  EXPECT_EQ(g.status(0), NodeStatus::Pending);
  EXPECT_EQ(g.status(1), NodeStatus::Ready);
  EXPECT_EQ(g.status(2), NodeStatus::Ready);
  // Duplicate deps are collapsed keeping first occurrences, so {2, 1, 2} becomes {2, 1} and the
  // pending count is 2, not 3.
  EXPECT_EQ(g.node(0).deps, (std::vector<NodeIndex>{2, 1}));
  EXPECT_EQ(g.pending_counts()[0], 2u);
  EXPECT_EQ(g.dependents()[2], (std::vector<NodeIndex>{0}));

  // Node 0 listed twice counts as one pending edge, so a single completion of 0 makes node 1
  // ready.
  auto dup = TaskGraph::build({node({}), node({0, 0})}).value();
  EXPECT_EQ(dup.pending_counts()[1], 1u);
  dup.complete_node(0, ended(TerminationReason::Completed));
  EXPECT_EQ(dup.status(1), NodeStatus::Ready);
}

TEST(TaskGraphBuild, KahnOrderTakesTheLastReleasedFirst) {
  // 0 and 1 are roots; 2 and 3 depend on 0; 4 on 1.
  auto g = TaskGraph::build({node({}), node({}), node({0}), node({0}), node({1})}).value();
  // Stack seeded [0, 1]: 1 first, releasing 4; then 4; then 0 releasing 2, 3; 3 then 2.
  EXPECT_EQ(g.topological_order().value(), (std::vector<NodeIndex>{1, 4, 0, 3, 2}));
  // An empty graph yields an empty order, not an error.
  EXPECT_TRUE(TaskGraph::build({}).value().topological_order().value().empty());
}

TEST(TaskGraphPriority, ChainOutranksASingleNode) {
  std::vector<NodeRunState> s = {node({}), node({0}), node({1}), node({})};
  auto g = TaskGraph::build(s).value();
  g.recompute_priorities(NodeStates(s), Weights{});
  // Node 0 heads the chain 0 -> 1 -> 2, giving a critical path of 3 nodes and 2 descendants; the
  // lone node 3 has path 1 and none.
  EXPECT_EQ(g.priorities()[0].critical_path, 3u);
  EXPECT_EQ(g.priorities()[0].descendants, 2u);
  EXPECT_EQ(g.priorities()[3].critical_path, 1u);
  // Both roots are ready, and the longer chain ranks node 0 first.
  EXPECT_EQ(g.drain_ready(), (std::vector<NodeIndex>{0, 3}));
}

TEST(TaskGraphPriority, RecomputationFollowsInsertedNodes) {
  std::vector<NodeRunState> s = {node({}), node({0})};
  auto g = TaskGraph::build(s).value();
  g.recompute_priorities(NodeStates(s), Weights{});
  EXPECT_EQ(g.priorities()[0].critical_path, 2u);
  g.recompute_priorities(NodeStates(s), Weights{});  // nothing inserted: same figures
  EXPECT_EQ(g.priorities()[0].descendants, 1u);
  // s is extended first, so the states handed to recompute_priorities cover the new index 2.
  s.push_back(node({1}));
  g.insert_node(s.back().task, s.back().deps);
  g.recompute_priorities(NodeStates(s), Weights{});
  // The chain is now 0 -> 1 -> 2, so node 0's path grows from 2 to 3 and its descendants from 1 to
  // 2.
  EXPECT_EQ(g.priorities()[0].critical_path, 3u);
  EXPECT_EQ(g.priorities()[0].descendants, 2u);
  EXPECT_EQ(g.priorities()[2].critical_path, 1u);
}

TEST(TaskGraphPriority, DescendantsCountDistinctNodes) {
  // Diamond 0 -> {1, 2} -> 3: node 3 is reached twice but counted once.
  std::vector<NodeRunState> s = {node({}), node({0}), node({0}), node({1, 2})};
  auto g = TaskGraph::build(s).value();
  g.recompute_priorities(NodeStates(s), Weights{});
  EXPECT_EQ(g.priorities()[0].descendants, 3u);
  EXPECT_EQ(g.priorities()[0].critical_path, 3u);
  // Node 1 reaches only node 3; node 2 is a sibling, not a descendant.
  EXPECT_EQ(g.priorities()[1].descendants, 1u);
}

TEST(TaskGraphPriority, DescendantsMatchAReachabilitySearch) {
  // Large enough that the count runs over several blocks of target nodes.
  std::mt19937_64 rng(99);
  const NodeIndex n = 6000;
  std::vector<NodeIndex> rank(n);
  for (NodeIndex i = 0; i < n; ++i) rank[i] = i;
  std::shuffle(rank.begin(), rank.end(), rng);
  std::vector<NodeRunState> s(n, node({}));
  std::vector<NodeIndex> at(n);  // node at each position of the random order
  // at inverts rank: rank[i] is node i's position, and at[p] is the node placed at position p.
  for (NodeIndex i = 0; i < n; ++i) at[rank[i]] = i;
  // Each node gets 0 to 3 deps drawn from earlier positions, so the graph is acyclic while indices
  // point both ways; repeated draws give duplicate deps.
  for (NodeIndex p = 1; p < n; ++p)
    for (int k = 0, m = static_cast<int>(rng() % 4); k < m; ++k) s[at[p]].deps.push_back(at[rng() % p]);
  auto g = TaskGraph::build(s).value();
  g.recompute_priorities(NodeStates(s), Weights{});
  // Reverse edges for the reference search; duplicate edges are harmless because seen filters
  // them.
  std::vector<std::vector<NodeIndex>> dependents(n);
  for (NodeIndex i = 0; i < n; ++i)
    for (NodeIndex d : s[i].deps) dependents[d].push_back(i);
  // seen[c] == i + 1 marks nodes visited from start i, so the array needs no reset between starts;
  // the +1 keeps 0 meaning unvisited for start 0.
  std::vector<std::uint32_t> seen(n, 0);
  // Only every seventh node is used as a start for the reference count.
  for (NodeIndex i = 0; i < n; i += 7) {
    std::vector<NodeIndex> stack = {i};
    std::uint64_t count = 0;
    while (!stack.empty()) {
      NodeIndex x = stack.back();
      stack.pop_back();
      for (NodeIndex c : dependents[x])
        if (seen[c] != i + 1) {
          seen[c] = static_cast<std::uint32_t>(i + 1);
          ++count;
          stack.push_back(c);
        }
    }
    ASSERT_EQ(g.priorities()[i].descendants, count) << i;
  }
}

TEST(TaskGraphPriority, ScoreUsesEveryWeightIn128Bits) {
  std::vector<NodeRunState> s = {node({})};
  s[0].token_budget = 7;
  s[0].scheduling_factors = {UINT64_MAX, 2, 3, 4};
  auto g = TaskGraph::build(s).value();
  Weights w{1, 1, 1, 5, 1000000000, 10, 100, 1000};
  g.recompute_priorities(NodeStates(s), w);
  // Score holds 10^9 * UINT64_MAX without overflow. Expected: a unit weight times the critical
  // path of 1, plus the four scheduling factors times 10^9, 10, 100 and 1000, minus token budget 7
  // at weight 5. Descendants and age are 0 here.
  Score want = Score{1} * 1 + Score{1000000000} * UINT64_MAX + 10 * 2 + 100 * 3 + 1000 * 4 - 5 * 7;
  EXPECT_TRUE(g.score_of(0) == want);
  // The node is ready, so its heap entry must carry the recomputed score too.
  EXPECT_TRUE(g.ready_heap().front().score == want);
}

TEST(TaskGraphPriority, ReadyTies) {
  // Equal leaves made ready one after another: the first made ready wins; after a
  // recomputation all carry one sequence and the lower index wins.
  std::vector<NodeRunState> s = {node({}), node({}), node({0}), node({1})};
  auto g = TaskGraph::build(s).value();
  g.recompute_priorities(NodeStates(s), Weights{});
  g.set_status(0, NodeStatus::Running);
  g.set_status(1, NodeStatus::Running);
  // Node 1 completes before node 0, so node 3 is made ready first and wins the tie against node 2.
  g.complete_node(1, ended(TerminationReason::Completed));
  g.complete_node(0, ended(TerminationReason::Completed));
  EXPECT_EQ(g.drain_ready(), (std::vector<NodeIndex>{3, 2}));
  // After recomputation, both entries carry one sequence, so the lower index 2 comes first.
  g.recompute_priorities(NodeStates(s), Weights{});
  EXPECT_EQ(g.drain_ready(), (std::vector<NodeIndex>{2, 3}));
}

TEST(TaskGraphPriority, OlderReadyStampWins) {
  std::vector<NodeRunState> s = {node({}), node({}), node({1}), node({0})};
  auto g = TaskGraph::build(s).value();
  g.recompute_priorities(NodeStates(s), Weights{});
  g.complete_node(0, ended(TerminationReason::Completed));  // node 3 ready at clock 0
  g.tick();
  g.complete_node(1, ended(TerminationReason::Completed));  // node 2 ready at clock 1
  // Base scores are equal, but the age term subtracts weight times the ready stamp, so node 3
  // (stamp 0) outscores node 2 (stamp 1).
  EXPECT_EQ(g.drain_ready(), (std::vector<NodeIndex>{3, 2}));
}

TEST(TaskGraphFinish, ByTermination) {
  struct Row {
    TerminationReason t;
    NodeStatus want;
  };
  // Only Completed maps to Completed, and UserAbort and Error map to Failed; every other listed
  // reason is a partial completion.
  const Row rows[] = {
      {TerminationReason::Completed, NodeStatus::Completed},
      {TerminationReason::MaxTurns, NodeStatus::CompletedPartial},
      {TerminationReason::TokenBudget, NodeStatus::CompletedPartial},
      {TerminationReason::Timeout, NodeStatus::CompletedPartial},
      {TerminationReason::MilestoneExceeded, NodeStatus::CompletedPartial},
      {TerminationReason::ContextOverflow, NodeStatus::CompletedPartial},
      {TerminationReason::NoProgress, NodeStatus::CompletedPartial},
      {TerminationReason::UserAbort, NodeStatus::Failed},
      {TerminationReason::Error, NodeStatus::Failed},
  };
  for (const Row& r : rows) {
    std::vector<NodeRunState> s = {node({})};
    auto g = TaskGraph::build(s).value();
    // Each row uses a fresh one-node graph with the node set Running before it is finished.
    g.set_status(0, NodeStatus::Running);
    g.finish_node(0, ended(r.t), NodeStates(s));
    EXPECT_EQ(g.status(0), r.want) << static_cast<int>(r.t);
    ASSERT_TRUE(g.node(0).result.has_value());
    EXPECT_EQ(g.node(0).result->termination, r.t);
  }
}

TEST(TaskGraphFinish, PartialCascadesThroughGatings) {
  using G = ReadinessGating;
  // 0 ends partial. 1 require_completed -> skipped; 2 tolerate_partial -> ready;
  // 3 any_outcome -> ready; 4 (require, on 1) and 5 (tolerate, on 1) skipped in the same
  // sweep; 6 (any_outcome, on 1) ready; 7 immediate stays ready.
  std::vector<NodeRunState> s = {node({}),          node({0}, G::RequireCompleted), node({0}, G::ToleratePartial),
                                 node({0}, G::AnyOutcome), node({1}, G::RequireCompleted), node({1}, G::ToleratePartial),
                                 node({1}, G::AnyOutcome), node({1}, G::Immediate)};
  auto g = TaskGraph::build(s).value();
  // The first sweep readies Immediate node 7 even though its dependency, node 1, is still pending.
  g.sweep_readiness(NodeStates(s));
  EXPECT_EQ(g.status(7), NodeStatus::Ready);
  g.set_status(0, NodeStatus::Running);
  g.finish_node(0, ended(TerminationReason::Timeout), NodeStates(s));
  const NodeStatus want[] = {NodeStatus::CompletedPartial,      NodeStatus::SkippedUpstreamFailed, NodeStatus::Ready,
                             NodeStatus::Ready,                 NodeStatus::SkippedUpstreamFailed,
                             NodeStatus::SkippedUpstreamFailed, NodeStatus::Ready,                 NodeStatus::Ready};
  for (NodeIndex i = 0; i < 8; ++i) EXPECT_EQ(g.status(i), want[i]) << i;
}

TEST(TaskGraphFinish, FinishedNodesKeepTheirResult) {
  std::vector<NodeRunState> s = {node({}), node({0})};
  auto g = TaskGraph::build(s).value();
  // Node 0 fails straight from Ready, and its RequireCompleted dependent is skipped.
  g.finish_node(0, ended(TerminationReason::Error), NodeStates(s));
  EXPECT_EQ(g.status(1), NodeStatus::SkippedUpstreamFailed);
  // Snapshot copy: every later call must leave the graph equal to it.
  auto before = g;
  g.complete_node(0, ended(TerminationReason::Completed));
  g.finish_node(0, ended(TerminationReason::Timeout), NodeStates(s));
  // Index 99 lies outside the two-node graph; both calls on it must change nothing.
  g.complete_node(99, ended(TerminationReason::Completed));
  g.mark_ready(99);
  EXPECT_EQ(g, before);
}

TEST(TaskGraphFinish, MarkReadyRerunsAFinishedNode) {
  // A loop node completed, made ready again and completed twice: its dependent's pending
  // count stays at 0 instead of wrapping.
  std::vector<NodeRunState> s = {node({}), node({0})};
  auto g = TaskGraph::build(s).value();
  g.complete_node(0, ended(TerminationReason::Completed));
  EXPECT_EQ(g.status(1), NodeStatus::Ready);
  const auto gen = g.generations()[0];
  // mark_ready bumps the generation, so any older heap entry for node 0 becomes stale.
  g.mark_ready(0);
  EXPECT_EQ(g.status(0), NodeStatus::Ready);
  EXPECT_EQ(g.generations()[0], gen + 1);
  g.complete_node(0, ended(TerminationReason::Completed));
  // The second completion would decrement node 1's count again; it must stay at 0.
  EXPECT_EQ(g.pending_counts()[1], 0u);
  EXPECT_EQ(g.status(1), NodeStatus::Ready);
}

TEST(TaskGraphDrain, StaleEntriesAreDropped) {
  std::vector<NodeRunState> s = {node({}), node({})};
  auto g = TaskGraph::build(s).value();
  g.mark_ready(0);  // already ready: nothing
  EXPECT_EQ(g.ready_heap().size(), 2u);
  g.set_status(0, NodeStatus::Running);
  g.set_status(0, NodeStatus::Failed);
  g.mark_ready(0);  // a second entry with a newer generation
  EXPECT_EQ(g.ready_heap().size(), 3u);
  // The first entry for node 0 has an old generation and is dropped; the valid entries for 1 and 0
  // stay, leaving 2 in the heap.
  EXPECT_EQ(g.drain_ready(), (std::vector<NodeIndex>{1, 0}));
  EXPECT_EQ(g.ready_heap().size(), 2u);
}

TEST(TaskGraphValue, ACopyNeverSeesItsOriginalsLaterChanges) {
  // More nodes than one storage chunk, so copies share several chunks.
  std::vector<NodeRunState> s;
  for (NodeIndex i = 0; i < 150; ++i) s.push_back(node(i ? std::vector<NodeIndex>{i - 1} : std::vector<NodeIndex>{}));
  const NodeStates states(s);
  auto g = TaskGraph::build(s).value();
  g.recompute_priorities(states, Weights{});
  const TaskGraph before = g;
  TaskGraph copy = g;
  EXPECT_EQ(copy, g);
  copy.finish_node(0, ended(TerminationReason::Error), states);
  copy.insert_node(control::LogicalTask{"late", {}, {}, {}}, {149});
  // Failing node 0 skips the whole chain down to node 149 in the copy.
  EXPECT_EQ(copy.status(149), NodeStatus::SkippedUpstreamFailed);
  EXPECT_EQ(g, before);
  EXPECT_EQ(g.status(0), NodeStatus::Ready);
  EXPECT_EQ(g.status(149), NodeStatus::Pending);
  // The dependent added by insert_node exists only in the copy.
  EXPECT_EQ(g.dependents()[149].size(), 0u);
  EXPECT_FALSE(copy == g);
  // And the other way round.
  g.complete_node(0, ended(TerminationReason::Completed));
  EXPECT_EQ(copy.status(0), NodeStatus::Failed);
  EXPECT_FALSE(copy.node(0).result->termination == TerminationReason::Completed);
}

TEST(TaskGraphRestore, ProgressOverAFreshGraph) {
  // 0 completed_partial, 1 pending on 0, 2 and 3 ready, 4 completed, 5 pending on 4.
  std::vector<NodeRunState> s = {node({}), node({0}), node({}), node({}), node({}), node({4}, ReadinessGating::AnyOutcome)};
  auto g = TaskGraph::build(s).value();
  g.recompute_priorities(NodeStates(s), Weights{});
  // tick moves the clock to 1; restore_progress must set it back to 0.
  g.tick();
  types::LoopResult done = ended(TerminationReason::Completed);
  g.restore_progress({NodeStatus::CompletedPartial, NodeStatus::Pending, NodeStatus::Ready, NodeStatus::Ready,
                      NodeStatus::Completed, NodeStatus::Pending},
                     {ended(TerminationReason::Timeout), {}, {}, {}, done, {}});
  // Node 1 keeps a count of 1 because node 0 ended partial, not completed; node 5 drops to 0
  // because node 4 completed.
  EXPECT_EQ(g.pending_counts(), (std::vector<std::uint64_t>{0, 1, 0, 0, 0, 0}));
  // Each of the two restored ready nodes gets a new generation and one push, hence generations of
  // 1 and a push sequence of 2.
  EXPECT_EQ(g.generations(), (std::vector<std::uint64_t>{0, 0, 1, 1, 0, 0}));
  EXPECT_EQ(g.push_sequence(), 2u);
  EXPECT_EQ(g.ready_clock(), 0u);
  EXPECT_EQ(g.node(4).result, done);
  EXPECT_EQ(g.drain_ready(), (std::vector<NodeIndex>{2, 3}));
  // The next sweep sees every node: 1 is skipped behind the partial result, 5 is ready.
  g.sweep_readiness(NodeStates(s));
  EXPECT_EQ(g.status(1), NodeStatus::SkippedUpstreamFailed);
  EXPECT_EQ(g.status(5), NodeStatus::Ready);
}

TEST(TaskGraphSweep, ReverseChainFailingAtItsHeadSkipsEveryNode) {
  // Node k depends on node k + 1; the head is the last node.
  const NodeIndex n = 2000;
  std::vector<NodeRunState> s;
  for (NodeIndex k = 0; k < n; ++k) s.push_back(node(k + 1 < n ? std::vector<NodeIndex>{k + 1} : std::vector<NodeIndex>{}));
  auto g = TaskGraph::build(s).value();
  // Each node lies before its dependency, so a single index-order pass would skip only node 1998;
  // after this one call, all 1999 must be skipped.
  g.finish_node(n - 1, ended(TerminationReason::Error), NodeStates(s));
  for (NodeIndex k = 0; k + 1 < n; ++k) ASSERT_EQ(g.status(k), NodeStatus::SkippedUpstreamFailed) << k;
}

// A literal model of the sweep (full passes until nothing changes) and of the drain
// (pop every entry): the graph must produce the same statuses and ready orders.
struct Model {
  std::vector<NodeStatus> status;
  std::vector<std::vector<NodeIndex>> dependents;
  // Per node: remaining completed-dep count, ready generation, and the clock value when last made
  // ready.
  std::vector<std::uint64_t> pending, gen, stamp;
  std::vector<ReadyEntry> heap;
  // seq numbers every push; the test advances clock in step with tick.
  std::uint64_t seq = 0, clock = 0;
  std::vector<Score> base;  // score without the age term

  // Mirrors making a node ready: a new generation and stamp, one more sequence, and an entry whose
  // score drops by age_weight per clock unit of its stamp.
  void ready(NodeIndex i, std::int64_t age_weight) {
    status[i] = NodeStatus::Ready;
    ++gen[i];
    stamp[i] = clock;
    ++seq;
    heap.push_back({base[i] - Score{age_weight} * stamp[i], seq, i, gen[i]});
  }
  // Only completion decrements dependents. The count clamps at 0, so a rerun cannot wrap it, and a
  // still-Pending dependent becomes ready when its count reaches 0.
  void complete(NodeIndex i, std::int64_t aw) {
    // A finished node keeps its status, as the graph does.
    if (is_finished(status[i])) return;
    status[i] = NodeStatus::Completed;
    for (NodeIndex c : dependents[i]) {
      auto before = pending[c];
      if (before > 0) pending[c] = before - 1;
      if (before == 1 && status[c] == NodeStatus::Pending) ready(c, aw);
    }
  }
  // Repeats full index-order passes until one pass changes nothing, so readiness and skips settle
  // whatever the index order of a chain.
  void sweep(const std::vector<NodeRunState>& s, std::int64_t aw) {
    for (bool changed = true; changed;) {
      changed = false;
      for (NodeIndex j = 0; j < s.size(); ++j) {
        if (status[j] != NodeStatus::Pending) continue;
        // Immediate nodes become ready without looking at their deps.
        if (s[j].gating == ReadinessGating::Immediate) {
          ready(j, aw);
          changed = true;
          continue;
        }
        bool skip = false, all = true;
        for (NodeIndex d : s[j].deps) {
          auto ds = status[d];
          // Relies on the status order: anything past Completed breaks RequireCompleted, and
          // anything past CompletedPartial breaks ToleratePartial; AnyOutcome never skips.
          if (s[j].gating == ReadinessGating::RequireCompleted && ds > NodeStatus::Completed) skip = true;
          if (s[j].gating == ReadinessGating::ToleratePartial && ds > NodeStatus::CompletedPartial) skip = true;
          // all stays true only when every dep is finished, so a non-skipped node waits for all
          // its deps to end.
          if (!is_finished(ds)) all = false;
        }
        if (skip) {
          status[j] = NodeStatus::SkippedUpstreamFailed;
          changed = true;
        } else if (all) {
          ready(j, aw);
          changed = true;
        }
      }
    }
  }
  // Repeatedly pops the preferred entry, keeping only entries still Ready at their current
  // generation; the kept entries, in popped order, become the new heap and the result.
  std::vector<NodeIndex> drain() {
    std::vector<ReadyEntry> kept;
    while (!heap.empty()) {
      auto best = std::min_element(heap.begin(), heap.end(), preferred);
      ReadyEntry e = *best;
      heap.erase(best);
      if (status[e.index] == NodeStatus::Ready && e.generation == gen[e.index]) kept.push_back(e);
    }
    heap = kept;
    std::vector<NodeIndex> out;
    for (auto& e : kept) out.push_back(e.index);
    return out;
  }
};

TEST(TaskGraphSweep, MatchesTheLiteralPassesOnRandomGraphs) {
  std::mt19937_64 rng(12345);
  for (int round = 0; round < 150; ++round) {
    // Graph sizes range from 1 to 40 nodes.
    const NodeIndex n = 1 + rng() % 40;
    // A random order of positions makes forward references common and cycles impossible.
    std::vector<NodeIndex> rank(n);
    for (NodeIndex i = 0; i < n; ++i) rank[i] = i;
    std::shuffle(rank.begin(), rank.end(), rng);
    std::vector<NodeRunState> s;
    for (NodeIndex i = 0; i < n; ++i) {
      std::vector<NodeIndex> deps;
      for (NodeIndex j = 0; j < n; ++j)
        if (rank[j] < rank[i] && rng() % 4 == 0) deps.push_back(j);
      if (!deps.empty() && rng() % 5 == 0) deps.push_back(deps.front());  // a repeated dependency
      // rng() % 4 is cast to one of the first four gating values.
      s.push_back(node(deps, static_cast<ReadinessGating>(rng() % 4)));
    }
    auto g = TaskGraph::build(s).value();
    g.recompute_priorities(NodeStates(s), Weights{});
    g.sweep_readiness(NodeStates(s));

    Model m;
    m.status.assign(n, NodeStatus::Pending);
    m.dependents.assign(n, {});
    m.pending.assign(n, 0);
    m.gen.assign(n, 0);
    m.stamp.assign(n, 0);
    for (NodeIndex i = 0; i < n; ++i) {
      const auto& p = g.priorities()[i];
      // The model assumes the default Weights give 10^6 per critical-path node and 10^4 per
      // descendant, with age weight 1000 passed below.
      m.base.push_back(Score{1000000} * p.critical_path + Score{10000} * p.descendants);
      // Uses the graph's deduplicated deps, so a repeated dependency counts once.
      m.pending[i] = g.node(i).deps.size();
      for (NodeIndex d : g.node(i).deps) m.dependents[d].push_back(i);
    }
    // Insertion order of the graph: roots made ready in index order, one sequence each;
    // the recomputation then re-pushes every ready node with the last sequence.
    for (NodeIndex i = 0; i < n; ++i)
      if (m.pending[i] == 0) m.ready(i, 1000);
    for (auto& e : m.heap) e.sequence = m.seq;
    m.sweep(s, 1000);

    for (int step = 0; step < 200; ++step) {
      auto got = g.drain_ready();
      auto want = m.drain();
      ASSERT_EQ(got, want) << "round " << round << " step " << step;
      // The graph's clock and the model's advance together once per step.
      g.tick();
      ++m.clock;
      for (NodeIndex i = 0; i < n; ++i) ASSERT_EQ(g.status(i), m.status[i]) << round << " " << step << " " << i;
      if (want.empty()) break;
      // Launch a few, then finish one of the running nodes by a random termination.
      const std::size_t launch = 1 + rng() % want.size();
      for (std::size_t k = 0; k < launch; ++k) {
        g.set_status(want[k], NodeStatus::Running);
        m.status[want[k]] = NodeStatus::Running;
      }
      std::vector<NodeIndex> running;
      for (NodeIndex i = 0; i < n; ++i)
        if (m.status[i] == NodeStatus::Running) running.push_back(i);
      const NodeIndex done = running[rng() % running.size()];
      // About one finish in three draws any of nine values; the rest use value 0, which the model
      // checks against Completed.
      const auto t = static_cast<TerminationReason>(rng() % 3 == 0 ? rng() % 9 : 0);
      g.finish_node(done, ended(t), NodeStates(s));
      if (t == TerminationReason::Completed) {
        m.complete(done, 1000);
      } else if (!is_finished(m.status[done])) {
        m.status[done] = (t == TerminationReason::UserAbort || t == TerminationReason::Error) ? NodeStatus::Failed
                                                                                              : NodeStatus::CompletedPartial;
      }
      m.sweep(s, 1000);
      if (rng() % 10 == 0) {  // re-run a finished node as a loop node would
        const NodeIndex again = done;
        g.mark_ready(again);
        // The model pushes only when the node is not already Ready, matching mark_ready doing
        // nothing for a ready node.
        if (m.status[again] != NodeStatus::Ready) m.ready(again, 1000);
      }
    }
  }
}

}  // namespace
}  // namespace kernel::orchestration
