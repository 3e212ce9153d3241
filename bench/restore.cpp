// Checkpoints of a large state, each as a ratio to writing the checkpoint bytes' value
// tree as canonical JSON and hashing it, measured in the same run so the ratio holds on a
// noisy machine: the rebuild alone (decode of the logical state's value tree, driver and
// semantic kernel), `checkpoint_candidate()` (capture, seal, encode; target <= 2.5) and
// `restore(checkpoint, [])` (decode, verify, rebuild, recapture, digest; target <= 6). The
// state: 10,000 history messages, 1,000 handles, 200 knowledge slots, 64 queued signals,
// 50 tasks.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <type_traits>

#include "base/sha256.hpp"
#include "checkpoint/candidate.hpp"
#include "checkpoint/capture.hpp"
#include "checkpoint/encode.hpp"
#include "checkpoint/logical_state.hpp"
#include "checkpoint/projection.hpp"
#include "checkpoint/rebuild.hpp"
#include "checkpoint/replay.hpp"
#include "config/resolved.hpp"
#include "json/reader.hpp"
#include "json/write.hpp"
#include "timing.hpp"

namespace {

namespace json = kernel::json;
namespace checkpoint = kernel::checkpoint;

// Builds filler of at least `bytes` bytes by appending one of eight words plus a space until the
// size is reached, so it can overshoot by one word and a space. Some words are already JSON
// escapes (`\"`, `\n`), so the result can be spliced straight into a JSON string literal. The seed
// picks the first word, and `i = i*7+3` on an unsigned value wraps instead of overflowing.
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

// Joins `n` generated elements into a JSON array, writing a comma before every element but the
// first. `n == 0` gives `[]`.
template <class F>
std::string list(int n, F&& each) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) {
    if (i) s += ',';
    s += each(i);
  }
  return s + "]";
}

// Builds history message `i`, with the role cycling tool, user, assistant by `i % 3`. Tool
// messages use a reference body whose `handle_id` is `i % 1000`, so it stays within the 1,000
// handles in `state()`. Assistant messages carry one call whose `arguments` is itself an escaped
// JSON string. Tokens are `100 + i % 50`. For example, `i = 7` gives a user message with an inline
// 400-byte body, no calls and 107 tokens.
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

// Assembles the logical state text from its transition, syscall, scheduler and context_vm
// sections. The counts inside each section are what the header describes.
std::string state() {
  // The resolved config is the baseline config written as JSON, so the state decodes against the
  // same config that `main` passes to restore.
  std::string transition = R"({"lifecycle":"running","resolved_config":)" + json::write_json(kernel::config::baseline_config()) +
                           R"(,"root_kind":"agent","focus":{"kind":"agent_turn","task_id":"root"},"last_observed_at_ms":"1700000000000"})";
  std::string syscall = R"({"policy_revision":"3","consumed_call_ids":)" +
                        list(500, [](int i) { return "\"call-" + std::to_string(i) + "\""; }) + "}";
  // Builds 50 suspended tasks, each waiting on an effect or a timer and holding a mailbox of five
  // messages. The inner lambda captures `n` by reference, so it must run while `n` is still alive,
  // which it does because `list` calls it immediately.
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
  // Builds 10,000 history measurements, one per message. Each copies the template and replaces the
  // first `120`, which is the tokens value since the fingerprint contains no `120`, with `100 + i
  // % 50`. That matches the tokens of the message with the same index.
  std::string context_vm =
      R"({"state_generation":7,"history_measurements":)" + list(10000, [&](int i) {
        std::string m = measurement;
        m.replace(m.find("120"), 3, std::to_string(100 + i % 50));
        return m;
      }) +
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

// Every setup or measurement failure ends the run with exit status 1, so no ratio is ever printed
// from partial work.
[[noreturn]] void fail(const std::string& what) {
  std::printf("%s\n", what.c_str());
  std::exit(1);
}

// Unwraps a `Result` or fails. The text is chosen at compile time from the error type: the message
// of a `KernelError`, the detail of a `CheckpointRefusal`, or otherwise only the label. The value
// is moved out, so the `Result` is taken by value.
template <class T, class E>
T must(kernel::base::Result<T, E> r, const char* what) {
  if (!r.ok()) {
    if constexpr (std::is_same_v<E, kernel::wire::KernelError>) fail(std::string(what) + ": " + r.error().message);
    else if constexpr (std::is_same_v<E, kernel::wire::CheckpointRefusal>) fail(std::string(what) + ": " + r.error().detail);
    else fail(what);
  }
  return std::move(r).value();
}

}  // namespace

int main() {
  const std::string text = state();
  // Parsed once and kept alive, because `rebuild` decodes from this tree's root on every call and
  // so times decoding but not parsing.
  auto tree = json::parse_json(text);
  if (!tree.ok()) fail("state does not parse: " + tree.error().text());
  auto decoded = checkpoint::LogicalKernelState::from_value(tree.value().root());
  if (!decoded.ok()) fail("state does not decode: " + decoded.error().text());
  const auto& baseline = kernel::config::baseline_config();

  // The checkpoint of the rebuilt state, as a candidate seals it.
  const auto op = kernel::wire::OperationId::make("bench-op").value();
  const auto head = kernel::wire::Digest::of_bytes("head");
  // Built in the same order as the four fields the restore view takes from a decoded checkpoint:
  // operation, genesis digest, step sequence and record digest.
  const checkpoint::CheckpointBase base{op, kernel::wire::Digest::of_bytes("genesis"), 9, head};
  // The driver and ledger are built once and shared by the candidate and recapture measurements,
  // so those time only capture and sealing.
  const auto driver = must(checkpoint::restore_runtime_from_logical_state(decoded.value()), "state does not rebuild");
  const auto ledger = checkpoint::ledger_from_transition_state(baseline, {}, base, decoded.value().transition);
  const auto candidate =
      must(checkpoint::make_checkpoint_candidate(ledger, must(checkpoint::capture_logical_state(driver), "capture")),
           "candidate");
  // A reference into `candidate`, which lives until the end of `main` and so outlives every lambda
  // that reads `bytes`.
  const std::string& bytes = candidate.checkpoint_bytes;
  // The checkpoint bytes are parsed once here, so the reference figure counts only the canonical
  // write and the hash.
  auto bytes_tree = json::parse_json(bytes);
  if (!bytes_tree.ok()) fail("checkpoint does not parse");

  // Each measured call adds to `sink`, and the sink is tested after timing, so the work cannot be
  // dropped as unused.
  std::uint64_t sink = 0;
  auto rebuild = [&] {
    auto st = checkpoint::LogicalKernelState::from_value(tree.value().root());
    if (!st.ok()) fail("state does not decode");
    sink += must(checkpoint::restore_runtime_from_logical_state(st.value()), "rebuild").policy_revision;
  };
  auto take_candidate = [&] {
    auto c = must(checkpoint::make_checkpoint_candidate(ledger, must(checkpoint::capture_logical_state(driver), "capture")),
                  "candidate");
    sink += c.checkpoint_bytes.size();
  };
  // The replay view holds pointers into `cp`, so `cp` must outlive the replay call. The replay
  // gets an empty tail and uses `capture_kernel_state` to recapture after rebuilding.
  auto restore = [&] {
    auto cp = must(checkpoint::CheckpointProjection::decode(bytes), "checkpoint does not decode");
    const checkpoint::CheckpointReplay view{
        {cp.operation_id, cp.genesis_digest, cp.base_step_seq, cp.base_record_digest}, &cp.logical_state, cp.state_digest,
        &cp.tail_inputs};
    auto out = must(checkpoint::replay_from_checkpoint(view, {}, baseline, {}, checkpoint::capture_kernel_state), "restore");
    sink += out.cost.bytes_read;
  };
  // `decode_only` and `recapture` time two parts of `restore` on their own, for the breakdown
  // lines printed below.
  auto decode_only = [&] { sink += must(checkpoint::CheckpointProjection::decode(bytes), "decode").base_step_seq; };
  auto recapture = [&] {
    sink += must(checkpoint::capture_kernel_state(ledger, driver), "recapture").context_vm.messages.size();
  };
  // The reference every ratio is taken against: a canonical write of the checkpoint's parsed value
  // tree, then SHA-256. Only the first digest byte goes to the sink.
  auto write_and_hash = [&] {
    std::string out;
    if (!json::write_canonical_json(bytes_tree.value().root(), 0, out).ok()) fail("write");
    sink += kernel::base::sha256(out)[0];
  };
  // Each figure starts far above any real time, so the first round's measurement always replaces
  // it.
  double rebuild_s = 1e9, candidate_s = 1e9, restore_s = 1e9, reference_s = 1e9, decode_s = 1e9, recapture_s = 1e9;
  // Four rounds each time all six operations for at least 0.2 s and keep the fastest per-call
  // time. Interleaving the rounds spreads machine noise across every operation, which keeps the
  // ratios comparable.
  for (int round = 0; round < 4; ++round) {
    rebuild_s = std::min(rebuild_s, bench_timing::seconds_per_call(rebuild, 0.2));
    candidate_s = std::min(candidate_s, bench_timing::seconds_per_call(take_candidate, 0.2));
    restore_s = std::min(restore_s, bench_timing::seconds_per_call(restore, 0.2));
    reference_s = std::min(reference_s, bench_timing::seconds_per_call(write_and_hash, 0.2));
    decode_s = std::min(decode_s, bench_timing::seconds_per_call(decode_only, 0.2));
    recapture_s = std::min(recapture_s, bench_timing::seconds_per_call(recapture, 0.2));
  }
  if (sink == 42) std::puts("");
  // Megabytes here are 10^6 bytes.
  std::printf("checkpoint of a large state (%.2f MB)\n", static_cast<double>(bytes.size()) / 1e6);
  std::printf("  write_canonical_json + SHA-256:            %8.2f ms\n", reference_s * 1e3);
  // Every operation is reported as a ratio to the write plus SHA-256 time from the same run.
  const auto vs = [&](double s) { return bench_timing::versus(s, reference_s, "the write + SHA-256"); };
  std::printf("  decode + rebuild of driver and kernel:     %8.2f ms  %s\n", rebuild_s * 1e3, vs(rebuild_s).c_str());
  std::printf("  checkpoint_candidate (capture+seal+encode): %7.2f ms  %s (target: at most 2.5x slower)\n",
              candidate_s * 1e3, vs(candidate_s).c_str());
  std::printf("  restore(checkpoint, []):                   %8.2f ms  %s (target: at most 6x slower)\n", restore_s * 1e3,
              vs(restore_s).c_str());
  std::printf("    of which decode and verify:             %8.2f ms  %s\n", decode_s * 1e3, vs(decode_s).c_str());
  std::printf("    of which recapture:                     %8.2f ms  %s\n", recapture_s * 1e3, vs(recapture_s).c_str());
  return 0;
}
