// Wall-clock helpers shared by the benchmarks that time whole passes.
#pragma once

#include <algorithm>
#include <chrono>

namespace bench_timing {

using Clock = std::chrono::steady_clock;

// Seconds since `t0`.
inline double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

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
