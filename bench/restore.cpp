// Rebuilding a kernel from a large checkpointed logical state (decode of the value tree,
// then the driver and semantic kernel rebuild) against writing the same state as canonical
// JSON and hashing it, in the same run so the ratio holds on a noisy machine. The state:
// 10,000 history messages, 1,000 handles, 200 knowledge slots, 64 queued signals, 50 tasks.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/sha256.hpp"
#include "checkpoint/logical_state.hpp"
#include "checkpoint/rebuild.hpp"
#include "config/resolved.hpp"
#include "json/reader.hpp"
#include "json/write.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace json = kernel::json;
namespace checkpoint = kernel::checkpoint;

template <class F>
double seconds_per_step(F&& step, double min_seconds) {
  std::uint64_t steps = 0;
  const auto start = Clock::now();
  double elapsed = 0;
  while (elapsed < min_seconds) {
    step();
    ++steps;
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  }
  return elapsed / static_cast<double>(steps);
}

std::string prose(std::size_t bytes, int seed) {
  std::string out;
  static const char* words[] = {"result", "line", "value", "kernel", "\\\"quoted\\\"", "path/to/file", "\\n", "42"};
  unsigned i = static_cast<unsigned>(seed);
  while (out.size() < bytes) {
    out += words[i % 8];
    out += ' ';
    i = i * 7 + 3;
  }
  return out;
}

template <class F>
std::string list(int n, F&& each) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) {
    if (i) s += ',';
    s += each(i);
  }
  return s + "]";
}

std::string message(int i) {
  const std::string n = std::to_string(i);
  std::string body = i % 3 == 0 ? R"({"form":"reference","handle_id":)" + std::to_string(i % 1000) +
                                      R"(,"digest":"sha256:)" + n + R"(","preview":")" + prose(200, i) +
                                      R"(","tool_call_id":"call-)" + n + R"(","is_error":false})"
                                : R"({"form":"inline","text":")" + prose(400, i) + R"(","tool_call_id":null,"is_error":false})";
  std::string calls = i % 3 == 2 ? R"([{"call_id":"call-)" + std::to_string(i + 1) + R"(","name":"search","arguments":"{\"q\":\"query )" +
                                       n + R"(\"}"}])"
                                 : "[]";
  const char* role = i % 3 == 0 ? "tool" : i % 3 == 1 ? "user" : "assistant";
  return R"({"partition":"history","role":")" + std::string(role) + R"(","body":)" + body + R"(,"tool_calls":)" + calls +
         R"(,"tokens":)" + std::to_string(100 + i % 50) + "}";
}

std::string state() {
  std::string transition = R"({"lifecycle":"running","resolved_config":)" + json::write_json(kernel::config::baseline_config()) +
                           R"(,"root_kind":"agent","focus":{"kind":"agent_turn","task_id":"root"},"last_observed_at_ms":"1700000000000"})";
  std::string syscall = R"({"policy_revision":"3","consumed_call_ids":)" +
                        list(500, [](int i) { return "\"call-" + std::to_string(i) + "\""; }) + "}";
  std::string tasks = list(50, [](int i) {
    const std::string n = std::to_string(i);
    return R"({"task_id":"task-)" + n +
           R"(","parent_task_id":"root","lifecycle":"suspended","wait_set":{"mode":"any","conditions":[{"kind":"effect","effect_id":"e)" +
           n + R"("},{"kind":"timer","deadline_ms":"99"}]},"capability_ids":["c1","c2"],"tokens_used":")" + n +
           R"(","turns_used":3,"mailbox":{"queue":)" +
           list(5, [&](int k) {
             return R"({"id":"m)" + n + "-" + std::to_string(k) + R"(","from":"root","to":"task-)" + n +
                    R"(","kind":"note","payload_handle":1,"priority":"normal","timestamp":4})";
           }) +
           R"(,"seen":["a","b"],"seen_order":["a","b"],"capacity":64}})";
  });
  std::string signals = list(64, [](int i) {
    return R"({"signal_id":"sig-)" + std::to_string(i) + R"(","source":"cron","signal_type":"event","urgency":")" +
           (i % 2 ? "low" : "high") + R"(","summary":")" + prose(120, i) +
           R"(","payload":{"k":[1,2,{"x":"y"}]},"dedupe_key":"d)" + std::to_string(i) +
           R"(","coalesced_count":1,"timestamp_ms":")" + std::to_string(5 + i) + R"(","deadline_escalated":false,"dedupe_keys":["d)" +
           std::to_string(i) + R"("]})";
  });
  std::string scheduler = R"({"advertised_tool_ids":["a","b"],"turn":12,"total_tokens":"123456","rounds_completed":4,"subagents_spawned":0,"tasks":)" +
                          tasks + R"(,"queued_signals":)" + signals + R"(,"signal_dedupe_keys":)" +
                          list(64, [](int i) { return "\"d" + std::to_string(i) + "\""; }) + "}";
  std::string measurement = R"({"fingerprint":"sha256:0123456789abcdef","tokens":120,"source":{"kind":"local_exact","tokenizer":"cl100k_base"},"confidence":"exact"})";
  std::string context_vm =
      R"({"state_generation":7,"history_measurements":)" + list(10000, [&](int) { return measurement; }) +
      R"(,"knowledge_reference_step":3,"handles":)" +
      list(1000, [](int i) {
        return "[" + std::to_string(i) + R"(,"tool_result","external","blob/1","sha256:2","4096",300,"call-)" +
               std::to_string(i) + "\"]";
      }) +
      R"(,"next_handle_id":1001,"active_skills":[{"skill":"s","lease_until_turn":9}],"knowledge":)" +
      list(200, [](int i) {
        return R"({"key":"k)" + std::to_string(i) + R"(","role":"user","body":{"form":"inline","text":")" + prose(300, i) +
               R"(","tool_call_id":null,"is_error":false},"tokens":80,"pinned":false,"evict_at_boundary":false,"tool_calls":[],"use_count":2,"last_used_step":5})";
      }) +
      R"(,"messages":)" + list(10000, message) +
      R"(,"task_state":{"goal":"g","criteria":["c"],"plan":[{"label":"a","done":true}],"current_step":0},"partition_tokens":{"system":0,"knowledge":16000,"history":1245000},"history_len":10000,"frozen_history_len":0,"last_activity_ms":"5"})";
  return R"({"transition":)" + transition + R"(,"syscall":)" + syscall + R"(,"scheduler":)" + scheduler +
         R"(,"context_vm":)" + context_vm + "}";
}

}  // namespace

int main() {
  const std::string text = state();
  auto tree = json::parse_json(text);
  if (!tree.ok()) {
    std::printf("state does not parse: %s\n", tree.error().text().c_str());
    return 1;
  }
  std::uint64_t sink = 0;
  auto rebuild = [&] {
    auto st = checkpoint::LogicalKernelState::from_value(tree.value().root());
    if (!st.ok()) {
      std::printf("state does not decode: %s\n", st.error().text().c_str());
      std::exit(1);
    }
    auto d = checkpoint::restore_runtime_from_logical_state(st.value());
    if (!d.ok()) {
      std::printf("state does not rebuild: %s\n", d.error().message.c_str());
      std::exit(1);
    }
    sink += d.value().semantic_kernel->context.history.messages.size();
  };
  auto write_and_hash = [&] {
    std::string out;
    auto w = json::write_canonical_json(tree.value().root(), 0, out);
    if (!w.ok()) std::exit(1);
    sink += kernel::base::sha256(out)[0];
  };
  double rebuild_s = 1e9, reference_s = 1e9;
  for (int round = 0; round < 5; ++round) {
    rebuild_s = std::min(rebuild_s, seconds_per_step(rebuild, 0.2));
    reference_s = std::min(reference_s, seconds_per_step(write_and_hash, 0.2));
  }
  if (sink == 42) std::puts("");
  const double mb = static_cast<double>(text.size()) / 1e6;
  std::printf("checkpointed logical state (%.2f MB)\n", mb);
  std::printf("  decode + rebuild of driver and kernel:   %8.2f ms\n", rebuild_s * 1e3);
  std::printf("  write_canonical_json + SHA-256:          %8.2f ms\n", reference_s * 1e3);
  std::printf("  ratio rebuild / (write + hash):          %8.2f\n", rebuild_s / reference_s);
  return 0;
}
