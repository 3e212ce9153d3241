"""Effect outcomes applied through `_CanonicalKernel.prepare`: the agent loop from the first
provider call to the terminal, tool results, failed outcomes and the refusals of each."""
import json

import pytest

import _kernel as k
import _kernel_probe as probe

TOOLS = [{"name": "search", "description": "find things", "parameters": {"type": "object"}}]
CONFIG = {"host_effect_support": {"supported": ["call_provider", "execute_tools", "load_payload"]}, "tool_catalog": TOOLS,
          "feature_policy": {"stable_core_tool_ids": ["search"]}}


def env(payload, input_id, at):
    return json.dumps({"operation_id": "op", "input_id": input_id, "observed_at_ms": str(at), "input": payload})


class Loop:
    """A kernel driven one input at a time; every step is prepared and committed."""

    def __init__(self, config=CONFIG, kernel=None):
        self.kernel = kernel or k._CanonicalKernel()
        self.n = 0
        self.step({"kind": "configure_operation", "config": config})

    def prepare(self, payload):
        self.n += 1
        return self.kernel.prepare(env(payload, f"i{self.n}", 10 + self.n))

    def step(self, payload):
        p = self.prepare(payload)
        assert p.status == "prepared", p.fault_json
        self.kernel.commit(p.prepare_token, p.record_digest)
        self.last = p
        return json.loads(p.planned_step_json)

    def refused(self, payload):
        p = self.prepare(payload)
        assert p.status == "rejected"
        self.n -= 1
        return json.loads(p.fault_json)

    def start(self, goal="find it"):
        return self.step({"kind": "start_operation", "entry": {"kind": "agent", "task": {"goal": goal}},
                          "initial_context": {}})


def resolve(effect_id, outcome):
    return {"kind": "resolve_effect", "effect_id": effect_id, "outcome": outcome}


def completed(content="", tool_calls=(), stop_reason="end_turn", **extra):
    message = {"role": "assistant", "content": content}
    if tool_calls:
        message["tool_calls"] = list(tool_calls)
    return {"status": "succeeded", "result": {"kind": "provider", "outcome": dict(
        {"kind": "completed", "message": message, "stop_reason": stop_reason}, **extra)}}


def call(call_id, name="search", arguments=None):
    return {"call_id": call_id, "name": name, "arguments": arguments or {"q": "x"}}


def tools_result(*results, measurements=()):
    return {"status": "succeeded", "result": {"kind": "tools", "results": list(results),
                                              "measurements": list(measurements)}}


def inline(call_id, output="found", is_error=False, disposition="recoverable"):
    return {"kind": "inline", "call_id": call_id,
            "result": {"output": output, "is_error": is_error, "disposition": disposition}}


def failed(kind="transport_exhausted", message=""):
    return {"status": "failed", "failure": {"kind": kind, "message": message, "retryable": False}}


def only_effect(step):
    [effect] = step["disposition"]["effects"]
    return effect


def test_agent_loop_runs_from_first_call_to_final_answer():
    loop = Loop()
    first = only_effect(loop.start())
    assert first["effect_id"] == "op:step:1:effect:0"
    assert [t["name"] for t in first["effect"]["tools"]] == ["search"]

    step = loop.step(resolve(first["effect_id"], completed("looking", [call("c1"), call("c2")], "tool_use")))
    tools = only_effect(step)
    assert (tools["effect_id"], tools["causation_input_id"]) == ("op:step:2:effect:0", "i3")
    assert tools["effect"]["kind"] == "execute_tools"
    assert [c["call_id"] for c in tools["effect"]["calls"]] == ["c1", "c2"]
    assert step["focus"] == {"kind": "agent_turn", "task_id": "root"}
    assert json.loads(loop.kernel.pending_effects_json())[0]["effect_id"] == "op:step:2:effect:0"

    step = loop.step(resolve(tools["effect_id"], tools_result(inline("c1"), inline("c2", "nothing", True))))
    assert [o["kind"] for o in step["observations"]] == ["entropy_sample", "checkpoint_taken"]
    assert step["observations"][0]["failure_rate"] == 0.5
    second = only_effect(step)
    assert second["effect"]["kind"] == "call_provider"
    turns = second["effect"]["context"]["turns"]
    assert [t["role"] for t in turns[-3:]] == ["assistant", "tool", "tool"]
    assert [(t.get("tool_call_id"), t["content"], t.get("is_error", False)) for t in turns[-2:]] == [
        ("c1", "found", False), ("c2", "nothing", True)]

    step = loop.step(resolve(second["effect_id"], completed("the answer")))
    terminal = step["disposition"]["terminal"]
    assert terminal["kind"] == "agent"
    assert terminal["result"]["termination"] == "completed"
    assert terminal["result"]["final_message"]["content"] == "the answer"
    assert terminal["result"]["turns_used"] == 1
    assert loop.kernel.lifecycle() == "completed"
    assert loop.kernel.pending_effects_json() == "[]"


def test_the_same_inputs_give_byte_identical_records():
    def play():
        loop = Loop()
        first = only_effect(loop.start())
        records = [loop.last.record_bytes]
        step = loop.step(resolve(first["effect_id"], completed("", [call("c1")], "tool_use")))
        records.append(loop.last.record_bytes)
        loop.step(resolve(only_effect(step)["effect_id"], tools_result(inline("c1"))))
        records.append(loop.last.record_bytes)
        return records

    assert play() == play()


def test_a_provider_result_cannot_be_applied_twice_or_for_an_unpublished_call():
    loop = Loop()
    first = only_effect(loop.start())
    f = loop.refused(resolve("op:step:9:effect:0", completed("x")))
    assert f["code"] in ("unexpected_effect_outcome", "invalid_lifecycle", "record_corrupted", "invalid_authority")
    loop.step(resolve(first["effect_id"], completed("", [call("c1")], "tool_use")))
    assert loop.prepare(resolve(first["effect_id"], completed("again"))).status in ("rejected", "replayed")


@pytest.mark.parametrize("kind, message, text", [
    ("transport_exhausted", "", "the host could not execute this operation's call_provider effect (transport_exhausted)"),
    ("protocol_error", "bad frame",
     "the host could not execute this operation's call_provider effect (protocol_error): bad frame"),
    ("storage_unavailable", "", "the host could not execute this operation's call_provider effect (storage_unavailable)"),
    ("permission_denied", "no", "the host could not execute this operation's call_provider effect (permission_denied): no"),
    ("resource_exhausted", "", "the host could not execute this operation's call_provider effect (resource_exhausted)"),
    ("unknown", "", "the host could not execute this operation's call_provider effect (unknown)"),
])
def test_every_failure_of_a_provider_call_ends_in_the_failed_terminal(kind, message, text):
    loop = Loop()
    first = only_effect(loop.start())
    step = loop.step(resolve(first["effect_id"], failed(kind, message)))
    assert step["disposition"]["terminal"] == {
        "kind": "failed", "failure": {"code": "host_effect_failed", "message": text},
        "usage": {"input_tokens": "0", "output_tokens": "0", "turns": 0}}
    assert "observations" not in step
    assert loop.kernel.lifecycle() == "failed"


def test_a_failed_tool_batch_answers_every_call_and_the_model_goes_on():
    loop = Loop()
    first = only_effect(loop.start())
    tools = only_effect(loop.step(resolve(first["effect_id"], completed("", [call("a"), call("b"), call("c")]))))
    step = loop.step(resolve(tools["effect_id"], failed("protocol_error", "secret detail")))
    turns = only_effect(step)["effect"]["context"]["turns"]
    text = ("not executed: the executor could not run this batch (protocol_error). The call did not take effect "
            "\u2014 try a different approach or a smaller step.")
    assert [(t["tool_call_id"], t["content"], t["is_error"]) for t in turns[-3:]] == [
        ("a", text, True), ("b", text, True), ("c", text, True)]


def test_a_fatal_result_aborts_the_calls_the_host_never_ran():
    loop = Loop()
    first = only_effect(loop.start())
    tools = only_effect(loop.step(resolve(first["effect_id"], completed("", [call("a"), call("b"), call("c")]))))
    step = loop.step(resolve(tools["effect_id"], tools_result(inline("a", "boom", True, "fatal"))))
    turns = only_effect(step)["effect"]["context"]["turns"]
    abort = ("not executed: an earlier call in this batch failed fatally and the executor stopped. This call did not "
             "take effect \u2014 re-issue it only if the failure it followed does not make it pointless.")
    assert len(abort.encode()) == 190
    assert [(t["tool_call_id"], t["content"]) for t in turns[-3:]] == [("a", "boom"), ("b", abort), ("c", abort)]


THRESHOLD = 64
SMALL = dict(CONFIG, payload_policy={"inline_threshold_bytes": THRESHOLD, "preview_bytes": 8})
GOOD = "sha256:" + "a" * 64


def external(call_id, size=THRESHOLD, digest=GOOD, preview="p"):
    return {"kind": "external", "call_id": call_id, "payload_ref": "ref-1", "digest": digest,
            "original_size": str(size), "preview": preview, "is_error": False, "disposition": "recoverable"}


@pytest.mark.parametrize("result, code, message", [
    (inline("c1", "x" * (THRESHOLD - 1)), None, None),
    (inline("c1", "x" * THRESHOLD), "resource_limit_exceeded",
     "tool result c1 is 64 bytes and this operation's payload policy externalises at 64; the host persists the body "
     "and submits an external result \u2014 the kernel does not spool on its behalf (§7.10)"),
    (external("c1"), None, None),
    (external("c1", size=THRESHOLD - 1), "malformed_envelope",
     "external tool result c1 declares 63 bytes but this operation's payload policy inlines below 64; the threshold "
     "is the single arbiter of which arm a result takes (§7.10)"),
    (external("c1", digest="sha256:" + "A" * 64), "malformed_envelope",
     "external tool result c1 carries digest sha256:" + "A" * 64 + ", which this kernel cannot verify; a paged-in body "
     "is checked by recomputing sha256:<64 hex> over it"),
    (external("c1", digest=GOOD[:-1]), "malformed_envelope", None),
    (external("c1", digest=GOOD + "a"), "malformed_envelope", None),
    (external("c1", preview="p" * 8), None, None),
    (external("c1", preview="p" * 9), "resource_limit_exceeded",
     "external tool result c1 carries a 9-byte preview and this operation keeps 8 bytes resident"),
])
def test_tool_result_size_and_digest_rules(result, code, message):
    loop = Loop(SMALL, probe._CanonicalKernel())
    first = only_effect(loop.start())
    tools = only_effect(loop.step(resolve(first["effect_id"], completed("", [call("c1")]))))
    before = probe.kernel_copy(loop.kernel)
    if code is None:
        step = loop.step(resolve(tools["effect_id"], tools_result(result)))
        assert only_effect(step)["effect"]["kind"] == "call_provider"
        if result["kind"] == "external":
            # The call's new history handle is external (it had no residency before), and
            # the page-in tool is offered.
            assert step["observations"][-1] == {
                "kind": "payload_residency_changed", "turn": 1, "handle_id": "c1",
                "to": "external", "payload_ref": "ref-1", "original_size": THRESHOLD}
            assert [t["name"] for t in only_effect(step)["effect"]["tools"]] == ["search", "read_result"]
        return
    f = loop.refused(resolve(tools["effect_id"], tools_result(result)))
    assert f["code"] == code
    if message is not None:
        assert f["message"] == message
    assert probe.kernel_state_equal(loop.kernel, before)


def test_context_overflow_compacts_or_ends_the_root():
    loop = Loop()
    first = only_effect(loop.start())
    overflow = {"status": "succeeded", "result": {"kind": "provider", "outcome": {"kind": "context_overflow"}}}
    step = loop.step(resolve(first["effect_id"], overflow))
    # Nothing to compact in a one-message history: the root ends with context_overflow.
    assert step["disposition"]["terminal"]["result"]["termination"] == "context_overflow"


def test_syscall_calls_the_turn_did_not_expose_are_refused_before_anything_runs():
    loop = Loop(kernel=probe._CanonicalKernel())
    first = only_effect(loop.start())
    before = probe.kernel_copy(loop.kernel)
    f = loop.refused(resolve(first["effect_id"], completed("", [call("c1", "memory", {"query": "x"})])))
    assert f == {"code": "invalid_authority",
                 "message": "the turn behind effect op:step:1:effect:0 exposed no tool named memory; a caller is "
                            "derived from the surface the kernel published, never from the name a result carries (§7.6)"}
    assert probe.kernel_state_equal(loop.kernel, before)


def test_a_failed_outcome_for_an_unknown_effect_changes_nothing():
    loop = Loop(kernel=probe._CanonicalKernel())
    loop.start()
    before = probe.kernel_copy(loop.kernel)
    assert loop.prepare(resolve("op:step:7:effect:0", failed())).status == "rejected"
    loop.n -= 1
    assert probe.kernel_state_equal(loop.kernel, before)
