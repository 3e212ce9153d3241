/*
 * Implements the operation's task table: finding blocks by name, upserting them, filing and waking
 * waiters, refunding child budget grants, aborting subtrees, and keeping a running summary of the
 * agent process tasks. Lookups go through a name index that is rebuilt when it falls out of step
 * with `tasks`. The mutable `find` records each block's process mark before handing the block out,
 * so `summary_now` can subtract the old mark and add the new one instead of rescanning every
 * block. Wait conditions are turned into keys by `wait_condition_index_keys`, both when
 * `index_wait_set` files a task and when `wake_waiters` matches a key back to the conditions it
 * satisfies.
 */
#include "scheduler/tasks.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <iterator>

#include "base/saturating.hpp"

namespace kernel::scheduler {

// The names follow the enumerator order Low to Critical; the metadata is built once, on the first
// call.
const json::UnitsMeta& describe(json::Tag<MessagePriority>) {
  static const json::UnitsMeta m = json::units<MessagePriority>("MessagePriority", {"low", "normal", "high", "critical"});
  return m;
}

// The names follow the enumerator order Propagate, Isolate, Restart, Retry, Ignore; the metadata
// is built once, on the first call.
const json::UnitsMeta& describe(json::Tag<ChildFailurePolicy>) {
  static const json::UnitsMeta m = json::units<ChildFailurePolicy>(
      "ChildFailureStrategy", {"propagate", "isolate", "restart", "retry", "ignore"});
  return m;
}

namespace {

using Key = WaitKey::Kind;
using Cond = WaitCondition::Kind;

// Erase-remove: every element equal to `x` goes, and the others keep their order.
template <class T>
void remove_all(std::vector<T>& v, const T& x) {
  v.erase(std::remove(v.begin(), v.end(), x), v.end());
}

// An absent pool, or an absent amount to add, leaves the pool as it is; otherwise the two are
// added through `base::sat_add`, e.g. a pool of 10 plus 5 gives 15.
template <class T>
std::optional<T> sat_add(std::optional<T> pool, const std::optional<T>& add) {
  if (!pool || !add) return pool;
  return base::sat_add(*pool, *add);
}

template <class T>
std::optional<T> sum_consumed(const std::optional<T>& a, const std::optional<T>& b) {
  return base::sat_add_present(a, b);
}

// No reservation gives none. A reservation with no recorded consumption is returned whole.
// Otherwise the result is reserved less consumed through `base::sat_sub`, e.g. 100 reserved and 30
// consumed gives 70.
template <class T>
std::optional<T> unspent(const std::optional<T>& reserved, const std::optional<T>& consumed) {
  if (!reserved) return std::nullopt;
  if (!consumed) return reserved;
  return base::sat_sub(*reserved, *consumed);
}

// Applies `f` to the nine budget fields of three budgets in their order.
template <class F>
void each_budget_field(types::ResourceBudget& out, const types::ResourceBudget& a, const types::ResourceBudget& b, F f) {
  f(out.tokens, a.tokens, b.tokens);
  f(out.cost_microunits, a.cost_microunits, b.cost_microunits);
  f(out.turns, a.turns, b.turns);
  f(out.wall_ms, a.wall_ms, b.wall_ms);
  f(out.child_tasks, a.child_tasks, b.child_tasks);
  f(out.concurrent_children, a.concurrent_children, b.concurrent_children);
  f(out.tool_calls, a.tool_calls, b.tool_calls);
  f(out.memory_writes, a.memory_writes, b.memory_writes);
  f(out.object_bytes, a.object_bytes, b.object_bytes);
}

// The runnable cause recorded on a task woken by a key of this kind. Effect, task, approval,
// signal and resource keys all fall to `EventWaiter`.
RunnableCause cause_of(Key k) {
  switch (k) {
    case Key::Timer:
      return RunnableCause::TimerWaiter;
    case Key::Channel:
    case Key::External:
      return RunnableCause::MessageWaiter;
    default:
      return RunnableCause::EventWaiter;
  }
}

// Text keys always carry deadline 0, so their equality and hash depend only on kind and text.
WaitKey text_key(Key k, const std::string& text) { return WaitKey{k, text, 0}; }

}  // namespace

std::size_t WaitKeyHash::operator()(const WaitKey& k) const noexcept {
  // Timer keys hash their deadline and all other keys their text, so each hash reads the field
  // that equality tells apart. The kind is then mixed in, so the same text under two kinds usually
  // lands in different buckets.
  const std::size_t h = k.kind == Key::Timer ? std::hash<std::uint64_t>{}(k.deadline_ms) : std::hash<std::string>{}(k.text);
  return h * 31 + static_cast<std::size_t>(k.kind);
}

// Each kind gives one key, except `Children`, which gives one task key per id; an empty id list
// files nowhere. The final `return {}` covers a kind value outside the enumerators.
std::vector<WaitKey> wait_condition_index_keys(const WaitCondition& c) {
  switch (c.kind) {
    case Cond::Effect:
      return {text_key(Key::Effect, c.text)};
    case Cond::Child:
      return {text_key(Key::Task, c.text)};
    case Cond::Children: {
      std::vector<WaitKey> keys;
      keys.reserve(c.task_ids.size());
      for (const auto& id : c.task_ids) keys.push_back(text_key(Key::Task, id));
      return keys;
    }
    case Cond::Approval:
      return {text_key(Key::Approval, c.text)};
    case Cond::Signal:
      return {text_key(Key::Signal, c.text)};
    case Cond::Timer:
      return {WaitKey{Key::Timer, {}, c.deadline_ms}};
    case Cond::Channel:
      return {text_key(Key::Channel, c.text)};
    case Cond::Resource:
      return {text_key(Key::Resource, c.text)};
    case Cond::External:
      return {text_key(Key::External, c.text)};
  }
  return {};
}

TaskControlBlock TaskControlBlock::new_root(const TaskLimits& limits) {
  TaskControlBlock b;
  b.task_id = "root";
  b.lifecycle = TaskLifecycle::Ready;
  b.limits = limits;
  return b;
}

void TaskTable::sync_index() const {
  // The index is rebuilt only when its size differs from the number of blocks. When a name occurs
  // more than once, the first block with it wins.
  if (names_.size() == tasks.size()) return;
  names_.clear();
  for (std::size_t i = 0; i < tasks.size(); ++i)
    if (names_.find(tasks[i].task_id) == nullptr) names_[tasks[i].task_id] = i;
}

std::optional<std::size_t> TaskTable::position(std::string_view name) const {
  sync_index();
  const std::size_t* at = names_.find(std::string(name));
  // A stale slot (out of range, or holding another name) yields no position instead of the wrong
  // block.
  if (at == nullptr || *at >= tasks.size() || tasks[*at].task_id != name) return std::nullopt;
  return *at;
}

const TaskControlBlock* TaskTable::find(std::string_view name) const {
  const auto at = position(name);
  return at ? &tasks[*at] : nullptr;
}

// The block is copied only while a copy of the table shares it.
TaskControlBlock* TaskTable::find(std::string_view name) {
  const auto at = position(name);
  if (!at) return nullptr;
  // The block's mark is noted before the mutable pointer is handed out, so the summary can later
  // subtract exactly what it had counted.
  note_change(*at);
  return &tasks.mut(*at);
}

TaskTable::TaskTable(const TaskTable& o)
    : tasks(o.tasks),
      waiters(o.waiters),
      channels(o.channels),
      objects(o.objects),
      names_(o.names_) {
  // The source's summary is folded and stored (it is `mutable`), and both tables then share the
  // folded result with empty change lists.
  o.summary_ = o.summary_now();
  summary_ = o.summary_;
}

TaskTable& TaskTable::operator=(const TaskTable& o) {
  // Copy, then move-assign; self-assignment is skipped.
  if (this != &o) *this = TaskTable(o);
  return *this;
}

// A block without a process record counts for nothing. A ready entry pairs the name with its
// runnable cause as a byte, the form the ready list is sorted and compared in.
TaskTable::ProcessMark TaskTable::process_mark(const TaskControlBlock& t) {
  ProcessMark m;
  if (!t.process) return m;
  m.process = true;
  m.active = t.lifecycle == TaskLifecycle::PendingLaunch || t.lifecycle == TaskLifecycle::Starting ||
             t.lifecycle == TaskLifecycle::Running;
  if (t.lifecycle == TaskLifecycle::Ready) m.ready.emplace(t.task_id, static_cast<std::uint8_t>(t.runnable_cause));
  return m;
}

void TaskTable::count_mark(ProcessMark m, std::uint64_t& process, std::uint64_t& active,
                           std::vector<std::pair<std::string, std::uint8_t>>& come) {
  if (m.process) ++process;
  if (m.active) ++active;
  if (m.ready) come.push_back(std::move(*m.ready));
}

void TaskTable::note_change(std::size_t at) {
  ProcessSummary& s = summary_;
  // Blocks at `covered` or beyond are read fresh anyway, so they are not noted. A position already
  // noted keeps its first mark, the one the counts still include.
  if (at >= s.covered || at >= tasks.size() || !s.changed_at.insert(at).second) return;
  s.changed.emplace_back(at, process_mark(tasks[at]));
}

TaskTable::ProcessSummary TaskTable::summary_now() const {
  const ProcessSummary& s = summary_;
  // A table whose blocks were replaced behind the summary's back is summarised afresh.
  const bool afresh = s.covered > tasks.size();
  // Nothing changed and nothing added: the stored summary is returned as it is.
  if (!afresh && s.changed.empty() && s.come.empty() && s.covered == tasks.size()) return s;
  ProcessSummary out;
  if (!afresh) {
    out.covered = s.covered;
    out.process = s.process;
    out.active = s.active;
  }
  std::vector<std::pair<std::string, std::uint8_t>> gone, come;
  if (!afresh) come = s.come;
  auto take = [&](const ProcessMark& m) {
    if (m.process) --out.process;
    if (m.active) --out.active;
    if (m.ready) gone.push_back(*m.ready);
  };
  auto add = [&](ProcessMark m) { count_mark(std::move(m), out.process, out.active, come); };
  // For each noted block, its mark as counted is taken out and its current mark is counted in.
  if (!afresh)
    for (const auto& [at, was] : s.changed) {
      take(was);
      add(process_mark(tasks[at]));
    }
  // Blocks past `covered` (added by hand, or all of them when starting afresh) are counted from
  // their current state.
  for (std::size_t at = out.covered; at < tasks.size(); ++at) add(process_mark(tasks[at]));
  out.covered = tasks.size();
  if (!afresh && gone.empty() && come.empty()) {
    // No ready entry left or came, so the shared sorted list is reused without a copy.
    out.ready = s.ready;
    return out;
  }
  // The kept list less what left it (each entry once, as it was counted), merged with what
  // came: sorted runs, so a step pays for the entries it moved and one pass over the list.
  std::sort(gone.begin(), gone.end());
  std::sort(come.begin(), come.end());
  std::vector<std::pair<std::string, std::uint8_t>> kept;
  // `set_difference` removes each gone entry once, as a multiset, e.g. kept [a, b] less gone [a],
  // merged with come [c], gives [b, c].
  if (!afresh && s.ready)
    std::set_difference(s.ready->begin(), s.ready->end(), gone.begin(), gone.end(), std::back_inserter(kept));
  std::vector<std::pair<std::string, std::uint8_t>> ready;
  ready.reserve(kept.size() + come.size());
  std::merge(std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()),
             std::make_move_iterator(come.begin()), std::make_move_iterator(come.end()), std::back_inserter(ready));
  // An empty ready list is stored as a null pointer; `ready_process_tasks` reads that as empty.
  if (!ready.empty()) out.ready = std::make_shared<const std::vector<std::pair<std::string, std::uint8_t>>>(std::move(ready));
  return out;
}

// These accessors fold on every call and never store the result; only a table copy stores a fold.
std::uint64_t TaskTable::process_tasks() const { return summary_now().process; }
std::uint64_t TaskTable::active_process_tasks() const { return summary_now().active; }
std::vector<std::pair<std::string, std::uint8_t>> TaskTable::ready_process_tasks() const {
  ProcessSummary s = summary_now();
  return s.ready ? *s.ready : std::vector<std::pair<std::string, std::uint8_t>>{};
}

void TaskTable::insert_task(TaskControlBlock block) {
  // Replacing through `find` notes the block's old mark first. The parent's children list is not
  // touched, even when the new block names a different parent.
  if (TaskControlBlock* existing = find(block.task_id)) {
    *existing = std::move(block);
    return;
  }
  // Only a parent already in the table lists the new name; a self-parented block is
  // not its own child, so no walk over children can loop.
  if (block.parent_task_id)
    if (TaskControlBlock* parent = find(*block.parent_task_id)) parent->children.insert(block.task_id);
  // The index is synced before the new entry is written. Otherwise a stale index could reach a
  // matching size by accident, or be rebuilt later without the new name.
  sync_index();
  names_[block.task_id] = tasks.size();
  // A block added to a table whose summary covers every block is counted now: no pointer
  // to it has been handed out yet, and a `find` notes it before any change. So a step that
  // adds many blocks and reads the counts between them (a launch admitting each node under
  // a concurrency cap) reads each block once.
  if (ProcessSummary& s = summary_; s.covered == tasks.size()) {
    // The block's ready entry joins `come`, and `covered` advances, so after the push `covered`
    // still equals the block count.
    count_mark(process_mark(block), s.process, s.active, s.come);
    ++s.covered;
  }
  tasks.push_back(std::move(block));
}

void TaskTable::set_root_lifecycle(TaskLifecycle lifecycle, std::optional<WaitSet> wait_set,
                                   const TaskLimits& root_limits) {
  // A missing root is created with the given limits before its lifecycle is set.
  if (find("root") == nullptr) insert_task(TaskControlBlock::new_root(root_limits));
  find("root")->lifecycle = lifecycle;
  if (!wait_set) {
    clear_wait_set("root");
    return;
  }
  // A done lifecycle with a wait set returns here, before anything is cleared, so the old wait set
  // stays filed.
  if (types::is_done(lifecycle)) return;
  clear_wait_set("root");
  // Filing uses the conditions as given; a `children` condition files the same task keys as the
  // `child` conditions it is expanded into below.
  index_wait_set("root", wait_set->conditions);
  WaitSet installed;
  installed.mode = wait_set->mode;
  for (auto& c : wait_set->conditions) {
    // `wake_waiters` marks a condition satisfied on any one of its keys. Expanding `children` [a,
    // b] into two `child` conditions means that in All mode a wake on a alone leaves b
    // unsatisfied.
    if (c.kind == Cond::Children) {
      for (auto& id : c.task_ids) installed.conditions.push_back(WaitCondition{Cond::Child, id, {}, 0});
    } else {
      installed.conditions.push_back(std::move(c));
    }
  }
  TaskControlBlock* root = find("root");
  root->lifecycle = TaskLifecycle::Suspended;
  root->wait_set = std::move(installed);
}

void TaskTable::mark_launched_starting(const std::vector<std::string>& task_ids) {
  for (const std::string& id : task_ids)
    if (TaskControlBlock* t = find(id); t != nullptr && t->lifecycle == TaskLifecycle::PendingLaunch)
      t->lifecycle = TaskLifecycle::Starting;
}

void TaskTable::refund_child_grant(std::string_view child_name) {
  TaskControlBlock* child = find(child_name);
  // No child, no grant, or a settled grant: nothing happens, so a grant is refunded at most once.
  if (child == nullptr || !child->budget_grant || child->budget_grant->settled) return;
  ChildBudgetGrant& grant = *child->budget_grant;
  types::ResourceBudget back;
  each_budget_field(back, grant.reserved, grant.consumed,
                    [](auto& out, const auto& reserved, const auto& consumed) { out = unspent(reserved, consumed); });
  grant.returned = back;
  grant.settled = true;
  // Copied out before the parent is looked up, so the later steps no longer read through the
  // child's grant reference.
  const types::ResourceBudget consumed = grant.consumed;
  const std::string parent_name = grant.parent;
  TaskControlBlock* parent = find(parent_name);
  if (parent == nullptr) return;
  // A parent without a pool gets nothing back; a field left absent in the pool stays absent.
  if (parent->child_budget_remaining) {
    types::ResourceBudget& pool = *parent->child_budget_remaining;
    const types::ResourceBudget old = pool;
    each_budget_field(pool, old, back, [](auto& out, const auto& have, const auto& add) { out = sat_add(have, add); });
  }
  // The child's consumption is added to the parent's own unsettled grant. For example, reserved
  // 100 tokens and consumed 30 puts 70 back in the parent's pool and adds 30 to the parent's
  // consumed total.
  if (parent->budget_grant && !parent->budget_grant->settled) {
    types::ResourceBudget& total = parent->budget_grant->consumed;
    const types::ResourceBudget old = total;
    each_budget_field(total, old, consumed,
                      [](auto& out, const auto& have, const auto& add) { out = sum_consumed(have, add); });
  }
}

std::vector<std::string> ChildNames::sorted() const {
  std::vector<std::string> out(added_.begin(), added_.end());
  std::sort(out.begin(), out.end());
  // Names added more than once are listed once.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<std::string> TaskTable::child_names(std::string_view name) const {
  const TaskControlBlock* t = find(name);
  if (t == nullptr) return {};
  return t->children.sorted();
}

void TaskTable::abort_subtree(std::string_view name) {
  // Depth-first in the order the recursive walk would take (a task, then each child's
  // subtree in byte order), with an explicit stack. Each name is visited once, so a
  // cycle of children sets cannot loop.
  std::vector<std::string> stack{std::string(name)};
  std::set<std::string> visited;
  while (!stack.empty()) {
    std::string current = std::move(stack.back());
    stack.pop_back();
    TaskControlBlock* t = find(current);
    // The name is marked visited only when the task exists, so a missing child is skipped without
    // being recorded.
    if (t == nullptr || !visited.insert(current).second) continue;
    std::vector<std::string> kids = t->children.sorted();
    t->lifecycle = types::done_with(TerminationReason::UserAbort);
    // Children are pushed in reverse so the byte-smallest child is popped, and its subtree walked,
    // first.
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(std::move(*it));
  }
}


void TaskTable::index_wait_set(std::string_view name, const std::vector<WaitCondition>& conditions) {
  const std::string n(name);
  for (const auto& c : conditions) {
    for (const auto& key : wait_condition_index_keys(c)) {
      // Timer keys are also listed by deadline; only the key map skips a name already filed under
      // the key.
      if (key.kind == Key::Timer) waiters.deadline_map[key.deadline_ms].push_back(n);
      auto& names = waiters.key_map[key];
      if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
    }
  }
}

void TaskTable::clear_wait_set(std::string_view name) {
  TaskControlBlock* t = find(name);
  if (t == nullptr || !t->wait_set) return;
  // The wait set is moved out and reset before unfiling, and its conditions supply the keys to
  // remove. Buckets left empty are erased from both maps.
  const WaitSet taken = std::move(*t->wait_set);
  t->wait_set.reset();
  const std::string n(name);
  for (const auto& c : taken.conditions) {
    for (const auto& key : wait_condition_index_keys(c)) {
      if (key.kind == Key::Timer) {
        if (auto d = waiters.deadline_map.find(key.deadline_ms); d != waiters.deadline_map.end()) {
          remove_all(d->second, n);
          if (d->second.empty()) waiters.deadline_map.erase(d);
        }
      }
      if (std::vector<std::string>* names = waiters.key_map.find_mut(key)) {
        remove_all(*names, n);
        if (names->empty()) waiters.key_map.erase(key);
      }
    }
  }
}

std::vector<std::string> TaskTable::wake_waiters(const WaitKey& key) {
  std::vector<std::string> woken;
  const std::vector<std::string>* filed = waiters.key_map.find(key);
  if (filed == nullptr) return woken;
  // The names are copied before the loop because `clear_wait_set` edits the filed list. They are
  // sorted so tasks are visited in byte order of their names.
  std::vector<std::string> names = *filed;
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    TaskControlBlock* t = find(name);
    // A missing or finished task is unfiled and is not reported as woken.
    if (t == nullptr || !t->live()) {
      clear_wait_set(name);
      continue;
    }
    if (!t->wait_set) continue;
    WaitSet& ws = *t->wait_set;
    for (std::size_t i = 0; i < ws.conditions.size(); ++i)
      for (const auto& k : wait_condition_index_keys(ws.conditions[i]))
        if (k == key) {
          // Each condition counts once, whichever of its keys matched; `satisfied` is a set, so a
          // repeated wake adds nothing.
          ws.satisfied.insert(i);
          break;
        }
    // Any completes on one satisfied condition. All needs every one, e.g. two of three satisfied
    // leaves the task filed.
    const bool complete = ws.mode == WaitMode::Any ? !ws.satisfied.empty() : ws.satisfied.size() >= ws.conditions.size();
    if (!complete) continue;
    clear_wait_set(name);
    t = find(name);
    // Only a suspended task becomes ready; a task woken in any other lifecycle is still listed in
    // `woken`.
    if (t->lifecycle == TaskLifecycle::Suspended) {
      t->lifecycle = TaskLifecycle::Ready;
      t->runnable_cause = cause_of(key.kind);
    }
    woken.push_back(name);
  }
  return woken;
}

}  // namespace kernel::scheduler
