// Cost of the canonical kernel's transactions, each against a reference measured in the
// same run: writing the step's own record value as canonical JSON and hashing it with
// SHA-256, which every transaction must do at least once.
//   construct     _CanonicalKernel() in C++ (no reference)
//   genesis       prepare + commit of the smallest valid configure input on a fresh kernel
//   replayed      prepare of the committed configure input again (answered "replayed")
//   rejected      prepare of an input refused by the lifecycle guard after normalization
//   update_task   prepare + commit of successive update_task commands on one running agent
//                 operation (goal <= 2x of writing and hashing one such record)
// Prints nanoseconds per operation and the ratio to the reference. An argument "update"
// runs only a fixed stream of update_task steps, for a profiler.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/sha256.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
#include "txn/kernel.hpp"
#include "wire/digest.hpp"
#include "timing.hpp"

namespace {

using Clock = std::chrono::steady_clock;

const std::string kConfigure =
    R"({"operation_id":"op","input_id":"i1","observed_at_ms":"5","input":{"kind":"configure_operation","config":{"host_effect_support":{"supported":["call_provider"]}}}})";
const std::string kStart =
    R"({"operation_id":"op","input_id":"i2","observed_at_ms":"6","input":{"kind":"start_operation","entry":{"kind":"agent","task":{"goal":"g"}},"initial_context":{}}})";


volatile std::size_t g_sink = 0;

// Writing and hashing a record's own value: the least any transaction does for it.
double reference_of(const std::string& record_bytes) {
  kernel::json::Arena arena;
  auto tree = kernel::json::parse(record_bytes, arena, kernel::json::Form::Tree);
  if (!tree.ok()) return 0;
  return bench_timing::ns_per_call([&] {
    std::string out;
    (void)kernel::json::write_canonical_json(tree.value(), 1, out);
    g_sink = g_sink + kernel::wire::Digest::of_bytes(out).str().size();
  }, 0.3, 16);
}

// An agent operation after configure and start, both committed.
kernel::txn::CanonicalKernel running_agent() {
  kernel::txn::CanonicalKernel k;
  for (const std::string* in : {&kConfigure, &kStart}) {
    auto p = k.prepare(*in);
    (void)k.commit(*p.prepare_token, *p.record_digest);
  }
  return k;
}

// The update_task command with input id i<n>, observed at n.
std::string update_task(int n) {
  return R"({"operation_id":"op","input_id":"i)" + std::to_string(n) + R"(","observed_at_ms":")" + std::to_string(n) +
         R"(","input":{"kind":"host_control","command":{"kind":"update_task","update":{"directives":["keep it short"]}}}})";
}

// Prepares and commits each input in turn (out of line, so a profiler can collect
// exactly this).
[[gnu::noinline]] bool run_stream(kernel::txn::CanonicalKernel& k, const std::vector<std::string>& inputs) {
  for (const std::string& in : inputs) {
    auto p = k.prepare(in);
    if (!p.prepare_token) return false;
    g_sink = g_sink + k.commit(*p.prepare_token, *p.record_digest).value().step_seq;
  }
  return true;
}

// Steps per kernel in the update_task stream: well inside the journal tail's bounds.
constexpr int kStream = 256;

// Nanoseconds per prepare + commit of the stream's update_task inputs, prepared outside
// the timing; fresh running kernels are built outside the timing too.
double update_stream_cost(const std::vector<std::string>& inputs, double min_seconds) {
  double seconds = 0;
  std::uint64_t n = 0;
  while (seconds < min_seconds) {
    kernel::txn::CanonicalKernel k = running_agent();
    const auto t0 = Clock::now();
    for (const std::string& in : inputs) {
      auto p = k.prepare(in);
      auto c = k.commit(*p.prepare_token, *p.record_digest);
      g_sink = g_sink + c.value().step_seq;
    }
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    n += inputs.size();
  }
  return seconds * 1e9 / static_cast<double>(n);
}

}  // namespace

int main(int argc, char** argv) {
  using kernel::txn::CanonicalKernel;
  std::vector<std::string> updates;
  for (int i = 0; i < kStream; ++i) updates.push_back(update_task(7 + i));
  if (argc > 1 && std::string(argv[1]) == "update") {
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 1;
    for (int i = 0; i < rounds; ++i) {
      CanonicalKernel k = running_agent();
      if (!run_stream(k, updates)) return 1;
    }
    return 0;
  }
  // The reference: the genesis record's own eight-member value, written and hashed.
  std::string record_bytes;
  {
    CanonicalKernel k;
    auto p = k.prepare(kConfigure);
    record_bytes = *p.record_bytes;
  }
  kernel::json::Arena arena;
  auto tree = kernel::json::parse(record_bytes, arena, kernel::json::Form::Tree);
  if (!tree.ok()) return 1;
  const double reference = bench_timing::ns_per_call([&] {
    std::string out;
    (void)kernel::json::write_canonical_json(tree.value(), 1, out);
    g_sink = g_sink + kernel::wire::Digest::of_bytes(out).str().size();
  }, 0.3, 16);

  const double construct = bench_timing::ns_per_call([&] {
    CanonicalKernel k;
    g_sink = g_sink + k.lifecycle().size();
  }, 0.3, 16);
  const double genesis = bench_timing::ns_per_call([&] {
    CanonicalKernel k;
    auto p = k.prepare(kConfigure);
    auto c = k.commit(*p.prepare_token, *p.record_digest);
    g_sink = g_sink + c.value().step_seq;
  }, 0.3, 16);
  CanonicalKernel committed;
  {
    auto p = committed.prepare(kConfigure);
    (void)committed.commit(*p.prepare_token, *p.record_digest);
  }
  const double replayed = bench_timing::ns_per_call(
      [&] { g_sink = g_sink + committed.prepare(kConfigure).step_seq.value_or(0); }, 0.3, 16);
  CanonicalKernel fresh;
  const double rejected = bench_timing::ns_per_call(
      [&] { g_sink = g_sink + fresh.prepare(kStart).fault->message.size(); }, 0.3, 16);

  // configure -> start (agent root, first provider call), both prepared and committed.
  std::string start_bytes;
  {
    CanonicalKernel k;
    auto p = k.prepare(kConfigure);
    (void)k.commit(*p.prepare_token, *p.record_digest);
    auto q = k.prepare(kStart);
    start_bytes = *q.record_bytes;
  }
  const double two_reference = reference + reference_of(start_bytes);
  double start_only = 0;
  const double configure_start = bench_timing::ns_per_call([&] {
    CanonicalKernel k;
    auto p = k.prepare(kConfigure);
    (void)k.commit(*p.prepare_token, *p.record_digest);
    const auto t0 = Clock::now();
    auto q = k.prepare(kStart);
    auto c = k.commit(*q.prepare_token, *q.record_digest);
    start_only += std::chrono::duration<double>(Clock::now() - t0).count();
    g_sink = g_sink + c.value().step_seq;
  }, 0.3, 16);

  std::string update_record;
  {
    CanonicalKernel k = running_agent();
    update_record = *k.prepare(updates.front()).record_bytes;
  }
  const double update_reference = reference_of(update_record);
  const double update = update_stream_cost(updates, 0.3);

  std::printf("reference (canonical write + SHA-256 of the record value): %.0f ns\n", reference);
  std::printf("construct  %8.0f ns\n", construct);
  std::printf("genesis    %8.0f ns  %s (goal: at most 2x slower, includes construction)\n", genesis,
              bench_timing::versus(genesis, reference, "the reference").c_str());
  std::printf("replayed   %8.0f ns  %s\n", replayed, bench_timing::versus(replayed, reference, "the reference").c_str());
  std::printf("rejected   %8.0f ns  %s\n", rejected, bench_timing::versus(rejected, reference, "the reference").c_str());
  (void)start_only;
  std::printf("configure+start %8.0f ns  %s (%.0f ns)\n", configure_start,
              bench_timing::versus(configure_start, two_reference, "writing and hashing both records").c_str(),
              two_reference);
  std::printf("update_task %8.0f ns  %s (%.0f ns) (goal: at most 2x slower)\n", update,
              bench_timing::versus(update, update_reference, "writing and hashing its record").c_str(), update_reference);
  return 0;
}
