// Many kernels on many threads, built with ThreadSanitizer (`make test-tsan`): the whole
// program is instrumented, so every race between the threads' work on process-wide state
// (the tokenizer's tables, the baseline configuration, the decode tables, per-thread
// buffers) is reported. Each thread drives its own operations and runs the text bridges;
// beside them several threads read one kernel at once, as concurrent shared borrows of the
// Python object do (checkpoint, rebase and the JSON faces). Every answer must equal the one
// a single thread computed first. Exits 1 on a mismatch.
//   thread_stress [THREADS] [ROUNDS]
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "checkpoint/candidate.hpp"
#include "checkpoint/replay.hpp"
#include "context/dispatch.hpp"
#include "eval/harness.hpp"
#include "evolution/validate.hpp"
#include "json/write.hpp"
#include "txn/kernel.hpp"
#include "verify/bridge.hpp"

namespace {

using kernel::txn::CanonicalKernel;

// Builds deterministic filler text of exactly `size` bytes. It starts from "result N:", then
// appends words picked by a linear congruential sequence. The words hold no quotes or backslashes,
// so the text can sit inside a JSON string unescaped.
std::string prose(int turn, std::size_t size) {
  static const char* const kWords[] = {"the", "search", "found", "three", "files", "that", "mention", "config",
                                       "and", "one", "test", "failing", "because", "of", "a", "stale"};
  std::string text = "result " + std::to_string(turn) + ":";
  // Multiplicative seed from the turn: turn 1 gives 2654435761*2 mod 2^32 = 1013904226. Each turn
  // gets different text, but the same turn gives the same text on every thread, which the
  // reference comparison relies on.
  std::uint32_t x = 2654435761u * static_cast<std::uint32_t>(turn + 1);
  while (text.size() < size) {
    x = x * 1664525u + 1013904223u;
    text += ' ';
    // Bits 16 and up of the state, mod 16, pick one of the 16 words.
    text += kWords[(x >> 16) % 16];
  }
  // Truncation can cut the last word mid-way; the prefix counts toward `size`.
  text.resize(size);
  return text;
}

// Returns the value after the first `"effect_id":"` up to the next quote, or an empty string when
// the key is absent.
std::string effect_id(const std::string& step) {
  const std::string key = R"("effect_id":")";
  const auto at = step.find(key);
  if (at == std::string::npos) return {};
  const auto start = at + key.size();
  return step.substr(start, step.find('"', start) - start);
}

// `journal` and `steps` are index-aligned: entry i holds the record bytes and the planned-step
// JSON of the i-th committed input. An empty `fail` means every input committed and the kernel
// completed.
struct Operation {
  std::vector<std::string> journal, steps;
  std::string fail;
};

// Drives one operation of `turns` tool rounds through `k`.
Operation run_operation(CanonicalKernel& k, const std::string& op, int turns) {
  Operation o;
  int n = 0;
  // Wraps a payload in an envelope with the counter-based input id "in-N" and observed_at_ms 100+N
  // as a string. A refused prepare or commit records the reason and returns an empty step.
  auto send = [&](const std::string& payload) {
    ++n;
    const std::string text = R"({"operation_id":")" + op + R"(","input_id":"in-)" + std::to_string(n) +
                             R"(","observed_at_ms":")" + std::to_string(100 + n) + R"(","input":)" + payload + "}";
    auto p = k.prepare(text);
    if (p.status != kernel::txn::PrepareOutcome::Status::Prepared) {
      o.fail = "refused";
      return std::string();
    }
    auto c = k.commit(*p.prepare_token, *p.record_digest);
    if (!c.ok()) {
      o.fail = "commit refused";
      return std::string();
    }
    o.journal.push_back(*p.record_bytes);
    o.steps.push_back(c.value().planned_step_json);
    // When the commit advises a checkpoint, it takes a candidate and acknowledges it through its
    // step sequence and head, so checkpoint acknowledgement happens during the run. A refused
    // candidate is skipped.
    if (c.value().checkpoint_advice_json) {
      auto cp = kernel::checkpoint::checkpoint_candidate(k);
      if (cp.ok()) (void)k.ack_checkpoint(cp.value().through_step_seq, cp.value().covered_head);
    }
    return c.value().planned_step_json;
  };
  // Configuration comes first, declaring the supported effects and the single `lookup` tool.
  send(R"({"kind":"configure_operation","config":{"host_effect_support":{"supported":["call_provider","execute_tools","load_payload"]},)"
       R"("tool_catalog":[{"name":"lookup","description":"Look a fact up.","parameters":{"type":"object","properties":{"topic":{"type":"string"}}}}],)"
       R"("feature_policy":{"stable_core_tool_ids":["lookup"]}}})");
  std::string step = send(R"({"kind":"start_operation","entry":{"kind":"agent","task":{"goal":"Audit )" + op +
                          R"(."}},"initial_context":{}})");
  // Runs turns+1 provider rounds. Turns 1..turns answer with a tool call (stop_reason tool_use),
  // then a tools result. The last round answers end_turn with no call. For turns=3 that is 4
  // provider and 3 tool resolutions, 9 inputs with configure and start.
  for (int turn = 1; turn <= turns + 1 && o.fail.empty(); ++turn) {
    const bool more = turn <= turns;
    const std::string t = std::to_string(turn);
    std::string message = R"({"role":"assistant","content":"Looking at module )" + t + R"(.")";
    if (more) message += R"(,"tool_calls":[{"call_id":"c)" + t + R"(","name":"lookup","arguments":{"topic":")" + t + R"("}}])";
    message += "}";
    // Each resolution targets the effect id published by the previous step.
    step = send(R"({"kind":"resolve_effect","effect_id":")" + effect_id(step) +
                R"(","outcome":{"status":"succeeded","result":{"kind":"provider","outcome":{"kind":"completed","message":)" +
                message + R"(,"stop_reason":")" + (more ? "tool_use" : "end_turn") + R"("}}}})");
    if (!more) break;
    // The tool output is 12 KiB of prose, so journal records and steps carry large strings.
    step = send(R"({"kind":"resolve_effect","effect_id":")" + effect_id(step) +
                R"(","outcome":{"status":"succeeded","result":{"kind":"tools","measurements":[],"results":[{"kind":"inline","call_id":"c)" +
                t + R"(","result":{"output":")" + prose(turn, 12 * 1024) + R"(","is_error":false,"disposition":"recoverable"}}]}}})");
  }
  // Driving must leave the kernel in the "completed" lifecycle, or the operation counts as failed.
  if (o.fail.empty() && k.lifecycle() != "completed") o.fail = "not completed";
  return o;
}

// The ok:/err: prefix keeps a success and a failure with equal text from comparing equal.
template <class R>
std::string text_of(const R& r) {
  return r.ok() ? "ok:" + r.value() : "err:" + r.error();
}

// One job's answer as text: equal texts mean equal answers.
using Job = std::function<std::string()>;

std::vector<Job> jobs(const Operation& fixture) {
  // The fixture's journal becomes a JSON array of strings, each record escaped by
  // write_json_string.
  std::string journal = "[";
  for (std::size_t i = 0; i < fixture.journal.size(); ++i) {
    if (i) journal += ',';
    kernel::json::write_json_string(fixture.journal[i], journal);
  }
  journal += "]";
  const std::string verify = R"({"command":"verify","operation_id":"fixture-op","evidence":{"journal":)" + journal + "}}";
  // steps[3] is the step committed for the fourth input, the first tools resolution. It is empty
  // when fewer steps exist.
  const std::string step = fixture.steps.size() > 3 ? fixture.steps[3] : std::string();
  const std::string effect_at = R"("effect":)";
  std::string effect;
  if (auto at = step.find(effect_at); at != std::string::npos) {
    // The published effect object: from its brace to the matching one.
    std::size_t i = at + effect_at.size(), depth = 0;
    bool quoted = false;
    for (std::size_t j = i; j < step.size(); ++j) {
      const char c = step[j];
      if (quoted) {
        if (c == '\\') ++j;
        else if (c == '"') quoted = false;
      } else if (c == '"') {
        quoted = true;
      } else if (c == '{') {
        ++depth;
      } else if (c == '}' && --depth == 0) {
        effect = step.substr(i, j + 1 - i);
        break;
      }
    }
  }
  // A fixed fingerprint in written-digest form, "sha256:" plus 64 hex digits, used both as
  // request_fingerprint and as the measurement's requestFingerprint.
  const std::string fp = "sha256:" + std::string(64, 'f');
  const std::string dispatch = R"({"effect":)" + effect + R"(,"request_fingerprint":")" + fp +
                               R"(","provider_route":{"provider":"p","model":"m"},"prompt_measurement":{"requestFingerprint":")" +
                               fp + R"(","inputTokens":321,"source":{"kind":"host_provided"},"confidence":"high_confidence"}})";
  return {
      [] {
        // Repeats a whole operation on a private kernel. It then restores one kernel from the
        // journal and one from checkpoint bytes, rebases the journal-restored one, and
        // concatenates every result into one answer.
        CanonicalKernel k;
        Operation o = run_operation(k, "job-op", 3);
        std::string out = o.fail;
        for (std::size_t i = 0; i < o.journal.size(); ++i) out += o.journal[i] + o.steps[i];
        auto cp = kernel::checkpoint::checkpoint_candidate(k);
        if (!cp.ok()) return out + "checkpoint refused";
        CanonicalKernel again;
        auto cost = kernel::checkpoint::restore_kernel(again, std::nullopt, o.journal);
        CanonicalKernel from;
        auto cost2 = kernel::checkpoint::restore_kernel(from, cp.value().checkpoint_bytes, {});
        auto rebased = kernel::checkpoint::checkpoint_rebase(again, cp.value().checkpoint_bytes);
        return out + cp.value().checkpoint_bytes + (cost.ok() ? "r" : "x") + (cost2.ok() ? "r" : "x") +
               (rebased.ok() ? rebased.value().state_digest : "x") + again.pending_effects_json() + k.projection_json() +
               k.terminal_json().value_or("-");
      },
      [verify] { return text_of(kernel::verify::run_verifiable_request(verify)); },
      [dispatch] { return text_of(kernel::context::prepare_context_dispatch(dispatch)); },
      [dispatch] {
        auto prepared = kernel::context::prepare_context_dispatch(dispatch);
        if (!prepared.ok()) return "err:" + prepared.error();
        // Offset 10 is the length of `{"effect":`, so this keeps the effect object up to the
        // request_fingerprint field.
        const std::string effect_only = dispatch.substr(10, dispatch.find(R"(,"request_fingerprint")") - 10);
        return text_of(kernel::context::verify_context_dispatch(R"({"effect":)" + effect_only + R"(,"preparation":)" +
                                                                prepared.value() + "}"));
      },
      [step] { return text_of(kernel::txn::project_planned_step_json(step)); },
      [step] { return text_of(kernel::txn::published_effects_manifest_json(step)); },
      [] {
        // An evolution request with every collection empty.
        return text_of(kernel::evolution::validate_evolution_request(
            R"({"artifacts":[],"artifact_sets":[],"proposals":[],"evaluations":[],"facts":[],"decisions":[],"activations":[]})"));
      },
      [] {
        // Verdict parsing with 8000 bytes of feedback.
        auto v = kernel::eval::parse_verdict(R"({"passed":true,"overall_score":0.9,"feedback":")" + prose(9, 8000) +
                                             R"(","details":[]})");
        return v.feedback + (v.passed ? "p" : "f");
      },
  };
}

}  // namespace

int main(int argc, char** argv) {
  // atoi turns a non-numeric argument into 0, which starts no job threads.
  const int threads = argc > 1 ? std::atoi(argv[1]) : 8;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 2;
  CanonicalKernel fixture_kernel;
  const Operation fixture = run_operation(fixture_kernel, "fixture-op", 3);
  if (!fixture.fail.empty()) {
    std::fprintf(stderr, "fixture operation: %s\n", fixture.fail.c_str());
    return 1;
  }
  // Reference answers are computed on the main thread before any worker starts.
  const std::vector<Job> all = jobs(fixture);
  std::vector<std::string> reference;
  for (const Job& j : all) reference.push_back(j());

  // A kernel in mid-operation, read by several threads at once.
  CanonicalKernel shared;
  // The failure text of `half` is not checked. The checkpoint and pending effects captured next
  // are the expected answers for the readers.
  Operation half = run_operation(shared, "shared-op", 2);
  // `.value()` here assumes the candidate succeeds.
  const std::string shared_checkpoint = kernel::checkpoint::checkpoint_candidate(shared).value().checkpoint_bytes;
  const std::string shared_effects = shared.pending_effects_json();

  std::atomic<int> mismatches{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    // Each worker starts at a different job offset. With 8 jobs, thread 2 runs 2..7, then 0 and 1,
    // so different jobs overlap in time.
    pool.emplace_back([&, t] {
      for (int r = 0; r < rounds; ++r) {
        for (std::size_t i = 0; i < all.size(); ++i) {
          const std::size_t j = (i + static_cast<std::size_t>(t)) % all.size();
          if (all[j]() != reference[j]) {
            std::fprintf(stderr, "job %zu answered differently on thread %d\n", j, t);
            ++mismatches;
          }
        }
      }
    });
  }
  // Three extra threads read the one shared kernel rounds*4 times each. A checkpoint or
  // pending-effects text that differs from the captured one, or a refused rebase, counts as a
  // mismatch.
  for (int t = 0; t < 3; ++t) {
    pool.emplace_back([&] {
      for (int r = 0; r < rounds * 4; ++r) {
        auto cp = kernel::checkpoint::checkpoint_candidate(shared);
        if (!cp.ok() || cp.value().checkpoint_bytes != shared_checkpoint) ++mismatches;
        auto rebased = kernel::checkpoint::checkpoint_rebase(shared, shared_checkpoint);
        if (!rebased.ok()) ++mismatches;
        if (shared.pending_effects_json() != shared_effects) ++mismatches;
        (void)shared.projection_json();
        (void)shared.lifecycle();
      }
    });
  }
  // All threads are joined before the atomic count is read.
  for (auto& th : pool) th.join();
  std::printf("thread_stress: %d threads x %d rounds of %zu jobs, 3 readers of one kernel: %d mismatches\n", threads,
              rounds, all.size(), mismatches.load());
  (void)half;
  // Any mismatch from any thread makes the exit status 1.
  return mismatches.load() == 0 ? 0 : 1;
}
