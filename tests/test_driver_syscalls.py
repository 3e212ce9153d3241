"""The model's kernel syscall calls, executed by the driver inside the provider-result step:
memory queries, page-ins, plan updates and skill leases, with their refusals and the
effects they publish."""
import json

import pytest

import _kernel_probe as probe
from test_driver_resolve import CONFIG, Loop, call, completed, inline, only_effect, resolve, tools_result

SUPPORTED = ["call_provider", "execute_tools", "load_payload", "query_memory", "persist_memory"]
MEMORY = dict(CONFIG, host_effect_support={"supported": SUPPORTED},
              memory_access={"binding_id": "mem", "capabilities": {"read": True, "write": True}},
              memory_policy={"retrieval_top_k": 5},
              feature_policy={"stable_core_tool_ids": ["search"], "memory_enabled": True, "plan_tool_enabled": True})


def running(config=MEMORY):
    loop = Loop(config, probe._CanonicalKernel())
    first = only_effect(loop.start())
    return loop, first


def recalls(*items):
    return {"status": "succeeded", "result": {"kind": "memory_queried", "recalls": list(items)}}


def recall(ref, content, kind="project", count="0", pinned=False):
    return {"record_ref": ref, "name": ref, "kind": kind, "content": content, "recall_count": count,
            "pinned": pinned}


def test_a_turn_calling_memory_and_a_tool_runs_to_the_final_answer():
    loop, first = running()
    assert {t["name"] for t in first["effect"]["tools"]} >= {"search", "memory"}
    step = loop.step(resolve(first["effect_id"], completed(
        "", [call("m1", "memory", {"query": "deploy notes", "top_k": 50}), call("s1")], "tool_use")))
    # The memory query replaces the turn's execute_tools effect.
    query = only_effect(step)
    assert query["effect_id"] == "op:step:2:effect:0"
    assert query["effect"] == {
        "kind": "query_memory", "binding": {"binding_id": "mem", "capabilities": {"read": True, "write": True}},
        "query": {"text": "deploy notes", "accepted_at_ms": "13",
                  "causation": {"kind": "provider_tool", "provider_effect_id": "op:step:1:effect:0",
                                "call_id": "m1", "task_id": "root"}},
        "requested_k": 5}

    step = loop.step(resolve(query["effect_id"], recalls(recall("r1", "use blue-green"))))
    kinds = [o["kind"] for o in step["observations"]]
    assert kinds == ["memory_queried", "memory_recalled"]
    assert step["observations"][0] == {"kind": "memory_queried", "turn": 0,
                                       "scope": {"tenant_id": "", "namespace": "mem"}, "query": "deploy notes",
                                       "requested_k": 5, "requires_async_response": False}
    # The ordinary call of the turn still has no result: it runs now.
    tools = only_effect(step)
    assert tools["effect"]["kind"] == "execute_tools"
    assert [c["call_id"] for c in tools["effect"]["calls"]] == ["s1"]

    step = loop.step(resolve(tools["effect_id"], tools_result(inline("s1", "found"))))
    provider = only_effect(step)
    turns = provider["effect"]["context"]["turns"]
    contents = [t["content"] for t in turns]
    assert "memory search issued: matching records are added to this conversation before your next turn" in contents
    # The recall joins the history after the turn's last result, so the call's results
    # follow its message directly.
    assert contents[-2:] == ["found", "[MEMORY record_ref=r1 kind=project] use blue-green"]

    step = loop.step(resolve(provider["effect_id"], completed("done")))
    assert step["disposition"]["terminal"]["result"]["termination"] == "completed"
    assert loop.kernel.lifecycle() == "completed"


@pytest.mark.parametrize("limit, requested", [(0, 1), (3, 3), (50, 5), (None, 5)])
def test_requested_k_is_the_limit_bounded_by_the_policy(limit, requested):
    loop, first = running()
    args = {"query": "q"} if limit is None else {"query": "q", "top_k": limit}
    step = loop.step(resolve(first["effect_id"], completed("", [call("m1", "memory", args)])))
    assert only_effect(step)["effect"]["requested_k"] == requested


def test_two_memory_calls_in_one_turn_answer_the_second_with_a_refusal():
    loop, first = running()
    step = loop.step(resolve(first["effect_id"], completed(
        "", [call("m1", "memory", {"query": "a"}), call("m2", "memory", {"query": "b"})])))
    assert only_effect(step)["effect"]["query"]["text"] == "a"
    rejected = [o for o in step["observations"] if o["kind"] == "control_request_rejected"]
    text = ("a query_memory effect is already pending; resolve it before emitting another (§15.3 admits at most one "
            "pending effect per kind)")
    assert rejected == [{"kind": "control_request_rejected", "turn": 0, "operation": "query_memory",
                         "subject": "root", "reason": text}]


def test_a_repeated_call_id_is_refused_before_any_syscall_runs():
    loop, first = running()
    before = probe.kernel_copy(loop.kernel)
    f = loop.refused(resolve(first["effect_id"], completed(
        "", [call("m1", "memory", {"query": "a"}), call("m1", "memory", {"query": "b"})])))
    assert f == {"code": "invalid_authority", "message": "call m1 already produced a syscall; a causation is consumed once (§7.6)"}
    assert probe.kernel_state_equal(loop.kernel, before)


def test_a_memory_query_on_a_write_only_binding_is_refused_to_the_model():
    text = "this operation's memory binding is write-only"
    config = dict(MEMORY, memory_access={"binding_id": "mem", "capabilities": {"read": False, "write": True}})
    loop, first = running(config)
    step = loop.step(resolve(first["effect_id"], completed("", [call("m1", "memory", {"query": "a"})])))
    rejected = [o for o in step["observations"] if o["kind"] == "control_request_rejected"]
    assert rejected == [{"kind": "control_request_rejected", "turn": 0, "operation": "query_memory",
                         "subject": "root", "reason": text}]
    # The model is answered at once and the turn goes on with the next provider call.
    provider = only_effect(step)
    assert provider["effect"]["kind"] == "call_provider"
    assert any(t.get("tool_call_id") == "m1" and t["content"] == text and t["is_error"]
               for t in provider["effect"]["context"]["turns"])


def test_a_failed_memory_query_resumes_the_turn():
    loop, first = running()
    query = only_effect(loop.step(resolve(first["effect_id"], completed("", [call("m1", "memory", {"query": "a"})]))))
    step = loop.step(resolve(query["effect_id"], {"status": "failed", "failure": {
        "kind": "storage_unavailable", "message": "down", "retryable": True}}))
    assert [o["kind"] for o in step["observations"]] == ["checkpoint_taken", "memory_query_failed"]
    assert step["observations"][1] == {"kind": "memory_query_failed", "turn": 0,
                                       "scope": {"tenant_id": "", "namespace": "mem"}, "query": "a",
                                       "error": "storage_unavailable: down"}
    assert only_effect(step)["effect"]["kind"] == "call_provider"


def test_update_plan_is_acknowledged_and_renders_in_the_task_state():
    loop, first = running()
    step = loop.step(resolve(first["effect_id"], completed("", [call("p1", "update_plan", {"progress": "step two"})])))
    provider = only_effect(step)
    assert any(t.get("tool_call_id") == "p1" and
               t["content"] == "plan updated: the new state renders in [TASK STATE] from here on"
               for t in provider["effect"]["context"]["turns"])
    assert "step two" in provider["effect"]["context"]["state_turn"]["content"]


BIG = dict(MEMORY, payload_policy={"inline_threshold_bytes": 16, "preview_bytes": 4})
BODY = "the whole result body"


def test_page_in_of_an_external_result_loads_the_body_checked_against_the_recorded_digest():
    import hashlib
    digest = "sha256:" + hashlib.sha256(BODY.encode()).hexdigest()
    loop, first = running(BIG)
    tools = only_effect(loop.step(resolve(first["effect_id"], completed("", [call("s1")]))))
    external = {"kind": "external", "call_id": "s1", "payload_ref": "ref-9", "digest": digest,
                "original_size": str(len(BODY)), "preview": "the ", "is_error": False, "disposition": "recoverable"}
    provider = only_effect(loop.step(resolve(tools["effect_id"], tools_result(external))))
    step = loop.step(resolve(provider["effect_id"], completed("", [call("r1", "read_result", {"call_id": "s1"})])))
    load = only_effect(step)
    assert load["effect"] == {"kind": "load_payload", "handle_id": "s1", "payload_ref": "ref-9"}

    def loaded(content, declared=None, handle="s1"):
        return resolve(load["effect_id"], {"status": "succeeded", "result": {
            "kind": "payload_loaded", "handle_id": handle, "payload": {
                "content": content, "digest": digest, "original_size": str(declared or len(content))}}})

    prefix = "the payload loaded for effect op:step:4:effect:0 is not the body the kernel paged out: "
    wrong = "the whole result bodx"
    for text, message in [
        (loaded(BODY, handle="s2"), "it names handle s2, but the effect addressed s1"),
        (loaded(BODY, declared=len(BODY) + 1), f"it declares {len(BODY) + 1} bytes and carries {len(BODY)}"),
        (loaded(BODY + "!"), f"it carries {len(BODY) + 1} bytes and the handle records {len(BODY)}"),
        (loaded(wrong), "its content digests to sha256:" + hashlib.sha256(wrong.encode()).hexdigest() +
         ", and the handle records " + digest),
    ]:
        before = probe.kernel_copy(loop.kernel)
        assert loop.refused(text) == {"code": "unexpected_effect_outcome", "message": prefix + message}
        assert probe.kernel_state_equal(loop.kernel, before)
    step = loop.step(loaded(BODY))
    assert [o["kind"] for o in step["observations"]] == ["checkpoint_taken", "payload_residency_changed"]
    assert step["observations"][1] == {"kind": "payload_residency_changed", "turn": 1, "handle_id": "s1",
                                       "from": "external", "to": "resident", "original_size": len(BODY)}
    provider = only_effect(step)
    assert "[PAYLOAD handle_id=s1]\n" + BODY in [t["content"] for t in provider["effect"]["context"]["turns"]]


@pytest.mark.parametrize("handle, text", [
    ("nope", "handle nope is not reachable in this operation's handle table; a page-in addresses only what the caller "
             "already holds"),
    ("s2", "handle s2 is resident \u2014 its body is held by this kernel, not by the payload store, so there is "
           "nothing to page in"),
])
def test_page_in_refusals_answer_the_model(handle, text):
    loop, first = running(BIG)
    tools = only_effect(loop.step(resolve(first["effect_id"], completed("", [call("s1"), call("s2")]))))
    external = {"kind": "external", "call_id": "s1", "payload_ref": "ref-9", "digest": "sha256:" + "0" * 64,
                "original_size": "99", "preview": "", "is_error": False, "disposition": "recoverable"}
    provider = only_effect(loop.step(resolve(tools["effect_id"], tools_result(external, inline("s2")))))
    step = loop.step(resolve(provider["effect_id"], completed("", [call("r1", "read_result", {"call_id": handle})])))
    rejected = [o for o in step["observations"] if o["kind"] == "control_request_rejected"]
    assert rejected == [{"kind": "control_request_rejected", "turn": 1, "operation": "read_result",
                         "subject": "root", "reason": text}]
