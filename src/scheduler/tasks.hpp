// The task table of one operation: a control block per task (the root agent "root" and
// the children it spawns), the waiter index that finds the tasks waiting on an event,
// and the local channels and objects. Every walk over the task tree is iterative and
// visits each task at most once, so a hostile table from a checkpoint (cycles, very long
// chains) cannot exhaust the stack.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "base/cow_list.hpp"
#include "base/cow_map.hpp"
#include "context/records.hpp"
#include "control/workflow.hpp"
#include "types/budget.hpp"
#include "types/capability.hpp"
#include "types/lifecycle.hpp"
#include "types/loop.hpp"

namespace kernel::scheduler {

using types::TaskLifecycle;
using types::TerminationReason;

enum class RunnableCause : std::uint8_t { NestedTask = 0, TimerWaiter = 1, MessageWaiter = 2, EventWaiter = 3 };

// ---- local IPC records (their operations belong to the messaging syscalls) ----

enum class MessagePriority : std::uint8_t { Low = 0, Normal = 1, High = 2, Critical = 3 };
// "low", "normal", "high", "critical".
const json::UnitsMeta& describe(json::Tag<MessagePriority>);

struct MailboxMessage {
  std::string id;
  std::string from;
  std::string to;
  std::string kind;
  std::uint32_t payload_handle = 0;
  MessagePriority priority = MessagePriority::Normal;
  std::uint32_t timestamp = 0;
  std::optional<std::uint32_t> expires_at;
  bool operator==(const MailboxMessage&) const = default;
};

struct Mailbox {
  static constexpr std::uint64_t kDefaultCapacity = 64;
  std::deque<MailboxMessage> queue;
  std::uint64_t capacity = kDefaultCapacity;
  std::set<std::string> seen;
  std::deque<std::string> seen_order;
  bool operator==(const Mailbox&) const = default;
};

struct Channel {
  std::vector<std::string> subscribers;
  std::deque<MailboxMessage> buffer;
  std::uint64_t capacity = Mailbox::kDefaultCapacity;
  std::map<std::string, std::uint64_t> cursors;
  std::set<std::string> seen;
  std::deque<std::string> seen_order;
  bool operator==(const Channel&) const = default;
};

enum class ObjectKindTag : std::uint8_t {
  ToolResult = 0, Memory = 1, Knowledge = 2, Artifact = 3, AgentResult = 4, Dataset = 5, File = 6,
  WorkflowOutput = 7, Custom = 8,
};

struct ObjectDescriptor {
  ObjectKindTag kind = ObjectKindTag::ToolResult;
  std::string custom_kind;  // the text of a custom kind
  std::uint32_t id = 0;
  std::string owner;
  std::string digest;
  std::uint64_t size = 0;
  context::HandleResidency residency;
  std::uint64_t version = 0;
  std::optional<std::string> preview;
  std::optional<std::string> payload_ref;
  bool operator==(const ObjectDescriptor&) const = default;
};

// ---- wait sets ----

enum class WaitMode : std::uint8_t { Any = 0, All = 1 };

struct WaitCondition {
  enum class Kind : std::uint8_t {
    Effect = 0, Child = 1, Children = 2, Approval = 3, Signal = 4, Timer = 5, Channel = 6, Resource = 7, External = 8,
  };
  Kind kind = Kind::Effect;
  std::string text;                    // effect id, task id, approval id, filter, channel, resource, subscription
  std::vector<std::string> task_ids;   // children
  std::uint64_t deadline_ms = 0;       // timer
  bool operator==(const WaitCondition&) const = default;
};

struct WaitSet {
  std::vector<WaitCondition> conditions;
  std::set<std::uint64_t> satisfied;
  WaitMode mode = WaitMode::Any;
  bool operator==(const WaitSet&) const = default;
};

struct WaitKey {
  enum class Kind : std::uint8_t { Effect = 0, Task = 1, Approval = 2, Signal = 3, Timer = 4, Channel = 5, Resource = 6, External = 7 };
  Kind kind = Kind::Effect;
  std::string text;
  std::uint64_t deadline_ms = 0;
  bool operator==(const WaitKey&) const = default;
};

struct WaitKeyHash {
  std::size_t operator()(const WaitKey& k) const noexcept;
};

// The keys a condition is filed under: a `children` condition files exactly like the
// `child` conditions it stands for.
std::vector<WaitKey> wait_condition_index_keys(const WaitCondition& c);

// Wait key -> the names filed under it, looked up only, shared between copies of the map:
// copying the index of a root that waits on thousands of children costs a few dozen
// pointers, and a change copies one page of shard pointers and one shard.
using WaiterKeyMap = base::CowHashMap<WaitKey, std::vector<std::string>, WaitKeyHash>;

struct WaiterIndex {
  WaiterKeyMap key_map;
  std::map<std::uint64_t, std::vector<std::string>> deadline_map;            // iterated by deadline
  bool operator==(const WaiterIndex&) const = default;
};

// ---- control blocks ----

enum class ChildFailurePolicy : std::uint8_t { Propagate = 0, Isolate = 1, Restart = 2, Retry = 3, Ignore = 4 };
// "propagate", "isolate", ...: the names observations and checkpoints give a strategy.
const json::UnitsMeta& describe(json::Tag<ChildFailurePolicy>);

struct SupervisionPolicy {
  ChildFailurePolicy child_failure = ChildFailurePolicy::Propagate;
  std::optional<std::uint32_t> max_restarts;
  bool cancel_children_on_exit = true;
  bool operator==(const SupervisionPolicy&) const = default;
};

struct SupervisionEvent {
  std::uint32_t attempt = 0;
  ChildFailurePolicy strategy = ChildFailurePolicy::Propagate;
  std::string reason;
  bool terminal = false;
  bool relaunched = false;
  bool operator==(const SupervisionEvent&) const = default;
};

struct JoinResult {
  types::LoopResult result;
  std::string agent_id;
  bool operator==(const JoinResult&) const = default;
};

struct ChildProcess {
  control::AgentRole role = control::AgentRole::Explore;
  control::Isolation isolation = control::Isolation::Shared;
  control::ContextInheritance context_inheritance = control::ContextInheritance::None;
  std::optional<JoinResult> join_result;
  bool operator==(const ChildProcess&) const = default;
};

struct ChildBudgetGrant {
  std::string parent;
  std::string child;
  types::ResourceBudget reserved;
  types::ResourceBudget consumed;
  types::ResourceBudget returned;
  bool settled = false;
  bool operator==(const ChildBudgetGrant&) const = default;
};

struct TaskLimits {
  std::uint32_t max_context_tokens = 0;
  std::uint32_t max_turns = 0;
  std::uint64_t max_total_tokens = 0;
  std::optional<std::uint64_t> max_wall_ms;
  bool operator==(const TaskLimits&) const = default;
};

// The names of a task's children, read in byte order without repeats. Kept in the order they
// were added and shared between copies of the block, so a parent of thousands of children
// costs no more to copy than one of a few.
class ChildNames {
 public:
  void insert(std::string name) { added_.push_back(std::move(name)); }
  void clear() { added_.clear(); }
  std::vector<std::string> sorted() const;
  bool operator==(const ChildNames& o) const { return added_ == o.added_ || sorted() == o.sorted(); }

 private:
  base::CowList<std::string> added_;
};

struct TaskControlBlock {
  std::string task_id;
  std::optional<std::string> parent_task_id;
  TaskLifecycle lifecycle = TaskLifecycle::Ready;
  RunnableCause runnable_cause = RunnableCause::NestedTask;
  std::optional<WaitSet> wait_set;
  std::vector<std::string> capability_ids;
  std::vector<types::Capability> capabilities;
  std::optional<ChildProcess> process;
  SupervisionPolicy supervision;
  std::vector<SupervisionEvent> supervision_events;
  std::uint64_t tokens_used = 0;
  std::uint32_t turns_used = 0;
  std::optional<types::ResourceBudget> child_budget_remaining;
  std::optional<ChildBudgetGrant> budget_grant;
  Mailbox mailbox;
  TaskLimits limits;
  std::optional<std::uint64_t> started_at_ms;
  ChildNames children;  // rebuilt by insert_task
  bool operator==(const TaskControlBlock&) const = default;

  bool live() const { return !types::is_done(lifecycle); }
  // A new root block: "root", ready, default everything, the operation's limits.
  static TaskControlBlock new_root(const TaskLimits& limits);
};

class TaskTable {
 public:
  // Insertion order; names unique. Blocks are added and renamed only by insert_task,
  // which keeps the name index in step. Copies share the blocks: a change through `find`
  // copies that one block (and a chunk of pointers), so copying the table costs the same
  // however many tasks it holds.
  base::CowList<TaskControlBlock> tasks;
  WaiterIndex waiters;
  std::map<std::string, Channel> channels;
  std::map<std::uint32_t, ObjectDescriptor> objects;

  TaskTable() = default;
  // A copy first folds the changes since the last copy into the process summary (no block
  // pointer handed out by `find` is written after the table is copied), so the summary
  // carries at most one input's changes to fold again.
  TaskTable(const TaskTable& o);
  TaskTable& operator=(const TaskTable& o);
  TaskTable(TaskTable&&) = default;
  TaskTable& operator=(TaskTable&&) = default;

  bool operator==(const TaskTable& o) const {
    return tasks == o.tasks && waiters == o.waiters && channels == o.channels && objects == o.objects;
  }

  // The tasks that carry an agent process record; those of them pending launch, starting
  // or running; and those ready, ordered by name, with their runnable cause. Each costs
  // in proportion to the blocks changed since the table was last copied, not to its size.
  std::uint64_t process_tasks() const;
  std::uint64_t active_process_tasks() const;
  std::vector<std::pair<std::string, std::uint8_t>> ready_process_tasks() const;

  TaskControlBlock* find(std::string_view name);
  const TaskControlBlock* find(std::string_view name) const;

  // Upsert by name: an existing block is replaced in place (its parent's children are
  // left alone); a new one is appended and listed in its parent's children when the
  // parent is another task already in the table.
  void insert_task(TaskControlBlock block);
  // The root's lifecycle, with an optional new wait set (which suspends the root unless
  // the byte is a done value, when the old wait set stays and the new one is dropped).
  void set_root_lifecycle(TaskLifecycle lifecycle, std::optional<WaitSet> wait_set, const TaskLimits& root_limits);
  // Returns the unspent part of a finished child's grant to its parent's pool, once.
  void refund_child_grant(std::string_view child);
  // Tasks whose launch was just published: each named block still pending_launch becomes
  // starting; other lifecycles and unknown names are left alone.
  void mark_launched_starting(const std::vector<std::string>& task_ids);
  // The task's children in byte order; empty for an unknown task.
  std::vector<std::string> child_names(std::string_view name) const;
  // The task and every descendant become done(user_abort); no grant refund, no unfiling.
  void abort_subtree(std::string_view name);

  // Files `name` under every key of every condition.
  void index_wait_set(std::string_view name, const std::vector<WaitCondition>& conditions);
  // Drops the task's wait set and unfiles it from every key of it.
  void clear_wait_set(std::string_view name);
  // Wakes the tasks filed under `key` (in byte order of their names): satisfies their
  // matching conditions, and a task whose wait is complete is unfiled and, if suspended,
  // made ready with the key's runnable cause. Returns the names of the tasks woken.
  std::vector<std::string> wake_waiters(const WaitKey& key);

 private:
  // Name -> position in `tasks`, so lookups cost O(1) however long the table grows, in
  // shards shared between copies of the table: adding a name copies one page of shard
  // pointers and one shard. Rebuilt when it no longer covers `tasks` (a table assembled
  // by hand).
  mutable base::CowHashMap<std::string, std::size_t> names_;
  void sync_index() const;
  std::optional<std::size_t> position(std::string_view name) const;

  // What the process summary counts of one block.
  struct ProcessMark {
    bool process = false;
    bool active = false;
    std::optional<std::pair<std::string, std::uint8_t>> ready;
  };
  static ProcessMark process_mark(const TaskControlBlock& t);
  // The summary of the blocks [0, covered): their counts and ready list as they stood
  // when it was folded or they were added (the ready entries of blocks added since the
  // fold wait in `come`), and the blocks handed out for change since, each with its mark
  // of that time, and their positions as a set, so that noting a block costs the same
  // however many a step changes. Blocks at `covered` and beyond (put in by hand) are read
  // as they are. The lists are empty in a copy of the table, which folds them first.
  struct ProcessSummary {
    std::size_t covered = 0;
    std::uint64_t process = 0;
    std::uint64_t active = 0;
    std::shared_ptr<const std::vector<std::pair<std::string, std::uint8_t>>> ready;  // sorted
    std::vector<std::pair<std::string, std::uint8_t>> come;
    std::vector<std::pair<std::size_t, ProcessMark>> changed;
    std::unordered_set<std::size_t> changed_at;
  };
  mutable ProcessSummary summary_;
  // Counts a block's mark in: its counts, and its ready entry among those to merge.
  static void count_mark(ProcessMark m, std::uint64_t& process, std::uint64_t& active,
                         std::vector<std::pair<std::string, std::uint8_t>>& come);
  // The block at `at` may change: keeps its mark as the summary counted it.
  void note_change(std::size_t at);
  // The summary with every change applied, `changed` empty.
  ProcessSummary summary_now() const;
};

}  // namespace kernel::scheduler
