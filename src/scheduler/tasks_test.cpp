#include "scheduler/tasks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>

namespace kernel::scheduler {
namespace {

using L = TaskLifecycle;
using C = WaitCondition::Kind;

const TaskLimits kLimits{128000, 25, 1000000, std::nullopt};

TaskControlBlock block(std::string name, std::optional<std::string> parent, L lifecycle = L::Running) {
  TaskControlBlock b;
  b.task_id = std::move(name);
  b.parent_task_id = std::move(parent);
  b.lifecycle = lifecycle;
  return b;
}

WaitCondition cond(C kind, std::string text = {}, std::vector<std::string> ids = {}, std::uint64_t deadline = 0) {
  return WaitCondition{kind, std::move(text), std::move(ids), deadline};
}

WaitKey task_key(std::string name) { return WaitKey{WaitKey::Kind::Task, std::move(name), 0}; }

TaskTable tree() {
  TaskTable t;
  t.insert_task(TaskControlBlock::new_root(kLimits));
  t.insert_task(block("a", "root"));
  t.insert_task(block("b", "a"));
  t.insert_task(block("c", "root"));
  return t;
}

// The process summary read as a scan of every block would read it.
struct ProcessScan {
  std::uint64_t process = 0, active = 0;
  std::vector<std::pair<std::string, std::uint8_t>> ready;
  bool operator==(const ProcessScan&) const = default;
};

ProcessScan scan(const TaskTable& t) {
  ProcessScan s;
  for (const TaskControlBlock& b : t.tasks) {
    if (!b.process) continue;
    ++s.process;
    if (b.lifecycle == L::PendingLaunch || b.lifecycle == L::Starting || b.lifecycle == L::Running) ++s.active;
    if (b.lifecycle == L::Ready) s.ready.emplace_back(b.task_id, static_cast<std::uint8_t>(b.runnable_cause));
  }
  std::sort(s.ready.begin(), s.ready.end());
  return s;
}

ProcessScan summary(const TaskTable& t) { return {t.process_tasks(), t.active_process_tasks(), t.ready_process_tasks()}; }

TEST(TaskTable, TheProcessSummaryMatchesAScanThroughChangesCopiesAndRestores) {
  // Blocks change through `find` (several times between copies, before and after a block
  // was added), are replaced and added, through `insert_task` and by hand (a table a
  // restore assembles), and the list is cut short by hand; the table is copied (as the
  // restore point is) and a copy is put back (as an abort does). After every move both
  // sides read as a scan.
  const L lives[] = {L::Ready, L::PendingLaunch, L::Starting, L::Running, L::Suspended,
                     types::done_with(types::TerminationReason::Completed)};
  std::uint64_t seed = 7;
  auto next = [&](std::uint64_t n) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return (seed >> 33) % n;
  };
  TaskTable t;
  t.insert_task(TaskControlBlock::new_root(kLimits));
  TaskTable saved = t;
  for (int step = 0; step < 3000; ++step) {
    const std::string name = "c" + std::to_string(next(150));
    switch (next(10)) {
      case 0:
      case 1: {
        // Some parents are not in the table: adding such a block hands out no other block.
        TaskControlBlock b = block(name, next(4) == 0 ? "elsewhere" : "root", lives[next(6)]);
        if (next(3) != 0) b.process = ChildProcess{};
        t.insert_task(std::move(b));
        break;
      }
      case 2:
      case 3:
      case 4:
        if (TaskControlBlock* b = t.find(name)) {
          b->lifecycle = lives[next(6)];
          b->runnable_cause = static_cast<RunnableCause>(next(4));
          if (next(5) == 0) b->process.reset();
        }
        break;
      case 5: saved = t; break;
      case 6:
        if (next(4) == 0) t = saved;
        break;
      case 7:
        if (next(4) == 0) {
          TaskControlBlock b = block("h" + std::to_string(step), "root", lives[next(6)]);
          b.process = ChildProcess{};
          t.tasks.push_back(std::move(b));
        }
        break;
      case 8:
        if (next(40) == 0 && t.tasks.size() > 2) {
          base::CowList<TaskControlBlock> kept;
          for (std::size_t i = 0; i < t.tasks.size() / 2; ++i) kept.push_back(t.tasks[i]);
          t.tasks = std::move(kept);
        }
        break;
      default: {
        const TaskTable copy = t;
        ASSERT_EQ(summary(copy), scan(copy)) << step;
      }
    }
    ASSERT_EQ(summary(t), scan(t)) << step;
    ASSERT_EQ(summary(saved), scan(saved)) << step;
  }
  EXPECT_GT(scan(t).ready.size(), 0u);
  EXPECT_GT(scan(t).active, 0u);
}

TEST(TaskTable, TheWaiterKeyMapCopiesApartAndComparesByContent) {
  // Enough keys to fill every shard; a copy keeps what it had whatever the original does
  // after, and maps with the same entries compare equal however they got them (a shard
  // emptied by erasing equals one never used).
  WaiterKeyMap a;
  for (int i = 0; i < 600; ++i) a[task_key("k" + std::to_string(i))].push_back("w" + std::to_string(i));
  const WaiterKeyMap copy = a;
  a[task_key("k7")].push_back("x");
  a.erase(task_key("k8"));
  a[task_key("new")].push_back("y");
  ASSERT_NE(copy.find(task_key("k7")), nullptr);
  EXPECT_EQ(*copy.find(task_key("k7")), std::vector<std::string>{"w7"});
  EXPECT_EQ(copy.count(task_key("k8")), 1u);
  EXPECT_EQ(copy.count(task_key("new")), 0u);
  EXPECT_EQ(copy.size(), 600u);
  EXPECT_EQ(a.size(), 600u);
  EXPECT_NE(a, copy);
  WaiterKeyMap b;
  for (int i = 599; i >= 0; --i) b[task_key("k" + std::to_string(i))].push_back("w" + std::to_string(i));
  EXPECT_EQ(b, copy);
  b[task_key("gone")].push_back("z");
  EXPECT_NE(b, copy);
  b.erase(task_key("gone"));
  EXPECT_EQ(b, copy);
  WaiterKeyMap empty;
  b = WaiterKeyMap{};
  b[task_key("gone")];
  b.erase(task_key("gone"));
  EXPECT_EQ(b, empty);
  EXPECT_TRUE(b.empty());
}

TEST(TaskTable, InsertUpsertsInPlace) {
  TaskTable t = tree();
  t.insert_task(block("a", "c", L::Ready));  // replaces in place; children untouched
  EXPECT_EQ(t.tasks.size(), 4u);
  EXPECT_EQ(t.tasks[1].parent_task_id, "c");
  EXPECT_EQ(t.child_names("root"), (std::vector<std::string>{"a", "c"}));
  EXPECT_TRUE(t.child_names("c").empty());
  t.insert_task(block("orphan", "missing"));
  t.insert_task(block("self", "self"));
  EXPECT_EQ(t.tasks.size(), 6u);
  EXPECT_TRUE(t.child_names("self").empty());
}

TEST(TaskTable, ACopyKeepsItsBlocksAndNamesWhateverTheOriginalDoesAfter) {
  // Enough tasks that the name index has merged its recent names at least once, so both
  // the shared map and the recent names are exercised on each side.
  TaskTable original = tree();
  for (int i = 0; i < 100; ++i) original.insert_task(block("t" + std::to_string(i), "root"));
  const TaskTable copy = original;
  const TaskTable snapshot = original;

  // Changes through the original: a block found by name, a new task, a replaced block.
  original.find("a")->lifecycle = L::Suspended;
  original.find("t50")->turns_used = 7;
  original.insert_task(block("late", "t99"));
  original.insert_task(block("c", "a", L::Ready));

  EXPECT_EQ(copy, snapshot);
  EXPECT_EQ(copy.find("a")->lifecycle, L::Running);
  EXPECT_EQ(copy.find("t50")->turns_used, 0u);
  EXPECT_EQ(copy.find("late"), nullptr);
  EXPECT_EQ(copy.tasks.size(), 104u);
  EXPECT_EQ(copy.find("c")->parent_task_id, "root");
  EXPECT_EQ(copy.child_names("t99"), std::vector<std::string>{});
  EXPECT_EQ(original.child_names("t99"), std::vector<std::string>{"late"});
  // Every name still finds its own block on both sides.
  for (int i = 0; i < 100; ++i) {
    const std::string n = "t" + std::to_string(i);
    ASSERT_NE(copy.find(n), nullptr) << n;
    EXPECT_EQ(copy.find(n)->task_id, n);
    EXPECT_EQ(std::as_const(original).find(n)->task_id, n);
  }
  EXPECT_EQ(std::as_const(original).find("late")->parent_task_id, "t99");
  // The untouched blocks are still shared: only what changed was copied.
  EXPECT_EQ(&copy.tasks[5], &original.tasks[5]);
  EXPECT_NE(&copy.tasks[1], &original.tasks[1]);
  EXPECT_FALSE(original == copy);
}

TEST(TaskTable, RootLifecycleAndWaitSets) {
  TaskTable t;
  WaitSet ws;
  ws.mode = WaitMode::All;
  ws.conditions = {cond(C::Children, {}, {"a", "b"}), cond(C::Timer, {}, {}, 50)};
  t.set_root_lifecycle(L::Running, ws, kLimits);  // creates the root; a wait set suspends it
  const TaskControlBlock* root = t.find("root");
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->lifecycle, L::Suspended);
  ASSERT_TRUE(root->wait_set);
  EXPECT_EQ(root->wait_set->conditions,
            (std::vector<WaitCondition>{cond(C::Child, "a"), cond(C::Child, "b"), cond(C::Timer, {}, {}, 50)}));
  EXPECT_EQ(t.waiters.key_map.count(task_key("a")), 1u);
  EXPECT_EQ(t.waiters.deadline_map.at(50), std::vector<std::string>{"root"});

  // A done byte with a wait set keeps the old wait set.
  t.set_root_lifecycle(types::done_with(TerminationReason::Completed), WaitSet{}, kLimits);
  EXPECT_TRUE(t.find("root")->wait_set);
  // Without a wait set the old one is cleared and unfiled.
  t.set_root_lifecycle(L::Running, std::nullopt, kLimits);
  EXPECT_FALSE(t.find("root")->wait_set);
  EXPECT_TRUE(t.waiters.key_map.empty());
  EXPECT_TRUE(t.waiters.deadline_map.empty());
}

TEST(TaskTable, IndexDuplicatesAndWaking) {
  TaskTable t = tree();
  t.find("a")->lifecycle = L::Suspended;
  t.find("a")->wait_set = WaitSet{{cond(C::Timer, {}, {}, 7), cond(C::Timer, {}, {}, 7), cond(C::Channel, "ch")}, {}, WaitMode::All};
  t.index_wait_set("a", t.find("a")->wait_set->conditions);
  EXPECT_EQ(t.waiters.deadline_map.at(7), (std::vector<std::string>{"a", "a"}));
  ASSERT_NE(t.waiters.key_map.find(WaitKey{WaitKey::Kind::Timer, {}, 7}), nullptr);
  EXPECT_EQ(*t.waiters.key_map.find(WaitKey{WaitKey::Kind::Timer, {}, 7}), std::vector<std::string>{"a"});
  // Mode all: the timer satisfies two of three positions; still filed.
  EXPECT_TRUE(t.wake_waiters(WaitKey{WaitKey::Kind::Timer, {}, 7}).empty());
  EXPECT_EQ(t.find("a")->wait_set->satisfied, (std::set<std::uint64_t>{0, 1}));
  EXPECT_EQ(t.wake_waiters(WaitKey{WaitKey::Kind::Channel, "ch", 0}), std::vector<std::string>{"a"});
  EXPECT_EQ(t.find("a")->lifecycle, L::Ready);
  EXPECT_EQ(t.find("a")->runnable_cause, RunnableCause::MessageWaiter);
  EXPECT_TRUE(t.waiters.key_map.empty());
  EXPECT_TRUE(t.waiters.deadline_map.empty());
  // A done task filed under a key is only unfiled.
  t.find("b")->lifecycle = types::done_with(TerminationReason::Completed);
  t.find("b")->wait_set = WaitSet{{cond(C::Effect, "e")}, {}, WaitMode::Any};
  t.index_wait_set("b", t.find("b")->wait_set->conditions);
  EXPECT_TRUE(t.wake_waiters(WaitKey{WaitKey::Kind::Effect, "e", 0}).empty());
  EXPECT_FALSE(t.find("b")->wait_set);
  t.clear_wait_set("nobody");
}

TEST(TaskTable, RefundChildGrant) {
  struct Row {
    std::optional<std::uint64_t> reserved, consumed, pool;
    std::optional<std::uint64_t> returned, pool_after;
  };
  const std::uint64_t max = UINT64_MAX;
  const std::vector<Row> rows = {
      {100, 130, 10, 0, 10},
      {100, std::nullopt, 10, 100, 110},
      {std::nullopt, 5, 10, std::nullopt, 10},
      {100, 40, std::nullopt, 60, std::nullopt},
      {100, 40, max, 60, max},
  };
  for (const auto& r : rows) {
    TaskTable t = tree();
    t.find("a")->child_budget_remaining = types::ResourceBudget{};
    t.find("a")->child_budget_remaining->tokens = r.pool;
    ChildBudgetGrant g;
    g.parent = "a";
    g.child = "b";
    g.reserved.tokens = r.reserved;
    g.consumed.tokens = r.consumed;
    t.find("b")->budget_grant = g;
    t.refund_child_grant("b");
    EXPECT_EQ(t.find("b")->budget_grant->returned.tokens, r.returned);
    EXPECT_TRUE(t.find("b")->budget_grant->settled);
    EXPECT_EQ(t.find("a")->child_budget_remaining->tokens, r.pool_after);
    t.refund_child_grant("b");  // settled: nothing changes
    EXPECT_EQ(t.find("a")->child_budget_remaining->tokens, r.pool_after);
  }
}

TEST(TaskTable, AbortSubtreeWithoutRecursion) {
  TaskTable t = tree();
  t.find("b")->lifecycle = types::done_with(TerminationReason::Completed);
  t.abort_subtree("a");
  EXPECT_EQ(t.find("a")->lifecycle, types::done_with(TerminationReason::UserAbort));
  EXPECT_EQ(t.find("b")->lifecycle, types::done_with(TerminationReason::UserAbort));
  EXPECT_EQ(t.find("c")->lifecycle, L::Running);

  // A 100,000-long chain and a children cycle.
  TaskTable chain;
  chain.insert_task(TaskControlBlock::new_root(kLimits));
  std::string parent = "root";
  for (int i = 0; i < 100000; ++i) {
    std::string name = "t" + std::to_string(i);
    chain.insert_task(block(name, parent));
    parent = name;
  }
  chain.find("t99999")->children.insert("t0");
  chain.abort_subtree("root");
  EXPECT_EQ(chain.find("t99999")->lifecycle, types::done_with(TerminationReason::UserAbort));
}

}  // namespace
}  // namespace kernel::scheduler
