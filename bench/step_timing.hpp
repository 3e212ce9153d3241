// Timing shared by the benchmarks of whole kernel steps: one prepare + commit of an input on
// fresh copies of a committed kernel, and the reference every step is compared with
// (writing a JSON text's value canonically and hashing it with SHA-256).
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "json/reader.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
#include "txn/kernel.hpp"
#include "wire/digest.hpp"

namespace bench_steps {

inline volatile std::size_t sink = 0;

// The text a prepared step hands back that the reference is measured on.
enum class StepText { Record, PlannedStep };

// Nanoseconds of one prepare + commit of `input`, each on a fresh copy of `base` made
// outside the timing, `batch` copies at a time; the chosen text of one such step goes to
// `text`.
inline double step_cost(const kernel::txn::CanonicalKernel& base, const std::string& input, StepText which,
                        std::string& text, std::size_t batch) {
  using Clock = std::chrono::steady_clock;
  {
    kernel::txn::CanonicalKernel k = base;
    auto p = k.prepare(input);
    if (!p.prepare_token) {
      std::fprintf(stderr, "step refused: %s\n", p.fault ? p.fault->message.c_str() : "?");
      std::exit(1);
    }
    text = which == StepText::Record ? *p.record_bytes : *p.planned_step_json;
  }
  double seconds = 0;
  std::uint64_t n = 0;
  while (seconds < 0.3) {
    std::vector<kernel::txn::CanonicalKernel> copies(batch, base);
    const auto t0 = Clock::now();
    for (auto& k : copies) {
      auto p = k.prepare(input);
      auto c = k.commit(*p.prepare_token, *p.record_digest);
      sink = sink + c.value().step_seq;
    }
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    n += copies.size();
  }
  return seconds * 1e9 / static_cast<double>(n);
}

// Nanoseconds of writing `text`'s value canonically and hashing it, `batch` times a round.
inline double canonical_hash_cost(const std::string& text, int batch) {
  using Clock = std::chrono::steady_clock;
  kernel::json::Arena arena;
  auto tree = kernel::json::parse(text, arena, kernel::json::Form::Tree);
  if (!tree.ok()) return 1;
  double seconds = 0;
  std::uint64_t n = 0;
  const auto start = Clock::now();
  while (seconds < 0.3) {
    for (int i = 0; i < batch; ++i) {
      std::string out;
      (void)kernel::json::write_canonical_json(tree.value(), 1, out);
      sink = sink + kernel::wire::Digest::of_bytes(out).str().size();
    }
    n += static_cast<std::uint64_t>(batch);
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
  }
  return seconds * 1e9 / static_cast<double>(n);
}

}  // namespace bench_steps
