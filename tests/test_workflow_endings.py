"""How a workflow run ends where it meets the rest of the operation: a nested run that ends
in the step that starts it, a workflow root whose last completion asks its parent for
effects, a workflow root whose run a preemption takes out while a child runs on, and a
deadline that passes while a run is open. Every case restores from the checkpoint after
any input, and replays strictly, to the same later records."""
import pytest

from test_driver_events import signal
from test_driver_resolve import call, completed, inline, only_effect, resolve, tools_result
from test_driver_workflows import child_done, host, node, preempted, spawned, started
from test_workflow_seams import (WF_CONFIG, Host, agent_config, check_every_restore, kinds_of, launch_all, launches,
                                 start_nested, start_root_workflow)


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

