"""Re-delivered cancels and effect resolutions: the replayed answer of the step that
committed first, the refusals of an identity reused with other content or for an effect the
kernel is not waiting on, and the index-only answer of a kernel restored from a checkpoint."""
import json

import pytest

import _kernel_probe as probe
from test_driver_resolve import Loop, call, completed, env, only_effect, resolve, tools_result, inline


def cancel(reason="user", pending=()):
    return {"kind": "host_control", "command": {"kind": "cancel", "reason": reason,
                                                "pending_call_ids": list(pending)}}


def running():
    loop = Loop(kernel=probe._CanonicalKernel())
    first = only_effect(loop.start())
    return loop, first


def answer(p):
    return (p.status, p.step_seq, p.record_digest, p.record_bytes, p.planned_step_json, p.expected_head,
            p.prepare_token, p.fault_json)


def replayed_as(p, committed):
    """A replayed answer carries what the first delivery committed, in the full form."""
    assert answer(p) == ("replayed", committed.step_seq, committed.record_digest, committed.record_bytes,
                         committed.planned_step_json, committed.expected_head, None, None)


def test_a_second_cancel_with_the_same_command_answers_the_first_cancel():
    loop, first = running()
    loop.step(resolve(first["effect_id"], completed("", [call("c1")])))
    loop.step(cancel("user", ["c1"]))
    cancelled = loop.last
    # A new input id, a later clock: the answer is the committed cancel's record and step.
    before = probe.kernel_copy(loop.kernel)
    replayed_as(loop.kernel.prepare(env(cancel("user", ["c1"]), "another", 100)), cancelled)
    assert probe.kernel_state_equal(loop.kernel, before)
    assert loop.kernel.lifecycle() == "cancelled"


@pytest.mark.parametrize("command", [cancel("deadline", ["c1"]), cancel("user", []), cancel("user", ["c1", "c1"])])
def test_a_different_cancel_after_the_cancel_is_a_conflict(command):
    loop, first = running()
    loop.step(resolve(first["effect_id"], completed("", [call("c1")])))
    loop.step(cancel("user", ["c1"]))
    before = probe.kernel_copy(loop.kernel)
    f = loop.refused(command)
    assert f == {"code": "duplicate_input_conflict",
                 "message": f"this operation committed a different cancellation at step {loop.last.step_seq}; a "
                            "cancel is not re-decided once the terminal it produced exists"}
    assert probe.kernel_state_equal(loop.kernel, before)


def test_the_clock_is_checked_before_the_cancel_dedupe():
    loop, _ = running()
    loop.step(cancel())
    p = loop.kernel.prepare(env(cancel(), "late", 1))
    assert json.loads(p.fault_json)["code"] == "clock_regression"


def test_a_resolution_resent_under_a_new_input_id_answers_the_first_resolution():
    loop, first = running()
    outcome = completed("", [call("c1")])
    loop.step(resolve(first["effect_id"], outcome))
    committed = loop.last
    before = probe.kernel_copy(loop.kernel)
    replayed_as(loop.kernel.prepare(env(resolve(first["effect_id"], outcome), "again", 100)), committed)
    assert probe.kernel_state_equal(loop.kernel, before)


def test_the_four_refusals_of_an_effect_resolution():
    loop, first = running()
    provider = first["effect_id"]
    cases = [
        # Not published at all.
        (resolve("op:step:9:effect:0", completed("x")),
         "effect op:step:9:effect:0 is not pending; the kernel is not waiting on it"),
        # Pending, but answered with the success of another effect kind.
        (resolve(provider, tools_result(inline("c1"))),
         f"effect {provider} expects a provider resolution, got tools"),
        (resolve(provider, {"status": "succeeded", "result": {"kind": "approval", "approved_call_ids": [],
                                                              "denied_call_ids": []}}),
         f"effect {provider} expects a provider resolution, got approval"),
    ]
    for payload, message in cases:
        before = probe.kernel_copy(loop.kernel)
        assert loop.refused(payload) == {"code": "unexpected_effect_outcome", "message": message}
        assert probe.kernel_state_equal(loop.kernel, before)

    step = loop.step(resolve(provider, completed("", [call("c1")])))
    resolved_at = loop.last.step_seq
    tools = only_effect(step)["effect_id"]
    cases = [
        # Resolved already, with another outcome.
        (resolve(provider, completed("other")),
         f"effect {provider} was already resolved at step {resolved_at} with a different outcome"),
        # The pending tools effect answered with a provider result.
        (resolve(tools, completed("x")), f"effect {tools} expects a tools resolution, got provider"),
    ]
    for payload, message in cases:
        before = probe.kernel_copy(loop.kernel)
        assert loop.refused(payload) == {"code": "unexpected_effect_outcome", "message": message}
        assert probe.kernel_state_equal(loop.kernel, before)


def test_after_the_terminal_a_resent_resolution_meets_the_lifecycle_first():
    loop, first = running()
    outcome = completed("the answer")
    loop.step(resolve(first["effect_id"], outcome))
    assert loop.kernel.lifecycle() == "completed"
    assert loop.refused(resolve(first["effect_id"], outcome)) == {
        "code": "invalid_lifecycle", "message": "a resolve_effect input is not admissible while the operation is completed"}


# ---- after a restore from a checkpoint ----

def restored(loop, later=()):
    """A fresh kernel restored from a checkpoint of `loop` and the records committed after it."""
    copy = probe._CanonicalKernel()
    copy.restore(loop.kernel.checkpoint_candidate().checkpoint_bytes, list(later))
    return copy


def test_a_restored_kernel_answers_an_input_the_checkpoint_covers_in_the_index_only_form():
    loop, first = running()
    text = env(resolve(first["effect_id"], completed("", [call("c1")])), "i3", 13)
    p = loop.kernel.prepare(text)
    loop.kernel.commit(p.prepare_token, p.record_digest)
    copy = restored(loop)
    before = probe.kernel_copy(copy)
    again = copy.prepare(text)
    assert answer(again) == ("replayed", p.step_seq, p.record_digest, None, None, None, None, None)
    assert probe.kernel_state_equal(copy, before)
    # The live kernel still holds the record and its step.
    replayed_as(loop.kernel.prepare(text), p)


def test_a_restored_kernel_answers_an_input_after_the_checkpoint_in_full():
    loop, first = running()
    copy_from = loop.kernel.checkpoint_candidate().checkpoint_bytes
    text = env(resolve(first["effect_id"], completed("", [call("c1")])), "i3", 13)
    p = loop.kernel.prepare(text)
    loop.kernel.commit(p.prepare_token, p.record_digest)
    copy = probe._CanonicalKernel()
    copy.restore(copy_from, [p.record_bytes])
    replayed_as(copy.prepare(text), p)


def test_a_restored_kernel_refuses_a_reused_input_id_with_another_payload():
    loop, first = running()
    text = env(resolve(first["effect_id"], completed("", [call("c1")])), "i3", 13)
    p = loop.kernel.prepare(text)
    loop.kernel.commit(p.prepare_token, p.record_digest)
    other = env(resolve(first["effect_id"], completed("something else")), "i3", 13)
    expected = {"code": "duplicate_input_conflict",
                "message": f"input i3 was already accepted at step {p.step_seq} with a different payload"}
    for kernel in (loop.kernel, restored(loop)):
        p = kernel.prepare(other)
        assert (p.status, json.loads(p.fault_json or "null")) == ("rejected", expected)


def test_a_restored_kernel_answers_a_resent_cancel_as_replayed():
    loop, _ = running()
    loop.step(cancel())
    cancelled = loop.last
    p = restored(loop).prepare(env(cancel(), "again", 100))
    assert (p.status, p.step_seq, p.record_digest) == ("replayed", cancelled.step_seq, cancelled.record_digest)


def test_a_restored_kernel_answers_a_resent_resolution_as_replayed():
    loop, first = running()
    outcome = completed("", [call("c1")])
    loop.step(resolve(first["effect_id"], outcome))
    committed = loop.last
    p = restored(loop).prepare(env(resolve(first["effect_id"], outcome), "again", 100))
    assert (p.status, p.step_seq, p.record_digest) == ("replayed", committed.step_seq, committed.record_digest)



class RecordingLoop(Loop):
    """A loop that keeps every committed record, for a strict replay of the whole journal."""

    def __init__(self):
        self.records = []
        super().__init__(kernel=probe._CanonicalKernel())

    def step(self, payload):
        step = super().step(payload)
        self.records.append(self.last.record_bytes)
        return step


def test_every_step_of_a_long_turn_sequence_is_redelivered_with_the_text_it_committed():
    # Tool results long enough that each step carrying the context repeats many kilobytes
    # of the one before: the kept texts share those bytes, and every answer must still be
    # exactly the text its commit handed out, also from a kernel that replayed the journal.
    loop = RecordingLoop()
    effect = only_effect(loop.start())
    sent = []
    for turn in range(14):
        output = f"result {turn}: " + "a }{ b, " * (300 + 37 * turn)
        for make in (lambda e: resolve(e, completed(f"turn {turn}", [call(f"c{turn}", arguments={"q": f"x{turn}"})], "tool_use")),
                     lambda e: resolve(e, tools_result(inline(f"c{turn}", output)))):
            payload = make(effect["effect_id"])
            effect = only_effect(loop.step(payload))
            sent.append((env(payload, f"i{loop.n}", 10 + loop.n), loop.last))
    assert max(len(p.planned_step_json) for _, p in sent) > 16384
    replayed = probe._CanonicalKernel()
    replayed.restore(None, loop.records)
    for kernel in (loop.kernel, replayed):
        for text, committed in sent:
            replayed_as(kernel.prepare(text), committed)


# ---- after an acknowledged checkpoint ----

class SentLoop(Loop):
    """A loop that keeps each committed input's text with its prepare answer."""

    def __init__(self):
        self.sent = []
        super().__init__(kernel=probe._CanonicalKernel())

    def step(self, payload):
        step = super().step(payload)
        self.sent.append((env(payload, f"i{self.n}", 10 + self.n), self.last))
        return step


def acknowledged(loop):
    """Takes and acknowledges a checkpoint of `loop`; returns the checkpoint's bytes and the
    number of inputs it covers."""
    c = loop.kernel.checkpoint_candidate()
    loop.kernel.ack_checkpoint(c.through_step_seq, c.covered_head)
    return c.checkpoint_bytes, len(loop.sent)


def test_after_an_acknowledgement_the_live_kernel_answers_as_the_kernel_restored_from_it():
    # Every re-delivery shape, at and below the acknowledged step and after it: the same
    # input, a resent resolution under a new id, a reused id with another payload, a resent
    # cancel. The live kernel released its copies of the covered records at the
    # acknowledgement, so both kernels give the index-only answer below it and the full one
    # after it; a second acknowledgement (after the cancel) moves that line.
    loop = SentLoop()
    provider = only_effect(loop.start())["effect_id"]
    outcome = completed("", [call("c1")], "tool_use")
    effect = only_effect(loop.step(resolve(provider, outcome)))
    acks = [acknowledged(loop)]
    loop.step(resolve(effect["effect_id"], tools_result(inline("c1"))))
    loop.step(cancel("user"))
    resent = [env(resolve(provider, outcome), "again", 500), env(resolve(provider, completed("something else")), "i3", 13),
              env(cancel("user"), "cancel again", 600)]
    for ack in acks + [None]:
        checkpoint, covered = ack or acknowledged(loop)
        copy = probe._CanonicalKernel()
        copy.restore(checkpoint, [p.record_bytes for _, p in loop.sent[covered:]])
        for text in [text for text, _ in loop.sent] + resent:
            live, back = loop.kernel.prepare(text), copy.prepare(text)
            assert answer(live) == answer(back), text
            assert live.status in ("replayed", "rejected")
        for i, (text, committed) in enumerate(loop.sent):
            p = loop.kernel.prepare(text)
            if i < covered:
                assert answer(p) == ("replayed", committed.step_seq, committed.record_digest, None, None, None, None,
                                     None)
            else:
                replayed_as(p, committed)
