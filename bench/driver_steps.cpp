// Cost of driver steps on a running agent operation, each against a reference measured
// in the same run: writing the step's own record value as canonical JSON and hashing it
// with SHA-256.
//   update_task    prepare + commit of an update_task command with one directive, on
//                  operations whose history holds 10 and 1,000 messages (goal <= 2x at
//                  both sizes: the restore point must not grow with the history)
//   final answer   prepare + commit of a provider result that ends the turn
//   two syscalls   prepare + commit of a provider result calling update_plan twice
// Each measured step runs on its own copy of the prepared kernel, made outside the timing.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "json/reader.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
#include "step_timing.hpp"
#include "txn/kernel.hpp"
#include "wire/digest.hpp"
#include "timing.hpp"

namespace {

using kernel::txn::CanonicalKernel;


std::string envelope(const std::string& input_id, int at, const std::string& payload) {
  return R"({"operation_id":"op","input_id":")" + input_id + R"(","observed_at_ms":")" + std::to_string(at) +
         R"(","input":)" + payload + "}";
}

// A committed kernel after configure and start with `messages` initial messages; the
// effect id of its first provider call is op:step:1:effect:0.
CanonicalKernel running(int messages) {
  CanonicalKernel k;
  const std::string configure = envelope(
      "i1", 5,
      R"({"kind":"configure_operation","config":{"host_effect_support":{"supported":["call_provider","execute_tools"]},)"
      R"("execution_policy":{"max_context_tokens":1000000,"max_total_tokens":"100000000","max_turns":100},)"
      R"("feature_policy":{"plan_tool_enabled":true}}})");
  std::string initial = R"({"messages":[)";
  for (int i = 0; i < messages; ++i) {
    if (i) initial += ',';
    initial += std::string(R"({"role":")") + (i % 2 ? "assistant" : "user") + R"(","content":"message number )" +
               std::to_string(i) + R"( of the earlier conversation"})";
  }
  initial += "]}";
  const std::string start = envelope(
      "i2", 6, R"({"kind":"start_operation","entry":{"kind":"agent","task":{"goal":"g"}},"initial_context":)" + initial + "}");
  for (const std::string* in : {&configure, &start}) {
    auto p = k.prepare(*in);
    if (!p.prepare_token) {
      std::fprintf(stderr, "setup refused: %s\n", p.fault ? p.fault->message.c_str() : "?");
      std::exit(1);
    }
    (void)k.commit(*p.prepare_token, *p.record_digest);
  }
  return k;
}

void report(const char* name, const CanonicalKernel& base, const std::string& input, const char* goal) {
  std::string record;
  const double cost = bench_steps::step_cost(base, input, bench_steps::StepText::Record, record, 32);
  const double reference = bench_steps::canonical_hash_cost(record, 64);
  std::printf("%-26s %9.0f ns  %s (%.0f ns)%s\n", name, cost,
              bench_timing::versus(cost, reference, "writing and hashing its record").c_str(), reference, goal);
}

}  // namespace

int main(int argc, char** argv) {
  // An argument names the one case to run ("update", "final", "syscalls"), for profiling.
  const std::string only = argc > 1 ? argv[1] : "";
  const auto wanted = [&](const char* name) { return only.empty() || only == name; };
  const std::string update = envelope(
      "i3", 7, R"({"kind":"host_control","command":{"kind":"update_task","update":{"directives":["keep it short"]}}})");
  for (int messages : {10, 1000}) {
    if (!wanted("update")) break;
    const CanonicalKernel base = running(messages);
    const std::string name = "update_task, " + std::to_string(messages) + " messages";
    report(name.c_str(), base, update, "  (goal: at most 2x slower)");
  }
  const CanonicalKernel base = running(10);
  const std::string final_answer = envelope(
      "i3", 7,
      R"({"kind":"resolve_effect","effect_id":"op:step:1:effect:0","outcome":{"status":"succeeded","result":{"kind":"provider","outcome":{"kind":"completed","message":{"role":"assistant","content":"all done"},"stop_reason":"end_turn"}}}})");
  if (wanted("final")) report("provider final answer", base, final_answer, "");
  const std::string two_syscalls = envelope(
      "i3", 7,
      R"({"kind":"resolve_effect","effect_id":"op:step:1:effect:0","outcome":{"status":"succeeded","result":{"kind":"provider","outcome":{"kind":"completed","message":{"role":"assistant","content":"","tool_calls":[)"
      R"({"call_id":"p1","name":"update_plan","arguments":{"progress":"one"}},)"
      R"({"call_id":"p2","name":"update_plan","arguments":{"progress":"two"}}]},"stop_reason":"tool_use"}}}})");
  if (wanted("syscalls")) report("provider with two syscalls", base, two_syscalls, "");
  return 0;
}
