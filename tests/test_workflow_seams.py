"""Workflow operations where the subsystems meet: approvals and side effects of the turn
that started a workflow, preemption, supervision, cancel, signals to a workflow root, the
names of a second nested workflow's children, and restore from any checkpoint of such an
operation plus the records after it."""
import hashlib
import json

import pytest

import _kernel_probe as probe
from test_driver_events import signal
from test_driver_resolve import CONFIG, completed, call, env, inline, only_effect, resolve, tools_result
from test_driver_workflows import WF, child_done, host, node, preempted, spawned, started

SUPPORTED = ["call_provider", "execute_tools", "load_payload", "spawn_tasks", "preempt_tasks", "request_approval",
             "persist_memory",
             "query_memory"]


def agent_config(*tools, ask=(), memory=False):
    names = ("search",) + tools
    config = dict(CONFIG, host_effect_support={"supported": SUPPORTED},
                  tool_catalog=[{"name": n, "description": n, "parameters": {"type": "object"}} for n in names],
                  feature_policy={"stable_core_tool_ids": list(names)})
    if ask:
        config["governance_policy"] = {"rules": [{"tool_pattern": t, "action": "ask_user"} for t in ask]}
    if memory:
        config["memory_access"] = {"binding_id": "mem", "capabilities": {"read": True, "write": False}}
        config["memory_policy"] = {"retrieval_top_k": 5}
        config["feature_policy"] = dict(config["feature_policy"], memory_enabled=True)
    return config


WF_CONFIG = dict(WF, host_effect_support={"supported": SUPPORTED},
                 memory_access={"binding_id": "mem", "capabilities": {"read": True, "write": False}},
                 memory_policy={"retrieval_top_k": 5})


class Host:
    """Prepares and commits every input, keeping each input, its record and the checkpoint
    taken right after it."""

    def __init__(self, config):
        self.kernel = probe._CanonicalKernel()
        self.n = 0
        self.log = []  # (input text, record bytes, checkpoint bytes)
        self.journal = []  # every record
        self.probed = False  # state changed outside the journal (a probe call)
        self.step({"kind": "configure_operation", "config": config})

    def text(self, payload):
        return env(payload, f"i{self.n + 1}", 10 + self.n + 1)

    def step(self, payload):
        text = self.text(payload)
        p = self.kernel.prepare(text)
        assert p.status == "prepared", p.fault_json
        self.kernel.commit(p.prepare_token, p.record_digest)
        self.n += 1
        self.log.append((text, p.record_bytes, self.kernel.checkpoint_candidate().checkpoint_bytes))
        self.journal.append(p.record_bytes)
        return json.loads(p.planned_step_json)

    def refused(self, payload):
        before = probe.kernel_copy(self.kernel)
        p = self.kernel.prepare(self.text(payload))
        assert p.status == "rejected"
        assert probe.kernel_state_equal(self.kernel, before)
        return json.loads(p.fault_json)

    def pending(self, kind):
        return [e for e in json.loads(self.kernel.pending_effects_json()) if e["effect"]["kind"] == kind]

    def checkpoint(self):
        return json.loads(self.kernel.checkpoint_candidate().checkpoint_bytes)


def faces(kernel):
    return (kernel.projection_json(), kernel.pending_effects_json(), kernel.lifecycle(), kernel.terminal_json(),
            kernel.checkpoint_candidate().checkpoint_bytes)


def check_every_restore(h):
    """A fresh kernel restored from the checkpoint after any input, then given the later
    inputs, writes byte-identical records, holds the live kernel's state (its checkpoint)
    after each of them and ends with the same faces; so does one restored from that
    checkpoint with the later records, and a strict replay of the whole journal."""
    for i, (_, _, checkpoint) in enumerate(h.log):
        fresh = probe._CanonicalKernel()
        fresh.restore(checkpoint, [])
        for j, (text, record, after) in enumerate(h.log[i + 1:], i + 1):
            p = fresh.prepare(text)
            assert p.status == "prepared", (i, p.fault_json)
            assert p.record_bytes == record, i
            fresh.commit(p.prepare_token, p.record_digest)
            assert fresh.checkpoint_candidate().checkpoint_bytes == after, (i, j)
        assert faces(fresh) == faces(h.kernel), i
        # A host that restores after a crash hands the later records to the restore itself.
        fresh = probe._CanonicalKernel()
        fresh.restore(checkpoint, [record for _, record, _ in h.log[i + 1:]])
        assert faces(fresh) == faces(h.kernel), i
        assert fresh.checkpoint_candidate().checkpoint_bytes == h.log[-1][2], i
    if not h.probed:
        fresh = probe._CanonicalKernel()
        fresh.restore(None, h.journal)
        assert faces(fresh) == faces(h.kernel)


def prompt_text(provider):
    context = provider["effect"]["context"]
    return json.dumps([context["turns"], context.get("state_turn")])


def kinds_of(step):
    return [e["effect"]["kind"] for e in step["disposition"].get("effects", [])]


def find_tasks(value):
    """Every task control record a checkpoint carries, wherever it sits."""
    out = []
    if isinstance(value, dict):
        if "task_id" in value and "lifecycle" in value:
            out.append(value)
        for v in value.values():
            out.extend(find_tasks(v))
    elif isinstance(value, list):
        for v in value:
            out.extend(find_tasks(v))
    return out


def has_member(value, name):
    if isinstance(value, dict):
        return value.get(name) is not None or any(has_member(v, name) for v in value.values())
    if isinstance(value, list):
        return any(has_member(v, name) for v in value)
    return False


def launches(step):
    [spawn] = [e for e in step["disposition"]["effects"] if e["effect"]["kind"] == "spawn_tasks"]
    return spawn, spawn["effect"]["tasks"]


def start_nested(h, nodes, *other_calls, tool="start_workflow"):
    """An agent root whose first answer starts a workflow of `nodes` with `other_calls`."""
    first = only_effect(h.step({"kind": "start_operation", "entry": {"kind": "agent", "task": {"goal": "g"}},
                                "initial_context": {}}))
    spec = {"name": "w", "nodes": list(nodes)}
    return h.step(resolve(first["effect_id"], completed("", [call("w1", tool, spec), *other_calls])))


def start_root_workflow(h, *nodes):
    return h.step({"kind": "start_operation", "entry": {"kind": "workflow", "spec": {"name": "w", "nodes": list(nodes)}},
                   "initial_context": {}})


def launch_all(h, step):
    spawn, tasks = launches(step)
    return h.step(spawned(spawn["effect_id"], *[started(t) for t in tasks])), tasks


# ---- a call held for approval never runs without it ----

@pytest.mark.parametrize("answer_first", ["approval", "workflow"])
@pytest.mark.parametrize("approve", [True, False])
def test_a_call_held_for_approval_waits_for_the_user_whatever_ends_first(answer_first, approve):
    h = Host(agent_config("start_workflow", "write", ask=["write"]))
    step = start_nested(h, [node("a", "do a")], call("x1", "write"), call("s1"))
    assert sorted(kinds_of(step)) == ["request_approval", "spawn_tasks"]
    [approval] = h.pending("request_approval")
    _, [a] = launch_all(h, step)
    decision = {"status": "succeeded", "result": {"kind": "approval", "approved_call_ids": ["x1"] if approve else [],
                                                  "denied_call_ids": [] if approve else ["x1"]}}
    if answer_first == "approval":
        # The workflow still runs: the decision is recorded and nothing is published.
        assert kinds_of(h.step(resolve(approval["effect_id"], decision))) == []
        step = h.step(child_done(a, output="a done"))
    else:
        # The workflow ends first: the call held for approval is not among the resumed ones.
        step = h.step(child_done(a, output="a done"))
        assert kinds_of(step) == []
        step = h.step(resolve(approval["effect_id"], decision))
    [tools] = [e for e in step["disposition"]["effects"] if e["effect"]["kind"] == "execute_tools"]
    assert [c["call_id"] for c in tools["effect"]["calls"]] == (["x1", "s1"] if approve else ["s1"])
    step = h.step(resolve(tools["effect_id"], tools_result(*[inline(c["call_id"]) for c in tools["effect"]["calls"]])))
    provider = only_effect(step)
    answered = [t["tool_call_id"] for t in provider["effect"]["context"]["turns"] if t.get("tool_call_id")]
    assert sorted(answered) == ["s1", "w1", "x1"]
    check_every_restore(h)


# ---- cancel takes every in-flight record out ----

def cancel(h):
    return h.step(host({"kind": "cancel", "reason": "user", "pending_call_ids": []}))


def root_stages():
    """Workflow roots and agents with a nested workflow, cancelled at each stage."""
    def root_launching(h):
        start_root_workflow(h, node("a", "x"), node("b", "y", ["a"]))

    def root_running(h):
        launch_all(h, start_root_workflow(h, node("a", "x"), node("b", "y", ["a"])))

    def root_relaunching(h):
        _, [a] = launch_all(h, start_root_workflow(h, node("a", "x"), node("b", "y", ["a"])))
        h.step(child_done(a, output="a done"))

    def dynamic_open(h):
        h.step({"kind": "start_operation", "entry": {"kind": "dynamic_workflow"}, "initial_context": {}})
        launch_all(h, h.step(host({"kind": "append_workflow_nodes", "nodes": [node("a", "x")]})))

    def nested_running(h):
        launch_all(h, start_nested(h, [node("a", "x")], call("s1")))

    def nested_with_approval(h):
        start_nested(h, [node("a", "x")], call("x1", "write"))

    def agent_tools(h):
        first = only_effect(h.step({"kind": "start_operation", "entry": {"kind": "agent", "task": {"goal": "g"}},
                                    "initial_context": {}}))
        h.step(resolve(first["effect_id"], completed("", [call("s1")])))

    return [root_launching, root_running, root_relaunching, dynamic_open, nested_running, nested_with_approval,
            agent_tools]


@pytest.mark.parametrize("stage", root_stages(), ids=lambda f: f.__name__)
def test_cancel_takes_the_run_and_the_turns_outstanding_work_out(stage):
    h = Host(agent_config("start_workflow", "write", ask=["write"]) if "nested" in stage.__name__ or "agent" in
             stage.__name__ else WF_CONFIG)
    stage(h)
    step = cancel(h)
    assert step["disposition"]["terminal"]["kind"] == "cancelled"
    assert all(t["lifecycle"] == "done" for t in find_tasks(h.checkpoint()))
    for member in ("workflow", "tool_batch", "pending_approval", "pending_join", "active_agent_id"):
        assert not has_member(h.checkpoint(), member), member
    check_every_restore(h)


# ---- the sub-agent join and supervision ----

def test_the_children_a_join_launches_are_the_joined_childs_own():
    h = Host(WF_CONFIG)
    _, [a] = launch_all(h, start_root_workflow(h, node("a", "x"), node("b", "y", ["a"])))
    step = h.step(child_done(a, output="a done"))
    _, [b] = launches(step)
    assert b["task_id"] == "wf-node1"
    [record] = [t for t in find_tasks(h.checkpoint()) if t["task_id"] == "wf-node1"]
    assert record["parent_task_id"] == "wf-node0"
    check_every_restore(h)


def test_a_relaunched_child_keeps_its_process_record_and_hands_its_output_on():
    h = Host(WF_CONFIG)
    _, [a] = launch_all(h, start_root_workflow(h, node("a", "x"), node("b", "y", ["a"])))
    probe.set_supervision(h.kernel, "root", 3, None)
    h.log.clear()  # a probe call is not an input: restores start after it
    h.probed = True
    step = h.step(child_done(a, status="failed", error="boom"))
    _, [again] = launches(step)
    [record] = [t for t in find_tasks(h.checkpoint()) if t["task_id"] == "wf-node0"]
    assert "process" in record
    h.step(spawned(h.pending("spawn_tasks")[0]["effect_id"], started(again)))
    step = h.step(child_done(again, output="A at last"))
    _, [b] = launches(step)
    assert b["spec"]["metadata"]["dependency_outputs"] == {"wf-node0": "A at last"}
    check_every_restore(h)


# ---- preemption ----

def two_running_children(h):
    step = start_root_workflow(h, node("a", "x"), node("b", "y"))
    return launch_all(h, step)[1]


def test_a_child_joined_before_its_preemption_outcome_keeps_its_result():
    h = Host(WF_CONFIG)
    a, b = two_running_children(h)
    preempt = only_effect(h.step(signal("stop", urgency="critical")))
    assert [x["task_id"] for x in preempt["effect"]["attempts"]] == ["wf-node0", "wf-node1"]
    h.step(child_done(a, output="a done"))
    failure = {"status": "failed", "failure": {"kind": "unknown", "message": "stuck"}}
    step = h.step(preempted(preempt, {"status": "already_finished"}, failure))
    assert "workflow_completed" not in [o["kind"] for o in step["observations"]]
    [record] = [t for t in find_tasks(h.checkpoint()) if t["task_id"] == "wf-node0"]
    assert (record["lifecycle"], record["termination"]) == ("done", "completed")
    step = h.step(child_done(b, output="b done"))
    assert step["disposition"]["terminal"]["outcome"]["status"] == "completed"
    check_every_restore(h)


def test_a_preemption_that_takes_a_nested_run_out_drops_its_spawn_batch_and_resumes_the_turn():
    h = Host(agent_config("start_workflow"))
    step = start_nested(h, [node("a", "x"), node("b", "y"), node("c", "z", ["b"])], call("s1"))
    _, tasks = launch_all(h, step)
    b = next(t for t in tasks if t["node_id"] == "b")
    step = h.step(child_done(b, output="b done"))
    _, [c] = launches(step)
    [spawn] = h.pending("spawn_tasks")
    preempt = only_effect(h.step(signal("stop", urgency="critical")))
    assert sorted(x["task_id"] for x in preempt["effect"]["attempts"]) == ["wf-node0", "wf-node2"]
    step = h.step(preempted(preempt, {"status": "preempted"}, {"status": "preempted"}))
    assert "workflow_completed" in [o["kind"] for o in step["observations"]]
    # The turn's withheld ordinary call runs now that its workflow is over.
    [tools] = [e for e in step["disposition"]["effects"] if e["effect"]["kind"] == "execute_tools"]
    assert [x["call_id"] for x in tools["effect"]["calls"]] == ["s1"]
    # The late launch outcome reports nothing as spawned and ends nothing.
    step = h.step(spawned(spawn["effect_id"], started(c)))
    assert "workflow_batch_spawned" not in [o["kind"] for o in step.get("observations", [])]
    assert h.kernel.lifecycle() == "running"
    check_every_restore(h)


def test_a_surviving_childs_completion_waits_for_the_outstanding_provider_call():
    h = Host(agent_config("start_workflow"))
    _, [a, b] = launch_all(h, start_nested(h, [node("a", "x"), node("b", "y")]))
    preempt = only_effect(h.step(signal("stop", urgency="critical")))
    failure = {"status": "failed", "failure": {"kind": "unknown", "message": "stuck"}}
    step = h.step(preempted(preempt, {"status": "preempted"}, failure))
    provider = only_effect(step)
    assert provider["effect"]["kind"] == "call_provider"
    step = h.step(child_done(b, output="b survived"))
    assert kinds_of(step) == []
    step = h.step(resolve(provider["effect_id"], completed("", [call("s9")])))
    tools = only_effect(step)
    step = h.step(resolve(tools["effect_id"], tools_result(inline("s9"))))
    assert "[sub-agent wf-node1] b survived" in prompt_text(only_effect(step))
    check_every_restore(h)


@pytest.mark.parametrize("target, victims", [
    (None, ["wf-node0", "wf-node1"]),
    ({"kind": "task", "task_id": "wf-node1"}, ["wf-node1"]),
])
def test_a_critical_signal_to_one_child_preempts_only_that_child(target, victims):
    h = Host(WF_CONFIG)
    two_running_children(h)
    extra = {} if target is None else {"target": target}
    preempt = only_effect(h.step(signal("stop", urgency="critical", **extra)))
    assert [x["task_id"] for x in preempt["effect"]["attempts"]] == victims
    check_every_restore(h)


# ---- the root of a workflow operation never runs a model turn ----

@pytest.mark.parametrize("urgency", ["low", "normal", "high", "critical"])
def test_an_idle_dynamic_root_takes_signals_without_a_model_turn(urgency):
    h = Host(WF_CONFIG)
    h.step({"kind": "start_operation", "entry": {"kind": "dynamic_workflow"}, "initial_context": {}})
    assert kinds_of(h.step(signal("look", urgency=urgency))) == []
    step, [a] = launch_all(h, h.step(host({"kind": "append_workflow_nodes", "nodes": [node("a", "x")]})))
    h.step(child_done(a, output="a done"))
    step = h.step(host({"kind": "complete_dynamic_workflow"}))
    assert step["disposition"]["terminal"]["kind"] == "workflow"
    check_every_restore(h)


def test_answering_a_childs_memory_query_does_not_start_a_model_turn_in_a_workflow_root():
    h = Host(WF_CONFIG)
    _, [a, b] = launch_all(h, start_root_workflow(h, node("a", "x"), node("b", "y")))
    request = {"kind": "request_memory_query", "query": {"text": "q", "kinds": []}}
    step = h.step(child_done(a, output="a done", requests=[request]))
    [query] = [e for e in step["disposition"]["effects"] if e["effect"]["kind"] == "query_memory"]
    step = h.step(resolve(query["effect_id"], {"status": "succeeded", "result": {"kind": "memory_queried",
                                                                                  "recalls": []}}))
    assert kinds_of(step) == []
    step = h.step(child_done(b, output="b done"))
    assert step["disposition"]["terminal"]["kind"] == "workflow"
    check_every_restore(h)


def test_a_side_effect_answer_waits_for_the_nested_workflow():
    h = Host(agent_config("start_workflow", memory=True))
    step = start_nested(h, [node("a", "x")], call("m1", "memory", {"query": "notes"}))
    assert sorted(kinds_of(step)) == ["query_memory", "spawn_tasks"]
    [query] = h.pending("query_memory")
    _, [a] = launch_all(h, step)
    recall = {"record_ref": "r1", "name": "r1", "kind": "user", "content": "remember this", "recall_count": "0",
              "pinned": False}
    step = h.step(resolve(query["effect_id"], {"status": "succeeded", "result": {"kind": "memory_queried",
                                                                                  "recalls": [recall]}}))
    assert kinds_of(step) == []
    step = h.step(child_done(a, output="a done"))
    provider = only_effect(step)
    assert "remember this" in prompt_text(provider)
    check_every_restore(h)


# ---- a second nested workflow names its children apart ----

def test_a_second_nested_workflow_names_its_children_by_its_ordinal():
    h = Host(agent_config("start_workflow"))
    _, [a] = launch_all(h, start_nested(h, [node("a", "x")]))
    provider = only_effect(h.step(child_done(a, output="first")))
    spec = {"name": "w2", "nodes": [node("a", "x"), node("b", "y", ["a"])]}
    step = h.step(resolve(provider["effect_id"], completed("", [call("w2", "start_workflow", spec)])))
    step, [a2] = launch_all(h, step)
    assert (a2["task_id"], a2["node_id"]) == ("wf2-node0", "a")
    step = h.step(child_done(a2, output="second"))
    _, [b2] = launches(step)
    assert (b2["task_id"], b2["node_id"]) == ("wf2-node1", "b")
    assert b2["spec"]["metadata"]["dependency_outputs"] == {"wf2-node0": "second"}
    h.step(spawned(h.pending("spawn_tasks")[0]["effect_id"], started(b2)))
    step = h.step(child_done(b2, output="done"))
    [done] = [o for o in step["observations"] if o["kind"] == "workflow_completed"]
    assert [(o["node_id"], o["status"]) for o in done["node_outcomes"]] == [("wf2-node0", "completed"),
                                                                           ("wf2-node1", "completed")]
    check_every_restore(h)


# ---- a launch still out, and the nodes that become ready meanwhile ----

def observed(step, kind):
    return [o for o in step.get("observations", []) if o["kind"] == kind]


def with_cap(config, cap):
    return config if cap is None else dict(config, resource_quota={"max_concurrent_subagents": cap})


@pytest.mark.parametrize("cap", [None, 3])
def test_a_node_submitted_beside_the_runs_start_launches_at_the_first_report(cap):
    # The model submits c in the turn that starts the run: c is ready and waits. No report
    # freed a place while a's launch was out, so that launch's answer launches nothing,
    # whether or not a cap has places left; a's report launches c.
    h = Host(with_cap(agent_config("start_workflow", "submit_workflow_nodes"), cap))
    step = start_nested(h, [node("a", "x")], call("w2", "submit_workflow_nodes", {"nodes": [node("c", "z")]}))
    assert observed(step, "workflow_nodes_submitted")
    step, [a] = launch_all(h, step)
    assert kinds_of(step) == []
    _, [c] = launches(h.step(child_done(a, output="a done")))
    assert c["node_id"] == "c"
    check_every_restore(h)


def start_dynamic_root(h, *nodes):
    h.step({"kind": "start_operation", "entry": {"kind": "dynamic_workflow"}, "initial_context": {}})
    return h.step(host({"kind": "append_workflow_nodes", "nodes": list(nodes)}))


STARTS = {"nested": (agent_config("start_workflow"), start_nested),
          "root": (WF_CONFIG, lambda h, nodes: start_root_workflow(h, *nodes)),
          "dynamic": (WF_CONFIG, lambda h, nodes: start_dynamic_root(h, *nodes))}

# A node made ready while its run's launch is out: the root, the nodes, the cap, what makes
# the node ready (the report of the child named, which comes before the launch's answer, or
# the host's append), and when that node launches: at the launch's answer, or at the report
# of the child named. The launch's answer runs the step when nothing else of the run is out
# or when a report freed a place while the launch was out.
WHILE_LAUNCH_OUT = {
    "nested_alone": ("nested", [node("a", "x"), node("b", "y", ["a"])], None, "a", "answer"),
    "nested_beside_a_running_child": ("nested", [node("a", "x"), node("b", "y"), node("c", "z", ["a"])], None, "a", "b"),
    "nested_place_freed": ("nested", [node("a", "x"), node("b", "y"), node("c", "z", ["a"])], 2, "a", "answer"),
    "root_alone": ("root", [node("a", "x"), node("b", "y", ["a"])], None, "a", "answer"),
    "root_beside_a_running_child": ("root", [node("a", "x"), node("b", "y"), node("c", "z", ["a"])], None, "a", "b"),
    "root_place_freed": ("root", [node("a", "x"), node("b", "y"), node("c", "z", ["a"])], 2, "a", "answer"),
    "dynamic_append": ("dynamic", [node("a", "x")], None, "append", "a"),
}


@pytest.mark.parametrize("case", WHILE_LAUNCH_OUT)
def test_a_node_made_ready_while_the_launch_is_out_waits_for_it_and_launches_once(case):
    # A child can end before its launch's answer reaches the kernel, and a host may append
    # nodes meanwhile: the step publishes no second launch beside the one out, and the node
    # launches once, at that launch's answer or at the next report.
    start, nodes, cap, trigger, launches_at = WHILE_LAUNCH_OUT[case]
    config, begin = STARTS[start]
    h = Host(with_cap(config, cap))
    first, launched = launches(begin(h, nodes))
    by_node = {t["node_id"]: t for t in launched}
    if trigger == "append":
        step = h.step(host({"kind": "append_workflow_nodes", "nodes": [node("late", "w")]}))
    else:
        step = h.step(child_done(by_node.pop(trigger), output=trigger + " done"))
    assert kinds_of(step) == [] and h.kernel.lifecycle() == "running"
    step = h.step(spawned(first["effect_id"], *[started(t) for t in launched]))
    if launches_at != "answer":
        assert kinds_of(step) == []
        step = h.step(child_done(by_node.pop(launches_at), output=launches_at + " done"))
    # The node that waited launches now, alone, and every node ends completed.
    _, [waited] = launches(step)
    assert waited["node_id"] == ("late" if trigger == "append" else nodes[-1]["node_id"])
    h.step(spawned(h.pending("spawn_tasks")[0]["effect_id"], started(waited)))
    for child in [*by_node.values(), waited]:
        step = h.step(child_done(child, output="done"))
        assert not h.pending("spawn_tasks")
    if start == "dynamic":
        step = h.step(host({"kind": "complete_dynamic_workflow"}))
    [end] = observed(step, "workflow_completed")
    assert [o["status"] for o in end["node_outcomes"]] == ["completed"] * (len(nodes) + (trigger == "append"))
    check_every_restore(h)


# ---- restore from any checkpoint ----

def test_restore_keeps_the_launch_order_of_the_pending_batch():
    # c needs b, so the first ready nodes are a and b; priorities launch b before a.
    h = Host(WF_CONFIG)
    step = start_root_workflow(h, node("a", "x"), node("b", "y"), node("c", "z", ["b"]))
    launch_all(h, step)
    check_every_restore(h)


def test_restore_keeps_the_age_of_ready_nodes():
    h = Host(dict(WF_CONFIG, resource_quota={"max_concurrent_subagents": 1}))
    step = start_root_workflow(h, node("a", "x"), node("p", "y", ["a"]), node("q", "z"), node("r", "w"))
    step, [first] = launch_all(h, step)
    while True:
        step = h.step(child_done(first, output="done"))
        if step["disposition"]["kind"] == "terminal":
            break
        step, [first] = launch_all(h, step)
    check_every_restore(h)


NEW_MEMBERS = ("pending_spawn", "ready_stamp", "ready_sequence", "push_sequence", "ready_clock", "workflow_runs")


def canonical(value):
    return json.dumps(value, separators=(",", ":"), sort_keys=True, ensure_ascii=False).encode()


def sealed_without_new_members(checkpoint):
    """The checkpoint as a kernel without the workflow members wrote it: the members
    dropped, both digests computed again."""
    def strip(value):
        if isinstance(value, dict):
            return {k: strip(v) for k, v in value.items() if k not in NEW_MEMBERS}
        if isinstance(value, list):
            return [strip(v) for v in value]
        return value

    old = strip(json.loads(checkpoint))
    old["state_digest"] = "sha256:" + hashlib.sha256(canonical(old["logical_state"])).hexdigest()
    del old["checkpoint_digest"]
    old["checkpoint_digest"] = "sha256:" + hashlib.sha256(canonical(old)).hexdigest()
    return canonical(old)


@pytest.mark.parametrize("nested, build", [
    (False, lambda h: start_root_workflow(h, node("a", "x"), node("b", "y", ["a"]))),
    (False, lambda h: launch_all(h, start_root_workflow(h, node("a", "x"), node("b", "y"), node("c", "z", ["b"])))),
    (True, lambda h: launch_all(h, start_nested(h, [node("a", "x")], call("s1")))),
])
def test_a_checkpoint_without_the_workflow_members_still_restores(nested, build):
    h = Host(agent_config("start_workflow") if nested else WF_CONFIG)
    build(h)
    current = h.log[-1][2]
    assert any(has_member(json.loads(current), m) for m in NEW_MEMBERS)
    fresh = probe._CanonicalKernel()
    fresh.restore(sealed_without_new_members(current), [])
    assert fresh.pending_effects_json() == h.kernel.pending_effects_json()
    assert fresh.projection_json() == h.kernel.projection_json()
