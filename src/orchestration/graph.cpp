#include "orchestration/graph.hpp"

#include <algorithm>
#include <limits>
#include <queue>
#include <utility>

#include "base/invariant.hpp"
#include "base/saturating.hpp"

namespace kernel::orchestration {

namespace {

using base::sat_inc;

types::CoreError invalid(std::string message) {
  return types::CoreError{types::CoreError::InvalidConfiguration{std::move(message)}};
}

std::string num(std::uint64_t v) { return std::to_string(v); }

// Products of a signed 64-bit weight and an unsigned 64-bit factor, summed modulo 2^128:
// exact whenever the true score fits in 128 signed bits (weights are bounded by the
// configuration), and free of signed overflow otherwise.
using U128 = unsigned __int128;
U128 term(std::int64_t w, std::uint64_t f) { return static_cast<U128>(static_cast<Score>(w)) * static_cast<U128>(f); }

// Bit words per node in one block of target nodes of the descendant count: a block's
// words for every node stay within about 2 MiB, so a pass works in cache; more blocks
// cost only another walk over the edges.
std::size_t block_words(std::size_t nodes, std::size_t targets) {
  constexpr std::size_t kBudgetWords = (std::size_t{2} << 20) / sizeof(std::uint64_t);
  const std::size_t all = (targets + 63) / 64;
  const std::size_t fit = nodes == 0 ? all : kBudgetWords / nodes;
  return std::clamp<std::size_t>(fit, 4, std::max<std::size_t>(all, 1));
}

// Population count without relying on the target's instruction set.
inline std::uint64_t ones(std::uint64_t x) {
  x = x - ((x >> 1) & 0x5555555555555555ULL);
  x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
  return (x * 0x0101010101010101ULL) >> 56;
}

}  // namespace

std::string_view node_status_name(NodeStatus s) {
  switch (s) {
    case NodeStatus::Pending: return "pending";
    case NodeStatus::Ready: return "ready";
    case NodeStatus::Running: return "running";
    case NodeStatus::Completed: return "completed";
    case NodeStatus::CompletedPartial: return "completed_partial";
    case NodeStatus::Failed: return "failed";
    case NodeStatus::SkippedUpstreamFailed: return "skipped_upstream_failed";
  }
  return "pending";
}

NodeKind NodeKind::loop(std::uint64_t max_iters) {
  NodeKind k;
  k.tag = NodeKindTag::Loop;
  k.max_iters = max_iters;
  return k;
}
NodeKind NodeKind::classify(std::vector<ClassifyBranch> branches) {
  NodeKind k;
  k.tag = NodeKindTag::Classify;
  k.branches = std::move(branches);
  return k;
}
NodeKind NodeKind::tournament(std::vector<control::LogicalTask> entrants) {
  NodeKind k;
  k.tag = NodeKindTag::Tournament;
  k.entrants = std::move(entrants);
  return k;
}
NodeKind NodeKind::reduce(std::string reducer) {
  NodeKind k;
  k.tag = NodeKindTag::Reduce;
  k.reducer = std::move(reducer);
  return k;
}

bool preferred(const ReadyEntry& a, const ReadyEntry& b) {
  if (a.score != b.score) return a.score > b.score;
  if (a.sequence != b.sequence) return a.sequence < b.sequence;
  return a.index < b.index;
}

std::optional<types::CoreError> TaskGraph::validate(const std::vector<NodeRunState>& states) {
  const std::uint64_t n = states.size();
  for (std::uint64_t i = 0; i < n; ++i) {
    const NodeRunState& s = states[i];
    switch (s.kind.tag) {
      case NodeKindTag::Loop:
        if (s.kind.max_iters == 0)
          return invalid("node " + num(i) + " is a loop with max_iters=0 (would never run)");
        break;
      case NodeKindTag::Classify:
        for (const ClassifyBranch& b : s.kind.branches) {
          for (NodeIndex t : b.targets) {
            if (t >= n)
              return (invalid("classify node " + num(i) + " branch '" + b.name + "' references out-of-range node " +
                             num(t)));
            const auto& td = states[t].deps;
            if (std::find(td.begin(), td.end(), i) == td.end())
              return (invalid("classify node " + num(i) + " branch '" + b.name + "' node " + num(t) +
                             " must depends_on " + num(i)));
          }
        }
        break;
      case NodeKindTag::Tournament:
        if (s.kind.entrants.size() < 2)
          return (invalid("tournament node " + num(i) + " needs at least 2 entrants (have " +
                         num(s.kind.entrants.size()) + ")"));
        break;
      case NodeKindTag::Spawn:
      case NodeKindTag::Reduce: break;
    }
    for (NodeIndex d : s.deps) {
      if (d >= n) return invalid("node " + num(i) + " depends on out-of-range node " + num(d) + " (have " + num(n) + ")");
      if (d == i) return invalid("node " + num(i) + " depends on itself");
    }
  }
  // Cycle check: Kahn's algorithm over the declared edges (repeats count on both sides,
  // so they cancel); any order of release finds a cycle exactly when one exists.
  std::vector<std::uint64_t> indeg(n, 0);
  std::vector<std::uint64_t> first(n + 1, 0);
  for (std::uint64_t i = 0; i < n; ++i) {
    indeg[i] = states[i].deps.size();
    for (NodeIndex d : states[i].deps) ++first[d + 1];
  }
  for (std::uint64_t i = 0; i < n; ++i) first[i + 1] += first[i];
  std::vector<NodeIndex> edges(first[n]);
  {
    std::vector<std::uint64_t> at(first.begin(), first.end() - 1);
    for (std::uint64_t i = 0; i < n; ++i)
      for (NodeIndex d : states[i].deps) edges[at[d]++] = i;
  }
  std::vector<NodeIndex> stack;
  for (std::uint64_t i = 0; i < n; ++i)
    if (indeg[i] == 0) stack.push_back(i);
  std::uint64_t seen = 0;
  while (!stack.empty()) {
    const NodeIndex i = stack.back();
    stack.pop_back();
    ++seen;
    for (std::uint64_t e = first[i]; e < first[i + 1]; ++e)
      if (--indeg[edges[e]] == 0) stack.push_back(edges[e]);
  }
  if (seen < n) return types::CoreError{types::CoreError::OrchestrationCycle{}};
  return std::nullopt;
}

base::Result<TaskGraph, types::CoreError> TaskGraph::build(const std::vector<NodeRunState>& states) {
  if (auto refusal = validate(states)) return base::err(std::move(*refusal));
  TaskGraph g;
  g.reserve(states.size());
  for (const NodeRunState& s : states) g.insert_node(s.task, s.deps);
  return g;
}

void TaskGraph::reserve(std::size_t n) {
  pending_counts_.reserve(n);
  generations_.reserve(n);
  ready_stamps_.reserve(n);
  dirty_.reserve(n);
}

NodeIndex TaskGraph::insert_node(control::LogicalTask task, std::vector<NodeIndex> deps) {
  // De-duplicate keeping the first occurrence. Dependency lists are short in practice;
  // a long one goes through a sorted copy.
  if (deps.size() > 1) {
    if (deps.size() <= 16) {
      std::size_t out = 0;
      for (std::size_t k = 0; k < deps.size(); ++k) {
        if (std::find(deps.begin(), deps.begin() + static_cast<std::ptrdiff_t>(out), deps[k]) ==
            deps.begin() + static_cast<std::ptrdiff_t>(out))
          deps[out++] = deps[k];
      }
      deps.resize(out);
    } else {
      std::vector<NodeIndex> seen(deps);
      std::sort(seen.begin(), seen.end());
      seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
      std::vector<bool> taken(seen.size(), false);
      std::size_t out = 0;
      for (std::size_t k = 0; k < deps.size(); ++k) {
        auto pos = static_cast<std::size_t>(std::lower_bound(seen.begin(), seen.end(), deps[k]) - seen.begin());
        if (!taken[pos]) {
          taken[pos] = true;
          deps[out++] = deps[k];
        }
      }
      deps.resize(out);
    }
  }
  const NodeIndex index = nodes_.size();
  NodeIndex top = index;
  for (NodeIndex d : deps) top = std::max(top, d);
  while (dependents_.size() <= top) dependents_.push_back({});
  for (NodeIndex d : deps) dependents_.mut(d).push_back(index);

  const bool ready = deps.empty();
  const std::uint64_t pending = deps.size();
  nodes_.push_back(GraphNode{std::nullopt, std::move(task), std::move(deps), index,
                             ready ? NodeStatus::Ready : NodeStatus::Pending});
  pending_counts_.push_back(pending);
  generations_.push_back(0);
  ready_stamps_.push_back(ready_clock_);
  priorities_.push_back(NodePriority{});
  shape_known_ = false;
  // The new node may be changeable at once (immediate gating, dependencies already
  // finished), and so may nodes that referred to it before it existed.
  dirty_.push_back(index);
  dirty_dependents(index);
  if (ready) {
    generations_[index] = sat_inc(generations_[index]);
    ready_stamps_[index] = ready_clock_;
    push_sequence_ = sat_inc(push_sequence_);
    push_ready(index);
  }
  return index;
}

base::Result<std::vector<NodeIndex>, types::CoreError> TaskGraph::topological_order() const {
  const std::size_t n = nodes_.size();
  std::vector<std::uint64_t> indeg(n);
  std::vector<NodeIndex> stack;
  for (std::size_t i = 0; i < n; ++i) {
    indeg[i] = nodes_[i].deps.size();
    if (indeg[i] == 0) stack.push_back(i);
  }
  std::vector<NodeIndex> order;
  order.reserve(n);
  while (!stack.empty()) {
    NodeIndex i = stack.back();
    stack.pop_back();
    order.push_back(i);
    if (i >= dependents_.size()) continue;
    for (NodeIndex c : dependents_[i]) {
      if (c >= n) continue;
      if (--indeg[c] == 0) stack.push_back(c);
    }
  }
  if (order.size() < n) return base::err(types::CoreError{types::CoreError::OrchestrationCycle{}});
  return order;
}

// The structural factors: critical path and distinct descendants of every node.
void TaskGraph::compute_shape(std::vector<std::uint64_t>& cp, std::vector<std::uint64_t>& desc) const {
  const std::size_t n = nodes_.size();
  std::vector<NodeIndex> order;
  bool acyclic = true;
  if (auto o = topological_order()) {
    order = std::move(*o);
  } else {
    acyclic = false;
    order.resize(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
  }

  // Critical path, walked from the last element of the order to the first.
  cp.assign(n, 0);
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    const NodeIndex i = *it;
    std::uint64_t best = 1;
    if (i < dependents_.size())
      for (NodeIndex c : dependents_[i])
        if (c < n) best = std::max(best, sat_inc(cp[c]));
    cp[i] = best;
  }

  // Distinct descendants: for one block of target nodes at a time, every node carries a
  // bit word per target of the block, the union of its dependents' words and their own
  // bits, in the same reverse order; the count is the sum of the blocks' population
  // counts. Only nodes with a dependency can be descendants, so only they are targets.
  // Targets are taken in the order's sequence: in a topological order a node's
  // descendants all come after it, so the walk for a block starts at its last target.
  desc.assign(n, 0);
  constexpr std::uint32_t kNoSlot = std::numeric_limits<std::uint32_t>::max();
  std::vector<std::uint32_t> target_slot(n, kNoSlot);
  std::vector<NodeIndex> targets;      // node indexes
  std::vector<std::size_t> target_at;  // their positions in the order
  for (std::size_t p = 0; p < n; ++p) {
    if (nodes_[order[p]].deps.empty()) continue;
    targets.push_back(order[p]);
    target_at.push_back(p);
  }
  if (!targets.empty()) {
    const std::size_t words = block_words(n, targets.size());
    const std::size_t per_block = words * 64;
    std::vector<std::uint64_t> bits(n * (((std::min(words * 64, targets.size()) + 255) / 256) * 4));
    std::vector<std::uint8_t> filled(n);  // the node's row was written in this block
    for (std::size_t start = 0; start < targets.size(); start += per_block) {
      const std::size_t end = std::min(targets.size(), start + per_block);
      // Rows are whole groups of four words, so the unions below work four words at a time.
      const std::size_t w = ((end - start + 255) / 256) * 4;
      for (std::size_t k = start; k < end; ++k) target_slot[targets[k]] = static_cast<std::uint32_t>(k - start);
      std::fill(filled.begin(), filled.end(), 0);
      const std::size_t first = acyclic ? target_at[end - 1] + 1 : n;
      for (std::size_t p = first; p-- > 0;) {
        const NodeIndex i = order[p];
        if (i >= dependents_.size() || dependents_[i].empty()) continue;
        std::uint64_t* mine = bits.data() + i * w;
        std::fill(mine, mine + w, 0);
        bool any = false;
        for (NodeIndex c : dependents_[i]) {
          if (c >= n) continue;
          if (filled[c]) {
            const std::uint64_t* theirs = bits.data() + c * w;
            for (std::size_t k = 0; k < w; k += 4) {
              const std::uint64_t a0 = theirs[k], a1 = theirs[k + 1], a2 = theirs[k + 2], a3 = theirs[k + 3];
              mine[k] |= a0;
              mine[k + 1] |= a1;
              mine[k + 2] |= a2;
              mine[k + 3] |= a3;
            }
            any = true;
          }
          const std::uint32_t slot = target_slot[c];
          if (slot != kNoSlot) {
            mine[slot / 64] |= std::uint64_t{1} << (slot % 64);
            any = true;
          }
        }
        if (!any) continue;
        filled[i] = 1;
        std::uint64_t count = 0;
        for (std::size_t k = 0; k < w; ++k) count += ones(mine[k]);
        desc[i] += count;
      }
      for (std::size_t k = start; k < end; ++k) target_slot[targets[k]] = kNoSlot;
    }
  }

}

void TaskGraph::recompute_priorities(const NodeStates& states, const Weights& weights) {
  const std::size_t n = nodes_.size();
  weights_ = weights;
  // The structure changes only by insertion: while no node was inserted since the last
  // recomputation, its critical paths and descendant counts still hold.
  std::vector<std::uint64_t> cp, desc;
  if (shape_known_ && priorities_.size() == n) {
    cp.resize(n);
    desc.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      cp[i] = priorities_[i].critical_path;
      desc[i] = priorities_[i].descendants;
    }
  } else {
    compute_shape(cp, desc);
  }
  shape_known_ = true;

  CowList<NodePriority> priorities;
  for (std::size_t i = 0; i < n; ++i) {
    NodePriority p;
    if (i < states.size()) {
      const NodeRunState& s = states[i];
      p.token_cost = s.token_budget.value_or(0);
      p.deadline_urgency = s.scheduling_factors.deadline_urgency;
      p.process_priority = s.scheduling_factors.process_priority;
      p.resource_pressure = s.scheduling_factors.resource_pressure;
      p.budget_pressure = s.scheduling_factors.budget_pressure;
    }
    p.critical_path = cp[i];
    p.descendants = desc[i];
    priorities.push_back(p);
  }
  priorities_ = std::move(priorities);

  ready_heap_.clear();
  heap_sorted_ = 0;
  for (std::size_t i = 0; i < n; ++i)
    if (nodes_[i].status == NodeStatus::Ready) push_ready(i);
}

Score TaskGraph::score_of(NodeIndex index) const {
  const Weights& w = weights_;
  const NodePriority& p = priorities_[index];
  U128 plus = term(w.critical_path, p.critical_path) + term(w.fanout, p.descendants) +
              term(w.deadline, p.deadline_urgency) + term(w.process_priority, p.process_priority) +
              term(w.resource_pressure, p.resource_pressure) + term(w.budget_pressure, p.budget_pressure);
  U128 minus = term(w.age, ready_stamps_[index]) + term(w.token_cost, p.token_cost);
  return static_cast<Score>(plus - minus);
}

void TaskGraph::push_ready(NodeIndex index) {
  if (index >= nodes_.size()) return;
  // Appended behind the sorted part; the next drain orders what was pushed since.
  ready_heap_.push_back(ReadyEntry{score_of(index), push_sequence_, index, generations_[index]});
}

void TaskGraph::make_ready(NodeIndex index) {
  nodes_.mut(index).status = NodeStatus::Ready;
  generations_[index] = sat_inc(generations_[index]);
  ready_stamps_[index] = ready_clock_;
  push_sequence_ = sat_inc(push_sequence_);
  push_ready(index);
}

void TaskGraph::dirty_dependents(NodeIndex index) {
  if (index >= dependents_.size()) return;
  for (NodeIndex c : dependents_[index]) dirty_.push_back(c);
}

void TaskGraph::mark_ready(NodeIndex index) {
  if (index >= nodes_.size() || nodes_[index].status == NodeStatus::Ready) return;
  const bool was_finished = is_finished(nodes_[index].status);
  make_ready(index);
  if (was_finished) dirty_dependents(index);
}

void TaskGraph::set_status(NodeIndex index, NodeStatus status) {
  if (index >= nodes_.size() || nodes_[index].status == status) return;
  nodes_.mut(index).status = status;
  dirty_dependents(index);
}

void TaskGraph::complete_node(NodeIndex index, types::LoopResult result) {
  if (index >= nodes_.size() || is_finished(nodes_[index].status)) return;
  GraphNode& done = nodes_.mut(index);
  done.status = NodeStatus::Completed;
  done.result = std::move(result);
  if (index >= dependents_.size()) return;
  dirty_dependents(index);
  for (NodeIndex c : dependents_[index]) {
    if (c >= nodes_.size()) continue;
    const std::uint64_t before = pending_counts_[c];
    if (before > 0) pending_counts_[c] = before - 1;
    if (before == 1 && nodes_[c].status == NodeStatus::Pending) make_ready(c);
  }
}

void TaskGraph::finish_node(NodeIndex index, types::LoopResult result, const NodeStates& states) {
  using T = types::TerminationReason;
  switch (result.termination) {
    case T::Completed: complete_node(index, std::move(result)); break;
    case T::UserAbort:
    case T::Error:
      if (index < nodes_.size() && !is_finished(nodes_[index].status)) {
        set_status(index, NodeStatus::Failed);
        nodes_.mut(index).result = std::move(result);
      }
      break;
    default:
      if (index < nodes_.size() && !is_finished(nodes_[index].status)) {
        set_status(index, NodeStatus::CompletedPartial);
        nodes_.mut(index).result = std::move(result);
      }
      break;
  }
  sweep_readiness(states);
}

// Passes over the pending nodes in index order until a pass changes nothing. Only the
// nodes whose dependencies changed since they were last examined can change, so each pass
// visits just those: a change at index i puts its dependents above i into the current pass
// (the literal pass reaches them later) and the others into the next pass. The events,
// and so the push sequences, are those of full passes.
void TaskGraph::sweep_readiness(const NodeStates& states) {
  const std::size_t n = std::min<std::size_t>(states.size(), nodes_.size());
  if (dirty_.empty()) return;
  std::vector<NodeIndex> next;
  std::vector<NodeIndex> later;  // dirty nodes without a run state: kept for later sweeps
  next.swap(dirty_);
  std::priority_queue<NodeIndex, std::vector<NodeIndex>, std::greater<>> current;
  std::vector<std::uint8_t> queued(n, 0);  // 1: in the current pass, 2: in the next pass
  while (!next.empty()) {
    for (NodeIndex j : next) {
      if (j >= n) {
        later.push_back(j);
        continue;
      }
      if (queued[j] != 1) {
        queued[j] = 1;
        current.push(j);
      }
    }
    next.clear();
    while (!current.empty()) {
      const NodeIndex j = current.top();
      current.pop();
      queued[j] = 0;
      if (nodes_[j].status != NodeStatus::Pending) continue;
      const NodeRunState& s = states[j];
      bool make = false;
      bool skip = false;
      if (s.gating == ReadinessGating::Immediate) {
        make = true;
      } else {
        bool all_finished = true;
        for (NodeIndex d : s.deps) {
          if (d >= nodes_.size()) continue;
          const NodeStatus ds = nodes_[d].status;
          if ((s.gating == ReadinessGating::RequireCompleted && ds > NodeStatus::Completed) ||
              (s.gating == ReadinessGating::ToleratePartial && ds > NodeStatus::CompletedPartial)) {
            skip = true;
            break;
          }
          if (!is_finished(ds)) all_finished = false;
        }
        make = !skip && all_finished;
      }
      if (make) {
        make_ready(j);
      } else if (skip) {
        nodes_.mut(j).status = NodeStatus::SkippedUpstreamFailed;
        if (j < dependents_.size()) {
          for (NodeIndex c : dependents_[j]) {
            if (c >= n) {
              later.push_back(c);
            } else if (c > j) {
              if (queued[c] != 1) {
                queued[c] = 1;
                current.push(c);
              }
            } else if (queued[c] == 0) {
              queued[c] = 2;
              next.push_back(c);
            }
          }
        }
      }
    }
    std::sort(next.begin(), next.end());
  }
  dirty_ = std::move(later);
}

bool TaskGraph::live_entry(const ReadyEntry& e) const {
  return e.index < nodes_.size() && nodes_[e.index].status == NodeStatus::Ready &&
         e.generation == generations_[e.index];
}

bool TaskGraph::has_ready() const {
  return std::any_of(ready_heap_.begin(), ready_heap_.end(), [this](const ReadyEntry& e) { return live_entry(e); });
}

std::vector<NodeIndex> TaskGraph::drain_ready() {
  // The queue is a prefix in pop order followed by the entries pushed since the last
  // drain: drop the invalid entries of both, order the new ones and merge.
  std::size_t out = 0;
  const std::size_t sorted = std::min(heap_sorted_, ready_heap_.size());
  for (std::size_t k = 0; k < sorted; ++k)
    if (live_entry(ready_heap_[k])) ready_heap_[out++] = ready_heap_[k];
  const std::size_t mid = out;
  for (std::size_t k = sorted; k < ready_heap_.size(); ++k)
    if (live_entry(ready_heap_[k])) ready_heap_[out++] = ready_heap_[k];
  ready_heap_.resize(out);
  const auto middle = ready_heap_.begin() + static_cast<std::ptrdiff_t>(mid);
  std::sort(middle, ready_heap_.end(), preferred);
  std::inplace_merge(ready_heap_.begin(), middle, ready_heap_.end(), preferred);
  heap_sorted_ = ready_heap_.size();
  std::vector<NodeIndex> order;
  order.reserve(ready_heap_.size());
  for (const ReadyEntry& e : ready_heap_) order.push_back(e.index);
  return order;
}

void TaskGraph::restore_progress(const std::vector<NodeStatus>& statuses,
                                 std::vector<std::optional<types::LoopResult>> results) {
  const std::size_t n = nodes_.size();
  if (statuses.size() != n || results.size() != n)
    base::invariant_failed("TaskGraph::restore_progress: one status and one result per node");
  for (std::size_t i = 0; i < n; ++i) {
    GraphNode& node = nodes_.mut(i);
    node.status = statuses[i];
    node.result = std::move(results[i]);
  }
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t pending = 0;
    for (NodeIndex d : nodes_[i].deps)
      if (d >= n || nodes_[d].status != NodeStatus::Completed) ++pending;
    pending_counts_[i] = pending;
  }
  ready_heap_.clear();
  heap_sorted_ = 0;
  std::fill(generations_.begin(), generations_.end(), 0);
  std::fill(ready_stamps_.begin(), ready_stamps_.end(), 0);
  push_sequence_ = 0;
  ready_clock_ = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (nodes_[i].status != NodeStatus::Ready) continue;
    generations_[i] = sat_inc(generations_[i]);
    push_sequence_ = sat_inc(push_sequence_);
    push_ready(i);
  }
  // Any pending node may now be changeable: the next sweep examines them all.
  dirty_.clear();
  for (std::size_t i = 0; i < n; ++i) dirty_.push_back(i);
}

void TaskGraph::restore_ready_queue(const std::vector<std::uint64_t>& stamps, const std::vector<std::uint64_t>& sequences,
                                    std::uint64_t push_sequence, std::uint64_t ready_clock) {
  const std::size_t n = nodes_.size();
  if (stamps.size() != n || sequences.size() != n)
    base::invariant_failed("TaskGraph::restore_ready_queue: one stamp and one sequence per node");
  ready_stamps_ = stamps;
  push_sequence_ = push_sequence;
  ready_clock_ = ready_clock;
  ready_heap_.clear();
  heap_sorted_ = 0;
  for (std::size_t i = 0; i < n; ++i)
    if (nodes_[i].status == NodeStatus::Ready)
      ready_heap_.push_back(ReadyEntry{score_of(i), sequences[i], i, generations_[i]});
}

std::vector<std::uint64_t> TaskGraph::ready_sequences() const {
  std::vector<std::uint64_t> out(nodes_.size(), 0);
  for (const ReadyEntry& e : ready_heap_)
    if (e.index < nodes_.size() && nodes_[e.index].status == NodeStatus::Ready && e.generation == generations_[e.index])
      out[e.index] = e.sequence;
  return out;
}

void TaskGraph::tick() { ready_clock_ = sat_inc(ready_clock_); }

bool TaskGraph::operator==(const TaskGraph& o) const {
  if (!(nodes_ == o.nodes_ && pending_counts_ == o.pending_counts_ && dependents_ == o.dependents_ &&
        generations_ == o.generations_ && ready_stamps_ == o.ready_stamps_ && priorities_ == o.priorities_ &&
        push_sequence_ == o.push_sequence_ && ready_clock_ == o.ready_clock_ && weights_ == o.weights_))
    return false;
  // The heap's storage order is not observable: compare the entries as multisets.
  if (ready_heap_.size() != o.ready_heap_.size()) return false;
  auto a = ready_heap_;
  auto b = o.ready_heap_;
  auto less = [](const ReadyEntry& x, const ReadyEntry& y) {
    if (preferred(x, y)) return true;
    if (preferred(y, x)) return false;
    return x.generation < y.generation;
  };
  std::sort(a.begin(), a.end(), less);
  std::sort(b.begin(), b.end(), less);
  return a == b;
}

}  // namespace kernel::orchestration
