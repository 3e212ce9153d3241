"""A nested run and its agent's turn: an open run holds the turn whatever else arrives (a
page-out's receipt, a child of an earlier run); a child that outlived its run (its
preemption failed) is a straggler, whose report is recorded and never moves the turn nor
joins a later run; the root's end takes out every live task below it; a model answer that
names one call id twice is refused. Every case restores from the checkpoint after any
input, and replays strictly, to the same later records."""
import json

import pytest

from test_driver_events import signal
from test_driver_resolve import call, completed, failed, inline, only_effect, resolve, tools_result
from test_driver_workflows import child_done, node, preempted
from test_random_host import check_prompt_well_formed
from test_workflow_endings import assert_calls_answered_in_place, observed, outcomes_by_task
from test_workflow_seams import Host, agent_config, check_every_restore, kinds_of, launch_all, start_nested

STUCK = {"status": "failed", "failure": {"kind": "unknown", "message": "stuck"}}
QUERY = {"kind": "request_memory_query", "query": {"text": "q", "kinds": []}}
SUBMIT = {"kind": "submit_workflow", "spec": {"name": "late", "nodes": [node("z", "late work")]}}


def pending_kinds(h):
    return sorted(e["effect"]["kind"] for e in json.loads(h.kernel.pending_effects_json()))


def effects(step):
    return step["disposition"].get("effects", [])


def tasks_by_id(h):
    return {t["task_id"]: t for t in h.checkpoint()["logical_state"]["scheduler"]["tasks"]}


# ---- a straggler of an ended run never moves the turn ----

def straggler_beside_a_second_run(h):
    """Run wa (a1, a2); a critical signal takes a1 out and fails for a2, so the run ends and
    a2 runs on; the turn goes on and the model starts wb (b1, b2) beside s1, which waits
    for wb's end."""
    _, [a1, a2] = launch_all(h, start_nested(h, [node("a1", "x"), node("a2", "y")]))
    preempt = only_effect(h.step(signal("stop", urgency="critical")))
    step = h.step(preempted(preempt, *outcomes_by_task(preempt, **{a1["task_id"]: {"status": "preempted"},
                                                                   a2["task_id"]: STUCK})))
    assert len(observed(step, "workflow_completed")) == 1
    provider = only_effect(step)
    spec = {"name": "wb", "nodes": [node("b1", "p"), node("b2", "q")]}
    step = h.step(resolve(provider["effect_id"], completed("", [call("w2", "start_workflow", spec), call("s1")])))
    assert kinds_of(step) == ["spawn_tasks"]
    _, [b1, b2] = launch_all(h, step)
    return a2, b1, b2


# Where the straggler's report lands among wb's ends, s1's batch and the provider call after it.
WHEN = ["before_b1", "between_b1_and_b2", "beside_the_batch", "beside_the_provider_call"]


@pytest.mark.parametrize("status", ["completed", "failed"])
@pytest.mark.parametrize("requests", [(), (QUERY,), (SUBMIT,), (QUERY, SUBMIT)],
                         ids=["no_requests", "query", "submit_workflow", "both"])
@pytest.mark.parametrize("when", WHEN)
def test_a_stragglers_report_is_recorded_and_never_moves_a_later_runs_turn(when, requests, status):
    h = Host(agent_config("start_workflow", memory=True))
    a2, b1, b2 = straggler_beside_a_second_run(h)

    def straggler_reports():
        step = h.step(child_done(a2, status=status, output="a2 ended late", requests=requests))
        assert kinds_of(step) == []
        [changed] = observed(step, "agent_process_changed")
        assert (changed["agent_id"], changed["state"]) == (a2["task_id"], "joined" if status == "completed" else "failed")
        rejected = observed(step, "control_request_rejected")
        assert [(r["operation"], r["subject"]) for r in rejected] == [("parent_request", a2["task_id"])] * len(requests)
        assert not observed(step, "workflow_completed")
        assert h.kernel.lifecycle() == "running"
        record = tasks_by_id(h)[a2["task_id"]]
        assert (record["lifecycle"], record["termination"]) == ("done", "completed" if status == "completed" else "error")

    if when == "before_b1":
        straggler_reports()
    assert kinds_of(h.step(child_done(b1, output="b1 done"))) == []
    if when == "between_b1_and_b2":
        straggler_reports()
    step = h.step(child_done(b2, output="b2 done"))
    assert len(observed(step, "workflow_completed")) == 1
    tools = only_effect(step)
    assert [c["call_id"] for c in tools["effect"]["calls"]] == ["s1"]
    if when == "beside_the_batch":
        straggler_reports()
    assert pending_kinds(h) == ["execute_tools"]
    provider = only_effect(h.step(resolve(tools["effect_id"], tools_result(inline("s1")))))
    assert provider["effect"]["kind"] == "call_provider"
    if when == "beside_the_provider_call":
        straggler_reports()
    assert pending_kinds(h) == ["call_provider"]
    assert_calls_answered_in_place(provider)
    check_prompt_well_formed(provider)
    check_every_restore(h)


# ---- a model answer names each call once ----

FETCH_CONFIG = agent_config("start_workflow", "fetch")


@pytest.mark.parametrize("calls", [
    [call("c1", "search"), call("c1", "fetch")],
    [call("c1"), call("c2"), call("c1")],
    [call("c1", "start_workflow", {"name": "w", "nodes": [node("a", "x")]}), call("c1")],
    [call("c1"), call("c1", "start_workflow", {"name": "w", "nodes": [node("a", "x")]})],
], ids=["two_tools", "apart", "syscall_first", "syscall_second"])
def test_a_model_answer_naming_one_call_twice_is_refused_and_changes_nothing(calls):
    h = Host(FETCH_CONFIG)
    first = only_effect(h.step({"kind": "start_operation", "entry": {"kind": "agent", "task": {"goal": "g"}},
                                "initial_context": {}}))
    fault = h.refused(resolve(first["effect_id"], completed("", calls)))
    assert fault == {"code": "invalid_authority",
                     "message": "the model's message names call c1 twice; a call id names one call"}
    # The provider call is still the one out; the host answers it as failed.
    assert pending_kinds(h) == ["call_provider"]
    step = h.step(resolve(first["effect_id"], failed("transport_exhausted", "bad reply")))
    assert step["disposition"]["kind"] == "terminal"
    check_every_restore(h)


# ---- an open run holds the turn against a page-out's receipt ----

PAGE_OUT_SUPPORT = ["call_provider", "execute_tools", "load_payload", "spawn_tasks", "preempt_tasks",
                    "archive_page_out"]
PRESSED = dict(agent_config("start_workflow", "write"), host_effect_support={"supported": PAGE_OUT_SUPPORT},
               execution_policy={"max_context_tokens": 1500, "max_turns": 40},
               governance_policy={"rules": [{"tool_pattern": "write", "action": "deny"}]})
RECEIPT_ANSWERS = ["archived", "failed"]


def nested_run_beside_a_page_out():
    """Tool rounds with long results, then a long answer [write (denied), start_workflow w1]
    whose step compacts: the step publishes w1's launch and the page-out."""
    for rounds in range(8):
        h = Host(PRESSED)
        provider = only_effect(h.step({"kind": "start_operation", "entry": {"kind": "agent", "task": {"goal": "g"}},
                                       "initial_context": {}}))
        for n in range(rounds):
            batch = only_effect(h.step(resolve(provider["effect_id"], completed("", [call("s%d" % n, "search", {"q": n})]))))
            provider = only_effect(h.step(resolve(batch["effect_id"], tools_result(
                inline("s%d" % n, " ".join("w%d-%d" % (n, i) for i in range(120)))))))
        spec = {"name": "w", "nodes": [node("a", "x")]}
        step = h.step(resolve(provider["effect_id"], completed(
            " ".join("n%d" % i for i in range(150)), [call("x1", "write"), call("w1", "start_workflow", spec)])))
        if sorted(kinds_of(step)) == ["archive_page_out", "spawn_tasks"]:
            return h, step
    pytest.fail("no compaction wanted to archive")


def receipt(h, page_out, answer):
    if answer == "failed":
        return h.step(resolve(page_out["effect_id"], failed("storage_unavailable", "down")))
    effect = page_out["effect"]
    return h.step(resolve(page_out["effect_id"], {"status": "succeeded", "result": {"kind": "page_out_archived",
        "receipt": {"handle_id": effect["handle_id"], "payload_ref": "archive-1",
                    "digest": effect["payload"]["digest"], "original_size": effect["payload"]["original_size"]}}}))


@pytest.mark.parametrize("answer", RECEIPT_ANSWERS)
@pytest.mark.parametrize("order", ["before_the_launch", "while_the_run_runs", "after_the_runs_end"])
def test_a_page_outs_receipt_records_the_page_out_and_leaves_the_turn_to_the_run(order, answer):
    h, step = nested_run_beside_a_page_out()
    [page_out] = [e for e in effects(step) if e["effect"]["kind"] == "archive_page_out"]
    noted = "page_out_archived" if answer == "archived" else "page_out_archive_failed"
    if order == "before_the_launch":
        assert kinds_of(receipt(h, page_out, answer)) == []
    _, [a] = launch_all(h, step)
    if order == "while_the_run_runs":
        step = receipt(h, page_out, answer)
        assert kinds_of(step) == []
        assert observed(step, noted)
    assert h.kernel.lifecycle() == "running"
    step = h.step(child_done(a, output="a done"))
    assert len(observed(step, "workflow_completed")) == 1
    if order == "after_the_runs_end":
        # The page-out still holds the call the run's end would make; its receipt makes it.
        assert kinds_of(step) == []
        assert pending_kinds(h) == ["archive_page_out"]
        step = receipt(h, page_out, answer)
        assert observed(step, noted)
    provider = only_effect(step)
    assert provider["effect"]["kind"] == "call_provider"
    assert "[sub-agent wf-node0] a done" in json.dumps(provider["effect"]["context"])
    assert_calls_answered_in_place(provider)
    check_every_restore(h)


@pytest.mark.parametrize("answer", RECEIPT_ANSWERS)
@pytest.mark.parametrize("preemption", ["preempted", "already_finished", "failed"])
def test_a_preemption_answered_while_a_page_out_holds_the_call_leaves_the_call_to_its_receipt(preemption, answer):
    """The run a preemption takes out is over for the turn, but the page-out still out holds
    the call the turn would make next: its receipt makes it, not the preemption's answer."""
    h, step = nested_run_beside_a_page_out()
    [page_out] = [e for e in effects(step) if e["effect"]["kind"] == "archive_page_out"]
    _, [a] = launch_all(h, step)
    preempt = only_effect(h.step(signal("stop", urgency="critical")))
    outcome = ({"status": "failed", "failure": {"kind": "unknown", "message": "stuck"}} if preemption == "failed"
               else {"status": preemption})
    step = h.step(preempted(preempt, outcome))
    if preemption == "failed":
        # The run still runs: its child's end continues the turn, still held by the page-out.
        assert kinds_of(step) == []
        step = h.step(child_done(a, output="a done"))
    assert len(observed(step, "workflow_completed")) == 1
    assert kinds_of(step) == []
    assert pending_kinds(h) == ["archive_page_out"]
    provider = only_effect(receipt(h, page_out, answer))
    assert provider["effect"]["kind"] == "call_provider"
    assert_calls_answered_in_place(provider)
    check_every_restore(h)


# ---- the root's end takes out every live task below it ----

# How the root ends: the model's final answer, or a provider call failed for good.
ROOT_ENDS = {"final_answer": (completed("final"), "agent"),
             "provider_failed": (failed("transport_exhausted", "down"), "failed")}


@pytest.mark.parametrize("end", sorted(ROOT_ENDS))
@pytest.mark.parametrize("answer", ["failed", "already_finished"])
@pytest.mark.parametrize("straggler", ["grandchild", "child"])
def test_an_agent_roots_end_takes_out_every_live_task_below_it(straggler, answer, end):
    """Nodes a, b (needs a), c: a completes and b launches under it; a critical signal takes
    the run out while one of b (a finished child's child) and c (the root's own) runs on,
    its preemption failed or answered already finished; the root's end takes it out and
    closes its attempt."""
    h = Host(agent_config("start_workflow"))
    _, [a, c] = launch_all(h, start_nested(h, [node("a", "x"), node("b", "y", ["a"]), node("c", "z")]))
    _, [b] = launch_all(h, h.step(child_done(a, output="a done")))
    assert tasks_by_id(h)[b["task_id"]]["parent_task_id"] == a["task_id"]
    survivor, other = (b, c) if straggler == "grandchild" else (c, b)
    preempt = only_effect(h.step(signal("stop", urgency="critical")))
    outlived = STUCK if answer == "failed" else {"status": "already_finished"}
    provider = only_effect(h.step(preempted(preempt, *outcomes_by_task(
        preempt, **{survivor["task_id"]: outlived, other["task_id"]: {"status": "preempted"}}))))
    assert tasks_by_id(h)[survivor["task_id"]]["lifecycle"] == "running"
    assert [t["task_id"] for t in h.checkpoint()["logical_state"]["scheduler"]["attempts"]] == [survivor["task_id"]]
    outcome, terminal = ROOT_ENDS[end]
    step = h.step(resolve(provider["effect_id"], outcome))
    assert step["disposition"]["terminal"]["kind"] == terminal
    tasks = tasks_by_id(h)
    assert [t for t in tasks.values() if t["lifecycle"] != "done"] == []
    assert (tasks[survivor["task_id"]]["termination"], tasks[a["task_id"]]["termination"]) == ("user_abort", "completed")
    assert h.checkpoint()["logical_state"]["scheduler"].get("attempts", []) == []
    check_every_restore(h)
