"""Randomized agent operations: after every committed input the kernel's logical state,
rebuilt into a fresh driver and captured again, gives the same bytes, and its checkpoint
candidate decodes, verifies and rebases."""

import json
import os

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

import _kernel_probe as probe
from test_random_host import Run, answer_first_effect, configuration, configure, signal

EXAMPLES = int(os.environ.get("KERNEL_CHECKPOINT_EXAMPLES", "40"))


def first_difference(a, b):
    at = next((i for i, (x, y) in enumerate(zip(a, b)) if x != y), min(len(a), len(b)))
    return a[max(0, at - 160):at + 160], b[max(0, at - 160):at + 160]


def check_checkpoint(kernel):
    before, after = probe.logical_state_round_trip(kernel)
    assert before == after, first_difference(before, after)
    c = kernel.checkpoint_candidate()
    body = json.loads(c.checkpoint_bytes)
    assert body["logical_state"] == json.loads(before)
    again = kernel.checkpoint_rebase(c.checkpoint_bytes)
    assert again.checkpoint_bytes == c.checkpoint_bytes


@settings(max_examples=EXAMPLES, deadline=None, suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
@given(st.data())
def test_every_committed_state_survives_capture_and_rebuild(data):
    run = Run()
    step = configure(run, configuration(data))
    check_checkpoint(run.kernel)
    step = run.send(run.envelope({"kind": "start_operation", "entry": {"kind": "agent", "task": {"goal": "g"}},
                                  "initial_context": {}}))
    check_checkpoint(run.kernel)
    for turn in range(data.draw(st.integers(1, 12))):
        if step is None or step["disposition"]["kind"] == "terminal":
            break
        action = data.draw(st.sampled_from(["answer"] * 6 + ["signal", "compact"]))
        if action == "signal":
            new = run.send(run.envelope(signal(data, run)))
        elif action == "compact":
            new = run.send(run.envelope({"kind": "host_control", "command": {"kind": "force_compact"}}))
        else:
            effects = step["disposition"].get("effects", [])
            if not effects:
                break
            new = answer_first_effect(run, data, effects, turn)
        if new is not None:
            step = new
            check_checkpoint(run.kernel)
