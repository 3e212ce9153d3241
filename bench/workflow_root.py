"""A workflow root's cost per input as its number of nodes grows.

Drives workflow-rooted operations through the module as a host runs them: configure, start
with a workflow of N nodes, then answer every spawn with every task started and complete
each launched child, acknowledging every checkpoint the kernel advises. Two shapes:
`chain` (node i needs node i-1, so one node runs at a time) and `wide` (no dependencies).
For each it prints the process CPU time of a child_completed input (prepare + commit) in
the first and in the last 10% of the completions, every input's mean, and the strict replay
of the same journal per record (a fresh kernel restored from the records alone), with the
ratios the targets are stated in. The last completion ends the run, and its planned step
lists the outcome of every node (about 130 bytes a node: 382 KB at 3,000 nodes), so it costs
in proportion to the run whatever the kernel does; it is left out of the last 10% and
printed on its own ("end us") with its planned step's size ("end KB"):
  chain, 3,000 nodes: late child_completed <= 1.5x early and <= 3x replay per record;
  wide, 1,000 nodes:  every input <= 3x replay per record.
An argument `profile` runs one 3,000-node chain only (for a sampling profiler).
"""
import json
import sys
import time

import _kernel

CONFIG = {"host_effect_support": {"supported": ["call_provider", "spawn_tasks", "preempt_tasks"]}}
SIZES = [10, 100, 1_000, 3_000]


def nodes(shape, n):
    out = []
    for i in range(n):
        node = {"node_id": "n%d" % i, "task": {"goal": "step %d of the work" % i}}
        if shape == "chain" and i:
            node["depends_on"] = ["n%d" % (i - 1)]
        out.append(node)
    return out


class Run:
    def __init__(self):
        self.kernel = _kernel._CanonicalKernel()
        self.records = []
        self.n = 0
        self.times = {}  # input kind -> [seconds]
        self.end_plan_bytes = 0  # the last committed step's planned-step text

    def send(self, kind, payload):
        self.n += 1
        text = json.dumps({"operation_id": "wf-op", "input_id": "in-%d" % self.n,
                           "observed_at_ms": str(1_000 + self.n), "input": payload})
        t0 = time.process_time()
        p = self.kernel.prepare(text)
        if p.status != "prepared":
            raise SystemExit("refused: %s" % p.fault_json)
        c = self.kernel.commit(p.prepare_token, p.record_digest)
        self.times.setdefault(kind, []).append(time.process_time() - t0)
        self.records.append(p.record_bytes)
        self.end_plan_bytes = len(c.planned_step_json)
        if c.checkpoint_advice_json is not None:
            self.kernel.ack_checkpoint(c.step_seq, c.record_digest)
        return json.loads(c.planned_step_json)


def drive(shape, n):
    run = Run()
    run.send("configure", {"kind": "configure_operation", "config": CONFIG})
    run.send("start", {"kind": "start_operation", "entry": {"kind": "workflow", "spec": {"name": "w",
                                                                                          "nodes": nodes(shape, n)}},
                       "initial_context": {}})
    while True:
        pending = json.loads(run.kernel.pending_effects_json())
        spawns = [e for e in pending if e["effect"]["kind"] == "spawn_tasks"]
        if not spawns:
            break
        effect = spawns[0]
        tasks = effect["effect"]["tasks"]
        run.send("spawned", {"kind": "resolve_effect", "effect_id": effect["effect_id"], "outcome": {
            "status": "succeeded", "result": {"kind": "tasks_spawned", "attempts": [
                {"task_id": t["task_id"], "attempt_id": t["attempt_id"], "outcome": {"status": "started"}}
                for t in tasks]}}})
        for t in tasks:
            run.send("child_completed", {"kind": "deliver_external_event", "event": {
                "kind": "child_completed", "task_id": t["task_id"], "attempt_id": t["attempt_id"],
                "result": {"status": "completed", "score": 0, "output": "done"}, "parent_requests": []}})
    done = len(run.times.get("child_completed", []))
    if done != n:
        raise SystemExit("%s %d: %d children completed" % (shape, n, done))
    return run


def replay_per_record(records):
    best = None
    for _ in range(3):
        t0 = time.process_time()
        _kernel._CanonicalKernel().restore(None, records)
        t = (time.process_time() - t0) / len(records)
        best = t if best is None else min(best, t)
    return best


def mean(xs):
    return sum(xs) / len(xs)


def main():
    if sys.argv[1:] == ["profile"]:
        drive("chain", 3_000)
        return 0
    print("%-6s %6s %12s %12s %12s %12s %9s %9s %9s %10s %8s" % (
        "shape", "nodes", "early us", "late us", "all us", "replay us", "late/ear", "late/rep", "all/rep", "end us",
        "end KB"))
    for shape in ("chain", "wide"):
        for n in SIZES:
            run = drive(shape, n)
            done = run.times["child_completed"]
            k = max(1, len(done) // 10)
            early, late = mean(done[:k]), mean(done[-k - 1:-1] if len(done) > k else done[-k:])
            inputs = [t for kind, ts in run.times.items() if kind not in ("configure", "start") for t in ts]
            every = mean(inputs)
            replay = replay_per_record(run.records)
            print("%-6s %6d %12.1f %12.1f %12.1f %12.1f %9.2f %9.2f %9.2f %10.1f %8.1f" % (
                shape, n, early * 1e6, late * 1e6, every * 1e6, replay * 1e6, late / early, late / replay,
                every / replay, done[-1] * 1e6, run.end_plan_bytes / 1e3))
    return 0


if __name__ == "__main__":
    sys.exit(main())
