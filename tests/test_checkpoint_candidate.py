"""Checkpoint candidates and rebases through the kernel object: what they hand back, what
they refuse, and that neither changes the kernel."""

import json

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

import _kernel
from test_restore import OPERATION, Run, faces, refusal


def decoded(checkpoint):
    return json.loads(checkpoint.checkpoint_bytes)


def head_step(run):
    return len(run.records()) - 1


def test_a_kernel_without_genesis_has_no_candidate():
    k = _kernel._CanonicalKernel()
    with pytest.raises(ValueError) as e:
        k.checkpoint_candidate()
    assert refusal(e) == {"code": "invalid_lifecycle",
                          "message": "an operation with no genesis record has no logical state to checkpoint"}


@pytest.mark.parametrize("committed", [1, 2, 4])
def test_a_candidate_covers_the_head_and_changes_nothing(committed):
    run = Run().advance(committed)
    before = faces(run.kernel)
    c = run.kernel.checkpoint_candidate()
    again = run.kernel.checkpoint_candidate()
    assert faces(run.kernel) == before
    assert (c.checkpoint_bytes, c.ack_token) == (again.checkpoint_bytes, again.ack_token)
    body = decoded(c)
    head = json.loads(run.records()[-1])
    assert c.through_step_seq == head_step(run)
    assert body["through_step_seq"] == body["base_step_seq"] == str(head_step(run))
    assert c.covered_head == body["covered_transaction_head_digest"] == body["base_record_digest"]
    assert c.covered_head == head["record_digest"]
    assert body["tail_inputs"] == [] and c.state_digest == body["state_digest"]
    assert c.ack_token == "%s:checkpoint:%d:%s" % (OPERATION, c.through_step_seq, body["checkpoint_digest"])
    assert sorted(body) == list(body)  # canonical: keys in byte order
    assert sorted(body["logical_state"]) == ["context_vm", "scheduler", "syscall", "transition"]
    # The host acknowledges exactly what the candidate names.
    run.kernel.ack_checkpoint(c.through_step_seq, c.covered_head)


def test_an_outstanding_transaction_candidate_blocks_a_checkpoint():
    run = Run().advance(2)
    p = run.kernel.prepare(run.envelope(run.next_payload()))
    assert p.status == "prepared"
    before = faces(run.kernel)
    with pytest.raises(ValueError) as e:
        run.kernel.checkpoint_candidate()
    assert refusal(e) == {"code": "transaction_conflict",
                          "message": "transaction candidate %s is still outstanding at step %d; commit or abort it "
                                     "before taking a checkpoint" % (p.prepare_token, p.step_seq)}
    assert faces(run.kernel) == before
    run.kernel.abort(p.prepare_token)
    run.kernel.checkpoint_candidate()


def test_a_rebase_moves_the_coverage_to_the_head_and_can_be_repeated():
    run = Run().advance(2)
    old = run.kernel.checkpoint_candidate()
    run.advance(2)
    before = faces(run.kernel)
    moved = run.kernel.checkpoint_rebase(old.checkpoint_bytes)
    assert faces(run.kernel) == before
    body = decoded(moved)
    assert moved.through_step_seq == head_step(run)
    assert body["base_step_seq"] == str(old.through_step_seq)
    assert body["base_record_digest"] == old.covered_head
    assert [e["step_seq"] for e in body["tail_inputs"]] == [str(old.through_step_seq + 1), str(old.through_step_seq + 2)]
    assert body["logical_state"] == decoded(old)["logical_state"] and moved.state_digest == old.state_digest
    # A rebased checkpoint rebases again: its base and tail inputs are carried over.
    run.advance(1)
    twice = run.kernel.checkpoint_rebase(moved.checkpoint_bytes)
    body2 = decoded(twice)
    assert body2["base_step_seq"] == body["base_step_seq"]
    assert body2["tail_inputs"][:2] == body["tail_inputs"] and len(body2["tail_inputs"]) == 3
    # The same checkpoint rebased onto its own head has an empty tail.
    same = run.kernel.checkpoint_rebase(run.kernel.checkpoint_candidate().checkpoint_bytes)
    assert decoded(same)["tail_inputs"] == []


def test_rebase_refusals_change_nothing():
    run = Run().advance(3)
    old = run.kernel.checkpoint_candidate()
    before = faces(run.kernel)
    garbage = [b"", b"\xff", b"[]", old.checkpoint_bytes[:-1], old.checkpoint_bytes.replace(b'"base_step_seq":"', b'"base_step_seq":"1')]
    for bad in garbage:
        with pytest.raises(ValueError) as e:
            run.kernel.checkpoint_rebase(bad)
        assert refusal(e)["code"] in ("malformed_envelope", "checkpoint_corrupted", "checkpoint_incompatible")
        assert refusal(e)["message"].startswith("kernel checkpoint rejected (")
        assert faces(run.kernel) == before
    # Once the tail is acknowledged, the prefix a rebase needs is gone.
    older = Run().advance(1)
    first = older.kernel.checkpoint_candidate()
    older.advance(2)
    c = older.kernel.checkpoint_candidate()
    older.kernel.ack_checkpoint(c.through_step_seq, c.covered_head)
    with pytest.raises(ValueError) as e:
        older.kernel.checkpoint_rebase(first.checkpoint_bytes)
    assert refusal(e) == {"code": "checkpoint_incompatible",
                          "message": "a rebase over (0, 2] needs 2 tail inputs, but this runtime's tail holds 0 of "
                                     "them — the prefix it would rebase onto was already reclaimed"}
    # A checkpoint ahead of this journal.
    ahead = Run().advance(4).kernel.checkpoint_candidate()
    with pytest.raises(ValueError) as e:
        Run().advance(2).kernel.checkpoint_rebase(ahead.checkpoint_bytes)
    assert refusal(e)["message"] == "a rebase bases at step 3 but this journal's head is step 1"


def test_rebase_takes_bytes_only():
    k = Run().advance(1).kernel
    with pytest.raises(TypeError):
        k.checkpoint_rebase("text")


probe = pytest.importorskip("_kernel_probe")


def first_difference(a, b):
    at = next((i for i, (x, y) in enumerate(zip(a, b)) if x != y), min(len(a), len(b)))
    return a[max(0, at - 120):at + 120], b[max(0, at - 120):at + 120]


@pytest.mark.parametrize("committed", range(1, 9))
def test_capture_rebuild_capture_gives_the_same_state(committed):
    run = Run()
    for _ in range(committed):
        try:
            run.advance(1)
        except Exception:  # the demo ends before this many steps
            pytest.skip("the operation ended")
    kernel = probe._CanonicalKernel()
    kernel.restore(None, run.records())
    before, after = probe.logical_state_round_trip(kernel)
    assert before == after, first_difference(before, after)


REBASE_RUN = Run().advance(3)
REBASE_BYTES = REBASE_RUN.kernel.checkpoint_candidate().checkpoint_bytes


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(at=st.integers(0, len(REBASE_BYTES) - 1), byte=st.integers(0, 255), truncate=st.booleans())
def test_damaged_checkpoints_are_refused_by_rebase_and_change_nothing(at, byte, truncate):
    data = bytearray(REBASE_BYTES)
    if truncate:
        data = data[:at]
    elif data[at] == byte:
        return
    else:
        data[at] = byte
    kernel = probe._CanonicalKernel()
    kernel.restore(None, REBASE_RUN.records())
    before = probe.kernel_copy(kernel)
    with pytest.raises(ValueError) as e:
        kernel.checkpoint_rebase(bytes(data))
    assert refusal(e)["code"] in ("malformed_envelope", "checkpoint_corrupted", "checkpoint_incompatible")
    assert probe.kernel_state_equal(kernel, before)
