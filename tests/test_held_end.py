"""An operation ends with a `workflow` or `agent` terminal only when no effect it published is
still out. Whatever would end it while one is (a run's last completion, the close of a
dynamic workflow, a preemption's answer, a survivor's report, the model's final answer, a
turn limit) records its step, publishes nothing and holds the end; the input that answers
the last effect still out (a failure too) writes the terminal the end had. A cancel, a
failure and the deadline end at once. Every case restores from the checkpoint after any
input, and replays strictly, to the same later records."""
import json

import pytest

from test_driver_events import signal
from test_driver_resolve import call, completed, failed, inline, only_effect, resolve, tools_result
from test_driver_workflows import child_done, host, node, preempted, spawned, started
from test_workflow_endings import ANSWERS, FAILURE, MEMORY_WF, QUERY, WRITE, deadline, observed, outcomes_by_task
from test_workflow_seams import (Host, agent_config, check_every_restore, kinds_of, launch_all, prompt_text,
                                 start_root_workflow)

KIND_OF = {"request_memory_query": "query_memory", "request_memory_write": "persist_memory"}
# The requests of the completions before the last, one completion each.
EARLIER = {"write": [[WRITE]], "query": [[QUERY]], "both": [[WRITE], [QUERY]]}
# A request the last completion can make beside the earlier ones (one pending effect per kind).
OTHER = {"write": [QUERY], "query": [WRITE]}


def pending(h):
    return json.loads(h.kernel.pending_effects_json())


def held_effects(h):
    scheduler = h.checkpoint()["logical_state"]["scheduler"]
    end = scheduler.get("workflow_end") or scheduler.get("agent_end")
    return sorted(end["effects"])


def assert_held(h, step):
    """The step recorded the end without a terminal, and the end waits for every effect out."""
    assert step["disposition"]["kind"] == "effects"
    assert h.kernel.lifecycle() == "running"
    assert held_effects(h) == sorted(e["effect_id"] for e in pending(h))


def answer_all(h, effects, order, fail_first):
    """Answers `effects` in `order`, the first answered failed when `fail_first`: each answer
    but the last publishes nothing, the last writes the terminal, which it returns."""
    effects = list(reversed(effects)) if order == "reversed" else list(effects)
    for i, e in enumerate(effects):
        outcome = FAILURE if fail_first and i == 0 else ANSWERS[e["effect"]["kind"]]
        step = h.step(resolve(e["effect_id"], outcome))
        if i + 1 < len(effects):
            assert step["disposition"] == {"kind": "effects"}
            assert_held(h, step)
    assert h.kernel.lifecycle() == "completed"
    assert pending(h) == []
    return step["disposition"]["terminal"]


# ---- a workflow root's run ends while an earlier completion's effects are out ----

def root_with_earlier_effects(h, earlier, dynamic=False):
    """Nodes n0.. (one per earlier completion, then the last) all run; the earlier ones
    complete asking for their requests. Returns the last node's child."""
    nodes = [node(f"n{i}", "x") for i in range(len(EARLIER[earlier]) + 1)]
    if dynamic:
        h.step({"kind": "start_operation", "entry": {"kind": "dynamic_workflow"}, "initial_context": {}})
        step = h.step(host({"kind": "append_workflow_nodes", "nodes": nodes}))
    else:
        step = start_root_workflow(h, *nodes)
    _, tasks = launch_all(h, step)
    tasks = sorted(tasks, key=lambda t: t["node_id"])
    for child, requests in zip(tasks, EARLIER[earlier]):
        step = h.step(child_done(child, output="done", requests=requests))
        assert sorted(kinds_of(step)) == sorted(KIND_OF[r["kind"]] for r in requests)
    return tasks[-1]


def last_completes(requests):
    def end(h, last):
        return h.step(child_done(last, output="done", requests=requests)), "completed", True
    return end


def dynamic_close(h, last):
    assert kinds_of(h.step(child_done(last, output="done"))) == []  # the open root waits for more nodes
    return h.step(host({"kind": "complete_dynamic_workflow"})), "completed", True


def preempting_the_last(answer):
    """A critical signal preempts the last child and the host answers `answer`: a child
    answered `preempted` is stopped, the others report their end afterwards. A preemption
    that stops no child leaves the run going."""
    def end(h, last):
        preempt = only_effect(h.step(signal("stop", urgency="critical")))
        step = h.step(preempted(preempt, answer))
        if answer["status"] == "preempted":
            return step, "cancelled", False
        assert "terminal" not in step["disposition"] and h.kernel.lifecycle() == "running"
        status = "cancelled" if answer["status"] == "already_finished" else "completed"
        return h.step(child_done(last, output="done")), status, True
    return end


ENDERS = {
    "last_completion": last_completes([]),
    "last_completion_with_requests": None,  # the request OTHER names, built per case
    "dynamic_close": dynamic_close,
    "preempted": preempting_the_last({"status": "preempted"}),
    "already_finished_then_report": preempting_the_last({"status": "already_finished"}),
    "preemption_failed_then_report": preempting_the_last(
        {"status": "failed", "failure": {"kind": "unknown", "message": "stuck"}}),
}


def cases():
    for earlier in EARLIER:
        for ender in ENDERS:
            if ender == "last_completion_with_requests" and earlier not in OTHER:
                continue
            for order in ["published", "reversed"]:
                for fail_first in [False, True]:
                    yield pytest.param(earlier, ender, order, fail_first,
                                       id=f"{earlier}-{ender}-{order}{'-first_failed' if fail_first else ''}")


@pytest.mark.parametrize("earlier, ender, order, fail_first", list(cases()))
def test_a_workflow_root_ends_once_every_effect_it_published_is_answered(earlier, ender, order, fail_first):
    h = Host(MEMORY_WF)
    last = root_with_earlier_effects(h, earlier, dynamic=ender == "dynamic_close")
    end = last_completes(OTHER[earlier]) if ender == "last_completion_with_requests" else ENDERS[ender]
    step, status, last_listed = end(h, last)
    assert "terminal" not in step["disposition"]
    assert_held(h, step)
    # Meanwhile a signal starts nothing, and the node lists wait in the held end.
    assert kinds_of(h.step(signal("look", delivery="d9", signal_id="s9"))) == []
    terminal = answer_all(h, pending(h), order, fail_first)
    n = len(EARLIER[earlier]) + 1
    completed_nodes = [f"n{i}" for i in range(n if last_listed else n - 1)]
    assert terminal["kind"] == "workflow"
    assert terminal["outcome"]["status"] == status
    assert terminal["outcome"]["completed_nodes"] == completed_nodes
    check_every_restore(h)


# ---- what else a workflow root's end can wait for ----

def test_a_run_whose_only_child_reports_before_its_launch_answer_ends_at_that_answer():
    h = Host(MEMORY_WF)
    spawn = only_effect(start_root_workflow(h, node("a", "x")))
    [a] = spawn["effect"]["tasks"]
    step = h.step(child_done(a, output="a done"))
    assert len(observed(step, "workflow_completed")) == 1
    assert_held(h, step)
    assert [e["effect"]["kind"] for e in pending(h)] == ["spawn_tasks"]
    step = h.step(spawned(spawn["effect_id"], started(a)))
    assert step["disposition"]["terminal"]["outcome"] == {"workflow_id": "op:workflow:1", "status": "completed",
                                                          "completed_nodes": ["a"]}
    check_every_restore(h)


def test_a_run_whose_child_reports_while_its_preemption_is_out_ends_at_the_preemptions_answer():
    h = Host(MEMORY_WF)
    _, [a] = launch_all(h, start_root_workflow(h, node("a", "x")))
    preempt = only_effect(h.step(signal("stop", urgency="critical")))
    step = h.step(child_done(a, output="a done"))
    assert len(observed(step, "workflow_completed")) == 1
    assert_held(h, step)
    step = h.step(preempted(preempt, {"status": "already_finished"}))
    assert step["disposition"]["terminal"]["outcome"] == {"workflow_id": "op:workflow:1", "status": "completed",
                                                          "completed_nodes": ["a"]}
    check_every_restore(h)


def test_nodes_appended_while_the_end_is_held_are_refused():
    h = Host(MEMORY_WF)
    last = root_with_earlier_effects(h, "write")
    assert_held(h, h.step(child_done(last, output="done")))
    assert h.refused(host({"kind": "append_workflow_nodes", "nodes": [node("late", "y")]})) == {
        "code": "invalid_authority", "message": "dynamic workflow nodes may only be appended to an active root workflow"}


# ---- an agent root's end while a child's write is out ----

AGENT_MEMORY = dict(agent_config("start_workflow"), memory_access={"binding_id": "mem", "capabilities": {
    "read": True, "write": True}})


def agent_with_a_write_out(config):
    """An agent's nested run of one node whose child asks for a memory write as it completes:
    the run's end publishes the write beside the turn's provider call."""
    h = Host(config)
    first = only_effect(h.step({"kind": "start_operation", "entry": {"kind": "agent", "task": {"goal": "g"}},
                                "initial_context": {}}))
    spec = {"name": "w", "nodes": [node("a", "x")]}
    _, [a] = launch_all(h, h.step(resolve(first["effect_id"], completed("", [call("w1", "start_workflow", spec)]))))
    step = h.step(child_done(a, output="a done", requests=[WRITE]))
    assert sorted(kinds_of(step)) == ["call_provider", "persist_memory"]
    return h, h.pending("persist_memory")[0], h.pending("call_provider")[0]


@pytest.mark.parametrize("limit", [None, 1], ids=["final_answer", "turn_limit"])
@pytest.mark.parametrize("receipt", ["succeeded", "failed"])
def test_an_agent_root_ends_once_its_childs_write_is_answered(limit, receipt):
    config = AGENT_MEMORY if limit is None else dict(AGENT_MEMORY, execution_policy={"max_turns": limit})
    h, write, provider = agent_with_a_write_out(config)
    answer = completed("all done")
    if limit is not None:
        # One more round of tools reaches the limit; the last, tool-less call's answer ends
        # the root whatever it asks for.
        tools = only_effect(h.step(resolve(provider["effect_id"], completed("", [call("s1")], "tool_use"))))
        provider = only_effect(h.step(resolve(tools["effect_id"], tools_result(inline("s1")))))
        assert provider["effect"].get("tools", []) == []
        answer = completed("all done", [call("z1")], "tool_use")
    step = h.step(resolve(provider["effect_id"], answer))
    assert_held(h, step)
    # Meanwhile the turn is held: a signal calls no model.
    assert kinds_of(h.step(signal("look", delivery="d9", signal_id="s9"))) == []
    step = h.step(resolve(write["effect_id"], ANSWERS["persist_memory"] if receipt == "succeeded" else FAILURE))
    assert observed(step, "memory_written" if receipt == "succeeded" else "memory_write_failed")
    terminal = step["disposition"]["terminal"]
    assert terminal["kind"] == "agent"
    assert terminal["result"]["termination"] == ("completed" if limit is None else "max_turns")
    assert terminal["result"]["final_message"]["content"] == "all done"
    assert h.kernel.lifecycle() == "completed"
    check_every_restore(h)


# ---- a cancel, a failure and the deadline end at once ----

def test_a_cancel_ends_a_workflow_root_at_once_while_an_earlier_write_is_out():
    h = Host(MEMORY_WF)
    root_with_earlier_effects(h, "write")
    step = h.step(host({"kind": "cancel", "reason": "user", "pending_call_ids": []}))
    assert step["disposition"]["terminal"]["kind"] == "cancelled"
    check_every_restore(h)


def test_a_failed_provider_call_ends_an_agent_root_at_once_while_a_write_is_out():
    h, _, provider = agent_with_a_write_out(AGENT_MEMORY)
    step = h.step(resolve(provider["effect_id"], failed()))
    assert step["disposition"]["terminal"]["kind"] == "failed"
    check_every_restore(h)


@pytest.mark.parametrize("passed", ["at_the_end", "while_it_is_held", "answered_past_it"])
@pytest.mark.parametrize("root", ["agent", "workflow"])
def test_the_deadline_ends_an_operation_whose_end_would_be_held(root, passed):
    """An end that would be held at or past the deadline, or is held when it passes, ends
    with the deadline's terminal; an end whose last effect is answered by the first input
    past it writes its own (that input is applied first)."""
    if root == "agent":
        h, write, provider = agent_with_a_write_out(AGENT_MEMORY)
        ending = resolve(provider["effect_id"], completed("all done"))
    else:
        h = Host(MEMORY_WF)
        ending = child_done(root_with_earlier_effects(h, "write"), output="done")
        [write] = pending(h)
    if passed == "at_the_end":
        deadline(h, h.n + 12)  # the input after this command is observed at the deadline
        step = h.step(ending)
    else:
        assert_held(h, h.step(ending))
        deadline(h, h.n + 12)
        late = signal("late", delivery="d9", signal_id="s9")
        step = h.step(late if passed == "while_it_is_held" else resolve(write["effect_id"], ANSWERS["persist_memory"]))
    terminal = step["disposition"]["terminal"]
    if passed == "answered_past_it":
        assert observed(step, "memory_written")
        if root == "agent":
            assert (terminal["kind"], terminal["result"]["termination"]) == ("agent", "completed")
        else:
            assert (terminal["kind"], terminal["outcome"]["status"]) == ("workflow", "completed")
    elif root == "agent":
        assert (terminal["kind"], terminal["result"]["termination"]) == ("agent", "deadline")
    else:
        assert (terminal["kind"], terminal["reason"]) == ("cancelled", "deadline")
    check_every_restore(h)


# ---- a critical signal at a held end ----

def preempt_ids(effect):
    return [a["task_id"] for a in effect["effect"]["attempts"]]


@pytest.mark.parametrize("third, victims", [(None, []), ("failed", ["wf-node2"])],
                         ids=["every_child_reported", "one_child_still_runs"])
def test_a_critical_signal_at_a_workflow_roots_held_end_preempts_only_what_still_runs(third, victims):
    """Node n0 completes asking for a write that stays out; a critical signal preempts the
    others, n1 answered `already_finished` (the run is taken out), n2 `failed` when there is
    one; n1 reports. A second critical signal preempts only a child the end still waits for:
    with none, it publishes nothing, and the end still waits only for the write."""
    h = Host(MEMORY_WF)
    nodes = [node(f"n{i}", "x") for i in range(3 if third else 2)]
    _, tasks = launch_all(h, start_root_workflow(h, *nodes))
    tasks = sorted(tasks, key=lambda t: t["node_id"])
    assert kinds_of(h.step(child_done(tasks[0], output="done", requests=[WRITE]))) == ["persist_memory"]
    preempt = only_effect(h.step(signal("stop", urgency="critical")))
    answers = [{"status": "already_finished"}] + ([FAILED_PREEMPTION] if third else [])
    h.step(preempted(preempt, *answers))
    assert_held(h, h.step(child_done(tasks[1], output="done")))
    step = h.step(signal("stop again", urgency="critical", delivery="d2", signal_id="s2"))
    if victims:
        again = only_effect(step)
        assert preempt_ids(again) == victims
        step = h.step(preempted(again, {"status": "preempted"}))
    assert kinds_of(step) == []
    assert_held(h, step)
    assert observed(step, "agent_preempted") == ([{"kind": "agent_preempted", "turn": 0, "agent_ids": victims,
                                                   "reason": "stop again"}] if victims else [])
    [write] = pending(h)
    terminal = h.step(resolve(write["effect_id"], ANSWERS["persist_memory"]))["disposition"]["terminal"]
    assert terminal["outcome"]["status"] == "cancelled"
    assert terminal["outcome"]["completed_nodes"] == ["n0", "n1"]
    check_every_restore(h)


FAILED_PREEMPTION = {"status": "failed", "failure": {"kind": "unknown", "message": "stuck"}}


def agent_with_a_request_out(config, request, loop_round=None):
    """`agent_with_a_write_out` with the child asking for `request` instead, the agent running
    a paced round when `loop_round` is given."""
    h = Host(config)
    entry = {"kind": "agent", "task": {"goal": "g"}}
    if loop_round is not None:
        entry["run_spec"] = {"goal": "g", "loop_round": loop_round}
    first = only_effect(h.step({"kind": "start_operation", "entry": entry, "initial_context": {}}))
    spec = {"name": "w", "nodes": [node("a", "x")]}
    _, [a] = launch_all(h, h.step(resolve(first["effect_id"], completed("", [call("w1", "start_workflow", spec)]))))
    h.step(child_done(a, output="a done", requests=[request]))
    return h, h.pending(KIND_OF[request["kind"]])[0], h.pending("call_provider")


def held_at(h, provider, ending):
    """The model's answer ends the operation while the child's request is out: at its final
    answer, at the turn limit (one more round of tools, then the last call's answer), or at
    the answer to the wrap-up call a pace decision asked for."""
    if ending == "turn_limit":
        tools = only_effect(h.step(resolve(provider["effect_id"], completed("", [call("s1")], "tool_use"))))
        provider = only_effect(h.step(resolve(tools["effect_id"], tools_result(inline("s1")))))
    elif ending == "paced":
        pace = call("p1", "pace", {"next": "stop", "reason": "enough"})
        provider = only_effect(h.step(resolve(provider["effect_id"], completed("", [pace], "tool_use"))))
    assert_held(h, h.step(resolve(provider["effect_id"], completed("all done"))))


KEPT = {"turn_limit": "max_turns", "paced": "completed"}


@pytest.mark.parametrize("ending", ["final_answer", "turn_limit", "paced"])
def test_a_critical_signal_at_an_agents_held_end(ending):
    """An end held from the model's final answer reopens the turn: the interrupt reaches the
    model at the signal's step, the write's answer is taken as usual, and the model's next
    final answer ends the operation. An end the loop decided (a turn limit, a paced round's
    wrap-up) keeps its outcome: the signal is queued and the write's answer writes the held
    terminal."""
    config = dict(AGENT_MEMORY, execution_policy={"max_turns": 1}) if ending == "turn_limit" else AGENT_MEMORY
    h, write, [provider] = agent_with_a_request_out(config, WRITE, {} if ending == "paced" else None)
    held_at(h, provider, ending)
    step = h.step(signal("stop now", urgency="critical", delivery="d9", signal_id="s9"))
    answer = resolve(write["effect_id"], ANSWERS["persist_memory"])
    if ending in KEPT:
        assert kinds_of(step) == [] and h.kernel.lifecycle() == "running"
        terminal = h.step(answer)["disposition"]["terminal"]
        assert (terminal["result"]["termination"], terminal["result"]["final_message"]["content"]) == (
            KEPT[ending], "all done")
    else:
        assert "agent_end" not in h.checkpoint()["logical_state"]["scheduler"]
        call_out = only_effect(step)
        assert "[INTERRUPT] stop now" in prompt_text(call_out)
        step = h.step(answer)
        assert observed(step, "memory_written") and step["disposition"] == {"kind": "effects"}
        terminal = h.step(resolve(call_out["effect_id"], completed("stopped")))["disposition"]["terminal"]
        assert (terminal["result"]["termination"], terminal["result"]["final_message"]["content"]) == (
            "completed", "stopped")
    assert h.kernel.lifecycle() == "completed"
    check_every_restore(h)


def test_a_critical_signal_past_the_deadline_at_an_agents_held_end_writes_the_deadlines_terminal():
    h, _, [provider] = agent_with_a_request_out(AGENT_MEMORY, WRITE)
    held_at(h, provider, "final_answer")
    deadline(h, h.n + 12)
    terminal = h.step(signal("stop now", urgency="critical", delivery="d9", signal_id="s9"))["disposition"]["terminal"]
    assert (terminal["kind"], terminal["result"]["termination"]) == ("agent", "deadline")
    check_every_restore(h)


# ---- the loop's own deadline end ----

@pytest.mark.parametrize("write", ["out", "answered"])
def test_the_loops_own_deadline_end_is_the_same_record_whether_or_not_an_effect_is_out(write):
    """The deadline passes during a tool round; the tool result's step notes
    `budget_exceeded` `wall_time` and makes the loop's last call, whose answer ends the
    operation with its `deadline` terminal and the model's message, at once."""
    h, out, [provider] = agent_with_a_request_out(AGENT_MEMORY, WRITE)
    if write == "answered":
        h.step(resolve(out["effect_id"], ANSWERS["persist_memory"]))
    tools = only_effect(h.step(resolve(provider["effect_id"], completed("", [call("s1")], "tool_use"))))
    deadline(h, h.n + 12)
    step = h.step(resolve(tools["effect_id"], tools_result(inline("s1"))))
    assert [o["budget"] for o in observed(step, "budget_exceeded")] == ["wall_time"]
    last = only_effect(step)
    step = h.step(resolve(last["effect_id"], completed("out of time")))
    assert observed(step, "budget_exceeded") == []
    terminal = step["disposition"]["terminal"]
    assert (terminal["kind"], terminal["result"]["termination"]) == ("agent", "deadline")
    assert terminal["result"]["final_message"]["content"] == "out of time"
    check_every_restore(h)
