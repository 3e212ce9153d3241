"""Many threads through the module at once.

Every job below is first run on one thread for its reference answer; then `threads`
threads run the jobs over and over in their own orders, each with its own kernels, and
every answer must equal its reference byte for byte. Beside them, a few threads share one
kernel: one drives its operation while the others read it and try to abort a candidate it
does not have, so they meet the borrow errors ("Already borrowed" / "Already mutably
borrowed"); the refused calls change nothing, and the shared operation's records and planned
steps equal those of an operation no one else touched.

`pytest tests/test_threads.py` runs it small; `make test-tsan` runs it larger under
ThreadSanitizer (`python tests/thread_stress.py ROUNDS THREADS`).
"""
import hashlib
import json
import random
import sys
import threading
import time

import _kernel

RESULT_BYTES = 12 * 1024

CONFIGURE = {"kind": "configure_operation", "config": {
    "host_effect_support": {"supported": ["call_provider", "execute_tools", "load_payload"]},
    "tool_catalog": [{"name": "lookup", "description": "Look a fact up.",
                      "parameters": {"type": "object", "properties": {"topic": {"type": "string"}}}}],
    "feature_policy": {"stable_core_tool_ids": ["lookup"]}}}


def prose(turn, size):
    words = "the search found three files that mention config and one stale fixture in a module".split()
    rng = random.Random(turn)
    out = ["result %d:" % turn]
    while sum(len(w) + 1 for w in out) < size:
        out.append(rng.choice(words))
    return " ".join(out)[:size]


def effect_of(step):
    [published] = json.loads(step)["disposition"]["effects"]
    return published


def inputs(op, turns):
    """The operation's payloads; a callable of the last planned step gives the next one."""
    def resolve(step, result):
        return {"kind": "resolve_effect", "effect_id": effect_of(step)["effect_id"],
                "outcome": {"status": "succeeded", "result": result}}

    yield lambda step: CONFIGURE
    yield lambda step: {"kind": "start_operation", "entry": {"kind": "agent", "task": {"goal": "Audit %s." % op}},
                        "initial_context": {}}
    for turn in range(1, turns + 2):
        more = turn <= turns
        message = {"role": "assistant", "content": "Looking at module %d." % turn}
        if more:
            message["tool_calls"] = [{"call_id": "c%d" % turn, "name": "lookup", "arguments": {"topic": str(turn)}}]
        yield lambda step, m=message, more=more: resolve(step, {"kind": "provider", "outcome": {
            "kind": "completed", "message": m, "stop_reason": "tool_use" if more else "end_turn"}})
        if more:
            yield lambda step, t=turn: resolve(step, {"kind": "tools", "measurements": [], "results": [{
                "kind": "inline", "call_id": "c%d" % t,
                "result": {"output": prose(t, RESULT_BYTES), "is_error": False, "disposition": "recoverable"}}]})


class Operation:
    """One operation driven through a kernel; `retry` repeats a call refused by a borrow."""

    def __init__(self, op, turns, kernel=None, retry=False):
        self.op, self.turns, self.retry = op, turns, retry
        self.kernel = kernel or _kernel._CanonicalKernel()
        self.journal, self.steps, self.refused = [], [], 0

    def call(self, f, *args):
        while True:
            try:
                return f(*args)
            except RuntimeError as e:
                if not self.retry or str(e) not in ("Already borrowed", "Already mutably borrowed"):
                    raise
                self.refused += 1
                time.sleep(0.0002)

    def run(self):
        step = None
        for i, make in enumerate(inputs(self.op, self.turns)):
            text = json.dumps({"operation_id": self.op, "input_id": "in-%d" % i, "observed_at_ms": str(100 + i),
                               "input": make(step)})
            p = self.call(self.kernel.prepare, text)
            assert p.status == "prepared", p.fault_json
            c = self.call(self.kernel.commit, p.prepare_token, p.record_digest)
            self.journal.append(p.record_bytes)
            step = c.planned_step_json
            self.steps.append(step)
            if c.checkpoint_advice_json is not None:
                cp = self.call(self.kernel.checkpoint_candidate)
                self.call(self.kernel.ack_checkpoint, cp.through_step_seq, cp.covered_head)
        assert self.call(self.kernel.lifecycle) == "completed"
        return self

    def digest(self):
        h = hashlib.sha256()
        for record, step in zip(self.journal, self.steps):
            h.update(record)
            h.update(step.encode())
        return h.hexdigest()


def answer(f):
    """What a call answers, or the exception it raises, as comparable text."""
    try:
        return repr(f())
    except Exception as e:  # the refusals are part of the answer
        return "%s%r" % (type(e).__name__, e.args)


def operation_job(turns):
    def job():
        o = Operation("stress-op", turns).run()
        k = o.kernel
        checkpoint = k.checkpoint_candidate()
        again = _kernel._CanonicalKernel()
        cost = again.restore(None, o.journal)
        cut = len(o.journal) // 2
        half = _kernel._CanonicalKernel()
        half.restore(None, o.journal[:cut])
        rebased = answer(lambda: half.checkpoint_rebase(checkpoint.checkpoint_bytes).state_digest)
        from_checkpoint = _kernel._CanonicalKernel()
        from_checkpoint.restore(checkpoint.checkpoint_bytes, [])
        tool_step = o.steps[3]
        return (o.digest(), checkpoint.checkpoint_bytes, checkpoint.state_digest,
                (cost.records_before_checkpoint, cost.bytes_read), rebased,
                again.checkpoint_candidate().checkpoint_bytes, from_checkpoint.checkpoint_candidate().state_digest,
                half.pending_effects_json(), half.projection_json(), k.terminal_json(), half.lifecycle(),
                answer(lambda: k.project_planned_step_json(tool_step)),
                answer(lambda: k.published_effects_manifest_json(tool_step)),
                answer(lambda: k.abort("no-such-token")))
    return job


def module_jobs(turns):
    """One job per module function (and the service classes), over real inputs."""
    o = Operation("bridge-op", turns).run()
    journal = [b.decode() for b in o.journal]
    effect = effect_of(o.steps[3])["effect"]
    fingerprint = "sha256:" + "f" * 64
    request = {"effect": effect, "request_fingerprint": fingerprint,
               "provider_route": {"provider": "p", "model": "m", "temperature": 0.5},
               "prompt_measurement": {"requestFingerprint": fingerprint, "inputTokens": 321,
                                      "source": {"kind": "host_provided"}, "confidence": "high_confidence"}}
    prepared = _kernel.context_prepare_json(json.dumps(request))
    verdict = json.dumps({"passed": True, "overall_score": 0.9, "feedback": "fine " * 2000,
                          "details": [{"criterion": "c", "passed": True, "score": 1.0, "feedback": "ok"}]})
    criteria = [type("C", (), {"text": "cites its source", "required": True, "weight": 1.0})()]

    def governance():
        g = _kernel.Governance()
        g.add_permission_rule("net_*", "deny")
        g.limit_param_range("lookup", "n", 0, 10)
        big = json.dumps({"n": 3, "topic": "x" * 8000})
        return [repr((v.kind, v.reason)) for v in (g.evaluate("lookup", big), g.evaluate("net_get", "{}"),
                                                  g.evaluate("lookup", "{not json"))]

    def router():
        r = _kernel.SignalRouter(8)
        s = _kernel.RuntimeSignal(source="host", signal_type="note", urgency="normal", summary="s", payload="{}")
        return [r.ingest(s, "running"), r.depth(), r.next() is not None, r.depth()]

    return {
        "verifiable_operation_json": lambda: _kernel.verifiable_operation_json(json.dumps(
            {"command": "verify", "operation_id": "bridge-op", "evidence": {"journal": journal}})),
        "context_prepare_json": lambda: _kernel.context_prepare_json(json.dumps(request)),
        "context_verify_json": lambda: _kernel.context_verify_json(
            json.dumps({"effect": effect, "preparation": json.loads(prepared)})),
        "evolution_validate_json": lambda: answer(lambda: _kernel.evolution_validate_json(
            json.dumps({"artifacts": [], "artifact_sets": [], "proposals": [], "evaluations": [], "facts": [],
                        "decisions": [], "activations": []}))),
        "memory_authority_json": lambda: _kernel.memory_authority_json(json.dumps(
            {"op": "derive_recall", "recalls": [["r%d" % i, i, False] for i in range(500)], "recalled_at": 7})),
        "parse_verdict": lambda: (lambda v: (v.passed, v.overall_score, v.feedback, len(v.details)))(
            _kernel.parse_verdict(verdict)),
        "build_eval_messages": lambda: [(m.role, m.content) for m in _kernel.build_eval_messages(
            "goal " * 1000, criteria, "result " * 1000, 1)],
        "verdict_output_schema": lambda: _kernel.verdict_output_schema(False),
        "Governance": governance,
        "SignalRouter": router,
    }


def shared_kernel(turns, readers):
    """One kernel, one thread driving it and `readers` threads reading it meanwhile."""
    o = Operation("shared-op", turns, retry=True)
    seen = {"Already borrowed": 0, "Already mutably borrowed": 0}
    stop = threading.Event()
    failures = []

    def read():
        k = o.kernel
        calls = [k.checkpoint_candidate, k.pending_effects_json, k.projection_json, k.lifecycle, k.terminal_json,
                 lambda: k.abort("no-such-token")]
        i = 0
        while not stop.is_set():
            i += 1
            try:
                calls[i % len(calls)]()
            except RuntimeError as e:
                if str(e) not in seen:
                    failures.append(repr(e))
                seen[str(e)] += 1
            except ValueError:
                pass  # the abort of a token the kernel does not have
            except Exception as e:  # noqa: BLE001 - reported below
                failures.append(repr(e))
            time.sleep(0.001)  # leave the driver room: a reader that never pauses starves it

    threads = [threading.Thread(target=read) for _ in range(readers)]
    for t in threads:
        t.start()
    try:
        o.run()
    finally:
        stop.set()
        for t in threads:
            t.join()
    assert not failures, failures
    return o, seen


def run(rounds=2, threads=4, turns=4):
    jobs = {"operation": operation_job(turns), **module_jobs(turns)}
    reference = {name: answer(job) for name, job in jobs.items()}
    mismatches = []

    def work(seed):
        order = [name for _ in range(rounds) for name in jobs]
        random.Random(seed).shuffle(order)
        for name in order:
            got = answer(jobs[name])
            if got != reference[name]:
                mismatches.append(name)

    pool = [threading.Thread(target=work, args=(seed,)) for seed in range(threads)]
    for t in pool:
        t.start()
    shared, seen = shared_kernel(turns * 2, readers=3)
    for t in pool:
        t.join()
    assert not mismatches, sorted(set(mismatches))
    alone = Operation("shared-op", turns * 2).run()
    assert (shared.journal, shared.steps) == (alone.journal, alone.steps)
    return seen, shared.refused


if __name__ == "__main__":
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    threads = int(sys.argv[2]) if len(sys.argv) > 2 else 8
    seen, refused = run(rounds, threads)
    print("stress: %d rounds x %d threads; borrow errors met by readers %r, by the driver %d" %
          (rounds, threads, seen, refused))
