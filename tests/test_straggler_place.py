"""A straggler keeps its place under `max_concurrent_subagents` until its report comes. A
later nested run whose ready node is deferred while a straggler holds a place waits, open,
holding the agent's turn; a straggler's report that frees a place lets the run launch what
waited (once the run's own launch, if one is out, is answered). The report is recorded
against its own ended run and joins nothing. A cancel, the deadline or a preemption ends a
waiting run as any open run, and a critical signal that finds none of its children to
preempt ends it at once. Every case restores from the checkpoint after any input, and
replays strictly, to the same later records."""
import json

import pytest

from test_driver_events import signal
from test_driver_resolve import call, completed, only_effect, resolve
from test_driver_workflows import child_done, host, node, preempted, spawned, started
from test_workflow_endings import observed, outcomes_by_task
from test_workflow_seams import Host, agent_config, cancel, check_every_restore, kinds_of, launch_all, start_nested

PREEMPTED = {"status": "preempted"}
ALREADY_FINISHED = {"status": "already_finished"}
STUCK = {"status": "failed", "failure": {"kind": "unknown", "message": "stuck"}}

# How each child of the first run answers its preemption: a straggler is a child answered
# already finished (its report is still to come) or one whose preemption failed.
STRAGGLERS = {
    (1, "none"): [PREEMPTED],
    (1, "all"): [ALREADY_FINISHED],
    (2, "none"): [PREEMPTED, PREEMPTED],
    (2, "some"): [ALREADY_FINISHED, PREEMPTED],
    (2, "all"): [ALREADY_FINISHED, STUCK],
}


def config(cap):
    return dict(agent_config("start_workflow"), resource_quota={"max_concurrent_subagents": cap})


def effects_of(step):
    return step["disposition"].get("effects", [])


def pending_kinds(h):
    return sorted(e["effect"]["kind"] for e in json.loads(h.kernel.pending_effects_json()))


def take_out_first_run(h, answers):
    """Run wa, one node per place, all launched; a critical signal preempts them and the host
    answers with `answers`. Returns the stragglers and the turn's provider call."""
    nodes = [node(f"a{i + 1}", "x") for i in range(len(answers))]
    _, launched = launch_all(h, start_nested(h, nodes))
    preempt = only_effect(h.step(signal("stop", urgency="critical")))
    by_task = {a["task_id"]: s for a, s in zip(launched, answers)}
    step = h.step(preempted(preempt, *outcomes_by_task(preempt, **by_task)))
    assert len(observed(step, "workflow_completed")) == 1
    provider = only_effect(step)
    assert provider["effect"]["kind"] == "call_provider"
    return [a for a, s in zip(launched, answers) if s is not PREEMPTED], provider


def start_second_run(h, provider):
    spec = {"name": "wb", "nodes": [node("b1", "p"), node("b2", "q")]}
    return h.step(resolve(provider["effect_id"], completed("", [call("w2", "start_workflow", spec)])))


class SecondRun:
    """Drives the later run wb to its end and the turn's call after it, answering its launches
    and finishing its children, with the stragglers reporting at the moments `order` picks.
    After every input it checks that the run never ends early, no provider call goes out
    while the run or its launch is out, no second launch goes out beside one still out, no
    more children run than the cap allows, and no node waits while a place is free and no
    launch is out."""

    def __init__(self, h, cap, stragglers, step):
        self.h, self.cap = h, cap
        self.stragglers = list(stragglers)
        self.launch = None       # wb's launch effect still out
        self.unanswered = []     # that launch's children that have not reported
        self.running = []        # wb's children launched, started and not reported
        self.launched = 0
        self.answered = 0        # wb's launches answered
        self.ended = None        # the step that noted wb's end
        self.provider = None     # the step that published the turn's call after it
        self.observe(step)

    def observe(self, step):
        ends = observed(step, "workflow_completed")
        if ends:
            assert self.ended is None
            [end] = ends
            assert [o["status"] for o in end["node_outcomes"]] == ["completed", "completed"], end
            self.ended = step
        for e in effects_of(step):
            kind = e["effect"]["kind"]
            if kind == "spawn_tasks":
                assert self.launch is None, "a second launch beside one still out"
                self.launch = e
                self.unanswered = list(e["effect"]["tasks"])
                self.launched += len(self.unanswered)
            else:
                assert kind == "call_provider" and self.ended is not None and self.launch is None, step
                self.provider = step
        assert self.h.kernel.lifecycle() == "running"
        out = len(self.running) + len(self.unanswered)
        assert out + len(self.stragglers) <= self.cap, "more children than places"
        if self.ended is None and self.launch is None and self.launched < 2:
            assert out + len(self.stragglers) == self.cap, "a node waits beside a free place"
        assert pending_kinds(self.h) or self.stragglers or self.running or self.provider, "stalled"

    def report_straggler(self):
        straggler = self.stragglers.pop(0)
        step = self.h.step(child_done(straggler, output="late"))
        [changed] = observed(step, "agent_process_changed")
        assert changed["agent_id"] == straggler["task_id"]
        assert not observed(step, "resumed")
        self.observe(step)

    def answer_launch(self):
        launch, self.launch = self.launch, None
        self.answered += 1
        self.running += self.unanswered
        self.unanswered = []
        self.observe(self.h.step(spawned(launch["effect_id"], *[started(t) for t in launch["effect"]["tasks"]])))

    def finish(self, children, at):
        child = children.pop(at)
        self.observe(self.h.step(child_done(child, output=child["task_id"] + " done")))

    def moves(self):
        """The moves open now, by name."""
        return {"straggler": self.report_straggler if self.stragglers else None,
                "launch": self.answer_launch if self.launch else None,
                "first_launch": self.answer_launch if self.launch and not self.answered else None,
                "child": (lambda: self.finish(self.running, 0)) if self.running else None,
                "newest": (lambda: self.finish(self.running, -1)) if self.running else None,
                "early": (lambda: self.finish(self.unanswered, 0)) if self.unanswered else None}

    def run(self, order):
        while self.provider is None:
            moves = self.moves()
            next(moves[m] for m in order if moves[m] is not None)()
        assert self.launched == 2


# Each order is the preference among the moves open at each input; every order sends other
# inputs in every setting, stragglers or none.
ORDERS = {
    # The stragglers report at once; each launch is answered before its children report.
    "stragglers_first": ("straggler", "launch", "child"),
    # The later run's children report as soon as they can, even before their launch is
    # answered; the stragglers report last.
    "stragglers_last": ("early", "child", "launch", "straggler"),
    # The first launch is answered, then a straggler reports, then the children report,
    # the newest first and a later launch's before its answer.
    "between": ("first_launch", "straggler", "newest", "early", "launch"),
}


def play_second_run(cap, held, order):
    h = Host(config(cap))
    stragglers, provider = take_out_first_run(h, STRAGGLERS[cap, held])
    step = start_second_run(h, provider)
    assert not observed(step, "workflow_completed")
    free = cap - len(stragglers)
    if free:
        assert [t["task_id"] for t in only_effect(step)["effect"]["tasks"]] == ["wf2-node0", "wf2-node1"][:free]
    else:
        assert kinds_of(step) == []
        assert step["focus"]["kind"] == "workflow_controller"
    run = SecondRun(h, cap, stragglers, step)
    run.run(ORDERS[order])
    return h, run


@pytest.mark.parametrize("order", ORDERS)
@pytest.mark.parametrize("cap,held", list(STRAGGLERS), ids=lambda v: str(v))
def test_a_later_run_waits_for_a_stragglers_place(cap, held, order):
    h, run = play_second_run(cap, held, order)
    # The turn goes on once the run has ended and nothing of it is out, with the run's
    # results and the call answered.
    provider = only_effect(run.provider)
    assert provider["effect"]["kind"] == "call_provider"
    assert pending_kinds(h) == ["call_provider"]
    # A straggler still to report after the run's end is recorded and moves nothing.
    while run.stragglers:
        straggler = run.stragglers.pop(0)
        assert kinds_of(h.step(child_done(straggler, output="late"))) == []
        assert pending_kinds(h) == ["call_provider"]
    check_every_restore(h)


@pytest.mark.parametrize("cap,held", list(STRAGGLERS), ids=lambda v: str(v))
def test_each_report_order_sends_its_own_inputs(cap, held):
    inputs = {order: tuple(text for text, _, _ in play_second_run(cap, held, order)[0].log) for order in ORDERS}
    assert len(set(inputs.values())) == len(ORDERS), inputs


def waiting_run(h):
    """Cap 1, held by a straggler: the later run waits with nothing of its own out."""
    [straggler], provider = take_out_first_run(h, STRAGGLERS[1, "all"])
    step = start_second_run(h, provider)
    assert kinds_of(step) == [] and h.kernel.lifecycle() == "running"
    return straggler


def test_a_cancel_ends_a_waiting_run():
    h = Host(config(1))
    waiting_run(h)
    step = cancel(h)
    assert step["disposition"]["terminal"]["kind"] == "cancelled"
    check_every_restore(h)


def test_the_deadline_ends_a_waiting_run_at_the_stragglers_report():
    h = Host(config(1))
    straggler = waiting_run(h)
    h.step(host({"kind": "update_deadline", "deadline_ms": str(10 + h.n + 2)}))
    step = h.step(child_done(straggler, output="late"))
    terminal = step["disposition"]["terminal"]
    assert (terminal["kind"], terminal["result"]["termination"]) == ("agent", "deadline")
    assert not [e for e in effects_of(step) if e["effect"]["kind"] == "spawn_tasks"]
    check_every_restore(h)


def test_a_preemption_takes_a_waiting_run_out_with_its_running_child():
    # Cap 2, one place held: b1 runs, b2 waits. A critical signal preempts b1, which takes
    # wb out: the turn goes on, and the straggler's report later launches nothing.
    h = Host(config(2))
    [straggler], provider = take_out_first_run(h, STRAGGLERS[2, "some"])
    _, [b1] = launch_all(h, start_second_run(h, provider))
    preempt = only_effect(h.step(signal("stop again", urgency="critical", signal_id="s2", delivery="d2")))
    assert [a["task_id"] for a in preempt["effect"]["attempts"]] == [b1["task_id"]]
    step = h.step(preempted(preempt, PREEMPTED))
    [end] = observed(step, "workflow_completed")
    assert kinds_of(step) == ["call_provider"]
    step = h.step(child_done(straggler, output="late"))
    assert kinds_of(step) == [] and pending_kinds(h) == ["call_provider"]
    check_every_restore(h)


def waiting_for_its_launch(h):
    """Cap 1, held by a straggler whose report launches b1; b1 reports before that launch is
    answered, so the later run has none of its own children out: b2 waits for the launch's
    answer."""
    straggler = waiting_run(h)
    launch = only_effect(h.step(child_done(straggler, output="late")))
    [b1] = launch["effect"]["tasks"]
    assert kinds_of(h.step(child_done(b1, output="b1 done"))) == []
    return launch


@pytest.mark.parametrize("waits_for", ["a_place", "its_launch"])
def test_a_critical_signal_takes_a_waiting_run_out_at_once(waits_for):
    # The run has no child of its own to preempt: the signal's own step ends it, as a
    # preemption answered `preempted` would, and the turn goes on with the signal in view
    # once nothing of the run is out (a launch still out holds it until its answer).
    h = Host(config(1))
    if waits_for == "a_place":
        straggler = waiting_run(h)
    else:
        launch = waiting_for_its_launch(h)
    step = h.step(signal("stop again", urgency="critical", signal_id="s2", delivery="d2"))
    [end] = observed(step, "workflow_completed")
    assert [(o["node_id"], o["status"]) for o in end["node_outcomes"]] == \
        ([] if waits_for == "a_place" else [("wf2-node0", "completed")])
    assert not observed(step, "agent_preempted")
    if waits_for == "its_launch":
        assert kinds_of(step) == [] and pending_kinds(h) == ["spawn_tasks"]
        step = h.step(spawned(launch["effect_id"], *[started(t) for t in launch["effect"]["tasks"]]))
    provider = only_effect(step)
    assert provider["effect"]["kind"] == "call_provider"
    assert "[INTERRUPT] stop again" in json.dumps(provider["effect"]["context"])
    if waits_for == "a_place":
        # The straggler's report is recorded against its own run and launches nothing.
        step = h.step(child_done(straggler, output="late"))
        assert [c["agent_id"] for c in observed(step, "agent_process_changed")] == [straggler["task_id"]]
        assert kinds_of(step) == [] and not observed(step, "resumed")
    assert pending_kinds(h) == ["call_provider"]
    check_every_restore(h)
