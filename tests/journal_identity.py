"""Long randomized journals for byte-identity checks of changes that must alter cost only.

    journal_identity.py generate OUT [--seeds N] [--turns T] [--kinds all|agent|workflow]
    journal_identity.py compare A B

`generate` drives seeded agent operations through the `_kernel` module on PYTHONPATH: many
model turns with one or two tool calls each, tool results of about 1 KB or 32 KB (some
failed), host commands between turns, clock jumps that start idle micro compaction, context
limits that make micro compaction and collapse cycle, re-deliveries of inputs the journal
holds, signals of every urgency and knowledge seeded or upserted by the host (each caught by
a checkpoint now and then), checkpoints taken and acknowledged, a restore from each
checkpoint and its tail, and a strict replay of the whole journal; and seeded workflow-rooted operations (long chains,
wide graphs and random DAGs of nodes, launches and child completions in random order, some
failed, some appending nodes, some signals) with the same re-deliveries, checkpoints and restores. It writes one line per observable text: what it is
and the SHA-256 of its bytes (record bytes, planned-step texts of commits and of re-delivery
answers, prepare statuses, checkpoint bytes, the faces after restore and replay). Two files
written by two builds are equal exactly when every such text is byte-identical.

`compare` prints the first line where two files differ and exits non-zero if they do.
"""
import argparse
import hashlib
import json
import random
import sys

try:
    import _kernel
except ImportError:  # `compare` needs no kernel
    _kernel = None

WORDS = ("the search found three files that mention config and one test failing because of a stale "
         "fixture we should update before the next release while the parser keeps every line of "
         "output exactly as the tool wrote it").split()


def text_of(rng, size):
    out = []
    n = 0
    while n < size:
        w = rng.choice(WORDS)
        if rng.random() < 0.05:
            w += str(rng.randrange(100000))
        out.append(w)
        n += len(w) + 1
    return " ".join(out)[:size]


def digest(data):
    if data is None:
        return "-"
    if isinstance(data, str):
        data = data.encode()
    return hashlib.sha256(data).hexdigest()


class Operation:
    def __init__(self, rng, out, label, turns, size, max_context_tokens):
        self.rng = rng
        self.out = out
        self.label = label
        self.turns = turns
        self.size = size
        self.kernel = _kernel._CanonicalKernel()
        self.clock = 1_000
        self.n = 0
        self.inputs = []  # (input text, record bytes) in journal order
        self.checkpoint = None  # (records covered, checkpoint bytes)
        self.acked_through = -1  # the step an acknowledged checkpoint covers
        self.max_context_tokens = max_context_tokens

    def log(self, what, data):
        self.out.write("%s %s %s\n" % (self.label, what, digest(data)))

    def envelope(self, payload):
        self.n += 1
        self.clock += self.rng.choice((1, 7, 250)) if self.rng.random() > 0.02 else 3_700_000
        return json.dumps({"operation_id": "op-%s" % self.label, "input_id": "in-%d" % self.n,
                           "observed_at_ms": str(self.clock), "input": payload})

    def send(self, payload):
        text = self.envelope(payload)
        p = self.kernel.prepare(text)
        self.log("status", p.status)
        if p.status != "prepared":
            self.log("fault", p.fault_json)
            return None
        self.log("record", p.record_bytes)
        c = self.kernel.commit(p.prepare_token, p.record_digest)
        self.log("step", c.planned_step_json)
        self.inputs.append((text, p.record_bytes))
        if c.checkpoint_advice_json is not None:
            self.log("advice", c.checkpoint_advice_json)
            self.take_checkpoint()
        return json.loads(c.planned_step_json)

    def take_checkpoint(self):
        c = self.kernel.checkpoint_candidate()
        self.log("checkpoint", c.checkpoint_bytes)
        self.checkpoint = (len(self.inputs), c.checkpoint_bytes)
        try:
            self.kernel.ack_checkpoint(c.through_step_seq, c.covered_head)
        except ValueError as e:  # a second checkpoint at an acknowledged head: its entry is gone
            self.log("ack-refused", str(e))
            return
        self.acked_through = max(self.acked_through, c.through_step_seq)

    def redeliver(self):
        step = self.rng.randrange(len(self.inputs))
        text, _ = self.inputs[step]
        p = self.kernel.prepare(text)
        self.log("redelivery", p.status)
        self.log("redelivery-at", "%s %s" % (p.step_seq, p.record_digest))
        # An acknowledged checkpoint releases the records and plans it covers: their
        # re-delivery answers carry neither, as a kernel restored from that checkpoint answers.
        if step > self.acked_through:
            self.log("redelivery-record", p.record_bytes)
            self.log("redelivery-head", p.expected_head)
            self.log("redelivery-step", p.planned_step_json)
        self.log("redelivery-fault", p.fault_json)
        if p.status == "prepared":
            raise SystemExit("a re-delivery was prepared as new")

    def faces(self, kernel, what):
        self.log(what + "-projection", kernel.projection_json())
        self.log(what + "-pending", kernel.pending_effects_json())
        self.log(what + "-terminal", kernel.terminal_json())
        self.log(what + "-checkpoint", kernel.checkpoint_candidate().checkpoint_bytes)

    def restore_from_checkpoint(self):
        if self.checkpoint is None:
            return
        covered, data = self.checkpoint
        fresh = _kernel._CanonicalKernel()
        try:
            fresh.restore(data, [r for _, r in self.inputs[covered:]])
        except ValueError as e:  # a refused restore is an observable text as well
            self.log("restore-refused", str(e))
            return
        self.faces(fresh, "restored")

    def run(self):
        config = {
            "host_effect_support": {"supported": ["call_provider", "execute_tools", "load_payload"]},
            "execution_policy": {"max_context_tokens": self.max_context_tokens, "max_turns": self.turns + 10,
                                 "max_total_tokens": "100000000000"},
            "tool_catalog": [{"name": "lookup", "description": "look up", "parameters": {"type": "object"}},
                             {"name": "grep", "description": "search text", "parameters": {"type": "object"}}],
            "feature_policy": {"stable_core_tool_ids": ["lookup", "grep"]},
            "recovery_policy": {"tail_bounds": {"soft_records": str(self.rng.choice((64, 200, 100000))),
                                                "hard_records": "1000000", "soft_bytes": "4194304",
                                                "hard_bytes": "4294967296"}},
        }
        self.send({"kind": "configure_operation", "config": config})
        self.send({"kind": "start_operation", "entry": {"kind": "agent", "task": {"goal": "Audit the repository."}},
                   "initial_context": {"messages": [{"role": "user", "content": text_of(self.rng, 300)}]}})
        turn = 0
        while True:
            pending = json.loads(self.kernel.pending_effects_json())
            if not pending:
                break
            effect = pending[0]
            kind = effect["effect"]["kind"]
            if kind == "call_provider":
                turn += 1
                message = {"role": "assistant", "content": text_of(self.rng, self.rng.choice((20, 120, 600)))}
                if turn <= self.turns:
                    calls = self.rng.choice((1, 1, 1, 2))
                    message["tool_calls"] = [
                        {"call_id": "c%d-%d" % (turn, i), "name": self.rng.choice(("lookup", "grep")),
                         "arguments": {"q": text_of(self.rng, 30)}} for i in range(calls)]
                outcome = {"kind": "completed", "message": message,
                           "stop_reason": "tool_use" if turn <= self.turns else "end_turn"}
                if self.rng.random() < 0.5:
                    outcome["observed_input_tokens"] = self.rng.randrange(1000, 100000)
                result = {"kind": "provider", "outcome": outcome}
            elif kind == "execute_tools":
                results = []
                for call in effect["effect"]["calls"]:
                    size = self.size if self.rng.random() < 0.9 else self.size // 8
                    results.append({"kind": "inline", "call_id": call["call_id"],
                                    "result": {"output": text_of(self.rng, size),
                                               "is_error": self.rng.random() < 0.05,
                                               "disposition": "recoverable"}})
                result = {"kind": "tools", "results": results, "measurements": []}
            else:
                raise SystemExit("unexpected effect %s" % kind)
            step = self.send({"kind": "resolve_effect", "effect_id": effect["effect_id"],
                              "outcome": {"status": "succeeded", "result": result}})
            if step is None:
                break
            r = self.rng.random()
            if r < 0.05:
                self.send({"kind": "host_control", "command": {"kind": "update_task",
                                                               "update": {"progress": text_of(self.rng, 40)}}})
            elif r < 0.10:
                self.redeliver()
            elif r < 0.12:
                self.take_checkpoint()
            elif r < 0.13:
                self.restore_from_checkpoint()
            elif r < 0.15:
                self.signal(("low", "normal", "high", "critical"))
            elif r < 0.16:
                self.knowledge()
        self.finish()

    def signal(self, urgencies):
        """A signal of a random urgency, to no target or to the operation; half the time a
        checkpoint follows while it may still be queued."""
        s = {"signal_id": "sig-%d" % self.n, "payload": text_of(self.rng, 20), "urgency": self.rng.choice(urgencies)}
        if self.rng.random() < 0.5:
            s["target"] = {"kind": "operation"}
        self.send({"kind": "deliver_external_event", "event": {"kind": "deliver_signal", "delivery_id": "d%d" % self.n,
                                                                "attempt": 1, "signal": s}})
        if self.rng.random() < 0.5:
            self.take_checkpoint()

    def knowledge(self):
        """Knowledge seeded or upserted by the host, the slots a checkpoint then carries."""
        key = "k%d" % self.rng.randrange(4)
        if self.rng.random() < 0.5:
            command = {"kind": "seed_knowledge", "entries": [{"key": key, "content": text_of(self.rng, 80)}]}
        else:
            command = {"kind": "apply_knowledge_mutation",
                       "mutation": {"upsert": [{"key": key, "content": text_of(self.rng, 80)}], "remove": []}}
        self.send({"kind": "host_control", "command": command})

    def finish(self):
        self.faces(self.kernel, "final")
        self.restore_from_checkpoint()
        fresh = _kernel._CanonicalKernel()
        fresh.restore(None, [r for _, r in self.inputs])
        self.faces(fresh, "replayed")
        for _ in range(3):
            self.redeliver()


class WorkflowOperation(Operation):
    """A workflow-rooted operation: a root over a long chain, a wide graph or a random DAG,
    every spawn answered (some launches failed), children completed or failed in a random
    order of those running, some completions appending nodes, with the same re-deliveries,
    checkpoints and restores as the agent operations."""

    def __init__(self, rng, out, label, shape, nodes):
        super().__init__(rng, out, label, 0, 0, 0)
        self.shape = shape
        self.nodes = nodes
        self.appended = 0

    def graph(self):
        out = []
        for i in range(self.nodes):
            node = {"node_id": "n%d" % i, "task": {"goal": "goal of n%d: %s" % (i, text_of(self.rng, 30))}}
            if self.shape == "chain" and i:
                node["depends_on"] = ["n%d" % (i - 1)]
            elif self.shape == "dag" and i:
                deps = sorted({"n%d" % self.rng.randrange(i) for _ in range(self.rng.choice((0, 1, 1, 2)))})
                if deps:
                    node["depends_on"] = deps
            out.append(node)
        return out

    def run(self):
        quota = {"max_concurrent_subagents": self.rng.choice((4, 16, 64)), "max_total_subagents": 100000}
        config = {
            "host_effect_support": {"supported": ["call_provider", "spawn_tasks", "preempt_tasks"]},
            "resource_quota": quota,
            "recovery_policy": {"tail_bounds": {"soft_records": str(self.rng.choice((64, 200, 100000))),
                                                "hard_records": "1000000", "soft_bytes": "4194304",
                                                "hard_bytes": "4294967296"}},
        }
        self.send({"kind": "configure_operation", "config": config})
        step = self.send({"kind": "start_operation", "entry": {"kind": "workflow", "spec": {
            "name": "w", "nodes": self.graph()}}, "initial_context": {}})
        running = []  # (task id, attempt id) started and not completed
        done = 0
        # Failures end a workflow early: they are drawn only in the last part of the run.
        late = lambda: done >= self.nodes * 0.9
        while step is None or step["disposition"]["kind"] != "terminal":
            pending = json.loads(self.kernel.pending_effects_json())
            spawns = [e for e in pending if e["effect"]["kind"] in ("spawn_tasks", "preempt_tasks")]
            if spawns and (not running or self.rng.random() < 0.6):
                effect = spawns[0]
                if effect["effect"]["kind"] == "preempt_tasks":
                    result = {"kind": "tasks_preempted", "attempts": [
                        {"task_id": a["task_id"], "attempt_id": a["attempt_id"], "outcome": {"status": "preempted"}}
                        for a in effect["effect"]["attempts"]]}
                else:
                    attempts = []
                    for t in effect["effect"]["tasks"]:
                        if late() and self.rng.random() < 0.1:
                            outcome = {"status": "failed", "failure": {"kind": "resource_exhausted",
                                                                       "message": "no capacity"}}
                        else:
                            outcome = {"status": "started"}
                            running.append((t["task_id"], t["attempt_id"]))
                        attempts.append({"task_id": t["task_id"], "attempt_id": t["attempt_id"], "outcome": outcome})
                    result = {"kind": "tasks_spawned", "attempts": attempts}
                step = self.send({"kind": "resolve_effect", "effect_id": effect["effect_id"],
                                  "outcome": {"status": "succeeded", "result": result}}) or step
            elif running:
                task_id, attempt_id = running.pop(self.rng.randrange(len(running)))
                status = "failed" if late() and self.rng.random() < 0.2 else "completed"
                done += 1
                result = {"status": status, "score": 0, "output": text_of(self.rng, self.rng.choice((10, 200)))}
                if self.rng.random() < 0.5:
                    result["usage"] = {"total_tokens": str(self.rng.randrange(1, 5000)), "turns": self.rng.randrange(4)}
                requests = []
                if self.rng.random() < 0.03:
                    self.appended += 1
                    requests.append({"kind": "append_workflow_nodes", "nodes": [
                        {"node_id": "x%d" % self.appended, "task": {"goal": text_of(self.rng, 20)}}]})
                step = self.send({"kind": "deliver_external_event", "event": {
                    "kind": "child_completed", "task_id": task_id, "attempt_id": attempt_id, "result": result,
                    "parent_requests": requests}}) or step
            else:
                break
            r = self.rng.random()
            if r < 0.04:
                self.redeliver()
            elif r < 0.06:
                self.take_checkpoint()
            elif r < 0.07:
                self.restore_from_checkpoint()
            elif r < 0.08:
                self.signal(("low", "normal", "high"))
        self.finish()


# (turns, result bytes, max_context_tokens): long histories with micro compaction and
# collapse cycling, and one without pressure.
SHAPES = ((300, 1024, 60000), (120, 32768, 400000), (150, 1024, 2000000), (60, 32768, 120000))
# (graph shape, nodes): workflow roots over a long chain, a wide graph and a random DAG.
WORKFLOW_SHAPES = (("chain", 400), ("wide", 300), ("dag", 250))


def generate(path, seeds, turns, kinds="all"):
    with open(path, "w") as out:
        for seed in range(seeds):
            for k, (t, size, limit) in enumerate(SHAPES if kinds in ("all", "agent") else ()):
                rng = random.Random(seed * 1000 + k)
                Operation(rng, out, "s%d-%d" % (seed, k), turns or t, size, limit).run()
            for k, (shape, nodes) in enumerate(WORKFLOW_SHAPES if kinds in ("all", "workflow") else ()):
                rng = random.Random(seed * 1000 + 100 + k)
                WorkflowOperation(rng, out, "w%d-%d" % (seed, k), shape, nodes).run()


def compare(a, b):
    with open(a) as fa, open(b) as fb:
        la, lb = fa.read().splitlines(), fb.read().splitlines()
    for i, (x, y) in enumerate(zip(la, lb)):
        if x != y:
            print("line %d differs:\n  %s\n  %s" % (i + 1, x, y))
            return 1
    if len(la) != len(lb):
        print("lengths differ: %d and %d lines" % (len(la), len(lb)))
        return 1
    print("identical: %d lines" % len(la))
    return 0


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="command", required=True)
    g = sub.add_parser("generate")
    g.add_argument("out")
    g.add_argument("--seeds", type=int, default=2)
    g.add_argument("--turns", type=int, default=0)
    g.add_argument("--kinds", choices=("all", "agent", "workflow"), default="all")
    c = sub.add_parser("compare")
    c.add_argument("a")
    c.add_argument("b")
    args = parser.parse_args()
    if args.command == "generate":
        generate(args.out, args.seeds, args.turns, args.kinds)
        return 0
    return compare(args.a, args.b)


if __name__ == "__main__":
    sys.exit(main())
