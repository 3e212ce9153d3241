"""The memory-write path, reached through a child's parent requests: the `persist_memory`
effect it publishes, the receipt's `memory_written` observation and the failed write, the
limits and quota that refuse a write, the one-pending-effect-per-kind rule, and a parent
request whose execution fails, which is reported to the parent and never fails the step."""
import json

import pytest

import _kernel_probe as probe
from test_driver_resolve import CONFIG, Loop, call, completed, failed, only_effect, resolve
from test_driver_events import signal
from test_driver_workflows import WF, agent_with, child_done, kinds, node, preempted, spawned, start_workflow, started

SUPPORTED = ["call_provider", "execute_tools", "load_payload", "spawn_tasks", "persist_memory"]
BINDING = {"binding_id": "mem", "capabilities": {"read": False, "write": True}}
MEMORY = dict(CONFIG, host_effect_support={"supported": SUPPORTED}, memory_access=BINDING,
              memory_policy={"max_name_length": 8, "max_content_bytes": 16})
DIGEST = "sha256:" + "c" * 64


def write(name="deploy", kind="project", content="blue-green", **extra):
    return {"kind": "request_memory_write", "proposal": dict({"name": name, "kind": kind, "content": content}, **extra)}


def workflow(config=MEMORY):
    """A workflow root whose nodes a and b run at once and whose node c waits for both, so
    neither a's nor b's completion ends the operation."""
    loop = Loop(config, probe._CanonicalKernel())
    spawn = start_workflow(loop, node("a", "do a"), node("b", "do b"), node("c", "do c", ["a", "b"]))
    [effect] = spawn["disposition"]["effects"]
    a, b = effect["effect"]["tasks"]
    loop.step(spawned(effect["effect_id"], started(a), started(b)))
    return loop, a, b


def rejected(step):
    return [o for o in step["observations"] if o["kind"] == "control_request_rejected"]


def effects_of(step):
    return step["disposition"].get("effects", [])


def pending(loop):
    return json.loads(loop.kernel.pending_effects_json())


def persisted(effect_id, record_ref="rec-1", binding="mem"):
    return resolve(effect_id, {"status": "succeeded", "result": {"kind": "memory_persisted", "receipt": {
        "binding_id": binding, "record_ref": record_ref, "digest": DIGEST}}})


def test_a_parent_request_publishes_persist_memory_and_its_receipt_notes_the_record():
    loop, a, b = workflow()
    step = loop.step(child_done(a, output="a done", requests=[write(description="why", evidence_refs=["e1"])]))
    at = str(10 + loop.n)
    [memory] = effects_of(step)
    assert memory == {"effect_id": f"op:step:{loop.n - 1}:effect:0", "causation_input_id": f"i{loop.n}", "effect": {
        "kind": "persist_memory",
        # The binding as configured, with write granted.
        "binding": {"binding_id": "mem", "capabilities": {"write": True}},
        "memory": {"name": "deploy", "kind": "project", "content": "blue-green", "description": "why",
                   "evidence_refs": ["e1"], "accepted_at_ms": at,
                   "causation": {"kind": "child_attempt", "task_id": a["task_id"], "attempt_id": a["attempt_id"],
                                 "request_seq": 0}}}}
    assert rejected(step) == []
    assert [e["effect"]["kind"] for e in pending(loop)] == ["persist_memory"]

    # b's completion launches c; the receipt of the write then publishes nothing of its own.
    step = loop.step(child_done(b, output="b done"))
    [spawn] = effects_of(step)
    assert spawn["effect"]["kind"] == "spawn_tasks"
    step = loop.step(persisted(memory["effect_id"]))
    assert step["observations"] == [{"kind": "memory_written", "turn": 0, "record_id": "rec-1",
                                     "scope": {"tenant_id": "", "namespace": "mem"}, "memory_kind": "project",
                                     "name": "deploy", "size_bytes": len("blue-green")}]
    assert effects_of(step) == []
    assert [e["effect"]["kind"] for e in pending(loop)] == ["spawn_tasks"]


def test_the_write_and_the_kernels_launch_share_one_effect_counter():
    loop, a, b = workflow()
    step = loop.step(child_done(b, output="b done"))
    assert effects_of(step) == []
    step = loop.step(child_done(a, output="a done", requests=[write()]))
    assert [(e["effect_id"].rsplit(":", 1)[1], e["effect"]["kind"]) for e in effects_of(step)] == [
        ("0", "persist_memory"), ("1", "spawn_tasks")]


@pytest.mark.parametrize("kind, message, error", [
    ("storage_unavailable", "disk full", "storage_unavailable: disk full"),
    ("permission_denied", "", "permission_denied"),
])
def test_a_failed_write_is_noted_under_the_proposed_name_and_publishes_nothing(kind, message, error):
    loop, a, b = workflow()
    [memory] = effects_of(loop.step(child_done(a, output="a done", requests=[write()])))
    step = loop.step(resolve(memory["effect_id"], failed(kind, message)))
    assert step["observations"] == [{"kind": "memory_write_failed", "turn": 0, "record_id": "deploy", "error": error}]
    assert effects_of(step) == []
    assert pending(loop) == []
    assert loop.kernel.lifecycle() == "running"


def test_a_receipt_is_applied_once():
    loop, a, b = workflow()
    [memory] = effects_of(loop.step(child_done(a, output="a done", requests=[write()])))
    loop.step(persisted(memory["effect_id"]))
    before = probe.kernel_copy(loop.kernel)
    assert loop.refused(persisted(memory["effect_id"], record_ref="rec-2")) == {
        "code": "unexpected_effect_outcome",
        "message": f"effect {memory['effect_id']} was already resolved at step {loop.n - 1} with a different outcome"}
    assert probe.kernel_state_equal(loop.kernel, before)


@pytest.mark.parametrize("proposal, reason", [
    (write(name=""), "memory name must not be empty"),
    # The name is trimmed before it is judged.
    (write(name=" \t\n "), "memory name must not be empty"),
    (write(name="deployment"), "memory name exceeds 8 characters"),
    # Surrounding white space counts toward the name's length.
    (write(name="  deploy "), "memory name exceeds 8 characters"),
    (write(content="x" * 17), "memory content exceeds 16 bytes"),
    # The content bound counts bytes: eight two-byte characters fill sixteen.
    (write(content="\u00e9" * 9), "memory content exceeds 16 bytes"),
])
def test_a_write_outside_the_memory_limits_is_refused_to_the_parent(proposal, reason):
    loop, a, b = workflow()
    step = loop.step(child_done(a, output="a done", requests=[proposal]))
    name = proposal["proposal"]["name"]
    noted = [o for o in step["observations"] if o["kind"] in ("memory_validation_failed", "control_request_rejected")]
    assert noted == [
        {"kind": "memory_validation_failed", "turn": 0, "record_id": name, "error": reason},
        {"kind": "control_request_rejected", "turn": 0, "operation": "write_memory", "subject": a["task_id"],
         "reason": reason}]
    assert effects_of(step) == []
    assert pending(loop) == []


@pytest.mark.parametrize("proposal", [
    # The name bound counts characters, not bytes.
    write(name="\u00e9" * 8),
    write(name="  deploy"),
    write(content="\u00e9" * 8),
])
def test_a_write_at_the_limits_is_published(proposal):
    loop, a, b = workflow()
    step = loop.step(child_done(a, output="a done", requests=[proposal]))
    assert [e["effect"]["kind"] for e in effects_of(step)] == ["persist_memory"]
    assert rejected(step) == []


def test_without_validation_the_limits_do_not_apply():
    config = dict(MEMORY, memory_policy={"validation_enabled": False, "max_name_length": 0, "max_content_bytes": 0})
    loop, a, b = workflow(config)
    step = loop.step(child_done(a, output="a done", requests=[write(name="", content="x" * 100)]))
    [memory] = effects_of(step)
    assert (memory["effect"]["memory"]["name"], memory["effect"]["memory"]["content"]) == ("", "x" * 100)


@pytest.mark.parametrize("config, reason", [
    (dict(MEMORY, memory_access=None), "this operation holds no memory binding, so it can author no memory record"),
    (dict(MEMORY, memory_access={"binding_id": "mem", "capabilities": {"read": True, "write": False}},
          host_effect_support={"supported": SUPPORTED + ["query_memory"]}),
     "this operation's memory binding is read-only"),
])
def test_a_write_needs_a_binding_that_may_write(config, reason):
    if config["memory_access"] is None:
        config = {k: v for k, v in config.items() if k != "memory_access"}
    loop, a, b = workflow(config)
    step = loop.step(child_done(a, output="a done", requests=[write()]))
    assert rejected(step) == [{"kind": "control_request_rejected", "turn": 0, "operation": "write_memory",
                               "subject": a["task_id"], "reason": reason}]
    # No limit was judged, so no validation failure is noted.
    assert "memory_validation_failed" not in kinds(step)
    assert effects_of(step) == []


def test_the_write_quota_counts_an_admitted_write_before_its_effect_runs():
    config = dict(MEMORY, resource_quota={"memory_writes_per_window": {"max_events": 1, "window_ms": "1000"}})
    loop, a, b = workflow(config)
    [memory] = effects_of(loop.step(child_done(a, output="a done", requests=[write()])))
    first = 10 + loop.n
    loop.step(persisted(memory["effect_id"]))
    step = loop.step(child_done(b, output="b done", requests=[write(name="second")]))
    now = 10 + loop.n
    assert rejected(step) == [{"kind": "control_request_rejected", "turn": 0, "operation": "write_memory",
                               "subject": b["task_id"], "reason": f"rate limited; retry after {first + 1000 - now}ms"}]
    # The refused write published nothing; the join still launched c.
    assert [e["effect"]["kind"] for e in effects_of(step)] == ["spawn_tasks"]


def test_one_persist_memory_effect_is_pending_at_a_time():
    text = ("a persist_memory effect is already pending; resolve it before emitting another (§15.3 admits at most one "
            "pending effect per kind)")
    loop, a, b = workflow()
    # Two writes in one completion: the first is published, the second refused to the parent.
    step = loop.step(child_done(a, output="a done", requests=[write(name="one"), write(name="two")]))
    [memory] = effects_of(step)
    assert memory["effect"]["memory"]["name"] == "one"
    assert rejected(step) == [{"kind": "control_request_rejected", "turn": 0, "operation": "write_memory",
                               "subject": a["task_id"], "reason": text}]
    # A write while the first is still out is refused the same way; the join goes on.
    step = loop.step(child_done(b, output="b done", requests=[write(name="three")]))
    assert rejected(step) == [{"kind": "control_request_rejected", "turn": 0, "operation": "write_memory",
                               "subject": b["task_id"], "reason": text}]
    assert [e["effect"]["kind"] for e in effects_of(step)] == ["spawn_tasks"]
    assert [e["effect"]["kind"] for e in pending(loop)] == ["persist_memory", "spawn_tasks"]


# ---- a parent request whose execution fails ----

def outlived_workflow():
    """A workflow root whose run a preemption took out while one of its two children runs on
    (its preemption failed): the run's end waits for that child, and its requests still run
    with no workflow in flight."""
    loop = Loop(WF, probe._CanonicalKernel())
    spawn = only_effect(start_workflow(loop, node("a", "do a"), node("b", "do b")))
    a, b = spawn["effect"]["tasks"]
    loop.step(spawned(spawn["effect_id"], started(a), started(b)))
    preempt = only_effect(loop.step(signal("stop", urgency="critical")))
    assert [t["task_id"] for t in preempt["effect"]["attempts"]] == [a["task_id"], b["task_id"]]
    stuck = {"status": "failed", "failure": {"kind": "unknown", "message": "stuck"}}
    assert loop.step(preempted(preempt, {"status": "preempted"}, stuck))["disposition"] == {"kind": "effects"}
    return loop, b


def test_a_failing_parent_request_is_reported_to_the_parent_and_the_rest_still_run():
    loop, b = outlived_workflow()
    # The root is a workflow, so the submission would start a nested one from a turn the
    # operation never runs: the execution fails.
    submit = {"kind": "submit_workflow", "spec": {"name": "n", "nodes": [node("x", "g")]}}
    requests = [{"kind": "update_task", "update": {"progress": "half"}}, submit,
                {"kind": "append_workflow_nodes", "nodes": [node("y", "g")]}]
    step = loop.step(child_done(b, output="b done", requests=requests))
    assert rejected(step) == [
        {"kind": "control_request_rejected", "turn": 0, "operation": "parent_request", "subject": b["task_id"],
         "reason": "request 1 refused: this operation's root is a workflow; its focus never moves, and a nested "
                   "workflow start is not a transition it admits (\u00a77.4)"},
        # The request after the failed one still ran, and was refused on its own terms.
        {"kind": "control_request_rejected", "turn": 0, "operation": "submit_workflow_nodes", "subject": b["task_id"],
         "reason": "no workflow is in flight, so there is no graph to append to"}]
    # The step is not failed by the request: the survivor is joined and the run ends.
    assert step["disposition"]["terminal"]["outcome"] == {"workflow_id": "op:workflow:1", "status": "cancelled",
                                                          "completed_nodes": ["b"]}
