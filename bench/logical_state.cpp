// Decoding a large checkpointed logical state from its value tree (what restore does
// with the `logical_state` member) against parsing the same bytes into that value tree,
// in the same run so the ratio holds on a noisy machine. The state: 2,000 stored
// messages with tool calls, 300 knowledge slots, 500 handles and measurements, 200 tasks
// with mailboxes and wait sets, 500 queued signals, 100 channels and objects.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "checkpoint/logical_state.hpp"
#include "config/resolved.hpp"
#include "json/reader.hpp"
#include "timing.hpp"

namespace {

namespace json = kernel::json;
namespace checkpoint = kernel::checkpoint;

// Deterministic filler text of at least `bytes` bytes. The loop stops only once the size is
// reached, so it can overshoot by one word and its space. The words are already JSON-escaped, so
// the result can be pasted into a string literal. The index is unsigned, so i * 7 + 3 wraps rather
// than overflowing.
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

// Joins each(0) to each(n - 1) into a JSON array with commas between them; n = 0 yields "[]".
template <class F>
std::string list(int n, F&& each) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) {
    if (i) s += ',';
    s += each(i);
  }
  return s + "]";
}

// The message kind is chosen by i. When i % 3 == 0 the body is a reference with a 200-byte
// preview; otherwise it is 600 bytes of inline text. Only when i % 4 == 1 does the message carry
// one tool call. For example, i = 0 gives a reference with no calls, i = 1 gives inline text with
// a call, and i = 3 gives a reference with no calls.
std::string message(int i) {
  const std::string n = std::to_string(i);
  std::string body = i % 3 == 0 ? R"({"form":"reference","handle_id":)" + n + R"(,"digest":"sha256:)" + n +
                                      R"(","preview":")" + prose(200, i) + R"(","tool_call_id":null,"is_error":false})"
                                : R"({"form":"inline","text":")" + prose(600, i) + R"(","tool_call_id":null,"is_error":false})";
  // The tool call's arguments are a JSON string holding an object, so its inner quotes are written
  // as backslash escapes.
  std::string calls = i % 4 == 1 ? R"([{"call_id":"call-)" + n + R"(","name":"search","arguments":"{\"q\":\")" + prose(80, i) + R"(\"}"}])"
                                 : "[]";
  return R"({"partition":"history","role":"assistant","body":)" + body + R"(,"tool_calls":)" + calls +
         R"(,"tokens":)" + std::to_string(100 + i) + "}";
}

std::string state() {
  // The resolved config is written with the library's own writer from the baseline config, not
  // spelled out by hand.
  std::string transition = R"({"lifecycle":"running","resolved_config":)" + json::write_json(kernel::config::baseline_config()) +
                           R"(,"root_kind":"agent","focus":{"kind":"agent_turn","task_id":"root"},"last_observed_at_ms":"1700000000000","pending_effects":[],"resolved_effects":)" +
                           list(300, [](int i) {
                             return R"({"effect_id":"op:effect:)" + std::to_string(i) +
                                    R"(","outcome_digest":"sha256:abc","input_id":"in-)" + std::to_string(i) +
                                    R"(","step_seq":")" + std::to_string(i + 1) + R"("})";
                           }) +
                           R"(,"launch_tokens":[],"accepted_inputs":)" +
                           list(600, [](int i) {
                             return R"({"input_id":"in-)" + std::to_string(i) + R"(","step_seq":")" +
                                    std::to_string(i) + R"(","record_digest":"sha256:def"})";
                           }) +
                           R"(,"accepted_cancellation":null,"terminal":null})";
  std::string syscall = R"({"policy_revision":"3","live_config":null,"provider_calls":[],"consumed_call_ids":)" +
                        list(500, [](int i) { return "\"call-" + std::to_string(i) + "\""; }) +
                        R"(,"authored_memory_writes":[],"authored_memory_queries":[],"memory_write_window_ms":["1","2"]})";
  // Each of the 200 tasks carries five mailbox entries and two wait conditions, which gives 1,000
  // mailbox entries in all.
  std::string tasks = list(200, [](int i) {
    const std::string n = std::to_string(i);
    return R"({"task_id":"task-)" + n +
           R"(","parent_task_id":"root","lifecycle":"suspended","wait_set":{"mode":"any","conditions":[{"kind":"effect","effect_id":"e)" +
           n + R"("},{"kind":"timer","deadline_ms":"99"}]},"capability_ids":["c1","c2"],"capabilities":[],"process":null,"tokens_used":")" +
           n + R"(","turns_used":3,"child_budget_remaining":null,"mailbox":{"queue":)" +
           list(5, [&](int k) {
             return R"({"id":"m)" + n + "-" + std::to_string(k) + R"(","from":"root","to":"task-)" + n +
                    R"(","kind":"note","payload_handle":1,"priority":"normal","timestamp":4})";
           }) +
           R"(,"seen":["a","b"],"seen_order":["a","b"],"capacity":64}})";
  });
  std::string signals = list(500, [](int i) {
    return R"({"signal_id":"sig-)" + std::to_string(i) + R"(","source":"host","signal_type":"note","urgency":"low","summary":")" +
           prose(120, i) + R"(","payload":{"k":[1,2,{"x":"y"}]},"dedupe_key":null,"deadline_ms":null,"coalesce_key":null,"coalesced_count":1,"recipient":null,"timestamp_ms":"5","deadline_escalated":false,"dedupe_keys":[]})";
  });
  std::string scheduler = R"({"run_spec":null,"advertised_tool_ids":["a","b"],"turn":12,"total_tokens":"123456","rounds_completed":4,"subagents_spawned":2,"tasks":)" +
                          tasks + R"(,"queued_signals":)" + signals + R"(,"channels":)" +
                          list(100, [](int i) {
                            return R"({"channel_id":"ch)" + std::to_string(i) +
                                   R"(","channel":{"subscribers":["a","b"],"buffer":[],"cursors":{"a":1,"b":2},"seen":[],"seen_order":[],"capacity":64}})";
                          }) +
                          R"(,"objects":)" +
                          list(100, [](int i) {
                            return R"({"id":)" + std::to_string(i) +
                                   R"(,"kind":"artifact","owner":"root","digest":"sha256:1","size":10,"residency":{"external":{"payload_ref":"p","digest":"d","original_size":5}},"payload_ref":null,"version":1})";
                          }) +
                          "}";
  // One measurement string is reused for all 550 system and history entries.
  std::string measurement = R"({"fingerprint":"sha256:0123456789abcdef","tokens":120,"source":{"kind":"local_exact","tokenizer":"cl100k_base"},"confidence":"exact"})";
  std::string context_vm =
      R"({"state_generation":7,"system_measurements":)" + list(50, [&](int) { return measurement; }) +
      R"(,"history_measurements":)" + list(500, [&](int) { return measurement; }) +
      R"(,"knowledge_reference_step":3,"knowledge_budget_warned":false,"handles":)" +
      list(500, [](int i) {
        // Each handle is a positional array of eight values rather than an object.
        return "[" + std::to_string(i) + R"(,"tool_result","external","blob/1","sha256:2","4096",300,null])";
      }) +
      R"(,"next_handle_id":501,"pending_payload_loads":[],"active_skills":[{"skill":"s","lease_until_turn":9}],"knowledge":)" +
      list(300, [](int i) {
        return R"({"key":"k)" + std::to_string(i) + R"(","role":"user","body":{"form":"inline","text":")" + prose(300, i) +
               R"(","tool_call_id":null,"is_error":false},"tokens":80,"pinned":false,"evict_at_boundary":false,"tool_calls":[],"use_count":2,"last_used_step":5})";
      }) +
      R"(,"signals":[],"messages":)" + list(2000, message) +
      R"(,"task_state":{"goal":"g","criteria":["c"],"plan":[{"label":"a","done":true}],"current_step":0,"progress":"","scratchpad":"","blocked_on":[],"directives":[],"preserved_refs":[],"recent_actions":[],"compression_log":[],"compression_log_dropped":"0"},"partition_tokens":{"system":1,"knowledge":2,"history":3},"history_len":2000,"frozen_history_len":0,"last_activity_ms":"5","last_compact_ms":null})";
  return R"({"transition":)" + transition + R"(,"syscall":)" + syscall + R"(,"scheduler":)" + scheduler +
         R"(,"context_vm":)" + context_vm + "}";
}

}  // namespace

// The text is built and parsed once, outside any timing. The decode lambda then times only the
// tree-to-state step, while the parse lambda times the parsing of the same text.
int main() {
  const std::string text = state();
  auto tree = json::parse_json(text);
  // The check stops here before timing, because a generated state that fails to parse would make
  // both rates meaningless.
  if (!tree.ok()) {
    std::printf("state does not parse: %s\n", tree.error().text().c_str());
    return 1;
  }
  std::uint64_t sink = 0;
  auto decode = [&] {
    auto r = checkpoint::LogicalKernelState::from_value(tree.value().root());
    // The process exits on a decode error rather than timing a failing path.
    if (!r.ok()) {
      std::printf("state does not decode: %s\n", r.error().text().c_str());
      std::exit(1);
    }
    // Adding to the sink keeps the decoded result in use, so the work cannot be discarded.
    sink += r->context_vm.messages.size();
  };
  auto parse = [&] {
    auto j = json::parse_json(text);
    sink += j.value().root().len;
  };
  double decode_s = 1e9, parse_s = 1e9;
  // Rounds alternate between the two sides, and the best of six is kept for each, so both sides
  // see the same machine load.
  for (int round = 0; round < 6; ++round) {
    decode_s = std::min(decode_s, bench_timing::seconds_per_call(decode, 0.1));
    parse_s = std::min(parse_s, bench_timing::seconds_per_call(parse, 0.1));
  }
  // The branch almost never runs; it makes the sink's value observable, which keeps the compiler
  // from dropping the measured calls.
  if (sink == 42) std::puts("");
  // Both rates are expressed per megabyte of source text, even though decode reads the tree, so
  // the two figures can be set directly against each other.
  const double mb = static_cast<double>(text.size()) / 1e6;
  std::printf("logical state (%.2f MB)\n", mb);
  std::printf("  value tree -> LogicalKernelState:  %8.1f MB/s\n", mb / decode_s);
  std::printf("  parse_json into a value tree:      %8.1f MB/s\n", mb / parse_s);
  std::printf("  decode: %s (target: at most 2x slower)\n", bench_timing::versus(decode_s, parse_s, "parse_json").c_str());
  return 0;
}
