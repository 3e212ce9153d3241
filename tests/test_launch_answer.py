"""A launch answer gives exactly one outcome for each task its launch named, and a preemption
answer one for each task its preemption named: an answer that leaves a task out, names one
twice or names none is refused `malformed_envelope` and changes nothing, whatever the launch
(a run's, a relaunch under a restart policy, the late launch of a run a preemption took out)
or the root whose run is preempted. The well-formed answer sent after it is accepted, and
every checkpoint taken from then on restores."""
import pytest

import _kernel_probe as probe
from test_driver_events import signal
from test_driver_resolve import only_effect, resolve
from test_driver_workflows import child_done, node, preempted, spawned, started
from test_workflow_seams import (WF_CONFIG, Host, agent_config, check_every_restore, faces, launches, start_nested,
                                 start_root_workflow)


def root_run(h):
    """A workflow root's launch of its two nodes."""
    return launches(start_root_workflow(h, node("a", "x"), node("b", "y")))


def nested_run(h):
    """An agent's nested run's launch of its two nodes."""
    return launches(start_nested(h, [node("a", "x"), node("b", "y")]))


def relaunch(h):
    """The relaunch of a workflow root's one node that failed under a retry policy."""
    spawn, [a] = launches(start_root_workflow(h, node("a", "x")))
    h.step(spawned(spawn["effect_id"], started(a)))
    probe.set_supervision(h.kernel, "root", 3, None)
    h.log.clear()  # a probe call is not an input: restores start after it
    h.probed = True
    return launches(h.step(child_done(a, status="failed", error="boom")))


def taken_out(h):
    """An agent's nested run taken out by a preemption while its launch of two nodes was out;
    both children were reported already finished, so the launch's answer decides whether
    they ran."""
    spawn, tasks = nested_run(h)
    preempt = only_effect(h.step(signal("stop", urgency="critical")))
    assert sorted(a["task_id"] for a in preempt["effect"]["attempts"]) == [t["task_id"] for t in tasks]
    h.step(preempted(preempt, {"status": "already_finished"}, {"status": "already_finished"}))
    assert h.pending("spawn_tasks") == [spawn]
    return spawn, tasks


SETUPS = {"root_run": (WF_CONFIG, root_run), "nested_run": (agent_config("start_workflow"), nested_run),
          "relaunch": (WF_CONFIG, relaunch), "taken_out": (agent_config("start_workflow"), taken_out)}

TWICE = "names task {} twice"
MISSING = "has no outcome for task {}, which that effect launched"


@pytest.mark.parametrize("setup, answered, fault", [
    ("root_run", [0], MISSING.format("wf-node1")),
    ("nested_run", [1], MISSING.format("wf-node0")),
    ("root_run", [0, 0], TWICE.format("wf-node0")),
    ("nested_run", [1, 0, 1], TWICE.format("wf-node1")),
    ("root_run", [], MISSING.format("wf-node0")),
    ("relaunch", [], MISSING.format("wf-node0")),
    ("relaunch", [0, 0], TWICE.format("wf-node0")),
    ("taken_out", [0], MISSING.format("wf-node1")),
    ("taken_out", [], MISSING.format("wf-node0")),
], ids=["first_of_two", "only_the_other", "twice_other_left_out", "twice_beside_the_other", "none", "relaunch_none",
        "relaunch_twice", "taken_out_first_of_two", "taken_out_none"])
def test_a_launch_answer_without_one_outcome_per_task_is_refused(setup, answered, fault):
    config, launch = SETUPS[setup]
    h = Host(config)
    spawn, tasks = launch(h)
    before = faces(h.kernel)
    assert h.refused(spawned(spawn["effect_id"], *[started(tasks[i]) for i in answered])) == {
        "code": "malformed_envelope",
        "message": f"the launch outcome of effect {spawn['effect_id']} {fault}; a launch answer gives one outcome "
                   "for each task it launched"}
    assert faces(h.kernel) == before
    h.step(spawned(spawn["effect_id"], *[started(t) for t in tasks]))
    assert not h.pending("spawn_tasks")
    check_every_restore(h)


# ---- preemption answers ----

PREEMPTED = {"status": "preempted"}
FINISHED = {"status": "already_finished"}
FAILED = {"status": "failed", "failure": {"kind": "unknown", "message": "stuck"}}
PREEMPT_MISSING = "has no outcome for task {}, which that effect named"


def preempting(setup):
    """Both children of a run launched and running, and a critical signal's preemption of
    them out."""
    config, launch = SETUPS[setup]
    h = Host(config)
    spawn, tasks = launch(h)
    h.step(spawned(spawn["effect_id"], *[started(t) for t in tasks]))
    preempt = only_effect(h.step(signal("stop", urgency="critical")))
    assert [a["task_id"] for a in preempt["effect"]["attempts"]] == ["wf-node0", "wf-node1"]
    return h, preempt


def preemption_answer(preempt, *answers):
    """A `tasks_preempted` answer of (attempt index, status) pairs, in that order."""
    attempts = preempt["effect"]["attempts"]
    return resolve(preempt["effect_id"], {"status": "succeeded", "result": {"kind": "tasks_preempted", "attempts": [
        dict(attempts[i], outcome=status) for i, status in answers]}})


@pytest.mark.parametrize("setup", ["root_run", "nested_run"])
@pytest.mark.parametrize("answers, fault", [
    ([(0, PREEMPTED), (0, FAILED), (1, PREEMPTED)], TWICE.format("wf-node0")),
    ([(0, FINISHED), (0, PREEMPTED), (1, PREEMPTED)], TWICE.format("wf-node0")),
    ([(1, FAILED), (0, PREEMPTED), (1, FAILED)], TWICE.format("wf-node1")),
    ([(0, PREEMPTED)], PREEMPT_MISSING.format("wf-node1")),
    ([(1, FINISHED)], PREEMPT_MISSING.format("wf-node0")),
    ([], PREEMPT_MISSING.format("wf-node0")),
], ids=["preempted_then_failed", "finished_then_preempted", "failed_twice", "other_left_out", "first_left_out",
        "none"])
def test_a_preemption_answer_without_one_outcome_per_task_is_refused(setup, answers, fault):
    h, preempt = preempting(setup)
    before = faces(h.kernel)
    assert h.refused(preemption_answer(preempt, *answers)) == {
        "code": "malformed_envelope",
        "message": f"the preemption outcome of effect {preempt['effect_id']} {fault}; a preemption answer gives one "
                   "outcome for each task it named"}
    assert faces(h.kernel) == before
    h.step(preemption_answer(preempt, (0, PREEMPTED), (1, PREEMPTED)))
    assert not h.pending("preempt_tasks")
    check_every_restore(h)
