"""Many operations at once: N threads, each driving its own _CanonicalKernel.

The shape is the long operation's: configure, start, then tool rounds, each a model answer
with one tool call and the tool's result of about 24 KB of prose, acknowledging the tail
whenever the kernel advises a checkpoint (taking the checkpoint first). Every thread runs
the same number of turns on its own kernel; N = 1, 2, 4, ... up to the cores. Prints the
turns per second of all threads together and the ratio to one thread (target on 4 cores:
4 threads at least 3x one), beside the same number of processes with one operation each
(what the machine gives operations that share no interpreter: the ceiling of the threads'
figure, whatever the interpreter lock costs), and checks that every operation's records and planned steps
are byte-identical to the single-threaded run of the same operation.

`threads_bench.py TURNS` runs that many turns per operation instead of 150.
"""
import hashlib
import json
import multiprocessing
import os
import sys
import threading
import time

import _kernel

TURNS = int(sys.argv[1]) if len(sys.argv) > 1 else 150
RESULT_BYTES = 24 * 1024
WORDS = ("the search found three files that mention config and one test failing because of a stale fixture "
         "we should update line module returns value").split()

CONFIGURE = {"kind": "configure_operation", "config": {
    "host_effect_support": {"supported": ["call_provider", "execute_tools", "load_payload"]},
    "tool_catalog": [{"name": "lookup", "description": "Look a fact up in the notebook.",
                      "parameters": {"type": "object", "properties": {"topic": {"type": "string"}}}}],
    "feature_policy": {"stable_core_tool_ids": ["lookup"]},
    "execution_policy": {"max_turns": 100000, "max_total_tokens": "1000000000000"}}}
START = {"kind": "start_operation", "entry": {"kind": "agent", "task": {"goal": "Audit every module."}},
         "initial_context": {}}


def prose(turn, size):
    """About `size` bytes of ordinary prose, different for every turn."""
    out, x = ["result %d:" % turn], (2654435761 * (turn + 1)) & 0xFFFFFFFF
    n = len(out[0])
    while n < size:
        x = (x * 1664525 + 1013904223) & 0xFFFFFFFF
        w = WORDS[(x >> 16) % len(WORDS)]
        out.append(w)
        n += len(w) + 1
    return " ".join(out)[:size]


def effect_id(planned_step):
    """The id of the one effect a step of this operation publishes, read off the text (it
    comes before the effect, which carries the whole rendered context)."""
    at = planned_step.index('"effect_id":"') + 13
    return planned_step[at:planned_step.index('"', at)]


def inputs(op):
    """The inputs of the operation, as texts, with the effect id of the step before filled in."""
    n = [0]

    def envelope(payload):
        n[0] += 1
        return json.dumps({"operation_id": op, "input_id": "in-%d" % n[0], "observed_at_ms": str(1000 + n[0]),
                           "input": payload})
    return envelope


_results = {}


def tool_output(turn):
    """The tool's output of a turn, made once: the host's tools produce it, not its kernel loop."""
    if turn not in _results:
        _results[turn] = prose(turn, RESULT_BYTES)
    return _results[turn]


def run_operation(op, turns, digest):
    """One operation to its end; with `digest`, the SHA-256 of every record and planned step."""
    kernel = _kernel._CanonicalKernel()
    envelope = inputs(op)
    h = hashlib.sha256() if digest else None

    def send(payload):
        p = kernel.prepare(envelope(payload))
        if p.status != "prepared":
            raise SystemExit("refused: %s" % p.fault_json)
        c = kernel.commit(p.prepare_token, p.record_digest)
        if h is not None:
            h.update(p.record_bytes)
            h.update(c.planned_step_json.encode())
        if c.checkpoint_advice_json is not None:
            cp = kernel.checkpoint_candidate()
            kernel.ack_checkpoint(cp.through_step_seq, cp.covered_head)
        return c.planned_step_json

    send(CONFIGURE)
    step = send(START)
    for turn in range(1, turns + 2):
        more = turn <= turns
        message = {"role": "assistant", "content": "Looking at module %d." % turn}
        if more:
            message["tool_calls"] = [{"call_id": "c%d" % turn, "name": "lookup",
                                      "arguments": {"topic": "module %d" % turn}}]
        step = send({"kind": "resolve_effect", "effect_id": effect_id(step), "outcome": {
            "status": "succeeded", "result": {"kind": "provider", "outcome": {
                "kind": "completed", "message": message, "stop_reason": "tool_use" if more else "end_turn"}}}})
        if not more:
            break
        step = send({"kind": "resolve_effect", "effect_id": effect_id(step), "outcome": {
            "status": "succeeded", "result": {"kind": "tools", "results": [{
                "kind": "inline", "call_id": "c%d" % turn,
                "result": {"output": tool_output(turn), "is_error": False, "disposition": "recoverable"}}],
                "measurements": []}}})
    if kernel.lifecycle() != "completed":
        raise SystemExit("the operation ended %s" % kernel.lifecycle())
    return h.hexdigest() if h is not None else None


def run_threads(n, turns, digest=False):
    """Seconds for n threads to run one operation each, and each operation's digest."""
    answers = [None] * n
    barrier = threading.Barrier(n + 1)

    def work(i):
        barrier.wait()
        answers[i] = run_operation("bench-op-%d" % i, turns, digest)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    barrier.wait()
    start = time.perf_counter()
    for t in threads:
        t.join()
    return time.perf_counter() - start, answers


def run_processes(n, turns):
    """Seconds for n processes (forked, tool outputs already made) to run one operation each."""
    ready = multiprocessing.Barrier(n + 1)

    def work(i):
        ready.wait()
        run_operation("bench-op-%d" % i, turns, False)

    procs = [multiprocessing.Process(target=work, args=(i,)) for i in range(n)]
    for p in procs:
        p.start()
    ready.wait()
    start = time.perf_counter()
    for p in procs:
        p.join()
    if any(p.exitcode != 0 for p in procs):
        raise SystemExit("a process failed")
    return time.perf_counter() - start


def main():
    cores = len(os.sched_getaffinity(0))
    counts = [1]
    while counts[-1] * 2 <= cores:
        counts.append(counts[-1] * 2)
    if counts[-1] != cores:
        counts.append(cores)
    # Reference digests, one operation at a time.
    reference = [run_operation("bench-op-%d" % i, TURNS, True) for i in range(counts[-1])]
    print("%d threads x one kernel each, %d turns per operation, %d-byte tool results, %d cores" %
          (counts[-1], TURNS, RESULT_BYTES, cores))
    for turn in range(1, TURNS + 2):
        tool_output(turn)
    multiprocessing.set_start_method("fork")
    base = base_p = None
    for n in counts:
        best = min(run_threads(n, TURNS)[0] for _ in range(3))
        best_p = min(run_processes(n, TURNS) for _ in range(3))
        rate, rate_p = n * TURNS / best, n * TURNS / best_p
        base, base_p = base or rate, base_p or rate_p
        print("  %2d thread%s %8.0f turns/s  %5.2fx one thread    %2d process%s %8.0f turns/s  %5.2fx one process"
              % (n, " " if n == 1 else "s", rate, rate / base, n, "  " if n == 1 else "es", rate_p, rate_p / base_p))
    _, answers = run_threads(counts[-1], TURNS, digest=True)
    same = answers == reference
    print("  records and planned steps of every threaded operation byte-identical to its single-threaded run: %s"
          % ("yes" if same else "NO"))
    print("target: 4 threads at least 3x one thread (on 4 cores or more)")
    if not same:
        raise SystemExit(1)


if __name__ == "__main__":
    main()
