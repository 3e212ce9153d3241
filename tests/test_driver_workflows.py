"""Workflow-rooted operations through `_CanonicalKernel.prepare`: launch outcomes, child
completions with supervision and relaunch, host-driven dynamic workflows, capability patches
and the saturation of host-reported sizes."""
import json

import pytest

import _kernel_probe as probe
from test_driver_resolve import CONFIG, Loop, call, completed, failed, only_effect, resolve, tools_result

WF = dict(CONFIG, host_effect_support={"supported": ["call_provider", "execute_tools", "load_payload", "spawn_tasks",
                                                      "preempt_tasks"]})
MAX_SAFE = 9007199254740991
U64_MAX = "18446744073709551615"


def event(e):
    return {"kind": "deliver_external_event", "event": e}


def node(node_id, goal, depends_on=()):
    n = {"node_id": node_id, "task": {"goal": goal}}
    if depends_on:
        n["depends_on"] = list(depends_on)
    return n


def start_workflow(loop, *nodes):
    return loop.step({"kind": "start_operation", "entry": {"kind": "workflow", "spec": {"name": "w", "nodes": list(nodes)}},
                      "initial_context": {}})


def spawned(effect_id, *outcomes):
    return resolve(effect_id, {"status": "succeeded", "result": {"kind": "tasks_spawned", "attempts": list(outcomes)}})


def started(launch):
    return {"task_id": launch["task_id"], "attempt_id": launch["attempt_id"], "outcome": {"status": "started"}}


def launch_failed(launch, message="no capacity"):
    return {"task_id": launch["task_id"], "attempt_id": launch["attempt_id"],
            "outcome": {"status": "failed", "failure": {"kind": "resource_exhausted", "message": message}}}


def child_done(launch, status="completed", output=None, error=None, usage=None, requests=()):
    result = {"status": status, "score": 0}
    if output is not None:
        result["output"] = output
    if error is not None:
        result["error"] = error
    if usage is not None:
        result["usage"] = usage
    return event({"kind": "child_completed", "task_id": launch["task_id"], "attempt_id": launch["attempt_id"],
                  "result": result, "parent_requests": list(requests)})


def kinds(step):
    return [o["kind"] for o in step["observations"]]


def running_workflow(*nodes, config=WF):
    loop = Loop(config, probe._CanonicalKernel())
    spawn = only_effect(start_workflow(loop, *nodes))
    [launch] = spawn["effect"]["tasks"]
    step = loop.step(spawned(spawn["effect_id"], started(launch)))
    return loop, launch, step


def test_a_two_node_workflow_launches_joins_and_completes():
    loop, first, step = running_workflow(node("a", "do a"), node("b", "do b", ["a"]))
    assert step["disposition"] == {"kind": "effects"}
    assert "workflow_batch_spawned" in kinds(step)
    assert step["focus"] == {"kind": "workflow_controller", "workflow_id": "op:workflow:1"}

    step = loop.step(child_done(first, output="a is done", usage={"total_tokens": "10", "turns": 2}))
    spawn = only_effect(step)
    [second] = spawn["effect"]["tasks"]
    assert (second["task_id"], second["node_id"]) == ("wf-node1", "b")
    step = loop.step(spawned(spawn["effect_id"], started(second)))
    step = loop.step(child_done(second, output="b is done"))
    terminal = step["disposition"]["terminal"]
    assert terminal["outcome"] == {"workflow_id": "op:workflow:1", "status": "completed", "completed_nodes": ["a", "b"]}
    assert loop.kernel.lifecycle() == "completed"


def test_a_failed_launch_fails_its_node_and_its_dependents():
    loop = Loop(WF, probe._CanonicalKernel())
    spawn = only_effect(start_workflow(loop, node("a", "do a"), node("b", "do b", ["a"])))
    [launch] = spawn["effect"]["tasks"]
    step = loop.step(spawned(spawn["effect_id"], launch_failed(launch)))
    assert step["observations"] == [{"kind": "workflow_completed", "turn": 0, "node_outcomes": [
        {"node_id": "wf-node0", "status": "failed"}, {"node_id": "wf-node1", "status": "skipped_upstream_failed"}]}]
    assert step["disposition"]["terminal"]["outcome"] == {"workflow_id": "op:workflow:1", "status": "failed",
                                                          "failed_nodes": ["a", "b"]}


def test_a_host_failure_of_the_launch_fails_every_pending_launch():
    loop = Loop(WF, probe._CanonicalKernel())
    spawn = only_effect(start_workflow(loop, node("a", "do a"), node("b", "do b")))
    assert len(spawn["effect"]["tasks"]) == 2
    step = loop.step(resolve(spawn["effect_id"], failed("resource_exhausted", "no slots")))
    assert step["disposition"]["terminal"]["outcome"]["status"] == "failed"


def test_a_failed_child_under_retry_is_relaunched_then_joined():
    loop, first, _ = running_workflow(node("a", "do a"))
    probe.set_supervision(loop.kernel, "root", 3, None)
    step = loop.step(child_done(first, status="failed", error="boom"))
    assert kinds(step) == ["child_supervised"]
    assert step["observations"][0] == {"kind": "child_supervised", "turn": 0, "task_id": "wf-node0",
                                       "attempt": int(first["attempt_id"].rsplit(":", 1)[1]), "strategy": "retry",
                                       "reason": "boom", "terminal": True, "relaunched": True}
    relaunch = only_effect(step)
    assert relaunch["effect_id"] == "op:step:3:effect:0"
    [again] = relaunch["effect"]["tasks"]
    assert again["task_id"] == "wf-node0" and again["node_id"] == "a"
    assert again["attempt_id"] != first["attempt_id"]
    assert again["attempt_id"].rsplit(":", 1)[1] == str(int(first["attempt_id"].rsplit(":", 1)[1]) + 1)
    # The old attempt is no longer the live one.
    assert loop.refused(child_done(first))["code"] == "invalid_authority"

    loop.step(spawned(relaunch["effect_id"], started(again)))
    step = loop.step(child_done(again, output="done at last"))
    assert step["disposition"]["terminal"]["outcome"]["status"] == "completed"


def test_restarts_used_up_join_the_failure():
    loop, first, _ = running_workflow(node("a", "do a"))
    probe.set_supervision(loop.kernel, "root", 2, 0)
    step = loop.step(child_done(first, status="failed"))
    supervised = step["observations"][0]
    assert (supervised["strategy"], supervised["reason"], supervised["relaunched"]) == (
        "restart", "child attempt failed", False)
    assert "spawn_tasks" not in [e["effect"]["kind"] for e in step["disposition"].get("effects", [])]


def test_a_relaunch_needs_spawn_support_and_changes_nothing_when_refused():
    loop, first, _ = running_workflow(node("a", "do a"))
    probe.set_supervision(loop.kernel, "root", 3, None)
    # A completion naming an attempt with no canonical ordinal is refused first.
    bad = dict(first, attempt_id=first["attempt_id"] + "x")
    before = probe.kernel_copy(loop.kernel)
    f = loop.refused(child_done(bad, status="failed"))
    assert f["code"] == "invalid_authority"
    assert probe.kernel_state_equal(loop.kernel, before)


def test_external_original_size_saturates():
    config = dict(CONFIG, payload_policy={"inline_threshold_bytes": 16, "preview_bytes": 4})
    loop = Loop(config, probe._CanonicalKernel())
    first = only_effect(loop.start())
    tools = only_effect(loop.step(resolve(first["effect_id"], completed("", [call("s1")]))))
    external = {"kind": "external", "call_id": "s1", "payload_ref": "ref-9", "digest": "sha256:" + "0" * 64,
                "original_size": U64_MAX, "preview": "the ", "is_error": False, "disposition": "recoverable"}
    step = loop.step(resolve(tools["effect_id"], tools_result(external)))
    [changed] = [o for o in step["observations"] if o["kind"] == "payload_residency_changed"]
    assert changed["original_size"] == MAX_SAFE


# ---- host-driven dynamic workflows ----

def dynamic():
    loop = Loop(WF, probe._CanonicalKernel())
    step = loop.step({"kind": "start_operation", "entry": {"kind": "dynamic_workflow"}, "initial_context": {}})
    assert step["root_kind"] == "workflow"
    return loop


def host(command):
    return {"kind": "host_control", "command": command}


def append(nodes, plan=None):
    c = {"kind": "append_workflow_nodes", "nodes": nodes}
    if plan is not None:
        c["plan"] = plan
    return host(c)


def plan_node(node_id, replay="executed", depends_on=(), fingerprint="fp"):
    return {"node_id": node_id, "depends_on": list(depends_on), "prompt_fingerprint": fingerprint, "replay": replay}


@pytest.mark.parametrize("command, code, message", [
    (append([]), "invalid_config", "a dynamic workflow append must contain at least one node"),
    (append([node("a", "x")], {"run_id": "", "sequence": 1, "nodes": [plan_node("a")]}), "invalid_config",
     "dynamic workflow plan must name a run and one entry per appended node"),
    (append([node("a", "x")], {"run_id": "r", "sequence": 1, "nodes": []}), "invalid_config",
     "dynamic workflow plan must name a run and one entry per appended node"),
    # Every replay value is checked before any node identity.
    (append([node("a", "x"), node("b", "y")], {"run_id": "r", "sequence": 1,
                                                "nodes": [plan_node("", fingerprint=""), plan_node("b", "reused")]}),
     "invalid_config", "dynamic workflow append plans may only describe executed nodes"),
    (append([node("a", "x")], {"run_id": "r", "sequence": 1, "nodes": [plan_node("a", fingerprint="")]}),
     "invalid_config", "dynamic workflow plan nodes require an identity and prompt fingerprint"),
    (append([node("a", "x")], {"run_id": "r", "sequence": 1, "nodes": [plan_node("a", depends_on=["a"])]}),
     "invalid_config", "dynamic workflow plan node a cannot depend on itself"),
    (append([node("a", "x"), node("a", "y")]), "invalid_config", None),
    (host({"kind": "record_dynamic_workflow_replay", "run_id": "r", "sequence": 1, "node_id": "a",
           "prompt_fingerprint": "fp", "status": "completed", "replay": "reused", "result_digest": ""}),
     "invalid_config", "dynamic workflow replay facts require run_id, node_id, prompt_fingerprint and result_digest"),
    (host({"kind": "record_dynamic_workflow_replay", "run_id": "r", "sequence": 1, "node_id": "a",
           "prompt_fingerprint": "fp", "status": "completed", "replay": "skipped", "result_digest": "d"}),
     "invalid_config", "dynamic workflow replay must be executed or reused"),
    (host({"kind": "record_dynamic_workflow_replay", "run_id": "r", "sequence": 1, "node_id": "a",
           "prompt_fingerprint": "fp", "status": "running", "replay": "reused", "result_digest": "d"}),
     "invalid_config", "dynamic workflow replay fact has an unsupported status"),
])
def test_dynamic_workflow_command_refusals_change_nothing(command, code, message):
    loop = dynamic()
    before = probe.kernel_copy(loop.kernel)
    f = loop.refused(command)
    assert f["code"] == code
    if message is not None:
        assert f["message"] == message
    assert probe.kernel_state_equal(loop.kernel, before)


@pytest.mark.parametrize("command, message", [
    (append([node("a", "x")]), "dynamic workflow nodes may only be appended to an active root workflow"),
    (host({"kind": "record_dynamic_workflow_replay", "run_id": "r", "sequence": 1, "node_id": "a",
           "prompt_fingerprint": "fp", "status": "completed", "replay": "reused", "result_digest": "d"}),
     "dynamic workflow replay facts require a live workflow operation"),
    (host({"kind": "complete_dynamic_workflow"}), "dynamic workflow close requires an active host-driven dynamic root"),
])
def test_dynamic_workflow_commands_need_a_workflow_root(command, message):
    loop = Loop(WF, probe._CanonicalKernel())
    loop.start()
    assert loop.refused(command) == {"code": "invalid_authority", "message": message}


def test_a_dynamic_workflow_grows_records_and_closes():
    loop = dynamic()
    plan = {"run_id": "run-1", "sequence": 3, "nodes": [plan_node("a", depends_on=["z"])]}
    step = loop.step(append([node("a", "do a")], plan))
    assert kinds(step)[:1] == ["workflow_nodes_submitted"]
    assert {"kind": "dynamic_workflow_plan_committed", "turn": 0, "run_id": "run-1", "sequence": 3,
            "node_ids": ["a"], "dependencies": [["z"]], "prompt_fingerprints": ["fp"],
            "replay": ["executed"]} in step["observations"]
    spawn = only_effect(step)
    [launch] = spawn["effect"]["tasks"]
    assert launch["node_id"] == "a"
    # A node id of an earlier batch is refused by name.
    f = loop.refused(append([node("a", "again")]))
    assert f == {"code": "invalid_config", "message": "workflow node id a is already declared in this DAG; node "
                                                      "identity is unique across every appended batch"}

    step = loop.step(host({"kind": "record_dynamic_workflow_replay", "run_id": "run-1", "sequence": 3, "node_id": "a",
                           "prompt_fingerprint": "fp", "status": "skipped_upstream_failed", "replay": "reused",
                           "result_digest": "d1"}))
    assert step["observations"] == [{"kind": "dynamic_workflow_replay_recorded", "turn": 0, "run_id": "run-1",
                                     "sequence": 3, "node_id": "a", "prompt_fingerprint": "fp",
                                     "status": "skipped_upstream_failed", "replay": "reused", "result_digest": "d1"}]
    loop.step(spawned(spawn["effect_id"], started(launch)))
    loop.step(child_done(launch, output="a done"))
    step = loop.step(host({"kind": "complete_dynamic_workflow"}))
    assert step["disposition"]["terminal"]["outcome"]["status"] == "completed"


def test_closing_a_dynamic_workflow_twice_is_refused():
    loop = dynamic()
    spawn = only_effect(loop.step(append([node("a", "do a")])))
    [launch] = spawn["effect"]["tasks"]
    loop.step(spawned(spawn["effect_id"], started(launch)))
    # The node still runs: the close only stops further growth, and a second close is refused.
    step = loop.step(host({"kind": "complete_dynamic_workflow"}))
    assert step["disposition"] == {"kind": "effects"}
    before = probe.kernel_copy(loop.kernel)
    assert loop.refused(host({"kind": "complete_dynamic_workflow"})) == {
        "code": "invalid_authority", "message": "dynamic workflow close requires an active host-driven dynamic root"}
    assert probe.kernel_state_equal(loop.kernel, before)
    step = loop.step(child_done(launch, output="a done"))
    assert step["disposition"]["terminal"]["outcome"]["status"] == "completed"


def test_a_capability_patch_mounts_then_unmounts():
    loop = Loop(CONFIG, probe._CanonicalKernel())
    loop.start()
    step = loop.step(host({"kind": "apply_capability_patch", "patch": {
        "mount": [{"kind": "tool", "id": "grep", "description": "find lines"}, {"kind": "skill", "id": "s"}],
        "unmount": [{"kind": "tool", "id": "search"}]}}))
    assert kinds(step) == ["capability_changed"] * 3
    assert step["disposition"] == {"kind": "effects"}


# ---- syscalls of the model's turn ----

def agent_with(*tools):
    catalog = [{"name": n, "description": n, "parameters": {"type": "object"}} for n in ("search",) + tools]
    config = dict(WF, tool_catalog=catalog, feature_policy={"stable_core_tool_ids": ["search", *tools]})
    loop = Loop(config, probe._CanonicalKernel())
    return loop, only_effect(loop.start())


def test_a_turn_starting_a_workflow_suspends_and_resumes_the_agent():
    loop, first = agent_with("start_workflow")
    spec = {"name": "w", "nodes": [node("a", "do a")]}
    step = loop.step(resolve(first["effect_id"], completed("", [call("w1", "start_workflow", spec), call("s1")])))
    assert step["focus"] == {"kind": "workflow_controller", "workflow_id": "op:workflow:2", "parent_task_id": "root"}
    # The spawn replaces the turn's tool batch.
    spawn = only_effect(step)
    assert spawn["effect_id"] == "op:step:2:effect:0" and spawn["effect"]["kind"] == "spawn_tasks"
    [launch] = spawn["effect"]["tasks"]
    assert (launch["task_id"], launch["node_id"]) == ("wf-node0", "a")
    step = loop.step(spawned(spawn["effect_id"], started(launch)))
    assert step["disposition"] == {"kind": "effects"}
    step = loop.step(child_done(launch, output="a done"))
    assert step["focus"] == {"kind": "agent_turn", "task_id": "root"}
    assert "workflow_completed" in kinds(step)
    # The ordinary call of the turn runs once the workflow is over.
    tools = only_effect(step)
    assert tools["effect"] == {"kind": "execute_tools", "calls": [{"call_id": "s1", "name": "search",
                                                                     "arguments": {"q": "x"}}]}


def test_an_empty_workflow_spec_is_answered_to_the_model():
    loop, first = agent_with("start_workflow")
    step = loop.step(resolve(first["effect_id"], completed("", [call("w1", "start_workflow", {"name": "w",
                                                                                              "nodes": []})])))
    rejected = [o for o in step["observations"] if o["kind"] == "control_request_rejected"]
    assert rejected == [{"kind": "control_request_rejected", "turn": 0, "operation": "start_workflow",
                         "subject": "root", "reason": "an authored workflow with no nodes has nothing to spawn"}]


@pytest.mark.parametrize("tool, args, operation, reason", [
    ("read_object", {"object_id": 4}, "read_object", "object 4 is not registered"),
    ("receive_mailbox", {"limit": 0}, "receive_mailbox", "limit must be between 1 and 64"),
    ("send_message", {"message_id": "m", "to": "root", "message_kind": "k", "payload_handle": "none"}, "local_ipc",
     "payload handle none is not reachable by this operation"),
    ("submit_workflow_nodes", {"nodes": [node("a", "x")]}, "submit_workflow_nodes",
     "no workflow is in flight, so there is no graph to append to"),
])
def test_messaging_and_object_refusals_answer_the_model(tool, args, operation, reason):
    loop, first = agent_with(tool)
    step = loop.step(resolve(first["effect_id"], completed("", [call("x1", tool, args)])))
    rejected = [o for o in step["observations"] if o["kind"] == "control_request_rejected"]
    assert rejected == [{"kind": "control_request_rejected", "turn": 0, "operation": operation, "subject": "root",
                         "reason": reason}]
    provider = only_effect(step)
    assert any(t.get("tool_call_id") == "x1" and t["content"] == reason and t["is_error"]
               for t in provider["effect"]["context"]["turns"])


def test_an_empty_mailbox_reads_as_an_empty_list():
    loop, first = agent_with("receive_mailbox")
    step = loop.step(resolve(first["effect_id"], completed("", [call("x1", "receive_mailbox", {"limit": 5})])))
    provider = only_effect(step)
    assert any(t.get("tool_call_id") == "x1" and t["content"] == "[]" for t in provider["effect"]["context"]["turns"])


# ---- preemption ----

def preempting():
    from test_driver_events import signal
    loop, first, _ = running_workflow(node("a", "do a"))
    step = loop.step(signal("stop", urgency="critical"))
    preempt = only_effect(step)
    assert preempt["effect"] == {"kind": "preempt_tasks", "reason": "stop",
                                 "attempts": [{"task_id": "wf-node0", "attempt_id": first["attempt_id"]}]}
    return loop, first, preempt


def preempted(effect, *statuses):
    attempts = [{"task_id": a["task_id"], "attempt_id": a["attempt_id"], "outcome": s}
                for a, s in zip(effect["effect"]["attempts"], statuses)]
    return resolve(effect["effect_id"], {"status": "succeeded", "result": {"kind": "tasks_preempted",
                                                                           "attempts": attempts}})


def test_a_preempted_workflow_node_finishes_and_takes_the_workflow_out():
    loop, first, preempt = preempting()
    step = loop.step(preempted(preempt, {"status": "preempted"}))
    assert kinds(step)[:3] == ["agent_process_changed", "workflow_completed", "agent_preempted"]
    assert step["observations"][1] == {"kind": "workflow_completed", "turn": 0, "node_outcomes": []}
    assert step["observations"][2] == {"kind": "agent_preempted", "turn": 0, "agent_ids": ["wf-node0"],
                                       "reason": "stop"}
    # The root of a workflow operation never turns into a model turn: the run taken out
    # ends the operation with the workflow cancelled and its outcomes as they stand.
    assert step["disposition"]["terminal"]["outcome"] == {"workflow_id": "op:workflow:1", "status": "cancelled"}
    assert loop.kernel.lifecycle() == "completed"
    assert loop.refused(child_done(first))["code"] == "invalid_lifecycle"


def test_a_failed_preemption_leaves_the_victim_running():
    loop, first, preempt = preempting()
    failure = {"status": "failed", "failure": {"kind": "unknown", "message": "stuck"}}
    step = loop.step(preempted(preempt, failure))
    assert step["observations"][0] == {"kind": "agent_preempt_failed", "turn": 0, "agent_ids": ["wf-node0"],
                                       "reason": "stop", "error": "unknown: stuck"}
    assert "agent_preempted" not in kinds(step)
    # Its completion is still accepted and joined as usual.
    step = loop.step(child_done(first, output="finished anyway"))
    assert "workflow_completed" in kinds(step)


# ---- parent requests of a child ----

def test_a_child_appends_nodes_to_the_running_workflow_through_its_parent_requests():
    loop, first, _ = running_workflow(node("a", "do a"))
    requests = [
        {"kind": "append_workflow_nodes", "nodes": [node("a", "again")]},
        {"kind": "append_workflow_nodes", "nodes": [node("c", "do c")]},
        {"kind": "append_workflow_nodes", "nodes": []},
    ]
    step = loop.step(child_done(first, output="a done", requests=requests))
    rejected = [o for o in step["observations"] if o["kind"] == "control_request_rejected"]
    assert rejected == [
        {"kind": "control_request_rejected", "turn": 0, "operation": "submit_workflow_nodes", "subject": "wf-node0",
         "reason": 'workflow node id NodeId("a") is already declared in this DAG; node identity is unique across '
                   'every appended batch'},
        {"kind": "control_request_rejected", "turn": 0, "operation": "submit_workflow_nodes", "subject": "wf-node0",
         "reason": "an empty submission appends nothing"},
    ]
    # The appended node is launched once the join advances the workflow.
    spawn = only_effect(step)
    [launch] = spawn["effect"]["tasks"]
    assert (launch["task_id"], launch["node_id"]) == ("wf-node1", "c")


def test_a_node_id_twice_in_one_dag_is_refused_naming_it_in_its_debug_form():
    loop = Loop(WF, probe._CanonicalKernel())
    f = loop.refused({"kind": "start_operation", "initial_context": {},
                      "entry": {"kind": "workflow", "spec": {"name": "w", "nodes": [node('a"b', "x"), node('a"b', "y")]}}})
    assert f == {"code": "invalid_config", "message": 'workflow node id NodeId("a\\"b") appears twice; node identity '
                                                      "is unique within a DAG"}


def test_a_nested_start_naming_an_undeclared_dependency_is_refused_naming_it_in_its_debug_form():
    loop, first = agent_with("start_workflow")
    spec = {"name": "w", "nodes": [node("x", "g", ['z"z'])]}
    before = probe.kernel_copy(loop.kernel)
    f = loop.refused(resolve(first["effect_id"], completed("", [call("w1", "start_workflow", spec)])))
    assert f["message"] == 'workflow node NodeId("x") depends on NodeId("z\\"z"), which this DAG does not declare'
    assert probe.kernel_state_equal(loop.kernel, before)


@pytest.mark.parametrize("node_id, shown", [("a", 'NodeId("a")'), ('a"b', 'NodeId("a\\"b")'),
                                             ("back\\slash", 'NodeId("back\\\\slash")')])
def test_a_parent_request_repeating_a_node_id_names_it_in_its_debug_form(node_id, shown):
    loop, first, _ = running_workflow(node(node_id, "do it"), node("z", "later", [node_id]))
    step = loop.step(child_done(first, output="done", requests=[
        {"kind": "append_workflow_nodes", "nodes": [node(node_id, "again")]}]))
    [rejected] = [o for o in step["observations"] if o["kind"] == "control_request_rejected"]
    assert rejected["reason"] == ("workflow node id " + shown + " is already declared in this DAG; node identity is "
                                  "unique across every appended batch")


# ---- random inputs to workflow operations ----

from hypothesis import HealthCheck, given, settings, strategies as st  # noqa: E402

from test_driver_resolve import env  # noqa: E402

NODES = st.lists(st.sampled_from([node("a", "x"), node("b", "y", ["a"]), node("c", "z"), node("a", "dup"),
                                  node("d", "w", ["zz"])]), max_size=3)
WF_COMMANDS = st.one_of(
    NODES.map(lambda n: {"kind": "append_workflow_nodes", "nodes": n}),
    st.sampled_from([
        {"kind": "complete_dynamic_workflow"},
        {"kind": "record_dynamic_workflow_replay", "run_id": "r", "sequence": 1, "node_id": "a",
         "prompt_fingerprint": "f", "status": "completed", "replay": "reused", "result_digest": "d"},
        {"kind": "apply_capability_patch", "patch": {"mount": [{"kind": "tool", "id": "t"}],
                                                     "unmount": [{"kind": "skill", "id": "s"}]}},
        {"kind": "cancel", "reason": "user", "pending_call_ids": []},
    ]))
REQUESTS = st.lists(st.one_of(
    NODES.map(lambda n: {"kind": "append_workflow_nodes", "nodes": n}),
    st.sampled_from([{"kind": "receive_mailbox", "limit": 3}, {"kind": "read_object", "object_id": 1},
                     {"kind": "update_task", "update": {"progress": "p"}},
                     {"kind": "send_message", "message_id": "m", "to": "root", "message_kind": "k",
                      "payload_handle": "h"}])), max_size=3)
# Markers replaced by what the kernel has pending when the input is sent.
WF_INPUTS = st.one_of(
    st.sampled_from(["LAUNCHED", "LAUNCH_FAILED", "PREEMPTED", "PREEMPT_FAILED", "HOST_FAILED"]),
    st.tuples(st.sampled_from(["completed", "failed", "cancelled"]), REQUESTS,
              st.sampled_from([None, {"total_tokens": U64_MAX}, {"input_tokens": "3"}]), st.booleans()),
    WF_COMMANDS.map(lambda c: {"kind": "host_control", "command": c}),
    st.just({"kind": "deliver_external_event", "event": {
        "kind": "deliver_signal", "delivery_id": "d", "attempt": 1,
        "signal": {"signal_id": "s", "payload": "x", "urgency": "critical"}}}),
)


def concrete(marker, kernel):
    pending = json.loads(kernel.pending_effects_json())
    want = "preempt_tasks" if str(marker).startswith("PREEMPT") else "spawn_tasks"
    pending.sort(key=lambda e: e["effect"]["kind"] != want)
    first = pending[0] if pending else {"effect_id": "op:step:1:effect:0", "effect": {"kind": "spawn_tasks",
                                                                                      "tasks": []}}
    effect = first["effect"]
    refs = effect.get("tasks") or effect.get("attempts") or []
    if marker in ("LAUNCHED", "LAUNCH_FAILED"):
        return spawned(first["effect_id"], *[(started if marker == "LAUNCHED" else launch_failed)(t) for t in refs])
    if marker in ("PREEMPTED", "PREEMPT_FAILED"):
        status = {"status": "preempted"} if marker == "PREEMPTED" else {
            "status": "failed", "failure": {"kind": "unknown", "message": "m"}}
        attempts = [{"task_id": a["task_id"], "attempt_id": a["attempt_id"], "outcome": status} for a in refs]
        return resolve(first["effect_id"], {"status": "succeeded", "result": {"kind": "tasks_preempted",
                                                                              "attempts": attempts}})
    if marker == "HOST_FAILED":
        return resolve(first["effect_id"], failed())
    if isinstance(marker, tuple):
        status, requests, usage, live = marker
        attempt = {"task_id": "wf-node0", "attempt_id": "wf-node0:attempt:1"}
        if live and refs:
            attempt = {"task_id": refs[0]["task_id"], "attempt_id": refs[0]["attempt_id"]}
        return child_done(attempt, status=status, output="out", usage=usage, requests=requests)
    return marker


def play_workflow(root, supervised, markers):
    kernel = probe._CanonicalKernel()
    inputs = [{"kind": "configure_operation", "config": WF},
              {"kind": "start_operation", "entry": root, "initial_context": {}}]
    records = []
    for i, marker in enumerate(inputs + list(markers)):
        payload = concrete(marker, kernel)
        before = probe.kernel_copy(kernel)
        p = kernel.prepare(env(payload, f"i{i}", 10 + i))
        if p.status == "prepared":
            kernel.commit(p.prepare_token, p.record_digest)
            records.append(p.record_bytes)
            if i == 1 and supervised:
                probe.set_supervision(kernel, "root", 3, 1)
        elif p.status == "rejected":
            json.loads(p.fault_json)
            assert probe.kernel_state_equal(kernel, before)
    return records


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(st.sampled_from([
    {"kind": "workflow", "spec": {"name": "w", "nodes": [node("a", "x"), node("b", "y", ["a"])]}},
    {"kind": "dynamic_workflow"}]), st.booleans(), st.lists(WF_INPUTS, max_size=8))
def test_random_inputs_to_a_workflow_operation(root, supervised, markers):
    records = play_workflow(root, supervised, markers)
    assert records == play_workflow(root, supervised, markers)
    assert not any(U64_MAX.encode() in r and b"total_tokens_used" in r for r in records)


def test_the_escalation_switch_is_read_from_the_live_signal_policy():
    from test_driver_events import signal
    no_preempt = dict(WF, host_effect_support={"supported": ["call_provider", "execute_tools", "load_payload",
                                                             "spawn_tasks"]},
                      signal_policy={"queue_max": 8, "deadline_escalation": False})
    urgent = signal("now", urgency="high", escalate_after_ms="0")
    # Escalation is off in the genesis configuration: the signal is not immediate.
    loop, _, _ = running_workflow(node("a", "do a"), config=no_preempt)
    assert loop.prepare(urgent).status == "prepared"

    loop, _, _ = running_workflow(node("a", "do a"), config=no_preempt)
    step = loop.step(host({"kind": "apply_policy_patch", "expected_revision": "0", "patch": {
        "kind": "replace_signal_policy", "policy": {"queue_max": 8, "deadline_escalation": True}}}))
    assert step["observations"] == [{"kind": "live_policy_changed", "turn": 0, "policy": "signal", "revision": 1}]
    # The patched policy turns escalation on: the signal would preempt, which this host cannot do.
    assert loop.refused(urgent) == {
        "code": "unsupported_effect",
        "message": "this operation's host does not declare support for preempt_tasks effects, so the transition "
                   "that would publish one is refused before anything moves"}


# ---- supervision and the immediate-signal rule, as tables ----

@pytest.mark.parametrize("policy, max_restarts, relaunched, strategy", [
    (0, None, False, "propagate"),
    (1, None, False, "isolate"),
    (4, None, False, "ignore"),
    (2, None, True, "restart"),
    (3, None, True, "retry"),
    (2, 1, True, "restart"),
    (3, 0, False, "retry"),
])
def test_supervision_by_policy_and_restarts_left(policy, max_restarts, relaunched, strategy):
    loop, first, _ = running_workflow(node("a", "do a"))
    probe.set_supervision(loop.kernel, "root", policy, max_restarts)
    step = loop.step(child_done(first, status="failed", error="e"))
    supervised = step["observations"][0]
    assert (supervised["kind"], supervised["strategy"], supervised["relaunched"]) == (
        "child_supervised", strategy, relaunched)
    if relaunched:
        assert [e["effect"]["kind"] for e in step["disposition"]["effects"]] == ["spawn_tasks"]
    else:
        # The failure is joined: an ignored failure counts as a completed node.
        status = step["disposition"]["terminal"]["outcome"]["status"]
        assert status == ("completed" if strategy == "ignore" else "failed")


def test_a_relaunch_counts_the_restarts_already_used():
    loop, first, _ = running_workflow(node("a", "do a"))
    probe.set_supervision(loop.kernel, "root", 3, 1)
    again = only_effect(loop.step(child_done(first, status="failed")))
    [second] = again["effect"]["tasks"]
    loop.step(spawned(again["effect_id"], started(second)))
    step = loop.step(child_done(second, status="failed"))
    assert step["observations"][0]["relaunched"] is False
    assert step["observations"][0]["attempt"] == 2


@pytest.mark.parametrize("urgency", ["normal", "high", "critical"])
@pytest.mark.parametrize("escalate", [None, "0", "1"])
@pytest.mark.parametrize("escalation", [False, True])
@pytest.mark.parametrize("children", [False, True])
def test_the_immediate_signal_rule(urgency, escalate, escalation, children):
    from test_driver_events import signal
    config = dict(WF, host_effect_support={"supported": ["call_provider", "execute_tools", "load_payload",
                                                         "spawn_tasks"]},
                  signal_policy={"queue_max": 8, "deadline_escalation": escalation})
    if children:
        loop, _, _ = running_workflow(node("a", "do a"), config=config)
    else:
        loop = Loop(config, probe._CanonicalKernel())
        loop.start()
    extra = {} if escalate is None else {"escalate_after_ms": escalate}
    immediate = urgency == "critical" or (urgency == "high" and escalate == "0" and escalation)
    p = loop.prepare(signal("now", urgency=urgency, **extra))
    if immediate and children:
        assert p.status == "rejected" and json.loads(p.fault_json)["code"] == "unsupported_effect"
    else:
        assert p.status == "prepared", p.fault_json


def test_the_completion_that_ends_the_run_publishes_its_requests_effects_before_the_terminal():
    config = dict(WF, host_effect_support={"supported": ["call_provider", "execute_tools", "load_payload",
                                                         "spawn_tasks", "query_memory"]},
                  memory_access={"binding_id": "mem", "capabilities": {"read": True, "write": False}},
                  memory_policy={"retrieval_top_k": 5})
    loop, first, _ = running_workflow(node("a", "do a"), config=config)
    request = {"kind": "request_memory_query", "query": {"text": "q", "kinds": []}}
    step = loop.step(child_done(first, output="done", requests=[request]))
    assert "workflow_completed" in kinds(step)
    query = only_effect(step)
    assert query["effect"]["kind"] == "query_memory"
    assert loop.kernel.lifecycle() == "running"
    step = loop.step(resolve(query["effect_id"], {"status": "succeeded", "result": {"kind": "memory_queried",
                                                                                     "recalls": []}}))
    assert step["disposition"]["terminal"]["outcome"] == {"workflow_id": "op:workflow:1", "status": "completed",
                                                          "completed_nodes": ["a"]}


@pytest.mark.parametrize("task, attempt", [("root", "x:1"), ("wf-node0", "wf-node0:attempt:2"), ("wf-node9", "a:1")])
def test_a_launch_outcome_for_an_attempt_the_effect_never_launched_is_refused(task, attempt):
    loop = Loop(WF, probe._CanonicalKernel())
    spawn = only_effect(start_workflow(loop, node("a", "do a")))
    bogus = {"task_id": task, "attempt_id": attempt,
             "outcome": {"status": "failed", "failure": {"kind": "unknown", "message": ""}}}
    before = probe.kernel_copy(loop.kernel)
    assert loop.refused(spawned(spawn["effect_id"], bogus)) == {
        "code": "unexpected_effect_outcome",
        "message": f"the outcome of effect {spawn['effect_id']} names task {task} attempt {attempt}, which that "
                   "effect did not publish"}
    assert probe.kernel_state_equal(loop.kernel, before)


def test_a_preemption_outcome_for_another_task_is_refused():
    loop, first, preempt = preempting()
    bogus = {"task_id": "root", "attempt_id": "x:1", "outcome": {"status": "preempted"}}
    f = loop.refused(resolve(preempt["effect_id"], {"status": "succeeded", "result": {
        "kind": "tasks_preempted", "attempts": [bogus]}}))
    assert f["code"] == "unexpected_effect_outcome"


def test_a_child_that_outlived_its_run_is_recorded_not_relaunched():
    from test_driver_events import signal
    loop, first = agent_with("start_workflow")
    spec = {"name": "w", "nodes": [node("a", "do a"), node("c", "do c")]}
    spawn = only_effect(loop.step(resolve(first["effect_id"], completed("", [call("w1", "start_workflow", spec)]))))
    launches = spawn["effect"]["tasks"]
    loop.step(spawned(spawn["effect_id"], *[started(t) for t in launches]))
    preempt = only_effect(loop.step(signal("stop", urgency="critical")))
    failure = {"status": "failed", "failure": {"kind": "unknown", "message": "stuck"}}
    step = loop.step(preempted(preempt, {"status": "preempted"}, failure))
    # The first victim took the workflow out; the second still runs without one.
    assert kinds(step)[:3] == ["agent_preempt_failed", "agent_process_changed", "workflow_completed"]
    probe.set_supervision(loop.kernel, "root", 3, None)
    # Its run has ended, so there is nothing to relaunch it into: its failure is recorded
    # against it, and the turn (a provider call is out) is unmoved.
    step = loop.step(child_done(launches[1], status="failed"))
    assert step["disposition"] == {"kind": "effects"}
    [supervised] = [o for o in step["observations"] if o["kind"] == "child_supervised"]
    assert (supervised["task_id"], supervised["relaunched"]) == ("wf-node1", False)
    assert loop.refused(child_done(launches[1], status="failed"))["code"] == "invalid_authority"


def test_nodes_appended_in_the_turn_that_started_the_workflow_launch_at_its_next_advance():
    loop, first = agent_with("start_workflow", "submit_workflow_nodes")
    spec = {"name": "w", "nodes": [node("a", "do a")]}
    step = loop.step(resolve(first["effect_id"], completed("", [
        call("w1", "start_workflow", spec), call("w2", "submit_workflow_nodes", {"nodes": [node("b", "do b")]})])))
    assert "workflow_nodes_submitted" in kinds(step)
    spawn = only_effect(step)
    [a] = spawn["effect"]["tasks"]
    assert a["node_id"] == "a"
    loop.step(spawned(spawn["effect_id"], started(a)))
    spawn = only_effect(loop.step(child_done(a, output="a done")))
    [b] = spawn["effect"]["tasks"]
    assert (b["task_id"], b["node_id"]) == ("wf-node1", "b")
    loop.step(spawned(spawn["effect_id"], started(b)))
    step = loop.step(child_done(b, output="b done"))
    assert step["focus"] == {"kind": "agent_turn", "task_id": "root"}
    assert "workflow_completed" in kinds(step)
