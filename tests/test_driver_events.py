"""External events on a running operation through `_CanonicalKernel.prepare`: signal
deliveries and child completions, and their refusals (which change nothing)."""
import pytest

import _kernel_probe as probe
from test_driver_resolve import CONFIG, Loop, completed, only_effect, resolve


def event(e):
    return {"kind": "deliver_external_event", "event": e}


def signal(payload="hello", attempt=1, target=None, urgency=None, delivery="d1", signal_id="s1", **extra):
    s = {"signal_id": signal_id, "payload": payload}
    if target is not None:
        s["target"] = target
    if urgency is not None:
        s["urgency"] = urgency
    s.update(extra)
    return event({"kind": "deliver_signal", "delivery_id": delivery, "attempt": attempt, "signal": s})


def running():
    loop = Loop(CONFIG, probe._CanonicalKernel())
    first = only_effect(loop.start())
    return loop, first


@pytest.mark.parametrize("text, code, message", [
    (signal(attempt=0), "malformed_envelope",
     "delivery d1 carries attempt 0; attempts are 1-based, and a delivery that cannot say which attempt it is cannot "
     "be told apart from a redelivery (§7.7)"),
    # The attempt is checked before the target.
    (signal(attempt=0, target={"kind": "task", "task_id": "ghost"}), "malformed_envelope", None),
    (signal(target={"kind": "task", "task_id": "ghost"}), "invalid_authority",
     "signal s1 targets task ghost, which this operation has no live attempt for; a signal addresses the operation or "
     "one of its own logical tasks (§7.7)"),
    (event({"kind": "child_completed", "task_id": "t1", "attempt_id": "op:t1:attempt:1",
            "result": {"status": "completed", "score": 0}, "parent_requests": []}), "invalid_authority",
     "task t1 has attempt none in this kernel, but the completion names op:t1:attempt:1; a host does not mint or "
     "rewrite child identity (§10.4)"),
])
def test_event_refusals_change_nothing(text, code, message):
    loop, _ = running()
    before = probe.kernel_copy(loop.kernel)
    f = loop.refused(text)
    assert f["code"] == code
    if message is not None:
        assert f["message"] == message
    assert probe.kernel_state_equal(loop.kernel, before)


def test_events_before_a_root_are_refused():
    loop = Loop(CONFIG, probe._CanonicalKernel())
    f = loop.refused(signal())
    assert f["code"] == "invalid_lifecycle"


def test_a_signal_on_the_operation_is_disposed_and_reaches_the_next_prompt():
    loop, first = running()
    step = loop.step(signal("look at the logs", target={"kind": "operation"}))
    assert step["observations"] == [{"kind": "signal_delivery_disposed", "turn": 0, "operation_id": "op",
                                     "delivery_id": "d1", "attempt": 1, "signal_id": "s1", "disposition": "queue",
                                     "queue_depth": 1}]
    assert step["disposition"] == {"kind": "effects"}
    assert step["focus"] == {"kind": "agent_turn", "task_id": "root"}
    step = loop.step(resolve(first["effect_id"], completed("", [{"call_id": "c1", "name": "search", "arguments": {}}])))
    tools = only_effect(step)
    step = loop.step(resolve(tools["effect_id"], {"status": "succeeded", "result": {
        "kind": "tools", "results": [{"kind": "inline", "call_id": "c1", "result": {
            "output": "ok", "is_error": False, "disposition": "recoverable"}}], "measurements": []}}))
    assert "\n[SIGNAL] look at the logs\n" in only_effect(step)["effect"]["context"]["state_turn"]["content"]


@pytest.mark.parametrize("payload, summary", [
    ("x" * 600, "x" * 512),
    ("a" * 511 + "\u00e9", "a" * 511),
    ({"k": [1, 2]}, '{"k":[1,2]}'),
    (None, "s1"),
])
def test_signal_summaries_are_cut_at_512_bytes_on_a_character_boundary(payload, summary):
    loop, first = running()
    loop.step(signal(payload))
    step = loop.step(resolve(first["effect_id"], completed("", [{"call_id": "c1", "name": "search", "arguments": {}}])))
    step = loop.step(resolve(only_effect(step)["effect_id"], {"status": "succeeded", "result": {
        "kind": "tools", "results": [{"kind": "inline", "call_id": "c1", "result": {
            "output": "ok", "is_error": False, "disposition": "recoverable"}}], "measurements": []}}))
    state = only_effect(step)["effect"]["context"]["state_turn"]["content"]
    assert ("\n[SIGNAL] " + summary + "\n") in state


@pytest.mark.parametrize("urgency, disposition, depth", [
    ("low", "observe", 0), ("normal", "queue", 1), ("high", "interrupt", 0), ("critical", "interrupt_now", 0)])
def test_a_signal_while_the_provider_call_is_out_publishes_nothing(urgency, disposition, depth):
    loop, _ = running()
    step = loop.step(signal("stop now", urgency=urgency, escalate_after_ms="0"))
    [observed] = step["observations"]
    assert (observed["disposition"], observed["queue_depth"]) == (disposition, depth)
    assert step["disposition"] == {"kind": "effects"}
    assert len(loop.kernel.pending_effects_json()) > 2
