"""SignalRouter.ingest coalescing signals that carry distinct dedupe keys into one held
entry (every merge adds a key the entry does not list yet), against ingesting the same
signals without a coalesce key into a queue large enough to hold them all. Prints the
seconds for 10,000 and 100,000 signals, microseconds per signal and the ratio of the two
cases; a per-signal figure that stays put from 10,000 to 100,000 shows the merge is linear
in the count.
"""
import time

import _kernel


def signals(n, coalesce):
    kw = {"coalesce_key": "same"} if coalesce else {}
    return [_kernel.RuntimeSignal("cron", "normal", "tick", timestamp_ms=float(i), dedupe_key="key-%d" % i, **kw)
            for i in range(n)]


def run(n, coalesce):
    batch = signals(n, coalesce)
    best = float("inf")
    for _ in range(3):
        router = _kernel.SignalRouter(n + 1)
        start = time.perf_counter()
        for s in batch:
            router.ingest(s, "done")
        best = min(best, time.perf_counter() - start)
        assert router.depth() == (1 if coalesce else n)
    return best


def main():
    print("SignalRouter.ingest: distinct dedupe keys, one coalesce key (merged) vs none (held apart)")
    for n in (10_000, 100_000):
        merged, apart = run(n, True), run(n, False)
        print("  %7d signals: merged %.3f s (%.2f us per signal), held apart %.3f s (%.2f us), ratio %.2f"
              % (n, merged, merged * 1e6 / n, apart, apart * 1e6 / n, merged / apart))


if __name__ == "__main__":
    main()
