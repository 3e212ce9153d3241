"""Strict replay cost per record as the journal grows.

Drives one agent operation through prepare and commit: configure, start, then host
commands whose per-step work does not grow with history (deadline updates), acknowledging
the tail whenever the kernel advises a checkpoint. Restores a fresh kernel from the first
1,000, 10,000 and 100,000 records and prints the process CPU time per replayed record, and
the ratio of the cost at each size to the cost at 1,000 (target: within 1.25x at 100,000).
"""
import json
import time

import _kernel

SIZES = [1_000, 10_000, 100_000]
CONFIG = {"host_effect_support": {"supported": ["call_provider"]}}


def journal(n):
    kernel = _kernel._CanonicalKernel()
    records = []

    def send(i, payload):
        p = kernel.prepare(json.dumps({"operation_id": "bench-op", "input_id": "in-%d" % i,
                                       "observed_at_ms": str(1_000 + i), "input": payload}))
        if p.status != "prepared":
            raise SystemExit("refused: %s" % p.fault_json)
        records.append(p.record_bytes)
        c = kernel.commit(p.prepare_token, p.record_digest)
        if c.checkpoint_advice_json is not None:
            kernel.ack_checkpoint(c.step_seq, c.record_digest)

    send(0, {"kind": "configure_operation", "config": CONFIG})
    send(1, {"kind": "start_operation", "entry": {"kind": "agent", "task": {"goal": "Wait."}}, "initial_context": {}})
    for i in range(2, n):
        send(i, {"kind": "host_control", "command": {"kind": "update_deadline", "deadline_ms": str(10_000_000 + i)}})
    return records


def main():
    records = journal(SIZES[-1])
    per_record = {}
    for n in SIZES:
        kernel = _kernel._CanonicalKernel()
        best = None
        for _ in range(3 if n < SIZES[-1] else 1):
            start = time.process_time()
            cost = kernel.restore(None, records[:n])
            spent = time.process_time() - start
            best = spent if best is None else min(best, spent)
        assert cost.records_before_checkpoint == n
        per_record[n] = best / n
        print("replay of %7d records: %8.2f us per record, %.2fx the cost at %d" %
              (n, per_record[n] * 1e6, per_record[n] / per_record[SIZES[0]], SIZES[0]))
    print("target: the cost per record at %d within 1.25x of the cost at %d" % (SIZES[-1], SIZES[0]))


if __name__ == "__main__":
    main()
