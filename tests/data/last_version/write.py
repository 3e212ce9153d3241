"""Writes the checkpoints in this folder with the kernel before held signals carried their
arrival (commit 7e226cb): each holds several signals of one id and urgency. Run once, from
the repository's root, with that kernel's modules first on the path:

    PYTHONPATH=<its build>/python:tests .venv/bin/python tests/data/last_version/write.py

Each file is the checkpoint taken right after the last input of its operation."""
import json
import os

from test_driver_events import signal
from test_signal_arrival import ClockHost, deliver, held_end, signal_config, start

HERE = os.path.dirname(os.path.abspath(__file__))


def delivered_again():
    """One delivery of `x` sent three times (attempts 1, 2, 3) between two other signals, while
    the model's call is out."""
    h = ClockHost(signal_config(50))
    start(h)
    deliver(h, "m", 100)
    for attempt, at in ((1, 101), (2, 102), (3, 103)):
        deliver(h, "x", at, attempt=attempt)
    deliver(h, "a", 104)
    return h


def one_id_beside_others():
    """Two signals with the id `x` (each its own payload) among signals whose ids come before
    and after it, while the model's call is out."""
    h = ClockHost(signal_config())
    start(h)
    for name, signal_id, at in (("z", "z", 100), ("x1", "x", 101), ("m", "m", 102), ("x2", "x", 103), ("a", "a", 104)):
        h.at = at
        h.step(_signal(signal_id, "look " + name, "d-" + name))
    return h


def three_at_a_held_end():
    """Three normal signals with the id `s` (each its own payload) at an agent's end held from
    the model's final answer, beside a high and a low one."""
    h, _ = held_end()
    for name, signal_id, urgency, at in (("s1", "s", "normal", 100), ("h", "h", "high", 101), ("s2", "s", "normal", 102),
                                         ("l", "l", "low", 103), ("s3", "s", "normal", 104)):
        h.at = at
        h.step(_signal(signal_id, "look " + name, "d-" + name, urgency))
    return h


def one_id_two_keys():
    """Two signals with the id `x`, the first with a dedupe key, the second without, between
    one whose id comes before theirs and one whose id comes after, while the model's call is
    out."""
    h = ClockHost(signal_config())
    start(h)
    for name, signal_id, at, extra in (("x1", "x", 100, {"dedupe_key": "k"}), ("z", "z", 101, {}),
                                       ("x2", "x", 102, {}), ("a", "a", 103, {})):
        h.at = at
        h.step(_signal(signal_id, "look " + name, "d-" + name, **extra))
    return h


def two_deadlines_later_first():
    """Two normal signals with the id `a` under deadline escalation, "one" (escalation deadline
    150) listed before "two" (deadline 121), while the model's call is out."""
    h = ClockHost(dict(signal_config(), signal_policy={"queue_max": 8, "deadline_escalation": True}))
    start(h)
    for name, at, after in (("one", 100, "50"), ("two", 101, "20")):
        h.at = at
        h.step(_signal("a", name, "d-" + name, escalate_after_ms=after))
    return h


def _signal(signal_id, payload, delivery, urgency="normal", **extra):
    return signal(payload, urgency=urgency, delivery=delivery, signal_id=signal_id, **extra)


FIXTURES = {"delivered_again": delivered_again, "one_id_beside_others": one_id_beside_others,
            "three_at_a_held_end": three_at_a_held_end, "one_id_two_keys": one_id_two_keys,
            "two_deadlines_later_first": two_deadlines_later_first}

if __name__ == "__main__":
    for name, make in FIXTURES.items():
        h = make()
        checkpoint = h.log[-1][2]
        held = json.loads(checkpoint)["logical_state"]["scheduler"]["queued_signals"]
        assert all(e["timestamp_ms"] == "0" and "arrival_seq" not in e for e in held), name
        with open(os.path.join(HERE, name + ".json"), "wb") as f:
            f.write(checkpoint)
        print(name, [e["signal_id"] for e in held])
