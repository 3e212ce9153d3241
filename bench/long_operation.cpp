// One long agent operation through the canonical kernel, as a host drives it: configure,
// start, then 1,000 turns, each a model answer with one tool call and the tool's result
// of about 1 KB or 32 KB, the host keeping the journal and acknowledging the tail whenever
// the kernel advises a checkpoint (it takes the checkpoint first). Each size runs in its
// own process, so the memory figure is that operation's alone.
//   tool result     prepare + commit of the tool-result input, whose step carries the
//                   rendered context, as a ratio to writing that planned step canonically
//                   and hashing it (goal <= 3x), even turns of the first and last 10%
//   provider result prepare + commit of the model answer that publishes the tool batch
//                   (goal: the last 10% at most 1.3x the first), even turns likewise
//   host command    prepare + commit of an update_task host command every fifth turn (and the last) of the
//                   first and last 10%, as a ratio to writing its record canonically and
//                   hashing it (goal <= 15x)
//   memory          the process's resident growth over the operation against the
//                   journal's bytes (goal <= 4x), with and without what the host itself
//                   holds (the journal and the last checkpoint); beside it the heap in use
//                   after the allocator's collection (malloc_trim) that the live kernel
//                   holds, against the journal (goal <= 2x at 32 KB results, <= 8x at 1 KB)
//                   and against a kernel restored from the last acknowledged checkpoint
//                   with the records after it (goal <= 1.5x)
//   replay          restore of a fresh kernel from the whole journal (strict replay of
//                   every record): time per record, against the live mean per input
//   restore         restore from the last checkpoint and the records after it, against the
//                   live prepare + commit of those records
// `long_operation TURNS` runs that many turns instead of 1,000; `long_operation TURNS SIZE`
// runs one size in this process (for a heap profiler).
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "checkpoint/candidate.hpp"
#include "checkpoint/replay.hpp"
#include "step_timing.hpp"
#include "timing.hpp"
#include "txn/kernel.hpp"

namespace {

using kernel::txn::CanonicalKernel;
using bench_timing::Clock;
using bench_timing::since;

const std::string kConfigure =
    R"({"kind":"configure_operation","config":{"host_effect_support":{"supported":["call_provider","execute_tools","load_payload"]},)"
    R"("tool_catalog":[{"name":"lookup","description":"Look a fact up in the notebook.","parameters":{"type":"object","properties":{"topic":{"type":"string"}}}}],)"
    R"("feature_policy":{"stable_core_tool_ids":["lookup"]},"execution_policy":{"max_turns":100000,"max_total_tokens":"1000000000000"}}})";
const std::string kStart =
    R"({"kind":"start_operation","entry":{"kind":"agent","task":{"goal":"Audit every module of the repository."}},"initial_context":{}})";

// About `size` bytes of ordinary prose, different for every turn.
std::string prose(int turn, std::size_t size) {
  static const char* const kWords[] = {"the",   "search", "found", "three", "files", "that",    "mention", "config",
                                       "and",   "one",    "test",  "failing", "because", "of",  "a",       "stale",
                                       "fixture", "we",   "should", "update", "line",  "module", "returns", "value"};
  std::string text = "result " + std::to_string(turn) + ":";
  std::uint32_t x = 2654435761u * static_cast<std::uint32_t>(turn + 1);
  while (text.size() < size) {
    x = x * 1664525u + 1013904223u;
    text += ' ';
    text += kWords[(x >> 16) % 24];
    if ((x & 31) == 0) text += std::to_string(x % 100000);
  }
  text.resize(size);
  return text;
}

long rss_bytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// Bytes of heap in use once the allocator has returned what it can (small chunks and
// mapped blocks alike).
double heap_in_use() {
  malloc_trim(0);
  const struct mallinfo2 m = mallinfo2();
  return static_cast<double>(m.uordblks + m.hblkhd);
}

struct Window {
  double tool_ns = 0, tool_ratio = 0, provider_ns = 0, command_ns = 0, command_ratio = 0;
  int tools = 0, providers = 0, commands = 0;
};

struct Host {
  CanonicalKernel k;
  std::uint64_t n = 0;
  std::vector<std::string> journal;
  std::size_t journal_bytes = 0;
  double live_seconds = 0;
  std::vector<double> live_per_record;  // seconds of prepare + commit, by journal position
  std::optional<std::string> checkpoint;
  std::size_t checkpoint_records = 0;

  std::string envelope(const std::string& payload) {
    ++n;
    return R"({"operation_id":"bench-op","input_id":"in-)" + std::to_string(n) + R"(","observed_at_ms":")" +
           std::to_string(1000 + n) + R"(","input":)" + payload + "}";
  }

  // Prepare + commit of one input; nanoseconds, and the planned step's text in `planned`
  // and the record in `record`.
  double send(const std::string& payload, std::string* planned = nullptr, std::string* record = nullptr) {
    const std::string text = envelope(payload);
    const auto t0 = Clock::now();
    auto p = k.prepare(text);
    if (p.status != kernel::txn::PrepareOutcome::Status::Prepared) {
      std::fprintf(stderr, "refused: %s\n", p.fault ? p.fault->message.c_str() : "replayed");
      std::exit(1);
    }
    auto c = k.commit(*p.prepare_token, *p.record_digest);
    const double spent = since(t0);
    live_seconds += spent;
    live_per_record.push_back(spent);
    if (!c.ok()) std::exit(1);
    journal_bytes += p.record_bytes->size();
    if (record) *record = *p.record_bytes;
    journal.push_back(std::move(*p.record_bytes));
    if (planned) *planned = std::move(c.value().planned_step_json);
    if (c.value().checkpoint_advice_json) {
      auto candidate = kernel::checkpoint::checkpoint_candidate(k);
      if (!candidate.ok()) std::exit(1);
      checkpoint = candidate.value().checkpoint_bytes;
      checkpoint_records = journal.size();
      (void)k.ack_checkpoint(candidate.value().through_step_seq, candidate.value().covered_head);
    }
    return spent * 1e9;
  }

  // The effect the next input resolves. With one effect pending (every step of this
  // operation) its id is the ledger's only key; writing every pending effect as JSON would
  // write the whole rendered context of a provider call just to read one id, and that
  // untimed host work would leave its cache and allocator aftermath on the timed input.
  std::string pending_effect_id() {
    const auto& pending = k.ledger().pending_effects;
    if (pending.size() == 1) return pending.begin()->first;
    const std::string text = k.pending_effects_json();
    const std::string key = R"("effect_id":")";
    const auto at = text.find(key);
    if (at == std::string::npos) return {};
    const auto start = at + key.size();
    return text.substr(start, text.find('"', start) - start);
  }
};

// Nanoseconds of writing `text`'s value canonically and hashing it: the best of three
// rounds of `reps`.
double reference_ns(const std::string& text, int reps = 1) {
  kernel::json::Arena arena;
  auto tree = kernel::json::parse(text, arena, kernel::json::Form::Tree);
  if (!tree.ok()) return 1;
  return bench_timing::best_of(3,
                               [&] {
                                 for (int i = 0; i < reps; ++i) {
                                   std::string out;
                                   (void)kernel::json::write_canonical_json(tree.value(), 1, out);
                                   bench_steps::sink =
                                       bench_steps::sink + kernel::wire::Digest::of_bytes(out).str().size();
                                 }
                               }) *
         1e9 / reps;
}

std::string host_command(int i) {
  return R"({"kind":"host_control","command":{"kind":"update_task","update":{"progress":"module )" + std::to_string(i) +
         R"( audited"}}})";
}

void run(int turns, std::size_t size) {
  const long rss0 = rss_bytes();
  Host h;
  h.send(kConfigure);
  h.send(kStart);
  const int tenth = std::max(1, turns / 10);
  Window first, last;
  for (int turn = 1; turn <= turns + 1; ++turn) {
    const bool more = turn <= turns;
    Window* w = turn <= tenth ? &first : (turn > turns - tenth && more ? &last : nullptr);
    const std::string t = std::to_string(turn);
    std::string message = R"({"role":"assistant","content":"Looking at module )" + t + R"(.")";
    if (more)
      message += R"(,"tool_calls":[{"call_id":"c)" + t + R"(","name":"lookup","arguments":{"topic":"module )" + t + R"("}}])";
    message += "}";
    const double provider_ns =
        h.send(R"({"kind":"resolve_effect","effect_id":")" + h.pending_effect_id() +
               R"(","outcome":{"status":"succeeded","result":{"kind":"provider","outcome":{"kind":"completed","message":)" +
               message + R"(,"stop_reason":")" + (more ? "tool_use" : "end_turn") + R"("}}}})");
    if (!more) break;
    // The reference of a tool-result step writes and hashes its whole planned step. That
    // host-side work leaves caches and the allocator as the kernel would never leave them
    // for the input after it, so the windows alternate: an even turn times the provider
    // result (the turn before it ran no reference) and the tool result (with its
    // reference); an odd turn computes no reference.
    const bool measured = turn % 2 == 0;
    if (w && measured) {
      w->provider_ns += provider_ns;
      ++w->providers;
    }
    std::string planned;
    const double tool_ns =
        h.send(R"({"kind":"resolve_effect","effect_id":")" + h.pending_effect_id() +
                   R"(","outcome":{"status":"succeeded","result":{"kind":"tools","results":[{"kind":"inline","call_id":"c)" +
                   t + R"(","result":{"output":")" + prose(turn, size) +
                   R"(","is_error":false,"disposition":"recoverable"}}],"measurements":[]}}})",
               w && measured ? &planned : nullptr);
    if (w && ((turn - 1) % 5 == 0 || turn == turns)) {
      std::string record;
      const double command_ns = h.send(host_command(turn), nullptr, &record);
      w->command_ns += command_ns;
      w->command_ratio += command_ns / reference_ns(record, 200);
      ++w->commands;
    }
    if (w && measured) {
      w->tool_ns += tool_ns;
      w->tool_ratio += tool_ns / reference_ns(planned);
      ++w->tools;
    }
  }
  if (h.k.lifecycle() != "completed") {
    std::fprintf(stderr, "the operation ended %s\n", std::string(h.k.lifecycle()).c_str());
    std::exit(1);
  }
  const long grown = rss_bytes() - rss0;
  const double live_per_input = h.live_seconds / static_cast<double>(h.journal.size());

  CanonicalKernel fresh;
  const auto t0 = Clock::now();
  auto cost = kernel::checkpoint::restore_kernel(fresh, std::nullopt, h.journal);
  const double replay = since(t0);
  if (!cost.ok()) {
    std::fprintf(stderr, "restore refused: %s\n", cost.error().message.c_str());
    std::exit(1);
  }
  double restore = 0, live_after = 0, restored_heap = 0;
  std::size_t after = 0;
  if (h.checkpoint) {
    const std::vector<std::string> later(h.journal.begin() + static_cast<std::ptrdiff_t>(h.checkpoint_records),
                                         h.journal.end());
    after = later.size();
    for (std::size_t i = h.checkpoint_records; i < h.live_per_record.size(); ++i) live_after += h.live_per_record[i];
    const double heap_before = heap_in_use();
    CanonicalKernel again;
    const auto t1 = Clock::now();
    auto c = kernel::checkpoint::restore_kernel(again, h.checkpoint, later);
    restore = since(t1);
    if (!c.ok()) {
      std::fprintf(stderr, "restore from the checkpoint refused: %s\n", c.error().message.c_str());
      std::exit(1);
    }
    restored_heap = heap_in_use() - heap_before;
  }
  // The live kernel's heap: what its release gives back.
  const double heap_with = heap_in_use();
  h.k = CanonicalKernel();
  const double live_heap = heap_with - heap_in_use();

  std::printf("%d turns, %zu-byte tool results, %zu records, journal %.1f MB\n", turns, size, h.journal.size(),
              static_cast<double>(h.journal_bytes) / 1e6);
  std::printf("  tool result     first 10%% %8.0f us  %5.2fx   last 10%% %8.0f us  %5.2fx of writing + hashing its step (goal <= 3x)\n",
              first.tool_ns / first.tools / 1e3, first.tool_ratio / first.tools, last.tool_ns / last.tools / 1e3,
              last.tool_ratio / last.tools);
  std::printf("  provider result first 10%% %8.1f us          last 10%% %8.1f us  %5.2fx the first (goal <= 1.3x)\n",
              first.provider_ns / first.providers / 1e3, last.provider_ns / last.providers / 1e3,
              (last.provider_ns / last.providers) / (first.provider_ns / first.providers));
  std::printf("  host command    first 10%% %8.1f us  %5.2fx   last 10%% %8.1f us  %5.2fx of writing + hashing its record (goal <= 15x)\n",
              first.command_ns / first.commands / 1e3, first.command_ratio / first.commands,
              last.command_ns / last.commands / 1e3, last.command_ratio / last.commands);
  std::printf("  memory          %.1f MB resident growth, %.2fx the journal's bytes (goal <= 4x)\n",
              static_cast<double>(grown) / 1e6, static_cast<double>(grown) / static_cast<double>(h.journal_bytes));
  // The host's own copies (the journal and the last checkpoint) are part of the growth.
  const double host_held = static_cast<double>(h.journal_bytes + (h.checkpoint ? h.checkpoint->size() : 0));
  std::printf("                  %.1f MB without the host's journal and last checkpoint (%.1f MB), %.2fx the journal\n",
              (static_cast<double>(grown) - host_held) / 1e6, host_held / 1e6,
              (static_cast<double>(grown) - host_held) / static_cast<double>(h.journal_bytes));
  const double journal = static_cast<double>(h.journal_bytes);
  std::printf("                  heap in use after a collection: live kernel %.1f MB, %.2fx the journal (goal <= %s); "
              "restored from the last checkpoint and its tail %.1f MB, live %.2fx that (goal <= 1.5x)\n",
              live_heap / 1e6, live_heap / journal, size >= 32768 ? "2x" : "8x", restored_heap / 1e6,
              restored_heap > 0 ? live_heap / restored_heap : 0.0);
  std::printf("  replay          %.0f us per record, %.2fx the live mean per input (%.0f us)\n",
              replay * 1e6 / static_cast<double>(h.journal.size()), replay / h.live_seconds, live_per_input * 1e6);
  if (h.checkpoint)
    std::printf("  restore         from the last checkpoint and %zu later records: %.1f ms, %.2fx their live prepare + commit\n",
                after, restore * 1e3, restore / live_after);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const int turns = argc > 1 ? std::atoi(argv[1]) : 1000;
  if (argc > 2) {  // one size, in this process (for a heap profiler)
    run(turns, static_cast<std::size_t>(std::atol(argv[2])));
    return 0;
  }
  for (std::size_t size : {std::size_t{32768}, std::size_t{1024}}) {
    const pid_t child = fork();
    if (child == 0) {
      run(turns, size);
      std::_Exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
  }
  return 0;
}
