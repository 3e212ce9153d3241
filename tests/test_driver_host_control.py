"""Host commands on a running operation through `_CanonicalKernel.prepare`: what each one
changes, what it records, and its refusals (which change nothing)."""
import json

import pytest

import _kernel_probe as probe
from test_driver_resolve import CONFIG, Loop, completed, only_effect, resolve


def control(command):
    return {"kind": "host_control", "command": command}


def running(config=CONFIG):
    loop = Loop(config, probe._CanonicalKernel())
    first = only_effect(loop.start())
    return loop, first


@pytest.mark.parametrize("reason", ["user", "deadline", "lease_lost", "host_shutdown"])
def test_cancel_ends_the_operation_with_the_commands_reason(reason):
    loop, _ = running()
    step = loop.step(control({"kind": "cancel", "reason": reason, "pending_call_ids": []}))
    assert step["disposition"]["terminal"] == {
        "kind": "cancelled", "reason": reason, "usage": {"input_tokens": "0", "output_tokens": "0", "turns": 0}}
    assert step["focus"] == {"kind": "agent_turn", "task_id": "root"}
    assert step["observations"] == [{"kind": "operation_cancelled", "turn": 0, "operation_id": "op",
                                     "reason": reason}]
    assert loop.kernel.lifecycle() == "cancelled"
    assert loop.kernel.pending_effects_json() == "[]"


def test_cancel_while_tools_run_names_the_pending_calls():
    loop, first = running()
    loop.step(resolve(first["effect_id"], completed("", [{"call_id": "c1", "name": "search", "arguments": {}}])))
    step = loop.step(control({"kind": "cancel", "reason": "user", "pending_call_ids": ["c1", "c1"]}))
    assert step["observations"][-1]["pending_call_ids"] == ["c1", "c1"]
    assert step["disposition"]["terminal"]["kind"] == "cancelled"


@pytest.mark.parametrize("command", [
    {"kind": "update_task", "update": {"progress": "half", "directives": [str(i) for i in range(10)]}},
    {"kind": "seed_knowledge", "entries": [{"key": "k1", "content": "fact"}]},
    {"kind": "apply_knowledge_mutation", "mutation": {"upsert": [{"key": "k1", "content": "fact"}], "remove": ["k1"]}},
    {"kind": "apply_knowledge_mutation", "mutation": {"upsert": [], "remove": ["missing"]}},
    {"kind": "apply_skill_activation", "activate": [], "deactivate": ["never-loaded"]},
    {"kind": "update_deadline"},
    {"kind": "update_deadline", "deadline_ms": "1"},
])
def test_commands_that_publish_nothing_keep_focus_and_root(command):
    loop, _ = running()
    step = loop.step(control(command))
    assert step["disposition"] == {"kind": "effects"}
    assert step["focus"] == {"kind": "agent_turn", "task_id": "root"}
    assert "observations" not in step
    assert loop.kernel.lifecycle() == "running"


def test_update_task_shows_in_the_next_prompt_with_the_newest_eight_directives():
    loop, first = running()
    loop.step(control({"kind": "update_task", "update": {"progress": "half way",
                                                         "directives": [f"d{i}" for i in range(10)]}}))
    step = loop.step(resolve(first["effect_id"], completed("", [{"call_id": "c1", "name": "search", "arguments": {}}])))
    tools = only_effect(step)
    step = loop.step(resolve(tools["effect_id"], {"status": "succeeded", "result": {
        "kind": "tools", "results": [{"kind": "inline", "call_id": "c1", "result": {
            "output": "ok", "is_error": False, "disposition": "recoverable"}}], "measurements": []}}))
    state = only_effect(step)["effect"]["context"]
    text = json.dumps(state)
    assert "half way" in text
    assert "d2" in text and "d9" in text and '"d0' not in text and "d1\\" not in text


def test_force_compact_before_a_root_is_refused():
    loop = Loop(CONFIG, probe._CanonicalKernel())
    before = probe.kernel_copy(loop.kernel)
    f = loop.refused(control({"kind": "force_compact"}))
    assert f == {"code": "invalid_lifecycle", "message": "no root has started, so there is nothing to advance"}
    assert probe.kernel_state_equal(loop.kernel, before)


def test_force_compact_on_a_short_history_publishes_nothing():
    loop, _ = running()
    step = loop.step(control({"kind": "force_compact"}))
    assert step["disposition"] == {"kind": "effects"}


SKILLS = dict(CONFIG, skill_catalog=[
    {"name": "tidy", "description": "tidy up", "allowed_tools": ["search"]},
    {"name": "root-power", "description": "more", "capability_grants": [
        {"id": "cap-x", "kind": "tool", "resource": "x", "actions": ["run"], "constraints": [], "delegatable": False, "issuer": "host"}]}])


@pytest.mark.parametrize("activate, code, message", [
    ([{"name": "nope"}], "invalid_config",
     "this operation declares no skill named nope; activating one is a capability mutation and is refused rather than "
     "invented (§13.2)"),
    ([{"name": "tidy"}, {"name": "root-power"}], "invalid_authority",
     "skill root-power declares capability grants that would widen the mounting agent's authority: cap-x"),
])
def test_skill_activation_checks_every_activation_before_any_lease(activate, code, message):
    loop, _ = running(SKILLS)
    before = probe.kernel_copy(loop.kernel)
    f = loop.refused(control({"kind": "apply_skill_activation", "activate": activate, "deactivate": []}))
    assert f == {"code": code, "message": message}
    assert probe.kernel_state_equal(loop.kernel, before)


def test_a_leased_skill_is_active_and_saturates_its_expiry():
    loop, _ = running(SKILLS)
    before = probe.kernel_copy(loop.kernel)
    loop.step(control({"kind": "apply_skill_activation", "activate": [{"name": "tidy", "lease_turns": 4294967295}],
                       "deactivate": []}))
    assert not probe.kernel_state_equal(loop.kernel, before)


def test_policy_patch_raises_the_revision_and_a_stale_one_is_refused():
    loop, _ = running()
    patch = {"kind": "tighten_resource_quota", "max_total_subagents": 3}
    step = loop.step(control({"kind": "apply_policy_patch", "expected_revision": "0", "patch": patch}))
    assert step["observations"] == [{"kind": "live_policy_changed", "turn": 0, "policy": "resource_quota",
                                     "revision": 1}]
    before = probe.kernel_copy(loop.kernel)
    f = loop.refused(control({"kind": "apply_policy_patch", "expected_revision": "0", "patch": patch}))
    assert f["code"] == "invalid_config"
    assert probe.kernel_state_equal(loop.kernel, before)
    step = loop.step(control({"kind": "apply_policy_patch", "expected_revision": "1", "patch": {
        "kind": "replace_recovery_policy", "policy": {}}}))
    assert step["observations"][0]["policy"] == "recovery"


def test_a_deadline_already_past_ends_the_next_turn():
    loop, first = running()
    loop.step(control({"kind": "update_deadline", "deadline_ms": "1"}))
    step = loop.step(resolve(first["effect_id"], completed("", [{"call_id": "c1", "name": "search", "arguments": {}}])))
    tools = only_effect(step)
    step = loop.step(resolve(tools["effect_id"], {"status": "succeeded", "result": {
        "kind": "tools", "results": [{"kind": "inline", "call_id": "c1", "result": {
            "output": "ok", "is_error": False, "disposition": "recoverable"}}], "measurements": []}}))
    assert any(o["kind"] == "budget_exceeded" and o["budget"] == "wall_time" for o in step["observations"])


@pytest.mark.parametrize("quota, name, size, error", [
    ({"memory_writes_per_window": {"max_events": 0, "window_ms": "1000"}}, "note", 3, "rate limited; retry after 1000ms"),
    ({}, "note", 3, None),
    ({}, "   ", 3, "memory name must not be empty"),
])
def test_admit_memory_write_never_refuses_and_notes_a_denial(quota, name, size, error):
    config = dict(CONFIG, resource_quota=quota, memory_policy={"validation_enabled": True})
    loop, _ = running(config)
    step = loop.step(control({"kind": "admit_memory_write", "record_id": "r1", "name": name, "content_bytes": size}))
    assert step["disposition"] == {"kind": "effects"}
    if error is None:
        assert "observations" not in step
    else:
        assert step["observations"] == [{"kind": "memory_validation_failed", "turn": 0, "record_id": "r1",
                                         "error": error}]


def test_the_write_window_admits_up_to_its_maximum():
    config = dict(CONFIG, resource_quota={"memory_writes_per_window": {"max_events": 1, "window_ms": "1000"}})
    loop, _ = running(config)
    command = control({"kind": "admit_memory_write", "record_id": "r1", "name": "n", "content_bytes": 1})
    assert "observations" not in loop.step(command)
    step = loop.step(command)
    assert step["observations"][0]["error"] == "rate limited; retry after 999ms"
