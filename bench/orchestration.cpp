// Workflow orchestration on random DAGs of 10,000 nodes (about 3 dependencies each, drawn
// from nodes earlier in a random order, so forward references are common):
//   load     from_spec + WorkflowRun::create, against decoding the same spec's JSON text
//            with the node-list decoder (parse into buffered content + decode)
//   run      a whole run with at most 16 children out, completions in launch order: time
//            per scheduler step, against canonical-encoding + SHA-256 of that step's own
//            runnable trace (which lists every ready node, so every step pays it)
//   append   100 batches of 100 nodes appended to a running workflow
//   chain    a chain of 10,000 whose head fails: the reverse-index chain against the same
//            chain in forward order
// Each pair is measured in the same run, so the ratios hold on a noisy machine.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/sha256.hpp"
#include "control/workflow.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
#include "projection/observation.hpp"
#include "orchestration/step.hpp"
#include "timing.hpp"

namespace {

namespace orch = kernel::orchestration;
namespace json = kernel::json;
using bench_timing::Clock;
using bench_timing::since;
using kernel::types::TaskLifecycle;


// Both the random DAG and the failure chain use this many nodes.
constexpr std::size_t kNodes = 10000;

// Node i depends on about three nodes placed before it in a random order.
std::vector<std::vector<std::size_t>> random_dag(std::size_t n, std::uint64_t seed) {
  // Each node takes its dependencies only from nodes earlier in the shuffled order, so the graph
  // is acyclic. Dependencies are stored by node id, not by position, so a node often depends on a
  // higher-numbered id. The node at position 0 gets none.
  std::mt19937_64 rng(seed);
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), rng);
  std::vector<std::vector<std::size_t>> deps(n);
  for (std::size_t pos = 1; pos < n; ++pos) {
    // A node can draw the same earlier node twice, so its list may hold duplicates.
    const std::size_t count = rng() % 7;  // 0..6, three on average
    // For example, at pos 1, rng() % 1 is 0, so order[1] can depend only on order[0].
    for (std::size_t k = 0; k < count; ++k) deps[order[pos]].push_back(order[rng() % pos]);
  }
  return deps;
}

// Node i becomes {"node_id":"n<i>", ...,"depends_on":[...]} with each dependency j written as
// "n<j>". For example, deps[2] = {0} gives "depends_on":["n0"].
std::string spec_text(const std::vector<std::vector<std::size_t>>& deps) {
  std::string t = "[";
  for (std::size_t i = 0; i < deps.size(); ++i) {
    if (i) t += ",";
    t += R"({"node_id":"n)" + std::to_string(i) + R"(","task":{"goal":"step )" + std::to_string(i) +
         R"( of the plan","criteria":["done"]},"depends_on":[)";
    // Only the first dependency goes without a leading comma.
    for (std::size_t k = 0; k < deps[i].size(); ++k) t += (k ? ",\"n" : "\"n") + std::to_string(deps[i][k]) + "\"";
    t += "]}";
  }
  return t + "]";
}

// The text is parsed in Content form and handed straight to the node-list deserializer. The same
// path serves as the baseline that load is measured against.
std::vector<kernel::control::WorkflowNode> decode(const std::string& text) {
  json::Arena arena;
  auto content = json::parse(text, arena, json::Form::Content);
  return kernel::control::WorkflowNode::deserialize(content.value()).value();
}

// The canonical bytes of an observation (the step digest's form) and their SHA-256.
std::uint64_t encode_observation(const kernel::projection::KernelObservation& o) {
  // The first digest element plus the byte count is returned so the caller can fold it into a
  // sink, which keeps the encoding and hashing from being dropped as unused.
  auto bytes = json::canonical_bytes(o);
  return kernel::base::sha256(bytes.value())[0] + bytes.value().size();
}

// The least of a kernel a whole run needs: a task table by name, the fields of the step,
// a concurrency cap of 16.
struct BenchKernel : orch::WorkflowKernel {
  // The scheduler reads and writes the run through workflow(). bench_run clears in_flight entries
  // and finishes nodes on it directly.
  std::optional<orch::WorkflowRun> run;
  std::optional<std::vector<std::string>> awaiting;
  std::optional<orch::SpawnBatch> spawn;
  // The table starts with the root as Running. Every other entry is a child created by
  // create_child_task.
  std::unordered_map<std::string, TaskLifecycle> tasks{{"root", TaskLifecycle::Running}};
  // This count rises in create_child_task and falls in bench_run as each child completes. It is
  // what frees room under the cap of 16.
  std::uint64_t running = 0;
  // The first field, 16, is the concurrency cap on children out at once.
  std::optional<kernel::config::ResourceQuota> quota_ = kernel::config::ResourceQuota{16, {}, {}, {}, {}};
  std::optional<kernel::config::BudgetGrant> grant_;
  std::vector<std::uint64_t> write_times;
  // This is timed inside note(). bench_run subtracts it from the whole run so the step time
  // excludes the trace encoding.
  double encode_seconds = 0;
  std::uint64_t sink = 0;
  std::uint64_t traces = 0;

  std::optional<orch::WorkflowRun>& workflow() override { return run; }
  // Returns a pointer into the optional while children are awaited, and null otherwise.
  std::vector<std::string>* awaiting_children() override { return awaiting ? &*awaiting : nullptr; }
  void await_children(std::vector<std::string> ids) override { awaiting = std::move(ids); }
  void clear_pending_children() override { awaiting.reset(); }
  std::optional<orch::SpawnBatch>& pending_spawn() override { return spawn; }
  bool root_is_workflow() const override { return true; }
  bool dynamic_workflow_open() const override { return false; }
  std::uint64_t tokens_used() const override { return 0; }
  std::uint64_t max_total_tokens() const override { return 1000000; }
  std::uint64_t now_ms() const override { return 0; }
  const std::optional<kernel::config::ResourceQuota>& quota() const override { return quota_; }
  const std::optional<kernel::config::BudgetGrant>& budget_grant() const override { return grant_; }
  kernel::governance::GovernancePipeline* pipeline() override { return nullptr; }
  const std::vector<kernel::types::Capability>* task_capabilities(std::string_view) const override { return nullptr; }
  // This counts every child ever created, finished ones included, because entries are never
  // removed from tasks.
  std::uint64_t spawned_subagents() const override { return tasks.size() - 1; }
  std::optional<kernel::types::ResourceBudget>* child_budget_remaining(std::string_view) override { return nullptr; }
  std::optional<std::uint64_t> workflow_node_count() const override {
    if (!run) return std::nullopt;
    return run->graph.size();
  }
  std::vector<std::uint64_t>& memory_write_times() override { return write_times; }
  void set_pending_budget_grant(std::optional<kernel::governance::SpawnReservation>) override {}
  void note_budget_exceeded(kernel::projection::obs::BudgetExceeded) override {}
  std::optional<kernel::governance::SpawnReservation> pending_reservation() const override { return std::nullopt; }
  std::optional<TaskLifecycle> task_lifecycle(std::string_view name) const override {
    auto it = tasks.find(std::string(name));
    if (it == tasks.end()) return std::nullopt;
    return it->second;
  }
  void set_task_lifecycle(std::string_view name, TaskLifecycle l) override { tasks[std::string(name)] = l; }
  std::optional<std::string> root_task() const override { return std::string("root"); }
  std::vector<std::pair<std::string, std::uint8_t>> ready_process_tasks() const override { return {}; }
  std::uint64_t running_subagents() const override { return running; }
  void create_child_task(orch::ChildTaskSpec spec) override {
    tasks[spec.name] = TaskLifecycle::PendingLaunch;
    ++running;
  }
  std::optional<orch::ChildTaskFacts> task_facts(std::string_view) const override { return std::nullopt; }
  void refund_child_grant(std::string_view) override {}
  void set_root_lifecycle(TaskLifecycle l, std::optional<std::vector<std::string>>) override { tasks["root"] = l; }
  bool system_notice_style() const override { return false; }
  void push_notice(std::string) override {}
  std::uint32_t turn() const override { return 1; }
  // Only runnable-trace observations are encoded, hashed and timed. Every other observation is
  // ignored.
  void note(kernel::projection::KernelObservation o) override {
    if (!std::holds_alternative<kernel::projection::obs::LocalRunnableTrace>(o.v)) return;
    const auto t = Clock::now();
    sink += encode_observation(o);
    encode_seconds += since(t);
    ++traces;
  }
};

// Each side takes the best of 5 repetitions. from_spec reuses nodes decoded once before the loop,
// so the load figure does not include decoding.
void bench_load(const std::string& text) {
  const auto nodes = decode(text);
  double decode_s = 1e9, load_s = 1e9;
  for (int rep = 0; rep < 5; ++rep) {
    auto t = Clock::now();
    auto d = decode(text);
    decode_s = std::min(decode_s, since(t));
    t = Clock::now();
    auto run = orch::WorkflowRun::create(orch::WorkflowRun::from_spec(nodes).value()).value();
    load_s = std::min(load_s, since(t));
    // Comparing the sizes keeps both the decoded list and the run in use.
    if (run.graph.size() != d.size()) std::puts("size mismatch");
  }
  // The kernel copies its state once per input: the cost of copying the loaded run.
  auto run = orch::WorkflowRun::create(orch::WorkflowRun::from_spec(nodes).value()).value();
  double copy_s = 1e9;
  for (int rep = 0; rep < 5; ++rep) {
    auto t = Clock::now();
    orch::WorkflowRun copy = run;
    copy_s = std::min(copy_s, since(t));
    if (copy.graph.size() != run.graph.size()) std::puts("copy mismatch");
  }
  std::printf("load    from_spec+create %8.2f ms  decode %8.2f ms  %s (target: at most 2x slower)\n", load_s * 1e3,
              decode_s * 1e3, bench_timing::versus(load_s, decode_s, "decoding the spec").c_str());
  std::printf("copy    a copy of the loaded run %8.3f ms\n", copy_s * 1e3);
}

// Children complete first-in first-out in launch order. Each completion drives exactly one
// scheduler step.
void bench_run(const std::string& text) {
  BenchKernel k;
  k.run = orch::WorkflowRun::create(orch::WorkflowRun::from_spec(decode(text)).value()).value();
  std::deque<std::string> out;
  std::uint64_t steps = 0;
  const auto start = Clock::now();
  // Only Spawn actions matter here. Their agent ids join the completion queue and are marked
  // Running before the spawn outcome is applied, so the run records them as launched.
  auto launched = [&](const orch::StepAction& a) {
    if (const auto* s = std::get_if<orch::StepAction::Spawn>(&a.v)) {
      std::vector<std::string> ids;
      for (const auto& n : s->batch.nodes) {
        ids.push_back(n.agent_id);
        out.push_back(n.agent_id);
      }
      for (const auto& id : ids) k.tasks[id] = TaskLifecycle::Running;
      (void)orch::apply_spawn_outcome(k, std::move(ids), {});
    }
  };
  // The first step passes no finished child and names the root, which launches the initially ready
  // nodes up to the cap.
  launched(orch::WorkflowScheduler::advance(k, std::nullopt, std::string("root")));
  ++steps;
  // The loop ends once no launched child is left to complete, or if the run has been cleared.
  while (!out.empty() && k.run) {
    const std::string id = out.front();
    out.pop_front();
    // in_flight maps an agent id to its node. at() throws if the id is not there.
    const orch::NodeIndex node = k.run->in_flight.at(id);
    k.run->in_flight.erase(id);
    // The node is finished in the graph before advance is called, so that its dependents are ready
    // when the next step looks. Its task is also marked done and the running count lowered, which
    // frees a slot under the cap.
    k.run->graph.finish_node(node, kernel::types::LoopResult{}, k.run->node_states);
    k.tasks[id] = kernel::types::done_with(kernel::types::TerminationReason::Completed);
    --k.running;
    launched(orch::WorkflowScheduler::advance(k, id, std::nullopt));
    ++steps;
  }
  const double total = since(start);
  // Step time is the wall time minus the encoding spent in note(), divided by every advance call
  // including the first.
  const double step_s = (total - k.encode_seconds) / static_cast<double>(steps);
  const double enc_s = k.encode_seconds / static_cast<double>(k.traces);
  std::printf("run     %llu steps  step %8.2f us  trace encode+sha256 %8.2f us  %s (target: no slower)\n",
              static_cast<unsigned long long>(steps), step_s * 1e6, enc_s * 1e6,
              bench_timing::versus(step_s, enc_s, "encoding its trace").c_str());
  // The branch only makes sink observable so the encoding work is kept.
  if (k.sink == 42) std::puts("");
}

// Builds a workflow from empty by appending 100 batches, all timed together.
void bench_append() {
  BenchKernel k;
  k.run = orch::WorkflowRun::create({}).value();
  std::mt19937_64 rng(7);
  const auto start = Clock::now();
  for (int b = 0; b < 100; ++b) {
    std::vector<orch::NodeRunState> batch(100);
    for (std::size_t i = 0; i < batch.size(); ++i) {
      batch[i].task.goal = "appended";
      // Batch indices are local to the batch. Node i depends on up to three nodes with a smaller
      // index, node 0 on none, and node 1 on node 0 three times.
      for (int d = 0; d < 3 && i > 0; ++d) batch[i].deps.push_back(rng() % i);
    }
    if (!orch::append_dynamic_workflow_nodes(k, std::move(batch), std::nullopt, {}, "submit_workflow_nodes"))
      std::puts("append refused");
  }
  // The total in seconds times 1000 ms divided by 100 batches gives since(start) * 10 ms per
  // batch.
  std::printf("append  100 x 100 nodes  %8.2f ms total  %8.3f ms per batch\n", since(start) * 1e3,
              since(start) * 10);
}

// In reverse, node k depends on k + 1, so the head is n - 1. In forward order, node k depends on k
// - 1, so the head is 0. Only the failing finish_node call is timed.
double chain_failure(bool reverse) {
  const std::size_t n = kNodes;
  std::vector<orch::NodeRunState> s(n);
  for (std::size_t k = 0; k < n; ++k) {
    if (reverse && k + 1 < n) s[k].deps = {k + 1};
    if (!reverse && k > 0) s[k].deps = {k - 1};
  }
  auto g = orch::TaskGraph::build(s).value();
  // The node states are moved into NodeStates only after build has read them.
  const orch::NodeStates states(std::move(s));
  const orch::NodeIndex head = reverse ? n - 1 : 0;
  kernel::types::LoopResult failed;
  failed.termination = kernel::types::TerminationReason::Error;
  const auto t = Clock::now();
  g.finish_node(head, failed, states);
  const double secs = since(t);
  // The node at the far end of the chain must have been skipped, which shows the failure travelled
  // the whole chain.
  if (g.status(reverse ? 0 : n - 1) != orch::NodeStatus::SkippedUpstreamFailed) std::puts("chain not skipped");
  return secs;
}

// The two orders alternate within each repetition, and each keeps its best of 5, so drift on the
// machine affects both alike.
void bench_chain() {
  double fwd = 1e9, rev = 1e9;
  for (int rep = 0; rep < 5; ++rep) {
    fwd = std::min(fwd, chain_failure(false));
    rev = std::min(rev, chain_failure(true));
  }
  std::printf("chain   reverse %8.3f ms  forward %8.3f ms  reverse %s (target: at most 2x slower)\n", rev * 1e3,
              fwd * 1e3, bench_timing::versus(rev, fwd, "forward").c_str());
}

}  // namespace

// With an argument (load, run, append, chain) only that part runs.
int main(int argc, char** argv) {
  // Any other argument runs nothing past the DAG summary line.
  const std::string only = argc > 1 ? argv[1] : "";
  // The fixed seed gives the same DAG on every run, so figures from different runs stay
  // comparable.
  const std::string text = spec_text(random_dag(kNodes, 2026));
  std::printf("random DAG: %zu nodes, %zu bytes of spec\n", kNodes, text.size());
  if (only.empty() || only == "load") bench_load(text);
  if (only.empty() || only == "run") bench_run(text);
  if (only.empty() || only == "append") bench_append();
  if (only.empty() || only == "chain") bench_chain();
  return 0;
}
