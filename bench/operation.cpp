// A whole agent operation through the canonical kernel, as a host drives it.
//   turn mix    configure, start, eight model turns that each ask for two tool calls and
//               get the batch's results, then a final answer: inputs per second through
//               prepare + commit, and the time per input of each kind
//   replay      restore of a fresh kernel from the whole journal of such operations with
//               more and more turns (strict replay of every record): time per record
// The host's side (writing the input texts, reading the pending effects) is timed apart
// and left out of the figures.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "checkpoint/replay.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"
#include "txn/kernel.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using kernel::txn::CanonicalKernel;

const std::string kConfigure =
    R"({"kind":"configure_operation","config":{"host_effect_support":{"supported":["call_provider","execute_tools","load_payload"]},)"
    R"("tool_catalog":[{"name":"lookup","description":"Look a fact up in the notebook.","parameters":{"type":"object","properties":{"topic":{"type":"string"}}}}],)"
    R"("feature_policy":{"stable_core_tool_ids":["lookup"]},"execution_policy":{"max_turns":100000}}})";
const std::string kStart =
    R"({"kind":"start_operation","entry":{"kind":"agent","task":{"goal":"Collect the boiling points of the listed liquids."}},"initial_context":{}})";

struct Pending {
  std::string id;
  std::string kind;
  std::vector<std::string> calls;
};

std::vector<Pending> pending_of(const CanonicalKernel& k) {
  const std::string text = k.pending_effects_json();
  kernel::json::Arena arena;
  auto tree = kernel::json::parse(text, arena);
  std::vector<Pending> out;
  if (!tree.ok()) return out;
  for (const kernel::json::Node& e : tree.value().seq()) {
    Pending p;
    if (const auto* id = e.find("effect_id")) p.id = std::string(id->str());
    if (const auto* effect = e.find("effect")) {
      if (const auto* kind = effect->find("kind")) p.kind = std::string(kind->str());
      if (const auto* calls = effect->find("calls"))
        for (const kernel::json::Node& c : calls->seq())
          if (const auto* call_id = c.find("call_id")) p.calls.emplace_back(call_id->str());
    }
    out.push_back(std::move(p));
  }
  return out;
}

// One operation with `turns` tool turns. Kernel time per input kind is added to `spent`
// (0 configure, 1 start, 2 model answer, 3 tool batch); records go to `journal`.
struct Operation {
  double spent[4] = {0, 0, 0, 0};
  std::size_t count[4] = {0, 0, 0, 0};
  std::vector<std::string> journal;
  bool ok = true;

  void send(CanonicalKernel& k, int kind, std::uint64_t n, const std::string& payload) {
    const std::string text = R"({"operation_id":"bench-op","input_id":"in-)" + std::to_string(n) +
                             R"(","observed_at_ms":")" + std::to_string(1000 + n) + R"(","input":)" + payload + "}";
    const auto t0 = Clock::now();
    auto p = k.prepare(text);
    if (p.status != kernel::txn::PrepareOutcome::Status::Prepared) {
      std::fprintf(stderr, "refused: %s\n", p.fault ? p.fault->message.c_str() : "replayed");
      ok = false;
      return;
    }
    auto c = k.commit(*p.prepare_token, *p.record_digest);
    if (c.ok() && c.value().checkpoint_advice_json) (void)k.ack_checkpoint(c.value().step_seq, c.value().record_digest);
    spent[kind] += std::chrono::duration<double>(Clock::now() - t0).count();
    ++count[kind];
    journal.push_back(std::move(*p.record_bytes));
  }

  void run(int turns) {
    CanonicalKernel k;
    std::uint64_t n = 0;
    send(k, 0, ++n, kConfigure);
    send(k, 1, ++n, kStart);
    int turn = 0;
    while (ok) {
      auto pending = pending_of(k);
      if (pending.empty()) break;
      const Pending& e = pending.front();
      std::string outcome;
      int kind = 2;
      if (e.kind == "call_provider") {
        ++turn;
        const std::string t = std::to_string(turn);
        std::string message = R"({"role":"assistant","content":"Looking up liquid )" + t + R"(.")";
        if (turn <= turns)
          message += R"(,"tool_calls":[{"call_id":"c)" + t + R"(-a","name":"lookup","arguments":{"topic":"liquid )" + t +
                     R"( at sea level"}},{"call_id":"c)" + t + R"(-b","name":"lookup","arguments":{"topic":"liquid )" + t +
                     R"( at altitude"}}])";
        message += "}";
        outcome = R"({"status":"succeeded","result":{"kind":"provider","outcome":{"kind":"completed","message":)" + message +
                  R"(,"stop_reason":")" + (turn <= turns ? "tool_use" : "end_turn") + R"("}}})";
      } else if (e.kind == "execute_tools") {
        kind = 3;
        outcome = R"({"status":"succeeded","result":{"kind":"tools","results":[)";
        for (std::size_t i = 0; i < e.calls.size(); ++i)
          outcome += std::string(i ? "," : "") + R"({"kind":"inline","call_id":")" + e.calls[i] +
                     R"(","result":{"output":"boils at 100 degrees Celsius","disposition":"recoverable"}})";
        outcome += "]}}";
      } else {
        std::fprintf(stderr, "unexpected effect %s\n", e.kind.c_str());
        ok = false;
        break;
      }
      send(k, kind, ++n, R"({"kind":"resolve_effect","effect_id":")" + e.id + R"(","outcome":)" + outcome + "}");
    }
    if (ok && k.lifecycle() != "completed") {
      std::fprintf(stderr, "the operation ended %s\n", std::string(k.lifecycle()).c_str());
      ok = false;
    }
  }
};

}  // namespace

int main() {
  // Turn mix: whole operations until a second of kernel time is spent.
  Operation total;
  std::size_t operations = 0;
  double kernel_time = 0;
  while (kernel_time < 1.0) {
    Operation op;
    op.run(8);
    if (!op.ok) return 1;
    for (int i = 0; i < 4; ++i) {
      total.spent[i] += op.spent[i];
      total.count[i] += op.count[i];
      kernel_time += op.spent[i];
    }
    ++operations;
    total.journal.swap(op.journal);
  }
  std::size_t inputs = 0;
  for (std::size_t c : total.count) inputs += c;
  std::printf("turn mix: %zu operations of %zu inputs (8 tool turns of 2 calls, then the answer)\n", operations,
              inputs / operations);
  std::printf("  %.0f inputs per second through prepare + commit (%.1f us per input)\n", inputs / kernel_time,
              kernel_time * 1e6 / inputs);
  const char* names[4] = {"configure", "start", "model answer", "tool batch"};
  for (int i = 0; i < 4; ++i)
    std::printf("  %-13s %8.1f us\n", names[i], total.spent[i] * 1e6 / total.count[i]);

  // Restore + strict replay against the journal's length.
  std::printf("restore by strict replay of one operation's whole journal:\n");
  double first = 0;
  for (int turns : {25, 50, 100, 200}) {
    Operation op;
    op.run(turns);
    if (!op.ok) return 1;
    double best = 1e9;
    for (int r = 0; r < (turns < 200 ? 3 : 1); ++r) {
      CanonicalKernel fresh;
      const auto t0 = Clock::now();
      auto cost = kernel::checkpoint::restore_kernel(fresh, std::nullopt, op.journal);
      const double spent = std::chrono::duration<double>(Clock::now() - t0).count();
      if (!cost.ok()) {
        std::fprintf(stderr, "restore refused: %s\n", cost.error().message.c_str());
        return 1;
      }
      best = std::min(best, spent);
    }
    const double per = best / static_cast<double>(op.journal.size());
    if (first == 0) first = per;
    std::printf("  %4d turns, %5zu records: %8.2f ms, %7.1f us per record, %.2fx the cost per record at 25 turns\n",
                turns, op.journal.size(), best * 1e3, per * 1e6, per / first);
  }
  std::printf("(every model turn renders the whole history, so the cost per record grows with the turns;\n"
              " bench/restore_replay.py shows replay at 1k, 10k and 100k records of inputs of constant cost)\n");
  return 0;
}
