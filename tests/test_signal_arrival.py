"""A signal the operation holds arrives at the observed time of the input that brings it.
Held signals of equal urgency reach the model in the order they were delivered, also when
inputs share one observed time; a held signal at or past `signal_policy.ttl_ms` expires at the
next expiry pass (noted `signal_expired`, never shown); a critical signal whose dedupe key an
expiring entry held reopens an agent's held end at that very input; a kernel restored from
any checkpoint writes the same records; a checkpoint of the last version (held signals at
arrival 0) keeps its signals by id and never expires them."""
import hashlib
import json
import os

import pytest

import _kernel_probe as probe
from test_driver_events import signal
from test_driver_resolve import CONFIG, call, completed, env, inline, only_effect, resolve, tools_result
from test_driver_workflows import child_done, host, node
from test_held_end import AGENT_MEMORY, held_at
from test_workflow_endings import ANSWERS, WRITE, observed
from test_workflow_seams import Host, canonical, check_every_restore, kinds_of, launch_all, prompt_text


class ClockHost(Host):
    """A `Host` whose inputs are observed at `at`, which the test moves; left alone, the next
    input is observed at the same time as the last (which the kernel accepts)."""

    def __init__(self, config, at=10):
        self.at = at
        super().__init__(config)

    def text(self, payload):
        return env(payload, f"i{self.n + 1}", self.at)


def signal_config(ttl=None, base=CONFIG, queue_max=8):
    policy = {"queue_max": queue_max}
    if ttl is not None:
        policy["ttl_ms"] = str(ttl)
    return dict(base, signal_policy=policy)


def start(h):
    return only_effect(h.step({"kind": "start_operation", "entry": {"kind": "agent", "task": {"goal": "g"}},
                               "initial_context": {}}))


def deliver(h, signal_id, at, urgency="normal", **extra):
    """The signal `signal_id` (its payload its id) delivered at `at`; its step."""
    h.at = at
    return h.step(signal(signal_id, urgency=urgency, delivery="d-" + signal_id, signal_id=signal_id, **extra))


def disposition(step):
    [disposed] = observed(step, "signal_delivery_disposed")
    return disposed["disposition"]


def next_prompt(h, first, at):
    """The model answers `first` with one tool call, and its result comes back, both observed
    at `at`. The answer's step takes the held signals into the next prompt (expiring those run
    out); the result's step publishes the provider call. Both steps."""
    h.at = at
    taken = h.step(resolve(first["effect_id"], completed("", [call("c1")], "tool_use")))
    step = h.step(resolve(only_effect(taken)["effect_id"], tools_result(inline("c1"))))
    assert expired(step) == []
    return taken, step


def shown(step):
    """The held signals the step's provider call shows the model, in order."""
    state = only_effect(step)["effect"]["context"]["state_turn"]["content"]
    return [line[len("[SIGNAL] "):] for line in state.splitlines() if line.startswith("[SIGNAL] ")]


def expired(step):
    return [o["signal_id"] for o in observed(step, "signal_expired")]


def scheduler(h):
    return h.checkpoint()["logical_state"]["scheduler"]


def held_end(ttl=None, queue_max=8):
    """An agent whose end is held from the model's final answer while its child's memory
    write is out (as in test_held_end), every input observed at 10 so far; the write."""
    h = ClockHost(signal_config(ttl, AGENT_MEMORY, queue_max))
    first = start(h)
    spec = {"name": "w", "nodes": [node("a", "x")]}
    _, [a] = launch_all(h, h.step(resolve(first["effect_id"], completed("", [call("w1", "start_workflow", spec)]))))
    h.step(child_done(a, output="a done", requests=[WRITE]))
    [write], [provider] = h.pending("persist_memory"), h.pending("call_provider")
    held_at(h, provider, "final_answer")
    return h, write


# ---- order: equal urgency goes by arrival, then by input ----

DELIVERED = ["zeta", "alpha", "mid"]  # the delivery order, against the order of the ids


@pytest.mark.parametrize("times", [(100, 101, 102), (100, 100, 100), (100, 100, 105), (100, 105, 105)],
                         ids=["distinct_times", "one_time", "first_two_at_one_time", "last_two_at_one_time"])
def test_held_signals_of_equal_urgency_are_shown_in_delivery_order(times):
    h = ClockHost(CONFIG)
    first = start(h)
    for signal_id, at in zip(DELIVERED, times):
        assert disposition(deliver(h, signal_id, at)) == "queue"
    # The host's clock may repeat a time, never go back.
    h.at = times[-1] - 1
    assert h.refused(signal("late", delivery="d-late", signal_id="late"))["code"] == "clock_regression"
    taken, step = next_prompt(h, first, times[-1])
    assert expired(taken) == []
    assert shown(step) == DELIVERED
    check_every_restore(h)


# ---- time to live ----

# alpha arrives at 100, zeta at 130: against the order of their ids, so a queue that went by
# id would show zeta first. A live patch, when the row has one, comes at 140.
@pytest.mark.parametrize("ttl, patch, prompt_at, gone", [
    pytest.param(50, None, 150, ["alpha"], id="at_its_limit"),
    pytest.param(50, None, 179, ["alpha"], id="past_the_first_within_the_second"),
    pytest.param(50, None, 180, ["alpha", "zeta"], id="past_both"),
    pytest.param(50, None, 149, [], id="within"),
    pytest.param(None, None, 10 ** 9, [], id="no_ttl"),
    pytest.param(None, {"queue_max": 8, "ttl_ms": "50"}, 150, ["alpha"], id="ttl_patched_in"),
    pytest.param(50, {"queue_max": 8}, 10 ** 9, [], id="ttl_patched_out"),
])
def test_a_held_signal_expires_at_its_arrival_plus_the_ttl(ttl, patch, prompt_at, gone):
    h = ClockHost(signal_config(ttl))
    first = start(h)
    deliver(h, "alpha", 100)
    deliver(h, "zeta", 130)
    if patch is not None:
        h.at = 140
        step = h.step(host({"kind": "apply_policy_patch", "expected_revision": "0", "patch": {
            "kind": "replace_signal_policy", "policy": patch}}))
        assert expired(step) == []
    taken, step = next_prompt(h, first, prompt_at)
    assert sorted(expired(taken)) == gone
    assert shown(step) == [s for s in ["alpha", "zeta"] if s not in gone]
    check_every_restore(h)


# ---- a signal-policy patch leaves what the new policy would hold ----

def patch_signal_policy(h, policy, at):
    h.at = at
    return h.step(host({"kind": "apply_policy_patch", "expected_revision": "0", "patch": {
        "kind": "replace_signal_policy", "policy": policy}}))


def kinds_noted(step):
    """The step's signal_expired (by id) and live_policy_changed observations, in order."""
    return [o.get("signal_id", o["kind"]) for o in step["observations"]
            if o["kind"] in ("signal_expired", "live_policy_changed")]


# Under the policy `before`, a and b are delivered while the model's call is out, b with an
# escalation deadline of 80; the patch comes at 100, the next prompt at 105. Under a ttl of
# 50, a (delivered at 20) ran out at 70 and b (at 60) runs to 110; under one of 100 both live.
# The policy in force until the patch has its pass first (noted before its change), then the
# new one (noted after it), and only then does the new queue_max keep the first signals.
TTL_50 = {"queue_max": 2, "ttl_ms": "50"}
TTL_100 = {"queue_max": 2, "ttl_ms": "100"}


@pytest.mark.parametrize("before, times, policy, noted, shown_after", [
    pytest.param(TTL_50, (20, 60), {"queue_max": 1, "ttl_ms": "50"}, ["a", "live_policy_changed"], ["b"],
                 id="shrinking_past_the_first_ttl"),
    pytest.param(TTL_50, (20, 60), {"queue_max": 2}, ["a", "live_policy_changed"], ["b"],
                 id="ttl_removed_past_the_first_ttl"),
    pytest.param(TTL_50, (70, 80), {"queue_max": 1, "ttl_ms": "50"}, ["live_policy_changed", "b"], ["a"],
                 id="shrinking_within_both"),
    pytest.param(TTL_50, (70, 80), {"queue_max": 2}, ["live_policy_changed"], ["a", "b"], id="ttl_removed_within_both"),
    pytest.param({"queue_max": 2}, (20, 60), {"queue_max": 1, "ttl_ms": "50"}, ["live_policy_changed", "a"], ["b"],
                 id="ttl_added_while_shrinking"),
    pytest.param(TTL_100, (20, 60), {"queue_max": 1, "ttl_ms": "50"}, ["live_policy_changed", "a"], ["b"],
                 id="ttl_shortened_while_shrinking"),
    pytest.param({"queue_max": 2}, (20, 60), {"queue_max": 1, "deadline_escalation": True},
                 ["live_policy_changed", "a"], ["b"], id="escalation_turned_on_while_shrinking"),
    pytest.param({"queue_max": 2, "deadline_escalation": True}, (20, 60), {"queue_max": 1},
                 ["live_policy_changed", "a"], ["b"], id="raised_before_escalation_turned_off"),
    pytest.param(TTL_100, (20, 60), {"queue_max": 3, "ttl_ms": "50"}, ["live_policy_changed", "a"], ["b"],
                 id="ttl_shortened_while_growing"),
])
def test_a_signal_policy_patch_leaves_what_the_new_policy_would_hold(before, times, policy, noted, shown_after):
    h = ClockHost(dict(CONFIG, signal_policy=before))
    first = start(h)
    for (signal_id, extra), at in zip([("a", {}), ("b", {"escalate_after_ms": "20"})], times):
        assert disposition(deliver(h, signal_id, at, **extra)) == "queue"
    step = patch_signal_policy(h, policy, 100)
    assert kinds_noted(step) == noted
    # What leaves at the new policy's pass or finds no place is noted with the new queue's depth.
    after = step["observations"][[o["kind"] for o in step["observations"]].index("live_policy_changed"):]
    assert {o["queue_depth"] for o in after if o["kind"] == "signal_expired"} <= {len(shown_after)}
    assert [e["signal_id"] for e in scheduler(h)["queued_signals"]] == shown_after
    taken, step = next_prompt(h, first, 105)
    assert expired(taken) == []
    assert shown(step) == shown_after
    check_every_restore(h)


# ---- a signal delivered at observed time 0 expires like any other ----

@pytest.mark.parametrize("prompt_at, gone", [(9, []), (10, ["a"]), (100, ["a"])])
def test_a_signal_delivered_at_observed_time_0_expires_under_a_ttl(prompt_at, gone):
    h = ClockHost(signal_config(10), at=0)
    first = start(h)
    assert disposition(deliver(h, "a", 0)) == "queue"
    assert scheduler(h)["queued_signals"][0]["timestamp_ms"] == "0"
    taken, step = next_prompt(h, first, prompt_at)
    assert expired(taken) == gone
    assert shown(step) == ([] if gone else ["a"])
    check_every_restore(h)


# ---- several held signals expire in one step, alike after any restore ----

# With a ttl of 50: at 153 all but c have run out, at 180 all have.
HELD = [("m", 100), ("z", 101), ("a", 102), ("q", 103), ("c", 130)]


@pytest.mark.parametrize("now", [153, 180])
@pytest.mark.parametrize("trigger", ["next_prompt", "next_signal"])
def test_held_signals_expiring_in_one_step_are_all_noted_alike_after_any_restore(trigger, now):
    h = ClockHost(signal_config(50))
    first = start(h)
    for signal_id, at in HELD:
        deliver(h, signal_id, at)
    gone = sorted(s for s, at in HELD if now >= at + 50)
    kept = [s for s, at in HELD if now < at + 50]
    if trigger == "next_signal":
        step = deliver(h, "late", now)
        assert sorted(expired(step)) == gone
        assert disposition(step) == "queue"
        kept.append("late")
        taken, step = next_prompt(h, first, now)
        assert expired(taken) == []
    else:
        taken, step = next_prompt(h, first, now)
        assert sorted(expired(taken)) == gone
    assert shown(step) == kept
    check_every_restore(h)


# At an agent's held end every signal is queued, whatever its urgency; the higher ones
# delivered later leave the queue's storage order apart from its release order.
MIXED = [("m", "normal", 100), ("z", "low", 101), ("a", "high", 102), ("q", "normal", 103), ("c", "high", 104),
         ("b", "low", 105), ("k", "normal", 130)]


@pytest.mark.parametrize("now, left", [(154, ["k", "late", "b"]), (155, ["k", "late"])])
def test_held_signals_of_mixed_urgency_expiring_in_one_step_are_noted_alike_after_any_restore(now, left):
    h, write = held_end(50)
    for signal_id, urgency, at in MIXED:
        assert disposition(deliver(h, signal_id, at, urgency=urgency)) == "queue"
    step = deliver(h, "late", now)
    assert sorted(expired(step)) == sorted(s for s, _, at in MIXED if now >= at + 50)
    assert [e["signal_id"] for e in scheduler(h)["queued_signals"]] == left
    terminal = h.step(resolve(write["effect_id"], ANSWERS["persist_memory"]))["disposition"]["terminal"]
    assert terminal["result"]["final_message"]["content"] == "all done"
    check_every_restore(h)


# ---- a reopened end shows what it held before what comes later ----

def signal_lines(step):
    """The interrupt and signal lines of the step's provider call, in order."""
    state = only_effect(step)["effect"]["context"]["state_turn"]["content"]
    return [line for line in state.splitlines() if line.startswith(("[SIGNAL] ", "[INTERRUPT] "))]


def test_a_reopened_end_shows_the_signals_it_held_before_any_of_their_urgency_delivered_later():
    """Signals of every urgency held at an agent's end reach the model with the interrupt that
    reopens it; of those delivered while that call is out, the high and low ones go to the
    next prompt at once and the normal one is held until the model answers."""
    h, write = held_end()
    for signal_id, urgency, at in [("early-high", "high", 100), ("early-normal", "normal", 101),
                                   ("early-low", "low", 102)]:
        assert disposition(deliver(h, signal_id, at, urgency=urgency)) == "queue"
    step = deliver(h, "stop", 103, urgency="critical")
    call_out = only_effect(step)
    assert signal_lines(step) == ["[INTERRUPT] stop", "[SIGNAL] early-high", "[SIGNAL] early-normal",
                                  "[SIGNAL] early-low"]
    assert scheduler(h).get("queued_signals", []) == []
    h.step(resolve(write["effect_id"], ANSWERS["persist_memory"]))
    for signal_id, urgency, at, went in [("late-high", "high", 104, "interrupt"), ("late-normal", "normal", 105, "queue"),
                                         ("late-low", "low", 106, "observe")]:
        assert disposition(deliver(h, signal_id, at, urgency=urgency)) == went
    taken, step = next_prompt(h, call_out, 107)
    assert signal_lines(step) == ["[SIGNAL] late-high", "[SIGNAL] late-low", "[SIGNAL] late-normal"]
    terminal = h.step(resolve(only_effect(step)["effect_id"], completed("stopped")))["disposition"]["terminal"]
    assert terminal["result"]["final_message"]["content"] == "stopped"
    check_every_restore(h)


# ---- displacement: a full queue gives up the latest delivered of its lowest urgency ----

# At an agent's held end every signal is queued: zeta then alpha fill two places, then a high
# signal comes.
@pytest.mark.parametrize("urgencies, times, displaced", [
    pytest.param(("low", "low"), (100, 101, 102), "alpha", id="later_arrival"),
    pytest.param(("low", "low"), (100, 100, 100), "alpha", id="later_input_at_one_time"),
    pytest.param(("low", "normal"), (100, 101, 102), "zeta", id="lowest_urgency_first"),
])
def test_a_full_queue_displaces_the_latest_delivered_of_its_lowest_urgency(urgencies, times, displaced):
    h, write = held_end(queue_max=2)
    for signal_id, urgency, at in zip(["zeta", "alpha"], urgencies, times):
        assert disposition(deliver(h, signal_id, at, urgency=urgency)) == "queue"
    step = deliver(h, "mid", times[2], urgency="high")
    assert [o["displaced_signal_id"] for o in observed(step, "signal_displaced")] == [displaced]
    h.step(resolve(write["effect_id"], ANSWERS["persist_memory"]))
    assert h.kernel.lifecycle() == "completed"
    check_every_restore(h)


# At an agent's held end (three places) x is held twice, each time with its own key, beside a;
# a high signal displaces both entries of x, and then a signal comes with one of the keys.
@pytest.mark.parametrize("key, went", [("k1", "queue"), ("k2", "queue"), ("ka", "ignore")],
                         ids=["first_key_of_the_displaced_id", "second_key_of_the_displaced_id", "key_still_held"])
def test_a_displacement_forgets_the_keys_of_every_signal_it_takes_out(key, went):
    h, write = held_end(queue_max=3)
    for signal_id, urgency, at, k in [("x", "low", 100, "k1"), ("a", "normal", 101, "ka"), ("x", "low", 102, "k2")]:
        assert disposition(deliver(h, signal_id, at, urgency=urgency, dedupe_key=k)) == "queue"
    step = deliver(h, "h", 103, urgency="high")
    assert [o["displaced_signal_id"] for o in observed(step, "signal_displaced")] == ["x"]
    assert scheduler(h)["signal_dedupe_keys"] == ["ka"]
    assert disposition(deliver(h, "later", 104, dedupe_key=key)) == went
    h.step(resolve(write["effect_id"], ANSWERS["persist_memory"]))
    assert h.kernel.lifecycle() == "completed"
    check_every_restore(h)


# ---- a critical signal at an agent's held end meets the queue after its expiry ----

# A normal signal keyed "k" is queued at 100 (ttl 50); critical signals keyed "k" follow at
# the given times; the one at `reopens` (an index) finds the entry expiring at its input.
@pytest.mark.parametrize("criticals, reopens", [
    pytest.param([150], 0, id="at_its_limit"),
    pytest.param([400], 0, id="past_it"),
    pytest.param([149, 150], 1, id="within_then_at_its_limit"),
    pytest.param([149], None, id="within"),
    pytest.param([100], None, id="at_its_arrival"),
])
def test_a_critical_signal_at_an_agents_held_end_is_new_once_the_held_key_expires(criticals, reopens):
    h, write = held_end(50)
    step = deliver(h, "first", 100, dedupe_key="k")
    assert disposition(step) == "queue"
    [entry] = scheduler(h)["queued_signals"]
    for i, at in enumerate(criticals):
        step = deliver(h, f"stop{i}", at, urgency="critical", dedupe_key="k")
        if i == reopens:
            break
        assert (disposition(step), kinds_of(step), expired(step)) == ("ignore", [], [])
        assert "agent_end" in scheduler(h)
    if reopens is None:
        terminal = h.step(resolve(write["effect_id"], ANSWERS["persist_memory"]))["disposition"]["terminal"]
        assert (terminal["result"]["termination"], terminal["result"]["final_message"]["content"]) == (
            "completed", "all done")
    else:
        assert "agent_end" not in scheduler(h)
        call_out = only_effect(step)
        assert call_out["effect"]["kind"] == "call_provider"
        assert expired(step) == ["first"]
        text = prompt_text(call_out)
        assert f"[INTERRUPT] stop{reopens}" in text and "[SIGNAL] first" not in text
        step = h.step(resolve(write["effect_id"], ANSWERS["persist_memory"]))
        assert observed(step, "memory_written") and step["disposition"] == {"kind": "effects"}
        terminal = h.step(resolve(call_out["effect_id"], completed("stopped")))["disposition"]["terminal"]
        assert (terminal["result"]["termination"], terminal["result"]["final_message"]["content"]) == (
            "completed", "stopped")
    assert h.kernel.lifecycle() == "completed"
    assert entry["timestamp_ms"] == "100"  # the queue held the first signal at its arrival
    check_every_restore(h)


# ---- a checkpoint of the last version ----

def as_last_version_wrote_it(checkpoint):
    """The checkpoint as the last version wrote it: its held signals (all of one urgency here)
    at timestamp_ms "0" without arrival_seq, in the order it released them (by id, the greater
    first), no heap order; resealed."""
    body = json.loads(checkpoint)
    held = body["logical_state"]["scheduler"]
    held.pop("signal_heap_order", None)
    for e in held["queued_signals"]:
        e["timestamp_ms"] = "0"
        e.pop("arrival_seq", None)
    held["queued_signals"].sort(key=lambda e: e["signal_id"].encode(), reverse=True)
    digest = lambda value: "sha256:" + hashlib.sha256(canonical(value)).hexdigest()
    body["state_digest"] = digest(body["logical_state"])
    del body["checkpoint_digest"]
    body["checkpoint_digest"] = digest(body)
    return canonical(body)


def test_a_last_version_checkpoint_keeps_its_held_signals_by_id_and_never_expires_them():
    h = ClockHost(signal_config(50))
    first = start(h)
    for signal_id, at in zip(DELIVERED, (100, 101, 102)):
        deliver(h, signal_id, at)
    old = as_last_version_wrote_it(h.log[-1][2])
    h.kernel = probe._CanonicalKernel()
    h.kernel.restore(old, [])
    h.log = [(None, None, old)]
    h.probed = True  # the journal before the checkpoint does not give its state
    taken, step = next_prompt(h, first, 10 ** 6)
    assert expired(taken) == []
    assert shown(step) == sorted(DELIVERED, reverse=True)
    check_every_restore(h)


# Checkpoints the last version wrote (tests/data/last_version/write.py), each holding several
# signals of one id and urgency: a signal delivered again, two of one id beside others, three
# of one id at an agent's held end, two of one id of which one has a dedupe key. Each restores
# with a byte-identical re-capture, and the operation goes on to show every held signal once,
# in the order the checkpoint lists them.
LAST_VERSION = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "last_version")


def restored_from_last_version(name):
    with open(os.path.join(LAST_VERSION, name + ".json"), "rb") as f:
        checkpoint = f.read()
    h = ClockHost.__new__(ClockHost)
    h.at, h.n = 10 ** 6, 1000  # past the checkpoint's inputs, in time and in input ids
    h.kernel = probe._CanonicalKernel()
    h.kernel.restore(checkpoint, [])
    assert h.kernel.checkpoint_candidate().checkpoint_bytes == checkpoint
    h.log, h.journal = [(None, None, checkpoint)], []
    h.probed = True  # the journal before the checkpoint does not give its state
    return h, [e["summary"] for e in json.loads(checkpoint)["logical_state"]["scheduler"]["queued_signals"]]


@pytest.mark.parametrize("name", ["delivered_again", "one_id_beside_others", "one_id_two_keys"])
def test_a_last_version_checkpoint_with_several_signals_of_one_id_restores_and_shows_each(name):
    h, held = restored_from_last_version(name)
    [first] = h.pending("call_provider")
    taken, step = next_prompt(h, first, h.at)
    assert expired(taken) == []
    assert shown(step) == held
    check_every_restore(h)


def test_a_last_version_checkpoint_with_three_signals_of_one_id_at_a_held_end_restores_and_shows_each():
    h, held = restored_from_last_version("three_at_a_held_end")
    [write] = h.pending("persist_memory")
    step = deliver(h, "stop", h.at, urgency="critical")
    assert signal_lines(step) == ["[INTERRUPT] stop"] + ["[SIGNAL] " + s for s in held]
    h.step(resolve(write["effect_id"], ANSWERS["persist_memory"]))
    h.step(resolve(only_effect(step)["effect_id"], completed("stopped")))
    assert h.kernel.lifecycle() == "completed"
    check_every_restore(h)
