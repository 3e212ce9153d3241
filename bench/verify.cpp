// Verification of one operation's journal of 10,000 records (configure, start, then host
// commands whose work does not grow with history), strict off, no session logs or
// checkpoints, against SHA-256 over the same journal bytes in the same run:
//   - the whole verification, and everything but the C3 re-plan, as a ratio to SHA-256
//     (target for everything but the re-plan: 12x);
//   - the C3 re-plan (a strict replay from genesis on a fresh runtime) against the time
//     the same inputs took through prepare and commit on a live kernel (target: 1.2x).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/sha256.hpp"
#include "checkpoint/replay.hpp"
#include "config/resolved.hpp"
#include "txn/kernel.hpp"
#include "verify/evidence.hpp"
#include "timing.hpp"

namespace {

using bench_timing::best_of;
using bench_timing::Clock;
using bench_timing::since;
using kernel::txn::CanonicalKernel;

struct Journal {
  std::vector<std::string> records;
  double live_seconds = 0;
  bool ok = true;
};

Journal drive(std::size_t n) {
  Journal j;
  CanonicalKernel k;
  auto send = [&](std::size_t i, const std::string& payload) {
    const std::string text = R"({"operation_id":"bench-op","input_id":"in-)" + std::to_string(i) +
                             R"(","observed_at_ms":")" + std::to_string(1000 + i) + R"(","input":)" + payload + "}";
    const auto t0 = Clock::now();
    auto p = k.prepare(text);
    if (p.status != kernel::txn::PrepareOutcome::Status::Prepared) {
      std::fprintf(stderr, "refused: %s\n", p.fault ? p.fault->message.c_str() : "replayed");
      j.ok = false;
      return;
    }
    auto c = k.commit(*p.prepare_token, *p.record_digest);
    if (c.ok() && c.value().checkpoint_advice_json) (void)k.ack_checkpoint(c.value().step_seq, c.value().record_digest);
    j.live_seconds += since(t0);
    j.records.push_back(std::move(*p.record_bytes));
  };
  send(0, R"({"kind":"configure_operation","config":{"host_effect_support":{"supported":["call_provider"]}}})");
  send(1, R"({"kind":"start_operation","entry":{"kind":"agent","task":{"goal":"Wait."}},"initial_context":{}})");
  for (std::size_t i = 2; i < n && j.ok; ++i)
    send(i, R"({"kind":"host_control","command":{"kind":"update_deadline","deadline_ms":")" + std::to_string(10000000 + i) +
                R"("}})");
  return j;
}

}  // namespace

int main() {
  constexpr std::size_t kRecords = 10000;
  const Journal j = drive(kRecords);
  if (!j.ok) return 1;
  std::size_t bytes = 0;
  for (const std::string& r : j.records) bytes += r.size();

  volatile std::size_t sink = 0;
  const double sha = best_of(5, [&] {
    for (const std::string& r : j.records) sink = sink + kernel::base::sha256_hex(r).size();
  });
  std::string verdict;
  const double total = best_of(3, [&] {
    auto v = kernel::verify::verify_journal_evidence(j.records, {}, {}, false);
    verdict = v.segments.empty() ? "no segment" : v.segments[0].rules[2].detail;
  });
  // The re-plan alone, as C3 runs it: the decoded records on a fresh runtime.
  std::vector<kernel::wire::KernelRecord> decoded;
  for (const std::string& r : j.records) decoded.push_back(kernel::wire::RecordProjection::decode(r).value());
  const double replan = best_of(3, [&] {
    kernel::checkpoint::RecordIndex index;
    for (const auto& r : decoded) index.insert_or_assign({r.operation_id.str(), r.input_id.str()}, r);
    auto out = kernel::checkpoint::replay_operation(decoded, kernel::config::baseline_config(), std::move(index));
    if (!out.ok()) std::fprintf(stderr, "re-plan refused: %s\n", out.error().message.c_str());
  });
  std::printf("verify of one operation: %zu records, %.1f MB of journal (C3: %s)\n", j.records.size(), bytes / 1e6,
              verdict.c_str());
  std::printf("  SHA-256 over the journal bytes   %8.2f ms\n", sha * 1e3);
  std::printf("  whole verification               %8.2f ms, %6.2f us per record, %s\n", total * 1e3,
              total * 1e6 / kRecords, bench_timing::versus(total, sha, "SHA-256").c_str());
  std::printf("  everything but the re-plan       %8.2f ms, %s (target: at most 12x slower)\n", (total - replan) * 1e3,
              bench_timing::versus(total - replan, sha, "SHA-256").c_str());
  std::printf("  the re-plan                      %8.2f ms, %s (%.2f ms; target: at most 1.2x slower)\n",
              replan * 1e3, bench_timing::versus(replan, j.live_seconds, "the live run").c_str(), j.live_seconds * 1e3);
  return 0;
}
