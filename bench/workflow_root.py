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
Then the steps that change every task of a big root, at 1,500 and 6,000 nodes, best of five
runs each, every run in a process of its own: the input that writes a chain root's terminal
(its last completion: the run ends and every task of it is closed), and a wide root's launch
(the start, whose step creates every child and publishes one launch of all, and the launch
answer, which marks every child started). Each prints its planned step's size and the
6,000-node time against the 1,500-node one: the goal is at most 5x for the 4x nodes (a step
costs in proportion to the tasks it changes).
An argument `profile` runs one 3,000-node chain only (for a sampling profiler); `big` runs
the steps of big roots only.
"""
import gc
import json
import subprocess
import sys
import time

import _kernel

CONFIG = {"host_effect_support": {"supported": ["call_provider", "spawn_tasks", "preempt_tasks"]}}
SIZES = [10, 100, 1_000, 3_000]
BIG = [1_500, 6_000]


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


def start(shape, n):
    run = Run()
    run.send("configure", {"kind": "configure_operation", "config": CONFIG})
    run.send("start", {"kind": "start_operation", "entry": {"kind": "workflow", "spec": {"name": "w",
                                                                                          "nodes": nodes(shape, n)}},
                       "initial_context": {}})
    return run


def answer_launch(run):
    """Answers the pending launch with every task started; its tasks, or None when none is pending."""
    pending = json.loads(run.kernel.pending_effects_json())
    spawns = [e for e in pending if e["effect"]["kind"] == "spawn_tasks"]
    if not spawns:
        return None
    effect = spawns[0]
    tasks = effect["effect"]["tasks"]
    run.send("spawned", {"kind": "resolve_effect", "effect_id": effect["effect_id"], "outcome": {
        "status": "succeeded", "result": {"kind": "tasks_spawned", "attempts": [
            {"task_id": t["task_id"], "attempt_id": t["attempt_id"], "outcome": {"status": "started"}}
            for t in tasks]}}})
    return tasks


def drive(shape, n):
    run = start(shape, n)
    while True:
        tasks = answer_launch(run)
        if tasks is None:
            break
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


def big_steps_once(n):
    """One run of each big step at n nodes: {step: (seconds, planned step bytes)}."""
    # The interpreter's collector, which the records of a big run wake, stays out of the
    # timed inputs.
    gc.disable()
    out = {}
    run = drive("chain", n)
    out["chain terminal"] = (run.times["child_completed"][-1], run.end_plan_bytes)
    run = start("wide", n)
    out["wide launch"] = (run.times["start"][0], run.end_plan_bytes)
    answer_launch(run)
    out["wide launch answer"] = (run.times["spawned"][0], run.end_plan_bytes)
    return out


def big_steps():
    """Per size: {step: (best seconds, planned step bytes)} over five runs, each in a process
    of its own (a fresh heap, as a host that runs one such operation has), the sizes taking
    turns so that a busy spell of the machine weighs on both alike."""
    out = {n: {} for n in BIG}
    for _ in range(5):
        for n in BIG:
            got = json.loads(subprocess.run([sys.executable, __file__, "big-once", str(n)], check=True,
                                            capture_output=True, text=True).stdout)
            for step, (seconds, size) in got.items():
                if step not in out[n] or seconds < out[n][step][0]:
                    out[n][step] = (seconds, size)
    return out


def print_big_steps():
    steps = big_steps()
    small, large = BIG
    print("%-20s %8s %10s %9s %12s %16s" % ("step", "nodes", "ms", "step KB", "us per node",
                                            "%d / %d" % (large, small)))
    for step in steps[small]:
        for n in BIG:
            seconds, size = steps[n][step]
            growth = "%.2fx (goal <= 5x)" % (seconds / steps[small][step][0]) if n == large else ""
            print("%-20s %8d %10.2f %9.1f %12.2f %16s" % (step, n, seconds * 1e3, size / 1e3, seconds * 1e6 / n,
                                                          growth))


def main():
    if sys.argv[1:] == ["profile"]:
        drive("chain", 3_000)
        return 0
    if sys.argv[1:] == ["big"]:
        print_big_steps()
        return 0
    if sys.argv[1:2] == ["big-once"]:
        print(json.dumps(big_steps_once(int(sys.argv[2]))))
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
    print()
    print_big_steps()
    return 0


if __name__ == "__main__":
    sys.exit(main())
