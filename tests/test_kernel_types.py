"""The TypedDicts of `kernel_types` against what the kernel writes: every planned step the
host guide's and the demo's hosts commit, and every envelope they send, is walked member
by member against its type, so a member the types leave out, misname or mistype fails
here (the checker cannot see it: `json.loads` answers `Any`)."""
import json
import pathlib
import runpy
import types
import typing

import pytest

import _kernel
import kernel_types
from test_host_guide import blocks

ROOT = pathlib.Path(__file__).resolve().parent.parent


def mismatches(value, hint, path="$"):
    """Where `value` departs from the type `hint`; empty when it conforms."""
    origin = typing.get_origin(hint)
    if hint is typing.Any:
        return []
    if typing.is_typeddict(hint):
        if not isinstance(value, dict):
            return ["%s: %r is not a %s" % (path, value, hint.__name__)]
        members = typing.get_type_hints(hint)
        found = ["%s: %s lacks %r" % (path, hint.__name__, key) for key in hint.__required_keys__ if key not in value]
        for key, member in value.items():
            if key not in members:
                found.append("%s: %r is no member of %s" % (path, key, hint.__name__))
            else:
                found += mismatches(member, members[key], "%s.%s" % (path, key))
        return found
    if origin is typing.Literal:
        return [] if value in typing.get_args(hint) else ["%s: %r is none of %s" % (path, value, typing.get_args(hint))]
    if origin in (typing.Union, types.UnionType):
        tries = [mismatches(value, alternative, path) for alternative in typing.get_args(hint)]
        return [] if [] in tries else min(tries, key=len)
    if origin is list:
        if not isinstance(value, list):
            return ["%s: %r is not a list" % (path, value)]
        [item] = typing.get_args(hint)
        return [m for i, v in enumerate(value) for m in mismatches(v, item, "%s[%d]" % (path, i))]
    if origin is dict:
        if not isinstance(value, dict):
            return ["%s: %r is not an object" % (path, value)]
        _, item = typing.get_args(hint)
        return [m for k, v in value.items() for m in mismatches(v, item, "%s.%s" % (path, k))]
    if hint is type(None):
        return [] if value is None else ["%s: %r is not null" % (path, value)]
    if hint is float:
        ok = isinstance(value, (int, float)) and not isinstance(value, bool)
    elif hint is int:
        ok = isinstance(value, int) and not isinstance(value, bool)
    else:
        ok = isinstance(value, hint)
    return [] if ok else ["%s: %r is not %s" % (path, value, hint.__name__)]


@pytest.mark.parametrize("value, hint, expected", [
    ({"kind": "effects"}, kernel_types.Disposition, []),
    ({"kind": "effects", "effect": []}, kernel_types.EffectsDisposition,
     ["$: 'effect' is no member of EffectsDisposition"]),
    ({"kind": "terminal"}, kernel_types.TerminalDisposition, ["$: TerminalDisposition lacks 'terminal'"]),
    ({"input_tokens": 12, "output_tokens": "3", "turns": 1}, kernel_types.Usage, ["$.input_tokens: 12 is not str"]),
    ({"call_id": "c", "tokens": True}, kernel_types.ToolMeasurement, ["$.tokens: True is not int"]),
    ({"phase_id": "p", "passed": True, "score": 1}, kernel_types.MilestoneCheck, []),
    ({"kind": "tools", "results": [{"kind": "inline", "call_id": "c", "result": {"output": "x"}}]},
     kernel_types.ToolsResult, ["$.results[0].result: ToolResult lacks 'disposition'"]),
    # A child's launch or preemption fails with one of the six host failure kinds, as an effect does.
    ({"status": "failed", "failure": {"kind": "stuck"}}, kernel_types.PreemptFailed,
     ["$.failure.kind: 'stuck' is none of %s" % (typing.get_args(kernel_types.FailureKind),)]),
    ({"status": "failed", "failure": {"kind": "resource_exhausted", "message": "full"}}, kernel_types.LaunchFailed, []),
])
def test_the_walk_finds_what_departs(value, hint, expected):
    assert mismatches(value, hint) == expected


@pytest.fixture
def sent_and_committed(monkeypatch):
    """Every envelope prepared and every planned step committed by kernels made meanwhile."""
    seen = {"envelopes": [], "steps": []}

    class Recording(_kernel._CanonicalKernel):
        def prepare(self, input_json):
            seen["envelopes"].append(json.loads(input_json))
            return super().prepare(input_json)

        def commit(self, prepare_token, appended_head):
            done = super().commit(prepare_token, appended_head)
            seen["steps"].append(json.loads(done.planned_step_json))
            return done

    monkeypatch.setattr(_kernel, "_CanonicalKernel", Recording)
    return seen


def run_guide():
    namespace = {"__name__": "__guide__"}
    for _, code in blocks((ROOT / "docs" / "host-guide.md").read_text()):
        exec(code, namespace)


def run_demo():
    with pytest.raises(SystemExit) as done:
        runpy.run_path(str(ROOT / "examples" / "demo_host.py"), run_name="__main__")
    assert done.value.code in (0, None)


@pytest.mark.parametrize("host", [run_guide, run_demo])
def test_what_the_hosts_send_and_the_kernel_commits_has_the_types_shapes(host, sent_and_committed, capsys):
    host()
    steps, envelopes = sent_and_committed["steps"], sent_and_committed["envelopes"]
    assert len(steps) >= 5
    # Envelopes the guide sends malformed on purpose are left aside: only those the kernel took.
    kinds = {step["disposition"]["kind"] for step in steps}
    assert kinds == {"effects", "terminal"}
    for step in steps:
        assert mismatches(step, kernel_types.PlannedStep) == [], json.dumps(step)[:2000]
    wellformed = [e for e in envelopes if isinstance(e, dict) and set(e) == set(kernel_types.Envelope.__annotations__)]
    assert len(wellformed) >= 5
    for envelope in wellformed:
        assert mismatches(envelope, kernel_types.Envelope) == [], json.dumps(envelope)[:2000]


def drive(operation_id, config, entry, answer):
    """An operation driven to its end: `answer(effect)` gives each effect's outcome, or an
    input to send instead; the committed planned steps."""
    kernel = _kernel._CanonicalKernel()
    steps = []

    def send(n, payload):
        prep = kernel.prepare(json.dumps({"operation_id": operation_id, "input_id": "in-%d" % n,
                                          "observed_at_ms": str(1000 + n), "input": payload}))
        assert prep.status == "prepared", prep.fault_json
        steps.append(json.loads(kernel.commit(prep.prepare_token, prep.record_digest).planned_step_json))
        return steps[-1]

    send(0, {"kind": "configure_operation", "config": config})
    step = send(1, {"kind": "start_operation", "entry": entry, "initial_context": {}})
    n = 1
    while step["disposition"]["kind"] == "effects" and n < 20:
        n += 1
        effects = step["disposition"].get("effects", [])
        step = send(n, answer(effects[0] if effects else None))
    assert step["disposition"]["kind"] == "terminal"
    return steps


def failed_provider(published):
    return {"kind": "resolve_effect", "effect_id": published["effect_id"], "outcome": {
        "status": "failed", "failure": {"kind": "transport_exhausted", "message": "down", "retryable": True}}}


def workflow_host():
    """Launches the one node, then reports its child completed."""
    launched = []

    def answer(published):
        if published is None:
            return {"kind": "deliver_external_event", "event": {
                "kind": "child_completed", "task_id": launched[0]["task_id"], "attempt_id": launched[0]["attempt_id"],
                "result": {"status": "completed", "output": "done", "usage": {"input_tokens": "5", "turns": 1}}}}
        launched[:] = published["effect"]["tasks"]
        return {"kind": "resolve_effect", "effect_id": published["effect_id"], "outcome": {
            "status": "succeeded", "result": {"kind": "tasks_spawned", "attempts": [
                {"task_id": t["task_id"], "attempt_id": t["attempt_id"], "outcome": {"status": "started"}}
                for t in launched]}}}
    return answer


@pytest.mark.parametrize("config, entry, answer, terminal", [
    ({"host_effect_support": {"supported": ["call_provider"]}}, {"kind": "agent", "task": {"goal": "g"}},
     failed_provider, "failed"),
    ({"host_effect_support": {"supported": ["call_provider", "spawn_tasks", "preempt_tasks"]}},
     {"kind": "workflow", "spec": {"name": "w", "nodes": [{"node_id": "a", "task": {"goal": "do a"}}]}},
     workflow_host(), "workflow"),
])
def test_the_terminals_the_guide_does_not_reach_have_the_types_shapes(config, entry, answer, terminal):
    steps = drive("types-op", config, entry, answer)
    assert steps[-1]["disposition"]["terminal"]["kind"] == terminal
    for step in steps:
        assert mismatches(step, kernel_types.PlannedStep) == [], json.dumps(step)[:2000]


def configure_answer(config):
    kernel = _kernel._CanonicalKernel()
    return kernel.prepare(json.dumps({"operation_id": "types-op", "input_id": "in-1", "observed_at_ms": "1",
                                      "input": {"kind": "configure_operation", "config": config}}))


SUPPORT = ["call_provider", "execute_tools", "load_payload", "query_memory", "persist_memory", "request_approval",
           "evaluate_milestone"]
TOOL = {"name": "lookup", "description": "Look a fact up.", "parameters": {"type": "object"}}


@pytest.mark.parametrize("hint, value, place", [
    (kernel_types.MemoryAccess, {"binding_id": "notes", "capabilities": {"read": True}},
     lambda v: {"memory_access": v}),
    (kernel_types.MemoryAccess, {"binding_id": "notes", "capabilities": {}},
     lambda v: {"memory_access": v, "feature_policy": {"memory_enabled": True}}),
    (kernel_types.ToolSpec, TOOL, lambda v: {"tool_catalog": [v]}),
    (kernel_types.GovernanceRule, {"tool_pattern": "lookup", "action": "ask_user"},
     lambda v: {"tool_catalog": [TOOL], "governance_policy": {"rules": [v]}}),
    (kernel_types.VerificationContract, {"contract_id": "c1", "phases": [{"phase_id": "p1"}]},
     lambda v: {"verification_contracts": [v]}),
    (kernel_types.TailBounds, {"soft_records": "600", "hard_records": "4096", "soft_bytes": "5000000",
                               "hard_bytes": "22500000"},
     lambda v: {"recovery_policy": {"tail_bounds": v}}),
    (kernel_types.FeaturePolicy, {"stable_core_tool_ids": [], "memory_enabled": False, "plan_tool_enabled": True,
                                  "knowledge_enabled": False},
     lambda v: {"feature_policy": v}),
], ids=["memory_access", "memory_access_enabled", "tool", "governance_rule", "contract", "tail_bounds",
        "feature_policy"])
def test_a_member_configure_cannot_do_without_is_required_by_its_type(hint, value, place):
    # The checker is the host's only warning before the kernel refuses: a member whose
    # absence configure refuses must not be optional in the TypedDict, and one configure
    # does without must not be demanded by it.
    def config(v):
        return {"host_effect_support": {"supported": SUPPORT}, **place(v)}

    answer = configure_answer(config(value))
    assert answer.status == "prepared", answer.fault_json
    assert mismatches(config(value), kernel_types.OperationConfig) == []
    for member in value:
        answer = configure_answer(config({k: v for k, v in value.items() if k != member}))
        if answer.status == "rejected":
            assert member in hint.__required_keys__, (member, answer.fault_json)
        else:
            assert member not in hint.__required_keys__, member
