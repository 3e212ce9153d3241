"""The tool round of a model response, end to end through `_CanonicalKernel.prepare`: calls
outside the advertised toolset, the repeat fuse's deny and terminate, governance denials and
the user's approvals, the pace tool with its clamping, and the criteria gate."""
import json

import pytest

import _kernel_probe as probe
from test_driver_resolve import Loop, call, completed, inline, only_effect, resolve, tools_result


def tool(name):
    return {"name": name, "description": name + " things", "parameters": {"type": "object"}}


SUPPORTED = ["call_provider", "execute_tools", "load_payload", "request_approval"]
# `publish` is in the catalog but offered to nobody: only the stable core tools are advertised.
BASE = {"host_effect_support": {"supported": SUPPORTED},
        "tool_catalog": [tool("search"), tool("fetch"), tool("lookup"), tool("publish")],
        "feature_policy": {"stable_core_tool_ids": ["search", "fetch", "lookup"]}}


def config(**sections):
    return dict(BASE, **sections)


def agent(conf=BASE, criteria=(), loop_round=None):
    loop = Loop(conf, probe._CanonicalKernel())
    entry = {"kind": "agent", "task": {"goal": "find it", "criteria": list(criteria)}}
    if loop_round is not None:
        entry["run_spec"] = {"goal": "find it", "loop_round": loop_round}
    return loop, only_effect(loop.step({"kind": "start_operation", "entry": entry, "initial_context": {}}))


def of_kind(step, *names):
    return [o for o in step.get("observations", []) if o["kind"] in names]


def offered_tools(provider):
    return [t["name"] for t in provider["effect"].get("tools", [])]


def results_in(provider):
    """The tool results the next prompt shows, by call id."""
    return {t["tool_call_id"]: (t["content"], t.get("is_error", False))
            for t in provider["effect"]["context"]["turns"] if t.get("tool_call_id")}


def prompt_text(provider):
    return json.dumps(provider["effect"]["context"], ensure_ascii=False)


def quoted(text):
    """`text` as it stands inside a JSON string."""
    return json.dumps(text, ensure_ascii=False)[1:-1]


NOT_OFFERED = "Tool '{}' is not part of this run's toolset. Choose from the tools listed in your tools schema."


def test_only_advertised_tools_are_run():
    loop, provider = agent()
    assert offered_tools(provider) == ["search", "fetch", "lookup"]
    step = loop.step(resolve(provider["effect_id"], completed("", [call("p1", "publish"), call("s1"),
                                                                    call("n1", "nope")])))
    tools = only_effect(step)
    assert [c["call_id"] for c in tools["effect"]["calls"]] == ["s1"]
    step = loop.step(resolve(tools["effect_id"], tools_result(inline("s1", "found"))))
    # The refusals join the batch's results in the next prompt.
    assert results_in(only_effect(step)) == {"p1": (NOT_OFFERED.format("publish"), True),
                                             "s1": ("found", False),
                                             "n1": (NOT_OFFERED.format("nope"), True)}


def test_a_response_with_only_unadvertised_tools_is_answered_at_once():
    loop, provider = agent()
    step = loop.step(resolve(provider["effect_id"], completed("", [call("p1", "publish")])))
    provider = only_effect(step)
    assert provider["effect"]["kind"] == "call_provider"
    assert results_in(provider) == {"p1": (NOT_OFFERED.format("publish"), True)}


REPEATED = ("not executed: this exact call (same tool, same arguments) has been issued {}x consecutively with no new "
            "outcome \u2014 do something DIFFERENT: change the arguments, use another tool, or report the task state "
            "as it stands")
FUSE = config(execution_policy={"repeat_fuse": {"enabled": True, "deny_after": 2, "terminate_after": 3}})


def run_tools(loop, provider, *calls):
    """One response whose calls run; the step after their results."""
    tools = only_effect(loop.step(resolve(provider["effect_id"], completed("", list(calls)))))
    assert tools["effect"]["kind"] == "execute_tools"
    return loop.step(resolve(tools["effect_id"], tools_result(*[inline(c["call_id"]) for c in calls])))


def test_the_repeat_fuse_denies_then_terminates():
    loop, provider = agent(FUSE)
    provider = only_effect(run_tools(loop, provider, call("c1")))
    signature = 'search({"q":"x"})'

    step = loop.step(resolve(provider["effect_id"], completed("", [call("c2")])))
    assert of_kind(step, "repeat_fuse_tripped") == [{"kind": "repeat_fuse_tripped", "turn": 1,
                                                     "signature": signature, "count": 2, "action": "deny"}]
    provider = only_effect(step)
    assert provider["effect"]["kind"] == "call_provider"
    assert results_in(provider)["c2"] == (REPEATED.format(2), True)

    step = loop.step(resolve(provider["effect_id"], completed("", [call("c3")])))
    assert of_kind(step, "repeat_fuse_tripped") == [{"kind": "repeat_fuse_tripped", "turn": 2,
                                                     "signature": signature, "count": 3, "action": "terminate"}]
    provider = only_effect(step)
    assert results_in(provider)["c3"] == (REPEATED.format(3), True)
    assert quoted(f"[NO-PROGRESS] `{signature}` was re-issued 3x consecutively with no new outcome. The run is "
                  "terminating. Report what was accomplished and what remains, in plain text.") in prompt_text(provider)
    assert loop.kernel.lifecycle() == "running"

    # The model's next response ends the root, whatever it holds.
    step = loop.step(resolve(provider["effect_id"], completed("", [call("c4", "fetch")])))
    result = step["disposition"]["terminal"]["result"]
    assert result["termination"] == "no_progress"
    assert loop.kernel.lifecycle() == "completed"


def test_other_arguments_reset_the_streak():
    loop, provider = agent(FUSE)
    provider = only_effect(run_tools(loop, provider, call("c1")))
    provider = only_effect(run_tools(loop, provider, call("c2", arguments={"q": "y"})))
    step = loop.step(resolve(provider["effect_id"], completed("", [call("c3", arguments={"q": "y"})])))
    assert [o["count"] for o in of_kind(step, "repeat_fuse_tripped")] == [2]


def test_kernel_tools_alone_never_trip_the_fuse():
    loop, provider = agent(config(execution_policy={"repeat_fuse": {"enabled": True, "deny_after": 1,
                                                                    "terminate_after": 2}},
                                  feature_policy={"stable_core_tool_ids": ["search"], "plan_tool_enabled": True}))
    for n in range(3):
        step = loop.step(resolve(provider["effect_id"], completed("", [call(f"u{n}", "update_plan",
                                                                             {"progress": "same"})])))
        assert of_kind(step, "repeat_fuse_tripped") == []
        provider = only_effect(step)


# ---- governance and the user's approval ----

GOVERNED = config(governance_policy={"rules": [{"tool_pattern": "search", "action": "ask_user"},
                                               {"tool_pattern": "fetch", "action": "deny"}]})
ASKED = "permission denied: tool 'search' requires user approval"


def approval_for(loop, provider, *calls):
    step = loop.step(resolve(provider["effect_id"], completed("", list(calls))))
    effect = only_effect(step)
    assert effect["effect"]["kind"] == "request_approval"
    return step, effect


def approve(effect_id, approved=(), denied=()):
    return resolve(effect_id, {"status": "succeeded", "result": {
        "kind": "approval", "approved_call_ids": list(approved), "denied_call_ids": list(denied)}})


def test_denied_asked_and_allowed_calls_in_one_response():
    loop, provider = agent(GOVERNED)
    step, effect = approval_for(loop, provider, call("f1", "fetch"), call("s1"), call("l1", "lookup"))
    assert effect["effect"]["requests"] == [{"call_id": "s1", "tool_name": "search", "arguments": {"q": "x"},
                                             "reason": "tool 'search' requires user approval"}]
    assert of_kind(step, "suspended") == [{"kind": "suspended", "turn": 0, "reason": "ask_user",
                                           "pending_calls": ["s1"]}]
    # Neither approved nor denied: the awaited call is denied, the allowed one runs alone.
    step = loop.step(approve(effect["effect_id"]))
    assert of_kind(step, "tool_gated", "resumed") == [
        {"kind": "tool_gated", "turn": 0, "call_id": "s1", "tool": "search",
         "reason": "tool 'search' requires user approval"},
        {"kind": "resumed", "turn": 0}]
    tools = only_effect(step)
    assert [c["call_id"] for c in tools["effect"]["calls"]] == ["l1"]
    step = loop.step(resolve(tools["effect_id"], tools_result(inline("l1", "looked up"))))
    assert results_in(only_effect(step)) == {
        "f1": ("permission denied: tool 'fetch' denied by rule 'fetch'", True),
        "s1": (ASKED, True),
        "l1": ("looked up", False)}


def test_an_approved_call_runs_and_one_in_neither_list_is_denied():
    loop, provider = agent(GOVERNED)
    _, effect = approval_for(loop, provider, call("a1", arguments={"q": "a"}), call("c1", arguments={"q": "c"}))
    step = loop.step(approve(effect["effect_id"], approved=["c1"], denied=[]))
    assert of_kind(step, "resumed") == [{"kind": "resumed", "turn": 0, "approved": ["c1"]}]
    assert [o["call_id"] for o in of_kind(step, "tool_gated")] == ["a1", "c1"]
    tools = only_effect(step)
    assert [c["call_id"] for c in tools["effect"]["calls"]] == ["c1"]
    step = loop.step(resolve(tools["effect_id"], tools_result(inline("c1", "ok"))))
    assert results_in(only_effect(step)) == {"a1": (ASKED, True), "c1": ("ok", False)}


# An answer the request did not ask for is a host's mistake: it is refused whole, and the
# kernel is as it was, so the host can answer again.
@pytest.mark.parametrize("approved, denied, detail", [
    (["c1", "ghost"], [], "names call ghost, which the approval did not ask about"),
    ([], ["ghost"], "names call ghost, which the approval did not ask about"),
    # A call governance allowed was not asked about either.
    (["l1"], [], "names call l1, which the approval did not ask about"),
    (["c1"], ["c1"], "names call c1 as both approved and denied"),
    ([], ["a1", "c1", "a1"], "names call a1 twice"),
    (["c1", "c1"], [], "names call c1 twice"),
])
def test_an_approval_that_does_not_answer_the_request_is_refused(approved, denied, detail):
    loop, provider = agent(GOVERNED)
    _, effect = approval_for(loop, provider, call("a1", arguments={"q": "a"}), call("c1", arguments={"q": "c"}),
                             call("l1", "lookup"))
    before = probe.kernel_copy(loop.kernel)
    f = loop.refused(approve(effect["effect_id"], approved=approved, denied=denied))
    assert f == {"code": "unexpected_effect_outcome",
                 "message": "approval outcome for effect %s %s" % (effect["effect_id"], detail)}
    assert probe.kernel_state_equal(loop.kernel, before)
    # The genuine answer is accepted afterwards.
    tools = only_effect(loop.step(approve(effect["effect_id"], approved=["c1"], denied=["a1"])))
    assert [c["call_id"] for c in tools["effect"]["calls"]] == ["c1", "l1"]


def test_every_awaited_call_denied_goes_straight_to_the_next_turn():
    loop, provider = agent(GOVERNED)
    _, effect = approval_for(loop, provider, call("s1"), call("f1", "fetch"))
    step = loop.step(approve(effect["effect_id"], denied=["s1"]))
    assert of_kind(step, "resumed") == [{"kind": "resumed", "turn": 0, "denied": ["s1"]}]
    # The approval's observations come before the nested step's.
    kinds = [o["kind"] for o in step["observations"]]
    assert kinds[:2] == ["tool_gated", "resumed"]
    provider = only_effect(step)
    assert provider["effect"]["kind"] == "call_provider"
    assert results_in(provider) == {"s1": (ASKED, True),
                                    "f1": ("permission denied: tool 'fetch' denied by rule 'fetch'", True)}
    assert loop.kernel.lifecycle() == "running"


def test_an_approval_is_consumed_once():
    loop, provider = agent(GOVERNED)
    _, effect = approval_for(loop, provider, call("s1"))
    loop.step(approve(effect["effect_id"], approved=["s1"]))
    before = probe.kernel_copy(loop.kernel)
    f = loop.refused(approve(effect["effect_id"], denied=["s1"]))
    assert f["code"] == "unexpected_effect_outcome"
    assert probe.kernel_state_equal(loop.kernel, before)


# ---- pace ----

def pace(call_id="p1", **arguments):
    return call(call_id, "pace", arguments)


@pytest.mark.parametrize("loop_round, arguments, decision, acknowledged", [
    ({"min_sleep_ms": "1000", "max_sleep_ms": "800"}, {"next": "sleep", "delay_ms": 500, "reason": "waiting"},
     {"action": "sleep", "delay_ms": 800, "reason": "waiting", "coerced_from": "sleep 500ms (clamped)"},
     "sleep 800ms"),
    ({}, {"next": "sleep"}, {"action": "sleep", "delay_ms": 60000, "reason": ""}, "sleep 60000ms"),
    ({"min_sleep_ms": "1000"}, {"next": "sleep", "delay_ms": 2000}, {"action": "sleep", "delay_ms": 2000, "reason": ""},
     "sleep 2000ms"),
    ({"min_sleep_ms": "1000"}, {"next": "sleep", "delay_ms": 10},
     {"action": "sleep", "delay_ms": 1000, "reason": "", "coerced_from": "sleep 10ms (clamped)"}, "sleep 1000ms"),
    # A negative or fractional delay counts as none given: the minimum, else 60000, is requested.
    ({"min_sleep_ms": "1000"}, {"next": "sleep", "delay_ms": -5}, {"action": "sleep", "delay_ms": 1000, "reason": ""},
     "sleep 1000ms"),
    ({"max_sleep_ms": "800"}, {"next": "sleep", "delay_ms": 2.5},
     {"action": "sleep", "delay_ms": 800, "reason": "", "coerced_from": "sleep 60000ms (clamped)"}, "sleep 800ms"),
    ({"max_rounds": 1}, {"next": "continue"},
     {"action": "stop", "reason": "", "coerced_from": "continue (max_rounds=1)"}, "stop"),
    ({"max_rounds": 2}, {"next": "continue"}, {"action": "continue", "reason": ""}, "continue"),
    ({}, {"next": "stop", "reason": "all done"}, {"action": "stop", "reason": "all done"}, "stop"),
])
def test_an_accepted_pace_ends_the_round_with_its_decision(loop_round, arguments, decision, acknowledged):
    loop, provider = agent(loop_round=loop_round)
    assert offered_tools(provider)[-1] == "pace"
    step = loop.step(resolve(provider["effect_id"], completed("", [pace(**arguments), call("s1")])))
    assert of_kind(step, "round_paced") == [{"kind": "round_paced", "turn": 0, "round": 1, "decision": decision}]
    provider = only_effect(step)
    assert results_in(provider) == {
        "p1": (f"pace acknowledged: {acknowledged} \u2014 wrap up with a brief round report.", False),
        "s1": ("not executed: superseded by pace \u2014 the round is ending", False)}
    # The model's round report ends the root, and the decision travels in the terminal.
    step = loop.step(resolve(provider["effect_id"], completed("the round report")))
    result = step["disposition"]["terminal"]["result"]
    assert result["termination"] == "completed"
    expected = dict(decision)
    if "delay_ms" in expected:
        expected["delay_ms"] = str(expected["delay_ms"])
    assert result["pace_decision"] == expected


@pytest.mark.parametrize("arguments, shown", [({"next": "Stop"}, '"Stop"'), ({}, '""'), ({"next": 3}, '""')])
def test_a_pace_with_a_bad_next_is_rejected_and_the_round_goes_on(arguments, shown):
    loop, provider = agent(loop_round={})
    step = loop.step(resolve(provider["effect_id"], completed("", [pace(**arguments)])))
    assert of_kind(step, "round_paced") == []
    provider = only_effect(step)
    assert results_in(provider) == {"p1": ("pace rejected: next must be continue|sleep|stop", False)}
    notice = (f"Action `pace` was not allowed (invalid pace next={shown} (expected continue|sleep|stop)). "
              "Please choose a different approach.")
    assert quoted(notice) in prompt_text(provider)
    # No decision was recorded: a final answer ends the root with the loop's default.
    step = loop.step(resolve(provider["effect_id"], completed("done")))
    assert step["disposition"]["terminal"]["result"]["pace_decision"] == {
        "action": "stop", "reason": "default_action: stop (no pace call this round)"}


def test_without_a_loop_round_pace_is_an_ordinary_call():
    loop, provider = agent()
    assert "pace" not in offered_tools(provider)
    step = loop.step(resolve(provider["effect_id"], completed("", [pace(next="stop")])))
    assert of_kind(step, "round_paced") == []
    # It passes the toolset check like the kernel's own tools and runs as the host's call.
    tools = only_effect(step)
    assert tools["effect"] == {"kind": "execute_tools", "calls": [
        {"call_id": "p1", "name": "pace", "arguments": {"next": "stop"}}]}


# ---- the criteria gate ----

CRITERIA = ["tests pass", "docs written"]


def test_the_criteria_gate_holds_the_first_final_answer():
    loop, provider = agent(criteria=CRITERIA)
    step = loop.step(resolve(provider["effect_id"], completed("done")))
    assert of_kind(step, "criteria_gate_fired") == [{"kind": "criteria_gate_fired", "turn": 0, "criteria": CRITERIA}]
    provider = only_effect(step)
    assert quoted("[CRITERIA CHECK] You are about to finish. Verify each acceptance criterion first: tests pass | docs "
                  "written. If any is NOT met, continue working on it now. If all are met, give the final answer.") in \
        prompt_text(provider)
    # The gate fires once: the next final answer ends the root.
    step = loop.step(resolve(provider["effect_id"], completed("really done")))
    result = step["disposition"]["terminal"]["result"]
    assert (result["termination"], result["final_message"]["content"]) == ("completed", "really done")
    assert of_kind(step, "criteria_gate_fired") == []


@pytest.mark.parametrize("conf, criteria", [
    (config(execution_policy={"criteria_gate_enabled": False}), CRITERIA),
    (BASE, []),
])
def test_without_the_gate_or_criteria_a_final_answer_ends_the_root(conf, criteria):
    loop, provider = agent(conf, criteria=criteria)
    step = loop.step(resolve(provider["effect_id"], completed("done")))
    assert step["disposition"]["terminal"]["result"]["termination"] == "completed"


def test_the_criteria_gate_holds_the_first_pace_stop():
    loop, provider = agent(criteria=CRITERIA, loop_round={"max_rounds": 1})
    # A continue coerced to stop meets the gate as well, and its coercion is dropped.
    step = loop.step(resolve(provider["effect_id"], completed("", [pace(next="continue")])))
    assert of_kind(step, "criteria_gate_fired") == [{"kind": "criteria_gate_fired", "turn": 0, "criteria": CRITERIA}]
    assert of_kind(step, "round_paced") == []
    provider = only_effect(step)
    assert results_in(provider)["p1"] == (
        "pace(stop) noted \u2014 verify the acceptance criteria first, then pace again.", False)
    assert quoted("[CRITERIA CHECK] You proposed stopping the loop. Verify each acceptance criterion first: tests pass | "
                  "docs written. If any is NOT met, continue working (or pace(continue)). If all are met, call "
                  "pace(stop) again.") in prompt_text(provider)

    step = loop.step(resolve(provider["effect_id"], completed("", [pace("p2", next="stop")])))
    assert of_kind(step, "criteria_gate_fired") == []
    assert of_kind(step, "round_paced") == [{"kind": "round_paced", "turn": 0, "round": 1,
                                             "decision": {"action": "stop", "reason": ""}}]
