"""SignalRouter.ingest in three shapes of the queue, each timed through the module:

  coalesce one   signals with distinct dedupe keys merged into one held entry (every merge
                 adds a key the entry does not list yet), against the same signals without a
                 coalesce key held apart in a queue large enough for them all; a per-signal
                 figure that stays put from 10,000 to 100,000 shows the merge is linear
  merge many     n/2 signals with distinct coalesce keys held, then n/2 signals merged into
                 them round robin (each merge finds its entry among n/2)
  merge raising  the same with high signals merged into normal entries, so that every merge
                 raises its entry in place
  displace full  a router of n/2 filled with low-urgency signals, then n/2 normal ones, each
                 displacing the latest low one

Prints the seconds for each count, microseconds per signal, and for the first shape the ratio
of the two cases.

Then the kernel's own queue, driven through the module as a host drives it (every input
prepared and committed, every advised checkpoint acknowledged): an agent root waiting on its
provider call, n normal signals delivered to it, every one held in a queue of n places. The
shapes above do not reach it: a delivered signal carries no coalesce key, a live root takes
only normal signals into the queue (so none displaces another) and a terminal operation
refuses signals. Prints the microseconds per input in the first and the last 10% of the
deliveries and their ratio: the restore point every commit takes copies the queue whole, so
the late figure grows with the depth of the queue.
"""
import json
import sys
import time

import _kernel


def signals(n, coalesce):
    kw = {"coalesce_key": "same"} if coalesce else {}
    return [_kernel.RuntimeSignal("cron", "normal", "tick", timestamp_ms=float(i), dedupe_key="key-%d" % i, **kw)
            for i in range(n)]


def timed(make_batch, size, check):
    batch = make_batch()
    best = float("inf")
    for _ in range(3):
        router = _kernel.SignalRouter(size)
        start = time.perf_counter()
        for s in batch:
            router.ingest(s, "done")
        best = min(best, time.perf_counter() - start)
        check(router)
    return best


def run(n, coalesce):
    def check(router):
        assert router.depth() == (1 if coalesce else n)
    return timed(lambda: signals(n, coalesce), n + 1, check)


def merge_many(n, merged="normal"):
    half = n // 2

    def batch():
        return [_kernel.RuntimeSignal("cron", "normal" if i < half else merged, "tick", timestamp_ms=float(i),
                                      coalesce_key="ck-%d" % (i % half))
                for i in range(n)]

    def check(router):
        assert router.depth() == half
    return timed(batch, n, check)


def displace_full(n):
    half = n // 2

    def batch():
        return [_kernel.RuntimeSignal("cron", "low" if i < half else "normal", "tick", timestamp_ms=float(i))
                for i in range(n)]

    def check(router):
        assert router.depth() == half
        assert router.next().urgency == "normal"
    return timed(batch, half, check)


class KernelHost:
    def __init__(self, queue_max):
        self.kernel = _kernel._CanonicalKernel()
        self.n = 0
        self.send({"kind": "configure_operation",
                   "config": {"host_effect_support": {"supported": ["call_provider"]},
                              "signal_policy": {"queue_max": queue_max}}})
        self.send({"kind": "start_operation", "entry": {"kind": "agent", "task": {"goal": "wait for signals"}},
                   "initial_context": {"messages": [{"role": "user", "content": "hold what arrives"}]}})

    def send(self, payload):
        self.n += 1
        text = json.dumps({"operation_id": "signals-op", "input_id": "in-%d" % self.n,
                           "observed_at_ms": str(1_000 + self.n), "input": payload})
        p = self.kernel.prepare(text)
        if p.status != "prepared":
            raise SystemExit("refused: %s" % p.fault_json)
        c = self.kernel.commit(p.prepare_token, p.record_digest)
        if c.checkpoint_advice_json is not None:
            self.kernel.ack_checkpoint(c.step_seq, c.record_digest)


def kernel_held(n):
    host = KernelHost(n)
    times = []
    for i in range(n):
        signal = {"signal_id": "sig-%d" % i, "urgency": "normal", "payload": "tick %d" % i}
        t0 = time.process_time()
        host.send({"kind": "deliver_external_event",
                   "event": {"kind": "deliver_signal", "delivery_id": "d%d" % i, "attempt": 1, "signal": signal}})
        times.append(time.process_time() - t0)
    tenth = max(1, n // 10)
    return sum(times[:tenth]) / tenth, sum(times[-tenth:]) / tenth


def main():
    counts = [int(a) for a in sys.argv[1:]] or [10_000, 100_000]
    print("SignalRouter.ingest: distinct dedupe keys, one coalesce key (merged) vs none (held apart)")
    for n in counts:
        merged, apart = run(n, True), run(n, False)
        print("  %7d signals: merged %.3f s (%.2f us per signal), held apart %.3f s (%.2f us), ratio %.2f"
              % (n, merged, merged * 1e6 / n, apart, apart * 1e6 / n, merged / apart))
    for name, shape in (("merge many", merge_many), ("merge raising", lambda n: merge_many(n, "high")),
                        ("displace full", displace_full)):
        print("SignalRouter.ingest: %s" % name)
        for n in counts:
            t = shape(n)
            print("  %7d signals: %.3f s (%.2f us per signal)" % (n, t, t * 1e6 / n))
    print("The kernel's own queue: normal signals delivered to a running agent root, all held")
    for n in (1_000, 4_000):
        early, late = kernel_held(n)
        print("  %7d signals: first 10%% %.1f us per input, last 10%% %.1f us, ratio %.1f"
              % (n, early * 1e6, late * 1e6, late / early))


if __name__ == "__main__":
    main()
