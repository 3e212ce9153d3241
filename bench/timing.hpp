// Wall-clock helpers shared by the benchmarks that time whole passes.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace bench_timing {

using Clock = std::chrono::steady_clock;

// Seconds since `t0`.
inline double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Seconds per call of `step`, called `batch` times between looks at the clock until at
// least `min_seconds` have passed.
template <class F>
double seconds_per_call(F&& step, double min_seconds, int batch = 1) {
  std::uint64_t calls = 0;
  const auto t0 = Clock::now();
  double elapsed = 0;
  while (elapsed < min_seconds) {
    for (int i = 0; i < batch; ++i) step();
    calls += static_cast<std::uint64_t>(batch);
    elapsed = since(t0);
  }
  return elapsed / static_cast<double>(calls);
}

// The same in nanoseconds.
template <class F>
double ns_per_call(F&& step, double min_seconds, int batch = 1) {
  return 1e9 * seconds_per_call(step, min_seconds, batch);
}

// Nanoseconds per call of a reference and of the measured work, timed in `rounds`
// alternating rounds of `seconds / rounds` each with the best round of each kept, so a busy
// machine slows both alike.
struct Compared {
  double reference_ns;
  double work_ns;
};
template <class R, class W>
Compared compare_best(R&& reference, W&& work, double seconds, int rounds = 7) {
  Compared c{1e300, 1e300};
  for (int r = 0; r < rounds; ++r) {
    c.reference_ns = std::min(c.reference_ns, ns_per_call(reference, seconds / rounds));
    c.work_ns = std::min(c.work_ns, ns_per_call(work, seconds / rounds));
  }
  return c;
}

// How a measured cost compares with its reference, printed the same way round everywhere:
// "2.31x faster than <what>" or "1.80x slower than <what>" (the number is never below 1).
inline std::string versus(double cost, double reference, const std::string& what) {
  const bool faster = cost <= reference;
  char n[32];
  std::snprintf(n, sizeof n, "%.2fx", faster ? reference / cost : cost / reference);
  return std::string(n) + (faster ? " faster than " : " slower than ") + what;
}

// The fastest of `runs` calls of `f`, in seconds.
template <class F>
double best_of(int runs, F&& f) {
  double best = 1e9;
  for (int r = 0; r < runs; ++r) {
    const auto t0 = Clock::now();
    f();
    best = std::min(best, since(t0));
  }
  return best;
}

}  // namespace bench_timing
