"""Milestone outcomes through `_CanonicalKernel.prepare`: the verdict of an
`evaluate_milestone` effect blocks or advances the contract's phases, and the failed
`evaluate_milestone`, `request_approval` and `load_payload` outcomes each take their own
path."""
import json

import pytest

import _kernel_probe as probe
from test_driver_resolve import CONFIG, TOOLS, Loop, call, completed, failed, only_effect, resolve, tools_result

PUBLISH = {"name": "publish", "description": "publish it", "parameters": {"type": "object"}}
CONTRACT = {"contract_id": "c1", "phases": [{"phase_id": "draft", "unlocks": ["publish"]},
                                            {"phase_id": "review"}]}
MILESTONES = dict(CONFIG, tool_catalog=TOOLS + [PUBLISH], verification_contracts=[CONTRACT],
                  host_effect_support={"supported": ["call_provider", "execute_tools", "load_payload",
                                                     "evaluate_milestone"]})


def under_contract():
    loop = Loop(MILESTONES, probe._CanonicalKernel())
    step = loop.step({"kind": "start_operation", "entry": {
        "kind": "agent", "task": {"goal": "write it"}, "run_spec": {"goal": "write it", "verification_contract_id": "c1"}},
        "initial_context": {}})
    return loop, only_effect(step)


def verdict(effect_id, phase_id="draft", passed=False, **extra):
    return resolve(effect_id, {"status": "succeeded", "result": {"kind": "milestone_evaluated", "result": dict(
        {"phase_id": phase_id, "passed": passed}, **extra)}})


def evaluation(loop, provider):
    """The final answer asks the host to evaluate the current phase."""
    step = loop.step(resolve(provider["effect_id"], completed("finished")))
    effect = only_effect(step)
    assert effect["effect"]["kind"] == "evaluate_milestone"
    return effect


def of_kind(step, *names):
    return [o for o in step.get("observations", []) if o["kind"] in names]


def prompt_text(provider):
    return json.dumps(provider["effect"]["context"], ensure_ascii=False)


def test_a_final_answer_under_a_contract_asks_for_the_current_phase():
    loop, provider = under_contract()
    effect = evaluation(loop, provider)
    assert effect["effect"] == {"kind": "evaluate_milestone", "request": {"contract_id": "c1", "phase_id": "draft"}}
    assert loop.kernel.lifecycle() == "running"


@pytest.mark.parametrize("extra, reason", [
    ({"failed_criteria": ["has tests", "has docs"], "notes": "ignored when criteria are named", "score": 0.25},
     "unmet criteria: has tests; has docs"),
    ({"failed_criteria": ["has tests"]}, "unmet criteria: has tests"),
    ({"notes": "the verifier could not build it"}, "the verifier could not build it"),
    # Neither criteria nor notes: the reason is empty, not a default text.
    ({}, ""),
])
def test_a_failed_verdict_blocks_the_phase_and_the_loop_goes_on(extra, reason):
    loop, provider = under_contract()
    effect = evaluation(loop, provider)
    step = loop.step(verdict(effect["effect_id"], **extra))
    assert of_kind(step, "milestone_blocked", "milestone_advanced") == [
        {"kind": "milestone_blocked", "turn": 0, "phase_id": "draft", "reason": reason}]
    provider = only_effect(step)
    assert provider["effect"]["kind"] == "call_provider"
    assert json.dumps(f"[MILESTONE BLOCKED: draft \u2014 {reason}. Address the criteria and try again.]",
                      ensure_ascii=False)[1:-1] in prompt_text(provider)
    # The phase did not move: the next final answer asks about the same phase.
    assert evaluation(loop, provider)["effect"]["request"]["phase_id"] == "draft"


def test_a_failed_verdict_names_the_phase_the_host_named():
    loop, provider = under_contract()
    effect = evaluation(loop, provider)
    step = loop.step(verdict(effect["effect_id"], phase_id="elsewhere", notes="n"))
    assert of_kind(step, "milestone_blocked") == [
        {"kind": "milestone_blocked", "turn": 0, "phase_id": "elsewhere", "reason": "n"}]


def test_passed_verdicts_unlock_advance_and_complete_the_contract():
    loop, provider = under_contract()
    effect = evaluation(loop, provider)
    step = loop.step(verdict(effect["effect_id"], passed=True, failed_criteria=["not read when passed"]))
    advanced = of_kind(step, "milestone_advanced", "milestone_blocked")
    assert advanced == [{"kind": "milestone_advanced", "turn": 0, "phase_id": "draft",
                         "capabilities_unlocked": ["Tool:publish"]}]
    mounted = of_kind(step, "capability_changed")
    assert [(o["change_kind"], o["added"], o["capability_id"], o["mounted_by"], o["mount_reason"]) for o in mounted] == [
        ("mount", ["Tool:publish"], "publish", "milestone:draft", "phase_advance")]
    # The mount is recorded before the phase advances.
    kinds = [o["kind"] for o in step["observations"]]
    assert kinds.index("capability_changed") < kinds.index("milestone_advanced")
    provider = only_effect(step)
    assert "[NEXT MILESTONE PHASE: review]" in prompt_text(provider)

    effect = evaluation(loop, provider)
    assert effect["effect"]["request"] == {"contract_id": "c1", "phase_id": "review"}
    step = loop.step(verdict(effect["effect_id"], phase_id="review", passed=True))
    # The last phase unlocks nothing, and its pass ends the operation without a final message.
    assert of_kind(step, "milestone_advanced") == [{"kind": "milestone_advanced", "turn": 0, "phase_id": "review",
                                                     "capabilities_unlocked": []}]
    terminal = step["disposition"]["terminal"]
    assert terminal["kind"] == "agent"
    assert terminal["result"]["termination"] == "completed"
    assert "final_message" not in terminal["result"]
    assert loop.kernel.lifecycle() == "completed"


def test_a_passed_verdict_advances_the_current_phase_whatever_it_names():
    loop, provider = under_contract()
    effect = evaluation(loop, provider)
    step = loop.step(verdict(effect["effect_id"], phase_id="review", passed=True))
    assert of_kind(step, "milestone_advanced")[0]["phase_id"] == "draft"


# ---- an interrupt while the verdict is pending ----

def critical(n, text):
    return {"kind": "deliver_external_event", "event": {
        "kind": "deliver_signal", "delivery_id": "d%d" % n, "attempt": 1,
        "signal": {"signal_id": "s%d" % n, "payload": text, "urgency": "critical"}}}


def interrupted_evaluation(phases_passed):
    """An evaluation with a critical signal delivered while it is pending; the phases
    before it passed first."""
    loop, provider = under_contract()
    for phase in ["draft", "review"][:phases_passed]:
        effect = evaluation(loop, provider)
        provider = only_effect(loop.step(verdict(effect["effect_id"], phase_id=phase, passed=True)))
    effect = evaluation(loop, provider)
    step = loop.step(critical(1, "stop and report"))
    assert step["observations"][-1]["disposition"] == "interrupt_now"
    # The evaluation holds the interrupt: no provider call goes out beside it.
    assert step["disposition"].get("effects", []) == []
    assert [e["effect"]["kind"] for e in json.loads(loop.kernel.pending_effects_json())] == ["evaluate_milestone"]
    return loop, effect


@pytest.mark.parametrize("phases_passed, passed, shown", [
    (0, False, "[MILESTONE BLOCKED: draft"),
    (0, True, "[NEXT MILESTONE PHASE: review]"),
    # The last phase's pass would complete the operation: the turn goes on instead, so the
    # user's interrupt reaches the model.
    (1, True, None),
])
def test_a_pending_evaluation_holds_an_interrupt_for_the_call_after_its_verdict(phases_passed, passed, shown):
    loop, effect = interrupted_evaluation(phases_passed)
    phase = effect["effect"]["request"]["phase_id"]
    step = loop.step(verdict(effect["effect_id"], phase_id=phase, passed=passed))
    provider = only_effect(step)
    assert provider["effect"]["kind"] == "call_provider"
    assert "[INTERRUPT] stop and report" in prompt_text(provider)
    if shown:
        assert shown in prompt_text(provider)
    assert loop.kernel.lifecycle() == "running"
    # The model's reply is answered alone: one batch, no second continuation beside it.
    step = loop.step(resolve(provider["effect_id"], completed("", [call("c1")], "tool_use")))
    assert [e["effect"]["kind"] for e in step["disposition"]["effects"]] == ["execute_tools"]
    provider = only_effect(loop.step(resolve(only_effect(step)["effect_id"], tools_result(
        {"kind": "inline", "call_id": "c1", "result": {"output": "ok", "is_error": False,
                                                       "disposition": "recoverable"}}))))
    assert provider["effect"]["kind"] == "call_provider"
    assert "[INTERRUPT] stop and report" not in prompt_text(provider)
    step = loop.step(resolve(provider["effect_id"], completed("reported")))
    if phases_passed + passed == 2:
        # Every phase has passed: the next final answer ends the operation.
        assert step["disposition"]["terminal"]["result"]["termination"] == "completed"
    else:
        assert only_effect(step)["effect"]["kind"] == "evaluate_milestone"


@pytest.mark.parametrize("kind, message, text", [
    ("protocol_error", "bad verifier",
     "the host could not execute this operation's evaluate_milestone effect (protocol_error): bad verifier"),
    ("unknown", "", "the host could not execute this operation's evaluate_milestone effect (unknown)"),
])
def test_a_failed_evaluation_ends_the_operation(kind, message, text):
    loop, provider = under_contract()
    effect = evaluation(loop, provider)
    step = loop.step(resolve(effect["effect_id"], failed(kind, message)))
    assert "observations" not in step
    terminal = step["disposition"]["terminal"]
    assert terminal["kind"] == "failed"
    assert terminal["failure"] == {"code": "host_effect_failed", "message": text}
    assert loop.kernel.lifecycle() == "failed"
    assert loop.kernel.pending_effects_json() == "[]"


# ---- the failed approval request ----

ASK = dict(CONFIG, host_effect_support={"supported": ["call_provider", "execute_tools", "load_payload",
                                                      "request_approval"]},
           governance_policy={"rules": [{"tool_pattern": "search", "action": "ask_user"}]})


def test_a_failed_approval_request_denies_every_awaited_call():
    loop = Loop(ASK, probe._CanonicalKernel())
    first = only_effect(loop.start())
    step = loop.step(resolve(first["effect_id"], completed("", [call("c1")])))
    approval = only_effect(step)
    assert approval["effect"] == {"kind": "request_approval", "requests": [
        {"call_id": "c1", "tool_name": "search", "arguments": {"q": "x"},
         "reason": "tool 'search' requires user approval"}]}
    assert of_kind(step, "suspended") == [{"kind": "suspended", "turn": 0, "reason": "ask_user",
                                           "pending_calls": ["c1"]}]

    step = loop.step(resolve(approval["effect_id"], failed("transport_exhausted", "user went away")))
    noted = of_kind(step, "tool_gated", "resumed", "approval_resolution_failed")
    assert noted == [
        {"kind": "tool_gated", "turn": 0, "call_id": "c1", "tool": "search",
         "reason": "tool 'search' requires user approval"},
        {"kind": "resumed", "turn": 0},
        {"kind": "approval_resolution_failed", "turn": 0, "error": "transport_exhausted: user went away"}]
    # No call ran: the model reads the denial as the call's result on its next turn.
    provider = only_effect(step)
    assert provider["effect"]["kind"] == "call_provider"
    [result] = [t for t in provider["effect"]["context"]["turns"] if t.get("tool_call_id") == "c1"]
    assert (result["content"], result["is_error"]) == ("permission denied: tool 'search' requires user approval", True)
    assert loop.kernel.lifecycle() == "running"


# ---- the failed payload load ----

PAGED = dict(CONFIG, payload_policy={"inline_threshold_bytes": 16, "preview_bytes": 4})


def test_a_failed_payload_load_is_noted_and_the_turn_resumes():
    loop = Loop(PAGED, probe._CanonicalKernel())
    first = only_effect(loop.start())
    tools = only_effect(loop.step(resolve(first["effect_id"], completed("", [call("s1")]))))
    external = {"kind": "external", "call_id": "s1", "payload_ref": "ref-9", "digest": "sha256:" + "0" * 64,
                "original_size": "99", "preview": "the ", "is_error": False, "disposition": "recoverable"}
    provider = only_effect(loop.step(resolve(tools["effect_id"], tools_result(external))))
    load = only_effect(loop.step(resolve(provider["effect_id"], completed("", [call("r1", "read_result",
                                                                                    {"call_id": "s1"})]))))
    assert load["effect"]["kind"] == "load_payload"
    step = loop.step(resolve(load["effect_id"], failed("storage_unavailable", "bucket gone")))
    assert of_kind(step, "payload_load_failed") == [
        {"kind": "payload_load_failed", "turn": 1, "handle_id": "s1", "error": "storage_unavailable: bucket gone"}]
    assert of_kind(step, "payload_residency_changed") == []
    provider = only_effect(step)
    assert provider["effect"]["kind"] == "call_provider"
    # The handle stays external: a second page-in is published again.
    step = loop.step(resolve(provider["effect_id"], completed("", [call("r2", "read_result", {"call_id": "s1"})])))
    assert only_effect(step)["effect"] == {"kind": "load_payload", "handle_id": "s1", "payload_ref": "ref-9"}
