/*
 * Tests the bracket's pairing, byes, winner declaration and refusals on its own. Then it tests a
 * WorkflowRun hosting a tournament node. Starting the node spawns one entrant node per logical
 * task. Applying a Round step spawns judge nodes, and applying a Winner step completes the node
 * and readies its dependents. Ending without a winner fails the node and skips what depends on it.
 */
#include "orchestration/tournament.hpp"

#include <gtest/gtest.h>

#include "orchestration/run.hpp"

namespace kernel::orchestration {
namespace {

using Round = TournamentStep::Round;
using Winner = TournamentStep::Winner;

// Success maps to an empty string, so one EXPECT_EQ on the text covers both outcomes.
std::string error_of(const base::Result<TournamentStep, types::CoreError>& r) { return r ? "" : r.error().text(); }

TEST(Tournament, FiveEntrants) {
  // With five entrants, round 1 plays e0–e1 and e2–e3, and e4 gets the bye. The winners e1 and e2
  // plus e4 give three entrants, so e4 gets the bye again in round 2. Round 3 then plays e2
  // against e4.
  Tournament t{{"e0", "e1", "e2", "e3", "e4"}, {}, {}, 0, false};
  EXPECT_EQ(t.next_round(), (TournamentStep{Round{1, {{"e0", "e1", 0}, {"e2", "e3", 1}}}}));
  EXPECT_EQ(t.bye, "e4");
  EXPECT_EQ(t.record_round({"e1", "e2"}).value(), (TournamentStep{Round{2, {{"e1", "e2", 0}}}}));
  EXPECT_EQ(t.entrants, (std::vector<std::string>{"e1", "e2", "e4"}));
  EXPECT_EQ(t.bye, "e4");
  EXPECT_EQ(t.record_round({"e2"}).value(), (TournamentStep{Round{3, {{"e2", "e4", 0}}}}));
  EXPECT_FALSE(t.bye.has_value());
  EXPECT_EQ(t.record_round({"e4"}).value(), (TournamentStep{Winner{3, "e4"}}));
  EXPECT_TRUE(t.complete);
  EXPECT_EQ(error_of(t.record_round({"e4"})), "invalid configuration: tournament already complete");
}

TEST(Tournament, RefusalsLeaveTheRoundUnchanged) {
  Tournament t{{"a", "b"}, {}, {}, 0, false};
  t.next_round();
  // Snapshot taken before two refusals, a wrong winner count and a non-participant, to prove
  // neither one changed the state.
  const Tournament before = t;
  EXPECT_EQ(error_of(t.record_round({"a", "b"})), "invalid configuration: expected 1 winner(s) for round 1, got 2");
  EXPECT_EQ(error_of(t.record_round({"c"})), "invalid configuration: winner 'c' is not a participant in match 0");
  EXPECT_EQ(t, before);
  EXPECT_EQ(t.record_round({"b"}).value(), (TournamentStep{Winner{1, "b"}}));
}

// The goal set here is what spawned judge nodes copy.
NodeRunState spawn_node(std::vector<NodeIndex> deps = {}) {
  NodeRunState s;
  s.task.goal = "judge this";
  s.deps = std::move(deps);
  return s;
}

TEST(TournamentRun, StartRoundsAndWinner) {
  NodeRunState t = spawn_node();
  t.kind = NodeKind::tournament({control::LogicalTask{"a", {}, {}, {}}, control::LogicalTask{"b", {}, {}, {}},
                                 control::LogicalTask{"c", {}, {}, {}}});
  t.trust = NodeTrust::Quarantined;
  // Node 1 depends on the tournament node 0, so it waits for the tournament's outcome.
  auto run = WorkflowRun::create({t, spawn_node({0})}).value();
  EXPECT_EQ(run.startable_tournaments(0, 100), (std::vector<NodeIndex>{0}));
  run.start_tournament(0);
  EXPECT_EQ(run.graph.status(0), NodeStatus::Running);
  EXPECT_TRUE(run.startable_tournaments(0, 100).empty());
  const TournamentState& ts = run.tournaments.at(0);
  // The entrant nodes are appended after the two given nodes, taking indices 2 to 4 in task order.
  EXPECT_EQ(ts.entrants, (std::vector<NodeIndex>{2, 3, 4}));
  EXPECT_EQ(ts.pending_entrants, 3u);
  for (NodeIndex e : ts.entrants) {
    EXPECT_EQ(run.graph.status(e), NodeStatus::Ready);
    EXPECT_EQ(run.tournament_members.at(e), 0u);
    EXPECT_EQ(run.node_states[e].trust, NodeTrust::Quarantined);
    EXPECT_EQ(run.node_states[e].isolation, control::Isolation::ReadOnly);
    EXPECT_EQ(run.node_states[e].role, control::AgentRole::Custom);
  }
  EXPECT_EQ(run.node_states[3].task.goal, "b");

  // With three entrants, the bracket yields one match and leaves wf-node4 as the bye, so exactly
  // one judge node (5) is spawned.
  Tournament bracket{{"wf-node2", "wf-node3", "wf-node4"}, {}, {}, 0, false};
  run.apply_node_outcome(0, bracket.next_round());
  const TournamentState& ts2 = run.tournaments.at(0);
  EXPECT_EQ(ts2.judges, (std::vector<NodeIndex>{5}));
  EXPECT_EQ(ts2.pending_judges, 1u);
  EXPECT_EQ(ts2.winners.size(), 1u);
  EXPECT_EQ(run.graph.status(5), NodeStatus::Ready);
  EXPECT_EQ(run.judge_matches.at(5), (std::pair<std::string, std::string>{"wf-node2", "wf-node3"}));
  EXPECT_EQ(run.node_states[5].role, control::AgentRole::Verify);
  EXPECT_EQ(run.node_states[5].task.goal, "judge this");
  EXPECT_EQ(run.node_states[5].trust, NodeTrust::Quarantined);

  // A Winner step drops the tournament's bookkeeping, completes node 0 with the winner as its
  // result, and readies its dependent.
  run.apply_node_outcome(0, TournamentStep{Winner{2, "wf-node4"}});
  EXPECT_FALSE(run.tournaments.contains(0));
  EXPECT_EQ(run.graph.status(0), NodeStatus::Completed);
  EXPECT_EQ(run.graph.node(0).result->tournament_winner, "wf-node4");
  EXPECT_EQ(run.graph.status(1), NodeStatus::Ready);
  // A finished node keeps its status and result.
  run.complete_in_flight(0, std::nullopt);
  EXPECT_EQ(run.graph.status(0), NodeStatus::Completed);
}

TEST(TournamentRun, EndWithoutWinnerFailsAndSweeps) {
  NodeRunState t = spawn_node();
  t.kind = NodeKind::tournament({control::LogicalTask{"a", {}, {}, {}}, control::LogicalTask{"b", {}, {}, {}}});
  auto run = WorkflowRun::create({t, spawn_node({0})}).value();
  run.start_tournament(0);
  // Finishing the in-flight tournament with no winner marks it Failed with no result.
  run.complete_in_flight(0, std::nullopt);
  EXPECT_EQ(run.graph.status(0), NodeStatus::Failed);
  EXPECT_FALSE(run.graph.node(0).result.has_value());
  EXPECT_EQ(run.graph.status(1), NodeStatus::SkippedUpstreamFailed);
}

}  // namespace
}  // namespace kernel::orchestration
