// Cost of the canonical kernel's transactions, each against a reference measured in the
// same run: writing the step's own record value as canonical JSON and hashing it with
// SHA-256, which every transaction must do at least once.
//   construct     _CanonicalKernel() in C++ (no reference)
//   genesis       prepare + commit of the smallest valid configure input on a fresh kernel
//   replayed      prepare of the committed configure input again (answered "replayed")
//   rejected      prepare of an input refused by the lifecycle guard after normalization
// Prints nanoseconds per operation and the ratio to the reference.
#include <chrono>
#include <cstdio>
#include <string>

#include "base/sha256.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
#include "txn/kernel.hpp"
#include "wire/digest.hpp"

namespace {

using Clock = std::chrono::steady_clock;

template <class F>
double ns_per(F&& step, double min_seconds = 0.3) {
  std::uint64_t n = 0;
  const auto start = Clock::now();
  double elapsed = 0;
  while (elapsed < min_seconds) {
    for (int i = 0; i < 16; ++i) step();
    n += 16;
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  }
  return elapsed * 1e9 / static_cast<double>(n);
}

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
  return ns_per([&] {
    std::string out;
    (void)kernel::json::write_canonical_json(tree.value(), 1, out);
    g_sink = g_sink + kernel::wire::Digest::of_bytes(out).str().size();
  });
}

}  // namespace

int main() {
  using kernel::txn::CanonicalKernel;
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
  const double reference = ns_per([&] {
    std::string out;
    (void)kernel::json::write_canonical_json(tree.value(), 1, out);
    g_sink = g_sink + kernel::wire::Digest::of_bytes(out).str().size();
  });

  const double construct = ns_per([&] {
    CanonicalKernel k;
    g_sink = g_sink + k.lifecycle().size();
  });
  const double genesis = ns_per([&] {
    CanonicalKernel k;
    auto p = k.prepare(kConfigure);
    auto c = k.commit(*p.prepare_token, *p.record_digest);
    g_sink = g_sink + c.value().step_seq;
  });
  CanonicalKernel committed;
  {
    auto p = committed.prepare(kConfigure);
    (void)committed.commit(*p.prepare_token, *p.record_digest);
  }
  const double replayed = ns_per([&] { g_sink = g_sink + committed.prepare(kConfigure).step_seq.value_or(0); });
  CanonicalKernel fresh;
  const double rejected = ns_per([&] { g_sink = g_sink + fresh.prepare(kStart).fault->message.size(); });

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
  const double configure_start = ns_per([&] {
    CanonicalKernel k;
    auto p = k.prepare(kConfigure);
    (void)k.commit(*p.prepare_token, *p.record_digest);
    const auto t0 = Clock::now();
    auto q = k.prepare(kStart);
    auto c = k.commit(*q.prepare_token, *q.record_digest);
    start_only += std::chrono::duration<double>(Clock::now() - t0).count();
    g_sink = g_sink + c.value().step_seq;
  });

  std::printf("reference (canonical write + SHA-256 of the record value): %.0f ns\n", reference);
  std::printf("construct  %8.0f ns\n", construct);
  std::printf("genesis    %8.0f ns  %.2fx (goal <= 2x, includes construction)\n", genesis, genesis / reference);
  std::printf("replayed   %8.0f ns  %.2fx\n", replayed, replayed / reference);
  std::printf("rejected   %8.0f ns  %.2fx\n", rejected, rejected / reference);
  (void)start_only;
  std::printf("configure+start %8.0f ns  %.2fx of writing and hashing both records (%.0f ns)\n", configure_start,
              configure_start / two_reference, two_reference);
  return 0;
}
