// Cost per signal of the signal queue: ingest + next at queue bounds of 100, 1,000 and
// 10,000, held about full, with mixed urgencies for a done task (every signal is held).
//   plain       no keys: a heap push and a heap pop
//   dedupe      a fresh dedupe key per signal: the key memory's ring turns over
//   coalesce    a fresh coalesce key per signal: the merge search asks the coalesce-key
//               index, no match
//   displace    the queue is full of low signals: ingest a low (room), ingest a normal one
//               that displaces it, then next; the figure is per displacing signal
// Prints one line per case: the case, the bound and nanoseconds per signal.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "signals/queue.hpp"
#include "timing.hpp"

namespace {

using kernel::signals::LifecycleCode;
using kernel::signals::RuntimeSignal;
using kernel::signals::SignalQueue;
using kernel::signals::SignalSource;
using kernel::signals::SignalType;
using kernel::signals::SignalUrgency;

constexpr LifecycleCode kDone = kernel::signals::lifecycle::kDone;

struct Gen {
  std::uint64_t n = 0;
  std::uint64_t state = 0x9e3779b97f4a7c15ULL;
  SignalUrgency urgency() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<SignalUrgency>((state >> 33) % 4);
  }
  RuntimeSignal make(SignalUrgency u) {
    ++n;
    RuntimeSignal s = RuntimeSignal::with_id("sig-" + std::to_string(n), SignalSource::Gateway, SignalType::Event, u,
                                             "a signal for the agent");
    s.timestamp_ms = n;
    return s;
  }
};

enum class Case { Plain, Dedupe, Coalesce, Displace };

double run(Case c, std::uint64_t bound) {
  SignalQueue q(bound, std::nullopt, false);
  Gen g;
  std::uint64_t sink = 0;
  if (c == Case::Displace) {
    while (q.depth() + 1 < bound) q.ingest(g.make(SignalUrgency::Low), kDone, 0);
    return bench_timing::ns_per_call(
        [&] {
          q.ingest(g.make(SignalUrgency::Low), kDone, 0);  // fills the last place
          auto out = q.ingest(g.make(SignalUrgency::Normal), kDone, 0);
          sink += out.displaced ? 1 : 0;
          sink += q.pop()->signal.timestamp_ms;
        },
        0.4, 256);
  }
  auto fresh = [&] {
    RuntimeSignal s = g.make(g.urgency());
    if (c == Case::Dedupe) s.dedupe_key = "dk-" + std::to_string(g.n);
    if (c == Case::Coalesce) s.coalesce_key = "ck-" + std::to_string(g.n);
    return s;
  };
  while (q.depth() + 1 < bound) q.ingest(fresh(), kDone, 0);
  const double ns = bench_timing::ns_per_call(
      [&] {
        q.ingest(fresh(), kDone, 0);
        sink += q.pop()->signal.timestamp_ms;
      },
      0.4, 256);
  if (sink == 42) std::puts("");  // keeps the work observable
  return ns;
}

}  // namespace

int main() {
  const struct {
    Case c;
    const char* name;
  } cases[] = {{Case::Plain, "plain"}, {Case::Dedupe, "dedupe"}, {Case::Coalesce, "coalesce"}, {Case::Displace, "displace"}};
  std::printf("signal queue: ingest + next per signal (queue held about full)\n");
  for (const auto& k : cases) {
    for (std::uint64_t bound : {100, 1000, 10000}) {
      std::printf("  %-9s bound %6llu: %9.1f ns per signal\n", k.name, static_cast<unsigned long long>(bound),
                  run(k.c, bound));
      std::fflush(stdout);
    }
  }
  return 0;
}
