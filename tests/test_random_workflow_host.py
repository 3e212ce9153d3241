"""A randomized workflow host: workflow roots over random DAGs, host-driven dynamic roots
with appends and close, agents that start nested workflows (more than one per operation)
and submit nodes, launch outcomes, child completions with usage and parent requests,
signals of every urgency with and without a target (short random ids, now and then
several at one observed time, with a dedupe key or an escalation deadline, or sent again,
or reusing a held signal's id), signal policies with a time to live (configured, and
patched in live, now and then timed after a held signal's ttl ran out, a shorter ttl's or
its escalation deadline passed), clocks that start at 0, preemption outcomes, cancel
and quotas. Every input is prepared and
committed (a refused one must change nothing), a checkpoint is taken after it, and what
the kernel does with the signals it holds is checked (`feature_host.SignalLog`); then a
fresh kernel restored from each checkpoint, given the later inputs, must write
byte-identical records and end with the same faces, and a strict replay of the whole
journal must too."""
import json
import os

from hypothesis import HealthCheck, given, settings, strategies as st

import _kernel_probe as probe
import feature_host
from test_driver_resolve import completed, call, env, inline, resolve, tools_result
from test_random_host import clock_from_zero, picker, signal_patch, signal_policy
from test_workflow_seams import SUPPORTED, Host, agent_config, check_every_restore, has_member

# `make soak` raises the number of operations drawn.
EXAMPLES = int(os.environ.get("KERNEL_SOAK_EXAMPLES", "40"))


class Run(Host):
    def __init__(self, config, clock=10, still=0):
        self.clock = clock
        self.still = still  # inputs to come observed at the clock's time (a clock that starts at 0)
        self.next_at = None  # the next input's observed time, when drawn (a patch timed after an expiry)
        self.same_time = False  # the next input is observed at the last one's time
        self.signals = feature_host.SignalLog(config.get("signal_policy"))
        super().__init__(config)
        self.node_no = 0
        self.calls = 0
        self.over = False

    def text(self, payload):
        """The input's envelope: observed 1 ms after the last, at the same time, or at a drawn
        later time."""
        return env(payload, "i%d" % (self.n + 1), feature_host.next_clock(self, 0 if self.same_time else 1))

    def send(self, payload, same_time=False):
        """Commits the input when the kernel admits it; a refusal must change nothing."""
        self.same_time = same_time
        text = self.text(payload)
        self.same_time = False
        before = probe.kernel_copy(self.kernel)
        out = {e["effect_id"] for e in self.effects()} - {payload.get("effect_id")}
        p = self.kernel.prepare(text)
        if p.status != "prepared":
            assert probe.kernel_state_equal(self.kernel, before), p.fault_json
            return None
        self.kernel.commit(p.prepare_token, p.record_digest)
        self.n += 1
        self.log.append((text, p.record_bytes, self.kernel.checkpoint_candidate().checkpoint_bytes))
        self.journal.append(p.record_bytes)
        step = json.loads(p.planned_step_json)
        self.signals.step(payload, step, self.clock, json.loads(self.log[-1][2])["logical_state"])
        if step["disposition"]["kind"] == "terminal":
            self.over = True
            # A workflow or agent terminal (the deadline's aside) comes once nothing else is out.
            terminal = step["disposition"]["terminal"]
            if terminal["kind"] in ("workflow", "agent") and terminal.get("result", {}).get("termination") != "deadline":
                assert not out, "a %s terminal while %s are out" % (terminal["kind"], sorted(out))
        return step

    def attempts(self):
        state = self.checkpoint()["logical_state"]["scheduler"]
        return [(a["task_id"], a["attempt_id"]) for a in state.get("attempts", [])]

    def effects(self):
        return json.loads(self.kernel.pending_effects_json())


def dag(data, run, size=None):
    """Nodes with fresh ids, each depending on a drawn set of the earlier ones; drawn in an
    order that need not be the launch order."""
    n = size or data.draw(st.integers(1, 4))
    ids = []
    nodes = []
    for _ in range(n):
        run.node_no += 1
        node_id = "n%d" % run.node_no
        deps = [d for d in ids if data.draw(st.integers(0, 3)) == 0]
        node = {"node_id": node_id, "task": {"goal": "goal of " + node_id}}
        if deps:
            node["depends_on"] = deps
        ids.append(node_id)
        nodes.append(node)
    return nodes


def failure(message="no"):
    return {"status": "failed", "failure": {"kind": "resource_exhausted", "message": message}}


def answer_spawn(data, run, effect):
    if data.draw(st.integers(0, 9)) == 0:
        return resolve(effect["effect_id"], failure("host cannot launch"))
    attempts = []
    for t in effect["effect"]["tasks"]:
        outcome = {"status": "started"} if data.draw(st.integers(0, 4)) else failure()
        attempts.append({"task_id": t["task_id"], "attempt_id": t["attempt_id"], "outcome": outcome})
    return resolve(effect["effect_id"], {"status": "succeeded", "result": {"kind": "tasks_spawned",
                                                                           "attempts": attempts}})


def answer_preempt(data, effect):
    statuses = [{"status": "preempted"}, {"status": "already_finished"},
                {"status": "failed", "failure": {"kind": "unknown", "message": "stuck"}}]
    attempts = [{"task_id": a["task_id"], "attempt_id": a["attempt_id"], "outcome": data.draw(st.sampled_from(statuses))}
                for a in effect["effect"]["attempts"]]
    return resolve(effect["effect_id"], {"status": "succeeded", "result": {"kind": "tasks_preempted",
                                                                           "attempts": attempts}})


def answer_provider(data, run, effect):
    run.calls += 1
    c = run.calls
    kind = data.draw(st.sampled_from(["workflow", "workflow", "workflow_and_tool", "tool", "submit", "final"]))
    if kind == "final":
        return resolve(effect["effect_id"], completed("done"))
    calls = []
    if kind.startswith("workflow"):
        calls.append(call("w%d" % c, "start_workflow", {"name": "w%d" % c, "nodes": dag(data, run)}))
    if kind == "submit":
        calls.append(call("u%d" % c, "submit_workflow_nodes", {"nodes": dag(data, run)}))
    if kind in ("tool", "workflow_and_tool", "submit"):
        calls.append(call("s%d" % c))
    return resolve(effect["effect_id"], completed("", calls, "tool_use"))


def completion(data, run, task_id, attempt_id):
    status = data.draw(st.sampled_from(["completed", "completed", "failed", "cancelled"]))
    result = {"status": status, "score": 0}
    if data.draw(st.booleans()):
        result["output"] = "output of " + task_id
    if data.draw(st.booleans()):
        result["usage"] = {"total_tokens": str(data.draw(st.integers(0, 500))), "turns": data.draw(st.integers(0, 3))}
    requests = []
    if data.draw(st.integers(0, 4)) == 0:
        requests.append({"kind": "append_workflow_nodes", "nodes": dag(data, run, 1)})
    return {"kind": "deliver_external_event", "event": {
        "kind": "child_completed", "task_id": task_id, "attempt_id": attempt_id, "result": result,
        "parent_requests": requests}}


NAMES = st.text(feature_host.NAME_LETTERS, min_size=1, max_size=3)


def signal(data, run, targets, urgency=None):
    """A signal whose ids are short drawn names new to the operation; now and then with a
    dedupe key or an escalation deadline, or an earlier delivery sent again."""
    urgency = urgency or data.draw(st.sampled_from(["low", "normal", "normal", "high", "critical"]))
    target = None
    if targets and data.draw(st.booleans()):
        target = {"kind": "task", "task_id": data.draw(st.sampled_from(targets))}
    return run.signals.signal(data.draw(NAMES), data.draw(NAMES), urgency, target,
                              extras=run.signals.extras(picker(data)))


def more_signals(data, run):
    """Now and then, after a signal, one or two more observed at the same time, mostly of
    normal urgency (which the kernel holds while the root waits)."""
    if data.draw(st.integers(0, 2)):
        return
    for _ in range(data.draw(st.integers(1, 2))):
        if run.over:
            return
        urgency = data.draw(st.sampled_from(["normal", "normal", "low", "high"]))
        run.send(signal(data, run, [t for t, _ in run.attempts()], urgency), same_time=True)


# The times to live a signal policy may set (None: none); the clock moves 1 ms an input.
SIGNAL_TTLS = [None, 1, 3, 8]


def host(command):
    return {"kind": "host_control", "command": command}


def configuration(data, root):
    config = agent_config("start_workflow", "submit_workflow_nodes") if root == "agent" else dict(
        agent_config(), host_effect_support={"supported": SUPPORTED})
    quota = {}
    if data.draw(st.booleans()):
        quota["max_concurrent_subagents"] = data.draw(st.integers(1, 3))
    if data.draw(st.integers(0, 3)) == 0:
        quota["max_total_subagents"] = data.draw(st.integers(quota.get("max_concurrent_subagents", 1), 6))
    if quota:
        config["resource_quota"] = quota
    if data.draw(st.integers(0, 2)) == 0:
        config["signal_policy"] = signal_policy(data, SIGNAL_TTLS)
    return config


def start(data, run, root):
    if root == "workflow":
        return run.send({"kind": "start_operation", "entry": {"kind": "workflow", "spec": {
            "name": "w", "nodes": dag(data, run, data.draw(st.integers(1, 5)))}}, "initial_context": {}})
    if root == "dynamic":
        return run.send({"kind": "start_operation", "entry": {"kind": "dynamic_workflow"}, "initial_context": {}})
    return run.send({"kind": "start_operation", "entry": {"kind": "agent", "task": {"goal": "g"}},
                     "initial_context": {}})


def next_input(data, run, root):
    effects = run.effects()
    by_kind = {}
    for e in effects:
        by_kind.setdefault(e["effect"]["kind"], e)
    attempts = run.attempts()
    choices = []
    if "spawn_tasks" in by_kind:
        choices += ["spawn"] * 3
    if "preempt_tasks" in by_kind:
        choices += ["preempt"] * 3
    if "call_provider" in by_kind:
        choices += ["provider"] * 3
    if "execute_tools" in by_kind:
        choices += ["tools"] * 2
    if attempts:
        choices += ["complete"] * 4
    if root == "dynamic":
        choices += ["append", "append", "close"]
    choices += ["signal", "signal", "patch"]
    # A cancel ends the operation: drawn rarely, so most operations run on.
    choice = "cancel" if data.draw(st.integers(0, 15)) == 0 else data.draw(st.sampled_from(choices))
    if choice == "spawn":
        return answer_spawn(data, run, by_kind["spawn_tasks"])
    if choice == "preempt":
        return answer_preempt(data, by_kind["preempt_tasks"])
    if choice == "provider":
        return answer_provider(data, run, by_kind["call_provider"])
    if choice == "tools":
        effect = by_kind["execute_tools"]
        return resolve(effect["effect_id"], tools_result(*[inline(c["call_id"]) for c in effect["effect"]["calls"]]))
    if choice == "complete":
        task_id, attempt_id = data.draw(st.sampled_from(attempts))
        return completion(data, run, task_id, attempt_id)
    if choice == "append":
        return host({"kind": "append_workflow_nodes", "nodes": dag(data, run)})
    if choice == "close":
        return host({"kind": "complete_dynamic_workflow"})
    if choice == "signal":
        return signal(data, run, [t for t, _ in attempts])
    if choice == "patch":
        return signal_patch(data, run, SIGNAL_TTLS)
    return host({"kind": "cancel", "reason": "user", "pending_call_ids": []})


@settings(max_examples=EXAMPLES, deadline=None,
          suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large, HealthCheck.filter_too_much])
@given(st.data())
def test_random_workflow_operations_restore_from_any_checkpoint(data):
    root = data.draw(st.sampled_from(["workflow", "dynamic", "agent"]))
    config = configuration(data, root)
    run = Run(config, *(clock_from_zero(data, config, SIGNAL_TTLS) or (10, 0)))
    assert start(data, run, root) is not None
    for _ in range(data.draw(st.integers(1, 24))):
        if run.over:
            break
        if run.still and data.draw(st.booleans()):
            payload = signal(data, run, [t for t, _ in run.attempts()], "normal")  # a signal delivered at 0
        else:
            payload = next_input(data, run, root)
        run.send(payload)
        if payload.get("event", {}).get("kind") == "deliver_signal":
            more_signals(data, run)
    if run.over:
        assert run.kernel.lifecycle() != "running"
        # An ended operation holds no run and no spawn batch.
        state = run.checkpoint()["logical_state"]["scheduler"]
        assert not has_member(state, "workflow") and not has_member(state, "pending_spawn")
    check_every_restore(run)


# ---- every feature of workflow roots, with the loop's rules checked after every input ----

import feature_host  # noqa: E402


@settings(max_examples=EXAMPLES * 4, deadline=None,
          suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large, HealthCheck.filter_too_much])
@given(st.data())
def test_random_workflow_operations_reach_every_feature_and_keep_the_loop_rules(data):
    root = data.draw(st.sampled_from(["workflow", "dynamic", "agent"]))
    run = feature_host.play(data.draw(st.integers(0, 2 ** 32 - 1)), root, data.draw(st.sampled_from([12, 40])))
    feature_host.check_replay(run)


# At this size every syscall and parent request is answered with success, and every
# configuration section, missing support and pattern is reached; `make soak` plays more.
REACH_OPERATIONS = max(1200, EXAMPLES * 30)


def test_random_hosts_reach_what_their_coverage_line_says():
    """The seeds 0.. over the three roots, each checked after every input as above, reach
    every success path the coverage line names (counted from what the kernel answered)."""
    saved = feature_host.COVERAGE
    feature_host.COVERAGE = reached = feature_host.Coverage()
    try:
        for seed in range(REACH_OPERATIONS):
            run = feature_host.play(seed, ["agent", "workflow", "dynamic", "agent"][seed % 4], 60)
            feature_host.check_replay(run)
    finally:
        feature_host.COVERAGE = saved
        feature_host.merge(saved, reached)
    missing = [m for m in feature_host.must_reach() if m in reached.unreached()]
    assert not missing, "not reached on the success path: %s\n%s" % (missing, reached.table())
