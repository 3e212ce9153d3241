"""Random outcomes, events and commands sent to running operations: wrong kinds, unknown
effects, mismatched receipts and hostile payloads. Nothing crashes, every refusal leaves
the kernel state as it was, and the same inputs give the same records."""
import json

from hypothesis import HealthCheck, given, settings, strategies as st

import _kernel_probe as probe
from test_driver_resolve import env
from test_driver_syscalls import MEMORY

TEXT = st.text(max_size=40)
CALL = st.fixed_dictionaries({"call_id": st.sampled_from(["c1", "c2", "m1", "x" * 300, ""]),
                              "name": st.sampled_from(["search", "memory", "read_result", "update_plan", "skill",
                                                       "start_workflow", "send_message", "publish_channel",
                                                       "receive_mailbox", "receive_channel", "read_object",
                                                       "submit_workflow_nodes", "nope"]),
                              "arguments": st.sampled_from([{}, {"query": "q"}, {"call_id": "c1"}, [], "x",
                                                            {"progress": "p"}, {"name": "s"}, {"limit": 2},
                                                            {"channel_id": "ch"}, {"object_id": 1},
                                                            {"name": "w", "nodes": [{"node_id": "a", "task": {
                                                                "goal": "a"}}]},
                                                            {"message_id": "m", "to": "root", "message_kind": "k",
                                                             "payload_handle": "h"},
                                                            {"channel_id": "ch", "message_id": "m",
                                                             "subscribers": ["root"], "message_kind": "k",
                                                             "payload_handle": "h"}])})
OUTCOMES = st.one_of(
    st.fixed_dictionaries({"status": st.just("succeeded"), "result": st.fixed_dictionaries({
        "kind": st.just("provider"), "outcome": st.one_of(
            st.fixed_dictionaries({"kind": st.just("completed"), "message": st.fixed_dictionaries({
                "role": st.just("assistant"), "content": TEXT, "tool_calls": st.lists(CALL, max_size=3)}),
                "stop_reason": st.sampled_from(["end_turn", "tool_use", "max_tokens"])}),
            st.just({"kind": "context_overflow"}))})}),
    st.fixed_dictionaries({"status": st.just("succeeded"), "result": st.fixed_dictionaries({
        "kind": st.just("tools"), "results": st.lists(st.fixed_dictionaries({
            "kind": st.just("inline"), "call_id": st.sampled_from(["c1", "c2", "zz"]),
            "result": st.fixed_dictionaries({"output": TEXT, "is_error": st.booleans(),
                                             "disposition": st.sampled_from(["recoverable", "fatal"])})}),
            max_size=3), "measurements": st.just([])})}),
    st.fixed_dictionaries({"status": st.just("succeeded"), "result": st.fixed_dictionaries({
        "kind": st.just("memory_queried"), "recalls": st.lists(st.fixed_dictionaries({
            "record_ref": st.sampled_from(["r1", "r2"]), "name": TEXT, "kind": st.just("user"), "content": TEXT,
            "recall_count": st.sampled_from(["0", "3", "18446744073709551615"]), "pinned": st.booleans()}),
            max_size=2)})}),
    st.fixed_dictionaries({"status": st.just("succeeded"), "result": st.fixed_dictionaries({
        "kind": st.just("payload_loaded"), "handle_id": st.sampled_from(["c1", "h"]),
        "payload": st.fixed_dictionaries({"content": TEXT, "digest": st.just("sha256:" + "0" * 64),
                                          "original_size": st.sampled_from(["0", "3", "99"])})})}),
    st.fixed_dictionaries({"status": st.just("failed"), "failure": st.fixed_dictionaries({
        "kind": st.sampled_from(["transport_exhausted", "protocol_error", "unknown"]), "message": TEXT,
        "retryable": st.booleans()})}),
    st.just({"status": "succeeded", "result": {"kind": "approval", "approved_call_ids": [], "denied_call_ids": []}}),
)
COMMANDS = st.sampled_from([
    {"kind": "cancel", "reason": "user", "pending_call_ids": []},
    {"kind": "force_compact"},
    {"kind": "update_task", "update": {"progress": "p"}},
    {"kind": "seed_knowledge", "entries": [{"key": "k", "content": "c"}]},
    {"kind": "apply_skill_activation", "activate": [{"name": "missing"}], "deactivate": []},
    {"kind": "apply_policy_patch", "expected_revision": "0", "patch": {"kind": "replace_recovery_policy", "policy": {}}},
    {"kind": "update_deadline", "deadline_ms": "3"},
    {"kind": "admit_memory_write", "record_id": "r", "name": "", "content_bytes": 1},
    {"kind": "append_workflow_nodes", "nodes": []},
])
EVENTS = st.sampled_from([
    {"kind": "deliver_signal", "delivery_id": "d", "attempt": 0, "signal": {"signal_id": "s", "payload": "x"}},
    {"kind": "deliver_signal", "delivery_id": "d", "attempt": 1,
     "signal": {"signal_id": "s", "payload": {"a": [1]}, "urgency": "critical"}},
    {"kind": "deliver_signal", "delivery_id": "d", "attempt": 1,
     "signal": {"signal_id": "s", "payload": "x", "target": {"kind": "task", "task_id": "root"}}},
    {"kind": "child_completed", "task_id": "t", "attempt_id": "a:1", "result": {"status": "failed", "score": 0},
     "parent_requests": []},
])


def play(inputs):
    kernel = probe._CanonicalKernel()
    records = []
    for i, payload in enumerate(inputs):
        if payload.get("kind") == "resolve_effect" and payload["effect_id"] == "PENDING":
            pending = json.loads(kernel.pending_effects_json())
            payload = dict(payload, effect_id=pending[0]["effect_id"] if pending else "op:step:1:effect:0")
        before = probe.kernel_copy(kernel)
        p = kernel.prepare(env(payload, f"i{i}", 10 + i))
        if p.status == "prepared":
            kernel.commit(p.prepare_token, p.record_digest)
            records.append(p.record_bytes)
        elif p.status == "rejected":
            json.loads(p.fault_json)
            assert probe.kernel_state_equal(kernel, before)
        kernel.lifecycle()
        kernel.projection_json()
    return records


@settings(max_examples=80, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(st.lists(st.one_of(
    OUTCOMES.map(lambda o: {"kind": "resolve_effect", "effect_id": "PENDING", "outcome": o}),
    OUTCOMES.map(lambda o: {"kind": "resolve_effect", "effect_id": "op:step:9:effect:0", "outcome": o}),
    COMMANDS.map(lambda c: {"kind": "host_control", "command": c}),
    EVENTS.map(lambda e: {"kind": "deliver_external_event", "event": e})), max_size=8))
def test_random_inputs_to_a_running_operation(tail):
    inputs = [{"kind": "configure_operation", "config": MEMORY},
              {"kind": "start_operation", "entry": {"kind": "agent", "task": {"goal": "g"}}, "initial_context": {}}]
    inputs += tail
    assert play(inputs) == play(inputs)
