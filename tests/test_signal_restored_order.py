"""Held signals restored from a checkpoint of the last version (at arrival 0, no arrival_seq)
tie on every ordering field but their place in its list. They keep the order that list gave
them through every later escalation, checkpoint and restore: a kernel restored from any later
checkpoint, or from one the live kernel rebased, holds and shows them as the live kernel does."""
import pytest

import _kernel_probe as probe
from test_signal_arrival import deliver, expired, next_prompt, restored_from_last_version, scheduler, shown
from test_workflow_seams import check_every_restore, faces

HELD = ("one", "two")


# The fixture holds two normal signals `a` listed one (escalation deadline 150), two (121).
# Low signals (shown at once, held never) come at the given times and run the escalation pass;
# the model answers at `answer_at`. Past 121 "two" is raised to high and the next checkpoint
# lists it first; past 150 "one" is raised too, and the two tie on all but their first place.
@pytest.mark.parametrize("lows, answer_at, urgencies, order", [
    pytest.param([130, 160], 170, ["high", "high"], ["one", "two"], id="both_raised"),
    pytest.param([130], 140, ["normal", "high"], ["two", "one"], id="two_raised"),
    pytest.param([], 110, ["normal", "normal"], ["one", "two"], id="neither_raised"),
])
def test_signals_restored_from_the_last_version_keep_its_order_through_escalation(lows, answer_at, urgencies, order):
    h, held = restored_from_last_version("two_deadlines_later_first")
    assert held == list(HELD)
    [first] = h.pending("call_provider")
    for i, at in enumerate(lows):
        deliver(h, f"low{i}", at, urgency="low")
    queued = {e["summary"]: e["urgency"] for e in scheduler(h)["queued_signals"]}
    assert [queued[s] for s in HELD] == urgencies
    taken, step = next_prompt(h, first, answer_at)
    assert expired(taken) == []
    assert [s for s in shown(step) if s in HELD] == order
    check_every_restore(h)
    # A checkpoint the live kernel rebases onto its head restores to the live kernel's state.
    for _, _, checkpoint in h.log[:-1]:
        fresh = probe._CanonicalKernel()
        fresh.restore(h.kernel.checkpoint_rebase(checkpoint).checkpoint_bytes, [])
        assert faces(fresh) == faces(h.kernel)
