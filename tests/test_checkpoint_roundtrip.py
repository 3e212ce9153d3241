"""Capture, rebuild, capture: randomized agent operations (tool rounds, approvals, signals,
failed effects, overflows, cancellation, compaction) take a checkpoint after every
committed step. A kernel restored from any of them captures the very same checkpoint
bytes, and fed the host's later inputs it writes byte-identical records and ends with the
original's faces."""

import json
import os

from hypothesis import HealthCheck, given, settings, strategies as st

import _kernel_probe as probe
import test_random_host as host

EXAMPLES = int(os.environ.get("KERNEL_ROUNDTRIP_EXAMPLES", "60"))


class Run(host.Run):
    """The randomized host's run that also takes a checkpoint after every commit."""

    def __init__(self):
        super().__init__()
        self.checkpoints = []  # (number of records committed, checkpoint bytes)

    def send(self, text):
        step = super().send(text)
        if step is not None:
            self.checkpoints.append((len(self.committed), self.kernel.checkpoint_candidate().checkpoint_bytes))
        return step


def faces(kernel):
    return (kernel.lifecycle(), kernel.projection_json(), kernel.pending_effects_json(), kernel.terminal_json())


def check_round_trip(run, at):
    committed, checkpoint = run.checkpoints[at]
    fresh = probe._CanonicalKernel()
    cost = fresh.restore(checkpoint, [])
    assert [cost.records_before_checkpoint, cost.tail_inputs_replayed, cost.records_after_checkpoint] == [0, 0, 0]
    assert fresh.checkpoint_candidate().checkpoint_bytes == checkpoint
    for text, record in run.committed[committed:]:
        p = fresh.prepare(text)
        assert p.status == "prepared", p.fault_json
        assert p.record_bytes == record
        fresh.commit(p.prepare_token, p.record_digest)
    assert faces(fresh) == faces(run.kernel)


def drive(data, run):
    assert host.configure(run, host.configuration(data))
    step = run.send(run.envelope({"kind": "start_operation", "entry": {"kind": "agent", "task": {"goal": "g"}},
                                  "initial_context": {}}))
    assert step is not None
    for turn in range(data.draw(st.integers(1, 14))):
        if step is None or step["disposition"]["kind"] == "terminal":
            break
        action = data.draw(st.sampled_from(["answer"] * 6 + ["cancel", "compact", "signal", "signal"]))
        if action == "signal":
            new = run.send(run.envelope(host.signal(data, run)))
            if new is not None and new["disposition"]["kind"] == "terminal":
                step = new
            continue
        if action == "cancel":
            step = run.send(run.envelope({"kind": "host_control", "command": {
                "kind": "cancel", "reason": "user", "pending_call_ids": []}}))
            continue
        if action == "compact":
            new = run.send(run.envelope({"kind": "host_control", "command": {"kind": "force_compact"}}))
            if new is not None and new["disposition"]["kind"] == "terminal":
                step = new
            continue
        effects = step["disposition"].get("effects", [])
        if not effects:
            break
        new = host.answer_first_effect(run, data, effects, turn)
        if new is not None:
            step = new


@settings(max_examples=EXAMPLES, deadline=None, suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
@given(st.data())
def test_every_checkpoint_restores_a_kernel_that_continues_as_the_original(data):
    run = Run()
    drive(data, run)
    for at in range(len(run.checkpoints)):
        check_round_trip(run, at)


# ---- the driver suites' scripted operations, with a checkpoint round trip after every step ----

import inspect

import pytest

import test_driver_events
import test_driver_host_control
import test_driver_milestones
import test_driver_page_outs
import test_driver_parent_requests
import test_driver_resolve
import test_driver_skills
import test_driver_syscalls
import test_driver_tool_round
import test_driver_workflows

SCRIPTED = [(m.__name__, name, fn) for m in (test_driver_resolve, test_driver_syscalls, test_driver_events,
                                             test_driver_host_control, test_driver_workflows, test_driver_milestones,
                                             test_driver_page_outs, test_driver_parent_requests, test_driver_skills,
                                             test_driver_tool_round)
            for name, fn in sorted(vars(m).items())
            if name.startswith("test_") and inspect.isfunction(fn) and not inspect.signature(fn).parameters
            and not getattr(fn, "is_hypothesis_test", False)]


@pytest.mark.parametrize("module,name,fn", SCRIPTED, ids=["%s.%s" % (m[len("test_"):], n) for m, n, _ in SCRIPTED])
def test_scripted_operations_recapture_the_same_checkpoint(monkeypatch, module, name, fn):
    step = test_driver_resolve.Loop.step
    taken = []

    def step_and_round_trip(self, payload):
        out = step(self, payload)
        checkpoint = self.kernel.checkpoint_candidate().checkpoint_bytes
        fresh = probe._CanonicalKernel()
        fresh.restore(checkpoint, [])
        assert fresh.checkpoint_candidate().checkpoint_bytes == checkpoint
        assert faces(fresh) == faces(self.kernel)
        taken.append(checkpoint)
        return out

    monkeypatch.setattr(test_driver_resolve.Loop, "step", step_and_round_trip)
    fn()
    assert taken
