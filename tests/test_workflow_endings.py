"""How a workflow run ends where it meets the rest of the operation: a nested run that ends
in the step that starts it, a workflow root whose last completion asks its parent for
effects, a workflow root whose run a preemption takes out while a child runs on, and a
deadline that passes while a run is open. Every case restores from the checkpoint after
any input, and replays strictly, to the same later records."""
import json

import pytest

from test_driver_events import signal
from test_driver_resolve import call, completed, inline, only_effect, resolve, tools_result
from test_driver_workflows import child_done, host, launch_failed, node, preempted, spawned, started
from test_workflow_seams import (WF_CONFIG, Host, agent_config, check_every_restore, find_tasks, has_member, kinds_of,
                                 launch_all, launches, start_nested, start_root_workflow)


def observed(step, kind):
    return [o for o in step.get("observations", []) if o["kind"] == kind]


def turns(provider):
    return provider["effect"]["context"]["turns"]


def assert_calls_answered_in_place(provider):
    """Every assistant message with calls is followed directly by the results of all of them."""
    messages = turns(provider)
    for i, m in enumerate(messages):
        calls = [c["call_id"] for c in m.get("tool_calls", [])]
        if not calls:
            continue
        answers = [t.get("tool_call_id") for t in messages[i + 1:i + 1 + len(calls)]]
        assert sorted(answers) == sorted(calls), (i, messages)


# ---- a nested run that ends in the step that starts it ----

def quota_admitting_none():
    return dict(agent_config("start_workflow"), resource_quota={"max_total_subagents": 0})


@pytest.mark.parametrize("others", [[], [call("s1")]], ids=["alone", "beside_a_call"])
def test_a_nested_run_that_ends_as_it_starts_hands_the_turn_back(others):
    h = Host(quota_admitting_none())
    step = start_nested(h, [node("a", "x")], *others)
    [done] = observed(step, "workflow_completed")
    assert [(o["node_id"], o["status"]) for o in done["node_outcomes"]] == [("wf-node0", "failed")]
    assert step["focus"] == {"kind": "agent_turn", "task_id": "root"}
    if others:
        # The withheld call runs; the provider call waits for its result.
        tools = only_effect(step)
        assert [c["call_id"] for c in tools["effect"]["calls"]] == ["s1"]
        step = h.step(resolve(tools["effect_id"], tools_result(inline("s1"))))
    provider = only_effect(step)
    assert provider["effect"]["kind"] == "call_provider"
    # The model's own message and the results of both its calls are in the prompt.
    [assistant] = [t for t in turns(provider) if t.get("tool_calls")]
    assert [c["call_id"] for c in assistant["tool_calls"]] == ["w1"] + [c["call_id"] for c in others]
    assert_calls_answered_in_place(provider)
    # A later start is admitted (and, the quota still admitting none, ends as it starts).
    spec = {"name": "w2", "nodes": [node("b", "y")]}
    step = h.step(resolve(provider["effect_id"], completed("", [call("w2", "start_workflow", spec)])))
    assert not observed(step, "control_request_rejected")
    assert len(observed(step, "workflow_completed")) == 1
    assert step["focus"] == {"kind": "agent_turn", "task_id": "root"}
    assert kinds_of(step) == ["call_provider"]
    check_every_restore(h)


def test_a_nested_run_that_a_used_up_quota_ends_at_once_resumes_the_turn():
    h = Host(dict(agent_config("start_workflow"), resource_quota={"max_total_subagents": 1}))
    _, [a] = launch_all(h, start_nested(h, [node("a", "x")]))
    provider = only_effect(h.step(child_done(a, output="a done")))
    spec = {"name": "w2", "nodes": [node("b", "y")]}
    step = h.step(resolve(provider["effect_id"], completed("", [call("w2", "start_workflow", spec), call("s2")])))
    assert step["focus"] == {"kind": "agent_turn", "task_id": "root"}
    tools = only_effect(step)
    assert [c["call_id"] for c in tools["effect"]["calls"]] == ["s2"]
    provider = only_effect(h.step(resolve(tools["effect_id"], tools_result(inline("s2")))))
    assert_calls_answered_in_place(provider)
    check_every_restore(h)


# ---- a call held for approval beside a nested run's start ----

APPROVALS = {
    "approved": {"status": "succeeded", "result": {"kind": "approval", "approved_call_ids": ["x1"],
                                                   "denied_call_ids": []}},
    "denied": {"status": "succeeded", "result": {"kind": "approval", "approved_call_ids": [],
                                                 "denied_call_ids": ["x1"]}},
    "failed": {"status": "failed", "failure": {"kind": "unknown", "message": "host down"}},
}


@pytest.mark.parametrize("others", [[], [call("s1")]], ids=["alone", "beside_a_call"])
@pytest.mark.parametrize("decision", list(APPROVALS))
@pytest.mark.parametrize("answer_first", ["approval", "workflow"])
def test_a_call_held_for_approval_beside_a_nested_run_is_answered_when_both_are_in(answer_first, decision, others):
    h = Host(agent_config("start_workflow", "write", ask=["write"]))
    step = start_nested(h, [node("a", "do a")], call("x1", "write"), *others)
    [approval] = h.pending("request_approval")
    _, [a] = launch_all(h, step)
    first, then = ((resolve(approval["effect_id"], APPROVALS[decision]), child_done(a, output="a done"))
                   if answer_first == "approval" else
                   (child_done(a, output="a done"), resolve(approval["effect_id"], APPROVALS[decision])))
    assert kinds_of(h.step(first)) == []
    step = h.step(then)
    run = (["x1"] if decision == "approved" else []) + [c["call_id"] for c in others]
    if run:
        tools = only_effect(step)
        assert [c["call_id"] for c in tools["effect"]["calls"]] == run
        step = h.step(resolve(tools["effect_id"], tools_result(*[inline(i) for i in run])))
    provider = only_effect(step)
    assert provider["effect"]["kind"] == "call_provider"
    [assistant] = [t for t in turns(provider) if t.get("tool_calls")]
    assert [c["call_id"] for c in assistant["tool_calls"]] == ["w1", "x1"] + [c["call_id"] for c in others]
    assert_calls_answered_in_place(provider)
    [x1] = [t for t in turns(provider) if t.get("tool_call_id") == "x1"]
    assert x1.get("is_error", False) == (decision != "approved")
    check_every_restore(h)



@pytest.mark.parametrize("decision", ["approved", "denied"])
def test_a_call_held_for_approval_outlives_a_nested_run_launched_one_node_at_a_time(decision):
    # With one child at a time the run's later launches suspend the turn on their children:
    # the approval still holds the turn when the run ends, and its answer continues it.
    h = Host(dict(agent_config("start_workflow", "write", ask=["write"]),
                  resource_quota={"max_concurrent_subagents": 1}))
    step = start_nested(h, [node("a", "do a"), node("b", "do b")], call("x1", "write"), call("s1"))
    [approval] = h.pending("request_approval")
    while h.pending("spawn_tasks"):
        step, [child] = launch_all(h, step)
        step = h.step(child_done(child, output="done"))
    step = h.step(resolve(approval["effect_id"], APPROVALS[decision]))
    tools = only_effect(step)
    assert [c["call_id"] for c in tools["effect"]["calls"]] == (["x1", "s1"] if decision == "approved" else ["s1"])
    step = h.step(resolve(tools["effect_id"], tools_result(*[inline(c["call_id"]) for c in tools["effect"]["calls"]])))
    provider = only_effect(step)
    assert provider["effect"]["kind"] == "call_provider"
    assert_calls_answered_in_place(provider)
    check_every_restore(h)


# ---- a workflow root whose last completion asks its parent for effects ----

MEMORY_WF = dict(WF_CONFIG, memory_access={"binding_id": "mem", "capabilities": {"read": True, "write": True}})
DIGEST = "sha256:" + "c" * 64
QUERY = {"kind": "request_memory_query", "query": {"text": "q", "kinds": []}}
WRITE = {"kind": "request_memory_write", "proposal": {"name": "n", "kind": "project", "content": "c"}}
ANSWERS = {
    "query_memory": {"status": "succeeded", "result": {"kind": "memory_queried", "recalls": []}},
    "persist_memory": {"status": "succeeded", "result": {"kind": "memory_persisted", "receipt": {
        "binding_id": "mem", "record_ref": "r1", "digest": DIGEST}}},
}
FAILURE = {"status": "failed", "failure": {"kind": "storage_unavailable", "message": "down", "retryable": False}}


@pytest.mark.parametrize("requests", [[QUERY], [WRITE], [QUERY, WRITE]], ids=["query", "write", "both"])
@pytest.mark.parametrize("answer", ["succeeded", "failed"])
def test_the_last_childs_parent_requests_are_answered_before_the_workflow_terminal(requests, answer):
    h = Host(MEMORY_WF)
    _, [a] = launch_all(h, start_root_workflow(h, node("a", "x")))
    step = h.step(child_done(a, output="a done", requests=requests))
    [done] = observed(step, "workflow_completed")
    assert [(o["node_id"], o["status"]) for o in done["node_outcomes"]] == [("wf-node0", "completed")]
    effects = step["disposition"]["effects"]
    assert sorted(e["effect"]["kind"] for e in effects) == sorted(
        {"request_memory_query": "query_memory", "request_memory_write": "persist_memory"}[r["kind"]] for r in requests)
    assert h.kernel.lifecycle() == "running"
    # A signal meanwhile starts no model turn and launches nothing.
    assert kinds_of(h.step(signal("look"))) == []
    for i, e in enumerate(effects):
        outcome = ANSWERS[e["effect"]["kind"]] if answer == "succeeded" else FAILURE
        step = h.step(resolve(e["effect_id"], outcome))
        if i + 1 < len(effects):
            assert step["disposition"] == {"kind": "effects"}
    assert step["disposition"]["terminal"]["outcome"] == {"workflow_id": "op:workflow:1", "status": "completed",
                                                          "completed_nodes": ["a"]}
    assert h.kernel.lifecycle() == "completed"
    check_every_restore(h)


def test_a_cancel_ends_a_workflow_root_whose_terminal_waits_for_effects():
    h = Host(MEMORY_WF)
    _, [a] = launch_all(h, start_root_workflow(h, node("a", "x")))
    h.step(child_done(a, output="a done", requests=[QUERY]))
    step = h.step(host({"kind": "cancel", "reason": "user", "pending_call_ids": []}))
    assert step["disposition"]["terminal"]["kind"] == "cancelled"
    check_every_restore(h)


# ---- a workflow root whose run a preemption takes out ----

def preempting_b_and_c(h):
    """Nodes a, b, c (needs a), d (needs c); a completes and c launches; a critical signal
    preempts b and c."""
    step = start_root_workflow(h, node("a", "x"), node("b", "y"), node("c", "z", ["a"]), node("d", "w", ["c"]))
    _, tasks = launch_all(h, step)
    a, b = sorted(tasks, key=lambda t: t["node_id"])
    step = h.step(child_done(a, output="a done"))
    _, [c] = launch_all(h, step)
    assert c["node_id"] == "c"
    preempt = only_effect(h.step(signal("stop", urgency="critical")))
    assert sorted(x["task_id"] for x in preempt["effect"]["attempts"]) == sorted([b["task_id"], c["task_id"]])
    return b, c, preempt


def outcomes_by_task(preempt, **by_task):
    return [by_task[x["task_id"]] for x in preempt["effect"]["attempts"]]


def test_a_preemption_that_takes_every_child_out_cancels_the_workflow():
    h = Host(WF_CONFIG)
    b, c, preempt = preempting_b_and_c(h)
    step = h.step(preempted(preempt, *outcomes_by_task(preempt, **{b["task_id"]: {"status": "preempted"},
                                                                   c["task_id"]: {"status": "preempted"}})))
    assert step["disposition"]["terminal"]["outcome"] == {"workflow_id": "op:workflow:1", "status": "cancelled",
                                                          "completed_nodes": ["a"]}
    check_every_restore(h)


@pytest.mark.parametrize("status, listed", [("completed", "completed_nodes"), ("failed", "failed_nodes")])
def test_a_child_whose_preemption_failed_is_joined_before_the_terminal(status, listed):
    h = Host(WF_CONFIG)
    b, c, preempt = preempting_b_and_c(h)
    failure = {"status": "failed", "failure": {"kind": "unknown", "message": "stuck"}}
    step = h.step(preempted(preempt, *outcomes_by_task(preempt, **{b["task_id"]: {"status": "preempted"},
                                                                   c["task_id"]: failure})))
    assert step["disposition"] == {"kind": "effects"}
    assert not observed(step, "workflow_completed")
    assert h.kernel.lifecycle() == "running"
    step = h.step(child_done(c, status=status, output="c ended"))
    assert kinds_of(step) == []  # d is never launched
    [done] = observed(step, "workflow_completed")
    assert [(o["node_id"], o["status"]) for o in done["node_outcomes"]] == [("wf-node0", "completed"),
                                                                           ("wf-node2", status)]
    outcome = step["disposition"]["terminal"]["outcome"]
    expected = {"workflow_id": "op:workflow:1", "status": "cancelled", "completed_nodes": ["a"]}
    expected[listed] = expected.get(listed, []) + ["c"]
    assert outcome == expected
    check_every_restore(h)


def test_a_survivor_preempted_by_a_second_signal_ends_the_cancelled_workflow():
    h = Host(WF_CONFIG)
    b, c, preempt = preempting_b_and_c(h)
    failure = {"status": "failed", "failure": {"kind": "unknown", "message": "stuck"}}
    h.step(preempted(preempt, *outcomes_by_task(preempt, **{b["task_id"]: {"status": "preempted"},
                                                            c["task_id"]: failure})))
    again = only_effect(h.step(signal("stop again", urgency="critical", delivery="d2", signal_id="s2")))
    assert [x["task_id"] for x in again["effect"]["attempts"]] == [c["task_id"]]
    step = h.step(preempted(again, {"status": "preempted"}))
    assert step["disposition"]["terminal"]["outcome"] == {"workflow_id": "op:workflow:1", "status": "cancelled",
                                                          "completed_nodes": ["a"]}
    check_every_restore(h)



# Independent nodes n0.. all run; some complete, then a critical signal preempts one: the
# ended run waits for the others. The children are cases where the order a live run
# holds them in differed from the one a run rebuilt from a checkpoint holds them in.
@pytest.mark.parametrize("nodes, done, stopped, waited", [
    (5, [1, 2], 0, [3, 4]),
    (6, [1, 2], 0, [3, 4, 5]),
    (6, [1, 2], 5, [0, 3, 4]),
    (6, [0, 1, 2], 5, [3, 4]),
])
def test_a_taken_out_workflow_root_waits_for_its_running_children_in_node_order(nodes, done, stopped, waited):
    h = Host(WF_CONFIG)
    _, tasks = launch_all(h, start_root_workflow(h, *[node(f"n{i}", "x") for i in range(nodes)]))
    tasks = sorted(tasks, key=lambda t: int(t["task_id"].removeprefix("wf-node")))
    for i in done:
        h.step(child_done(tasks[i], output=f"n{i} done"))
    target = {"kind": "task", "task_id": tasks[stopped]["task_id"]}
    preempt = only_effect(h.step(signal("stop", urgency="critical", target=target)))
    assert h.step(preempted(preempt, {"status": "preempted"}))["disposition"] == {"kind": "effects"}
    end = h.checkpoint()["logical_state"]["scheduler"]["workflow_end"]
    assert end["children"] == [tasks[i]["task_id"] for i in waited]
    for i in waited:
        step = h.step(child_done(tasks[i], output=f"n{i} done"))
    assert step["disposition"]["terminal"]["outcome"] == {
        "workflow_id": "op:workflow:1", "status": "cancelled",
        "completed_nodes": [f"n{i}" for i in sorted(done + waited)]}
    check_every_restore(h)


# ---- a launch still out when a preemption takes its run out ----

PREEMPT_FAILED = {"status": "failed", "failure": {"kind": "unknown", "message": "stuck"}}
LAUNCH_ANSWERS = ["started", "failed", "failed_as_a_whole"]


def answer_launch(h, spawn, task, how):
    if how == "failed_as_a_whole":
        return h.step(resolve(spawn["effect_id"], {"status": "failed", "failure": {"kind": "unknown",
                                                                                      "message": "host down"}}))
    return h.step(spawned(spawn["effect_id"], started(task) if how == "started" else launch_failed(task)))


def lifecycle_of(h, task):
    [record] = [t for t in find_tasks(h.checkpoint()) if t["task_id"] == task["task_id"]]
    return record["lifecycle"]


def taking_the_run_out_while_c_launches(h, root, c_answer):
    """Nodes a, b, c (needs a), beside a withheld search for an agent root; a and b start, a
    completes and c's launch is published; a critical signal preempts b and, unless
    `c_answer` is None (the signal then names b only), c as `c_answer` says."""
    nodes = [node("a", "x"), node("b", "y"), node("c", "z", ["a"])]
    step = start_root_workflow(h, *nodes) if root == "workflow" else start_nested(h, nodes, call("s1"))
    _, tasks = launch_all(h, step)
    a, b = sorted(tasks, key=lambda t: t["node_id"])
    spawn, [c] = launches(h.step(child_done(a, output="a done")))
    target = {} if c_answer is not None else {"target": {"kind": "task", "task_id": b["task_id"]}}
    preempt = only_effect(h.step(signal("stop", urgency="critical", **target)))
    answers = {b["task_id"]: {"status": "preempted"}, c["task_id"]: c_answer}
    step = h.step(preempted(preempt, *outcomes_by_task(preempt, **answers)))
    assert lifecycle_of(h, b) == "done"
    return c, spawn, step


C_PREEMPTIONS = {"not_named": None, "preempted": {"status": "preempted"},
                 "already_finished": {"status": "already_finished"}, "failed": PREEMPT_FAILED}


@pytest.mark.parametrize("launch", LAUNCH_ANSWERS)
@pytest.mark.parametrize("c_preemption", list(C_PREEMPTIONS))
@pytest.mark.parametrize("root", ["agent", "workflow"])
def test_the_launch_answer_of_a_taken_out_run_ends_its_child_or_leaves_a_straggler(root, c_preemption, launch):
    config = agent_config("start_workflow") if root == "agent" else WF_CONFIG
    h = Host(dict(config, resource_quota={"max_concurrent_subagents": 2}))
    c, spawn, step = taking_the_run_out_while_c_launches(h, root, C_PREEMPTIONS[c_preemption])
    # The run is over for the turn, but its launch still out holds the turn's continuation
    # (and a workflow root's end).
    if root == "agent":
        tools = only_effect(step)
        assert [x["call_id"] for x in tools["effect"]["calls"]] == ["s1"]
        assert kinds_of(h.step(resolve(tools["effect_id"], tools_result(inline("s1"))))) == []
    else:
        assert step["disposition"] == {"kind": "effects"}
    straggler = c_preemption != "preempted" and launch == "started"
    step = answer_launch(h, spawn, c, launch)
    assert lifecycle_of(h, c) == ("running" if straggler else "done")
    assert not has_member(h.checkpoint(), "pending_spawn")
    if root == "workflow":
        if straggler:
            assert step["disposition"] == {"kind": "effects"}
            step = h.step(child_done(c, output="c done"))
        assert step["disposition"]["terminal"]["outcome"] == {
            "workflow_id": "op:workflow:1", "status": "cancelled",
            "completed_nodes": ["a", "c"] if straggler else ["a"]}
    else:
        provider = only_effect(step)
        assert provider["effect"]["kind"] == "call_provider"
        assert_calls_answered_in_place(provider)
        if straggler:
            assert kinds_of(h.step(child_done(c, output="c done late"))) == []
        else:
            assert "has attempt none" in h.refused(child_done(c))["message"]
        # No child of the ended run holds a place under the concurrency quota.
        spec = {"name": "w2", "nodes": [node("x", "x"), node("y", "y")]}
        step = h.step(resolve(provider["effect_id"], completed("", [call("w2", "start_workflow", spec)])))
        assert len(launches(step)[1]) == 2
    check_every_restore(h)


@pytest.mark.parametrize("launch", LAUNCH_ANSWERS)
@pytest.mark.parametrize("answer", ["preempted", "already_finished"])
def test_a_preemption_answered_while_the_runs_only_launch_is_out_holds_the_turn_until_its_answer(answer, launch):
    h = Host(agent_config("start_workflow"))
    spawn, [a] = launches(start_nested(h, [node("a", "x")]))
    preempt = only_effect(h.step(signal("stop", urgency="critical")))
    assert preempt["effect"]["attempts"] == [{"task_id": a["task_id"], "attempt_id": a["attempt_id"]}]
    step = h.step(preempted(preempt, {"status": answer}))
    assert len(observed(step, "workflow_completed")) == 1
    assert kinds_of(step) == []
    step = answer_launch(h, spawn, a, launch)
    provider = only_effect(step)
    assert provider["effect"]["kind"] == "call_provider"
    assert_calls_answered_in_place(provider)
    straggler = answer == "already_finished" and launch == "started"
    assert lifecycle_of(h, a) == ("running" if straggler else "done")
    assert not has_member(h.checkpoint(), "pending_spawn")
    if straggler:
        assert kinds_of(h.step(child_done(a, output="a done late"))) == []
    else:
        assert "has attempt none" in h.refused(child_done(a))["message"]
    # The model may start another run: no launch of the ended one is still pending.
    spec = {"name": "w2", "nodes": [node("b", "y")]}
    step = h.step(resolve(provider["effect_id"], completed("", [call("w2", "start_workflow", spec)])))
    assert not observed(step, "control_request_rejected")
    assert kinds_of(step) == ["spawn_tasks"]
    check_every_restore(h)

@pytest.mark.parametrize("launch", ["started", "failed"])
def test_a_completion_reported_before_its_launch_answer_leaves_the_turn_to_that_answer(launch):
    """The host reports the child's end before it answers the launch that started it: the
    run ends, but its launch still out holds the turn until its answer."""
    h = Host(agent_config("start_workflow"))
    spawn, [a] = launches(start_nested(h, [node("a", "x")], call("s1")))
    step = h.step(child_done(a, output="a done"))
    assert len(observed(step, "workflow_completed")) == 1
    tools = only_effect(step)
    assert [x["call_id"] for x in tools["effect"]["calls"]] == ["s1"]
    assert kinds_of(h.step(resolve(tools["effect_id"], tools_result(inline("s1"))))) == []
    provider = only_effect(answer_launch(h, spawn, a, launch))
    assert provider["effect"]["kind"] == "call_provider"
    assert_calls_answered_in_place(provider)
    assert not has_member(h.checkpoint(), "pending_spawn")
    check_every_restore(h)


# ---- a running child whose preemption is answered `already_finished` ----

@pytest.mark.parametrize("root", ["agent", "workflow"])
def test_a_running_child_reported_already_finished_runs_on_until_its_completion_is_reported(root):
    """The host says the child had finished when the preemption came, but its completion is
    still on its way: the child keeps its attempt, and its report is accepted when it comes
    (a straggler's for an agent root, a survivor's joined and listed for a workflow root)."""
    config = agent_config("start_workflow") if root == "agent" else WF_CONFIG
    h = Host(config)
    nodes = [node("a", "x"), node("b", "y")]
    step = start_root_workflow(h, *nodes) if root == "workflow" else start_nested(h, nodes, call("s1"))
    _, tasks = launch_all(h, step)
    a, b = sorted(tasks, key=lambda t: t["node_id"])
    preempt = only_effect(h.step(signal("stop", urgency="critical")))
    step = h.step(preempted(preempt, *outcomes_by_task(preempt, **{a["task_id"]: {"status": "already_finished"},
                                                                   b["task_id"]: {"status": "preempted"}})))
    [noted] = observed(step, "agent_preempted")
    assert sorted(noted["agent_ids"]) == sorted([a["task_id"], b["task_id"]])
    assert lifecycle_of(h, a) == "running" and lifecycle_of(h, b) == "done"
    if root == "workflow":
        assert step["disposition"] == {"kind": "effects"}
        step = h.step(child_done(a, output="a done"))
        assert step["disposition"]["terminal"]["outcome"] == {"workflow_id": "op:workflow:1", "status": "cancelled",
                                                              "completed_nodes": ["a"]}
    else:
        # The run is over for the turn: the withheld call runs, then the model is called.
        tools = only_effect(step)
        assert [x["call_id"] for x in tools["effect"]["calls"]] == ["s1"]
        provider = only_effect(h.step(resolve(tools["effect_id"], tools_result(inline("s1")))))
        assert provider["effect"]["kind"] == "call_provider"
        assert kinds_of(h.step(child_done(a, output="a done late"))) == []
        assert lifecycle_of(h, a) == "done"
    check_every_restore(h)


# ---- a deadline that passes while a run is open ----

def deadline(h, at):
    return h.step(host({"kind": "update_deadline", "deadline_ms": str(at)}))


def test_a_deadline_ends_a_workflow_root_as_a_cancel_for_the_deadline():
    h = Host(WF_CONFIG)
    _, [a] = launch_all(h, start_root_workflow(h, node("a", "x"), node("b", "y", ["a"])))
    assert kinds_of(deadline(h, 15)) == []  # started at 12: three milliseconds from the start
    step = h.step(child_done(a, output="a done"))  # observed at 15: the join is applied, b is not launched
    assert step["disposition"]["terminal"]["kind"] == "cancelled"
    assert step["disposition"]["terminal"]["reason"] == "deadline"
    [cancelled] = observed(step, "operation_cancelled")
    assert cancelled["reason"] == "deadline"
    assert "agent_process_changed" in [o["kind"] for o in step["observations"]]
    assert h.kernel.lifecycle() == "cancelled"
    check_every_restore(h)


def test_a_deadline_ends_an_agent_root_whose_nested_run_is_open():
    h = Host(agent_config("start_workflow"))
    _, [a, b] = launch_all(h, start_nested(h, [node("a", "x"), node("b", "y")]))
    deadline(h, 16)  # started at 12
    step = h.step(child_done(a, output="a done"))  # observed at 16
    terminal = step["disposition"]["terminal"]
    assert (terminal["kind"], terminal["result"]["termination"]) == ("agent", "deadline")
    [exceeded] = observed(step, "budget_exceeded")
    assert exceeded["budget"] == "wall_time"
    check_every_restore(h)


def test_a_deadline_not_yet_reached_lets_the_run_go_on():
    h = Host(WF_CONFIG)
    _, [a] = launch_all(h, start_root_workflow(h, node("a", "x"), node("b", "y", ["a"])))
    deadline(h, 16)
    step = h.step(child_done(a, output="a done"))  # observed at 15
    assert kinds_of(step) == ["spawn_tasks"]
    check_every_restore(h)


def test_a_preemption_of_one_child_waits_for_the_others_before_the_cancelled_terminal():
    h = Host(WF_CONFIG)
    _, [a, b] = launch_all(h, start_root_workflow(h, node("a", "x"), node("b", "y"), node("c", "z", ["a", "b"])))
    preempt = only_effect(h.step(signal("stop", urgency="critical", target={"kind": "task", "task_id": b["task_id"]})))
    step = h.step(preempted(preempt, {"status": "preempted"}))
    assert step["disposition"] == {"kind": "effects"}
    step = h.step(child_done(a, output="a done"))
    assert step["disposition"]["terminal"]["outcome"] == {"workflow_id": "op:workflow:1", "status": "cancelled",
                                                          "completed_nodes": ["a"]}
    check_every_restore(h)


@pytest.mark.parametrize("other_launch", ["failed", "started"])
def test_a_preemption_while_the_launches_are_out_waits_only_for_the_children_that_start(other_launch):
    h = Host(WF_CONFIG)
    spawn, [a, b, c] = launches(start_root_workflow(h, node("a", "x"), node("b", "y"), node("c", "z")))
    preempt = only_effect(h.step(signal("stop", urgency="critical", target={"kind": "task", "task_id": b["task_id"]})))
    assert kinds_of(h.step(preempted(preempt, {"status": "preempted"}))) == []
    other = launch_failed(c) if other_launch == "failed" else started(c)
    assert kinds_of(h.step(spawned(spawn["effect_id"], started(a), started(b), other))) == []
    step = h.step(child_done(a, output="a done"))
    if other_launch == "started":
        assert step["disposition"] == {"kind": "effects"}
        step = h.step(child_done(c, output="c done"))
    assert step["disposition"]["terminal"]["outcome"] == {
        "workflow_id": "op:workflow:1", "status": "cancelled",
        "completed_nodes": ["a"] + (["c"] if other_launch == "started" else [])}
    check_every_restore(h)


def test_a_failed_preemption_effect_no_longer_holds_the_turn():
    h = Host(agent_config("start_workflow"))
    _, [a, b] = launch_all(h, start_nested(h, [node("a", "x"), node("b", "y")]))
    preempt = only_effect(h.step(signal("stop", urgency="critical")))
    h.step(resolve(preempt["effect_id"], {"status": "failed", "failure": {"kind": "unknown", "message": "down"}}))
    h.step(child_done(a, output="a done"))
    step = h.step(child_done(b, output="b done"))
    assert kinds_of(step) == ["call_provider"]
    check_every_restore(h)


def test_a_nested_run_taken_out_beside_a_running_child_leaves_no_join_for_the_next_run():
    h = Host(agent_config("start_workflow"))
    _, [a, b] = launch_all(h, start_nested(h, [node("a", "x"), node("b", "y")]))
    preempt = only_effect(h.step(signal("stop", urgency="critical")))
    failure = {"status": "failed", "failure": {"kind": "unknown", "message": "stuck"}}
    step = h.step(preempted(preempt, *outcomes_by_task(preempt, **{a["task_id"]: {"status": "preempted"},
                                                                   b["task_id"]: failure})))
    assert len(observed(step, "workflow_completed")) == 1
    provider = only_effect(step)
    h.step(child_done(b, output="b ended after its run"))
    spec = {"name": "w2", "nodes": [node("c", "z")]}
    _, [c] = launch_all(h, h.step(resolve(provider["effect_id"], completed("", [call("w2", "start_workflow", spec)]))))
    # The second run waits for its own child alone: its completion ends the run and the
    # turn goes on.
    step = h.step(child_done(c, output="c done"))
    assert len(observed(step, "workflow_completed")) == 1
    assert kinds_of(step) == ["call_provider"]
    check_every_restore(h)


# ---- a workflow root whose taken-out run still waits for a launch and an effect ----

def taken_out_waiting_for_a_launch_and_a_write(h):
    """Nodes a, b, c, d (needs a); a critical signal preempts a, b and c; a completes first,
    so d's launch goes out; the preemption is answered a already finished, b failed, c
    preempted; b then completes asking for a memory write. The ended run waits for d's
    launch and for the write."""
    step = start_root_workflow(h, node("a", "x"), node("b", "y"), node("c", "z"), node("d", "w", ["a"]))
    _, tasks = launch_all(h, step)
    a, b, c = sorted(tasks, key=lambda t: t["node_id"])
    preempt = only_effect(h.step(signal("stop", urgency="critical")))
    assert sorted(x["task_id"] for x in preempt["effect"]["attempts"]) == sorted(t["task_id"] for t in (a, b, c))
    spawn, [d] = launches(h.step(child_done(a, output="a done")))
    assert d["node_id"] == "d"
    failure = {"status": "failed", "failure": {"kind": "unknown", "message": "stuck"}}
    step = h.step(preempted(preempt, *outcomes_by_task(preempt, **{a["task_id"]: {"status": "already_finished"},
                                                                   b["task_id"]: failure,
                                                                   c["task_id"]: {"status": "preempted"}})))
    assert "terminal" not in step["disposition"]
    write = only_effect(h.step(child_done(b, output="b done", requests=[WRITE])))
    assert write["effect"]["kind"] == "persist_memory"
    return spawn, d, write


def d_launch_fails(h, spawn, d):
    return h.step(spawned(spawn["effect_id"], launch_failed(d)))


def d_starts_and_is_preempted(h, spawn, d):
    assert kinds_of(h.step(spawned(spawn["effect_id"], started(d)))) == []
    again = only_effect(h.step(signal("stop again", urgency="critical", delivery="d2", signal_id="s2")))
    assert [x["task_id"] for x in again["effect"]["attempts"]] == [d["task_id"]]
    return h.step(preempted(again, {"status": "preempted"}))


def d_starts_and_completes(h, spawn, d):
    assert kinds_of(h.step(spawned(spawn["effect_id"], started(d)))) == []
    return h.step(child_done(d, output="d done"))


@pytest.mark.parametrize("d_ends, listed", [(d_launch_fails, []), (d_starts_and_is_preempted, []),
                                            (d_starts_and_completes, ["d"])],
                         ids=["launch_failed", "preempted", "completed"])
@pytest.mark.parametrize("answer", ["succeeded", "failed", "first"])
def test_a_taken_out_workflow_root_ends_cancelled_once_its_last_launch_and_effect_are_answered(d_ends, listed, answer):
    h = Host(MEMORY_WF)
    spawn, d, write = taken_out_waiting_for_a_launch_and_a_write(h)
    write_answer = FAILURE if answer == "failed" else ANSWERS["persist_memory"]
    if answer == "first":
        assert h.step(resolve(write["effect_id"], write_answer))["disposition"] == {"kind": "effects"}
        assert h.kernel.lifecycle() == "running"
        step = d_ends(h, spawn, d)
    else:
        step = d_ends(h, spawn, d)
        # The write is still out: no terminal yet.
        assert step["disposition"] == {"kind": "effects"}
        assert h.kernel.lifecycle() == "running"
        assert [e["effect_id"] for e in json.loads(h.kernel.pending_effects_json())] == [write["effect_id"]]
        step = h.step(resolve(write["effect_id"], write_answer))
    assert step["disposition"]["terminal"]["outcome"] == {"workflow_id": "op:workflow:1", "status": "cancelled",
                                                          "completed_nodes": ["a", "b"] + listed}
    assert h.kernel.lifecycle() == "completed"
    check_every_restore(h)
