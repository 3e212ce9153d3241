// Cost of one agent turn through prepare + commit, against a reference measured in the same
// run: writing the planned step the turn produces as canonical JSON and hashing it with
// SHA-256. Histories of 10, 100 and 1,000 messages of about 400 bytes each.
//   tool call     a provider result with one tool call -> execute_tools (reported)
//   tool results  the results of that call -> the next call_provider (goal: <= 10x at every
//                 size, and not growing from 100 to 1,000 messages)
//   kernel copy   the copy of the semantic kernel with the driver state beside it, the value
//                 the rollback restores (goal: about the same at 10 and 1,000 messages)
//   whole copy    the same with the transaction ledger, for comparison
// Each measured step runs on its own copy of the prepared kernel, made outside the timing.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "driver/driver.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
#include "step_timing.hpp"
#include "txn/kernel.hpp"
#include "wire/digest.hpp"
#include "timing.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using kernel::txn::CanonicalKernel;

volatile std::size_t g_sink = 0;

std::string envelope(const std::string& input_id, int at, const std::string& payload) {
  return R"({"operation_id":"op","input_id":")" + input_id + R"(","observed_at_ms":")" + std::to_string(at) +
         R"(","input":)" + payload + "}";
}

// About 400 bytes of ordinary prose, different for every message.
std::string prose(int i) {
  std::string text = "message " + std::to_string(i) + ":";
  static const char* const kWords[] = {"the",    "search", "found",  "three", "files",   "that",  "mention",
                                       "config", "and",    "one",    "test",  "failing", "because", "of",
                                       "a",      "stale",  "fixture", "we",    "should",  "update"};
  for (int w = 0; text.size() < 400; ++w) {
    text += ' ';
    text += kWords[(i * 7 + w * 3) % 20];
  }
  return text;
}

void commit_or_die(CanonicalKernel& k, const std::string& input) {
  auto p = k.prepare(input);
  if (!p.prepare_token) {
    std::fprintf(stderr, "setup refused: %s\n", p.fault ? p.fault->message.c_str() : "?");
    std::exit(1);
  }
  (void)k.commit(*p.prepare_token, *p.record_digest);
}

// A committed kernel after configure and start with `messages` initial messages; its first
// provider call is op:step:1:effect:0.
CanonicalKernel running(int messages) {
  CanonicalKernel k;
  const std::string configure = envelope(
      "i1", 5,
      R"({"kind":"configure_operation","config":{"host_effect_support":{"supported":["call_provider","execute_tools","load_payload"]},)"
      R"("execution_policy":{"max_context_tokens":1000000,"max_total_tokens":"100000000","max_turns":100},)"
      R"("tool_catalog":[{"name":"search","description":"find things","parameters":{"type":"object"}}],)"
      R"("feature_policy":{"stable_core_tool_ids":["search"]}}})");
  std::string initial = R"({"messages":[)";
  for (int i = 0; i < messages; ++i) {
    if (i) initial += ',';
    initial += std::string(R"({"role":")") + (i % 2 ? "assistant" : "user") + R"(","content":")" + prose(i) + R"("})";
  }
  initial += "]}";
  commit_or_die(k, configure);
  commit_or_die(k, envelope("i2", 6,
                            R"({"kind":"start_operation","entry":{"kind":"agent","task":{"goal":"g"}},"initial_context":)" +
                                initial + "}"));
  return k;
}

const std::string kToolCall = envelope(
    "i3", 7,
    R"({"kind":"resolve_effect","effect_id":"op:step:1:effect:0","outcome":{"status":"succeeded","result":{"kind":"provider","outcome":{"kind":"completed","message":{"role":"assistant","content":"looking","tool_calls":[{"call_id":"c1","name":"search","arguments":{"q":"config"}}]},"stop_reason":"tool_use"}}}})");

const std::string kToolResults = envelope(
    "i4", 8,
    R"({"kind":"resolve_effect","effect_id":"op:step:2:effect:0","outcome":{"status":"succeeded","result":{"kind":"tools","results":[{"kind":"inline","call_id":"c1","result":{"output":"three files mention config","is_error":false,"disposition":"recoverable"}}],"measurements":[]}}})");

template <class T>
double copy_cost(const T& base) {
  double seconds = 0;
  std::uint64_t n = 0;
  const auto start = Clock::now();
  while (seconds < 0.3) {
    for (int i = 0; i < 64; ++i) {
      T copy = base;
      g_sink = g_sink + sizeof(copy);
    }
    n += 64;
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
  }
  return seconds * 1e9 / static_cast<double>(n);
}

void report(const std::string& name, const CanonicalKernel& base, const std::string& input, const char* goal) {
  std::string planned;
  const double cost = bench_steps::step_cost(base, input, bench_steps::StepText::PlannedStep, planned, 16);
  const double reference = bench_steps::canonical_hash_cost(planned, 16);
  std::printf("%-28s %10.0f ns  %s (%.0f ns)%s\n", name.c_str(), cost,
              bench_timing::versus(cost, reference, "writing and hashing its planned step").c_str(), reference, goal);
}

// For instruction counts: `--steps N SIZE` commits the tool-results step N times on copies
// of one prepared kernel (N = 0 gives the setup alone) and prints nothing.
int profile_steps(int steps, int messages) {
  CanonicalKernel after = running(messages);
  commit_or_die(after, kToolCall);
  for (int i = 0; i < steps; ++i) {
    CanonicalKernel k = after;
    commit_or_die(k, kToolResults);
  }
  return 0;
}

}  // namespace

// With arguments, only the history sizes named (for profiling one size).
int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--steps") return profile_steps(std::atoi(argv[2]), std::atoi(argv[3]));
  std::vector<int> sizes{10, 100, 1000};
  if (argc > 1) {
    sizes.clear();
    for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  }
  for (int messages : sizes) {
    const std::string size = ", " + std::to_string(messages) + " messages";
    const CanonicalKernel base = running(messages);
    report("tool call" + size, base, kToolCall, "");
    CanonicalKernel after = base;
    commit_or_die(after, kToolCall);
    report("tool results" + size, after, kToolResults, "  (goal: at most 10x slower, flat from 100 to 1,000)");
    std::printf("%-28s %10.0f ns  (goal: about the same at every size)\n", ("kernel copy" + size).c_str(),
                copy_cost(after.driver()));
    std::printf("%-28s %10.0f ns  (the transaction ledger as well)\n", ("whole copy" + size).c_str(), copy_cost(after));
  }
  return 0;
}
