"""Restore from journal records: strict replay rebuilds a kernel that continues exactly as
the original, and a refused restore changes nothing."""

import hashlib
import json
import pathlib
import runpy

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

import _kernel

DEMO = runpy.run_path(str(pathlib.Path(__file__).resolve().parent.parent / "examples" / "demo_host.py"))
OPERATION = DEMO["OPERATION"]


def canon(v):
    return json.dumps(v, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()


class Run:
    """The demo operation, driven one committed input at a time; keeps the journal."""

    def __init__(self):
        self.host = DEMO["Host"]()
        self.steps = [lambda: {"kind": "configure_operation", "config": DEMO["CONFIG"]},
                      lambda: {"kind": "start_operation",
                               "entry": {"kind": "agent", "task": {"goal": "Find the boiling point of water."}},
                               "initial_context": {}}]
        self.last = None

    @property
    def kernel(self):
        return self.host.kernel

    def records(self):
        return [b for _, b in self.host.journal]

    def next_payload(self):
        if self.steps:
            return self.steps.pop(0)()
        published = self.last["disposition"]["effects"][0]
        result = self.host.execute(dict(published["effect"]))
        return {"kind": "resolve_effect", "effect_id": published["effect_id"],
                "outcome": {"status": "succeeded", "result": result}}

    def advance(self, n):
        for _ in range(n):
            self.last = self.host.send(self.next_payload())
        return self

    def envelope(self, payload):
        return json.dumps({"operation_id": OPERATION, "input_id": "in-%d" % (self.host.inputs + 1),
                           "observed_at_ms": str(self.host.clock + 250), "input": payload})


def faces(kernel):
    return (kernel.lifecycle(), kernel.projection_json(), kernel.pending_effects_json(), kernel.terminal_json())


def prepared(kernel, envelope):
    """The record and step a kernel would write for `envelope`; the candidate is aborted."""
    p = kernel.prepare(envelope)
    assert p.status == "prepared", p.fault_json
    kernel.abort(p.prepare_token)
    return p.record_bytes, p.planned_step_json, p.expected_head


def refusal(excinfo):
    return json.loads(str(excinfo.value))


@pytest.mark.parametrize("committed", [1, 2, 3, 4])
def test_restored_kernel_writes_the_originals_next_record(committed):
    run = Run().advance(committed)
    restored = _kernel._CanonicalKernel()
    cost = restored.restore(None, run.records())
    assert (cost.records_before_checkpoint, cost.tail_inputs_replayed, cost.records_after_checkpoint,
            cost.bytes_read) == (committed, 0, 0, sum(len(b) for b in run.records()))
    assert faces(restored) == faces(run.kernel)
    nxt = run.envelope(run.next_payload())
    assert prepared(restored, nxt) == prepared(run.kernel, nxt)


def test_restore_of_a_finished_operation_keeps_its_terminal_and_its_record_index():
    run = Run().advance(5)
    assert run.kernel.lifecycle() == "completed"
    restored = _kernel._CanonicalKernel()
    restored.restore(None, run.records())
    assert faces(restored) == faces(run.kernel)
    # A re-sent input is recognised from the restored record index.
    again = restored.prepare(json.dumps({"operation_id": OPERATION, "input_id": "in-1", "observed_at_ms": "1250",
                                         "input": {"kind": "configure_operation", "config": DEMO["CONFIG"]}}))
    assert again.status == "replayed", again.fault_json
    assert again.record_bytes == run.records()[0]


def test_restore_with_nothing_gives_a_new_kernel():
    run = Run().advance(2)
    cost = run.kernel.restore(None, [])
    assert (cost.records_before_checkpoint, cost.tail_inputs_replayed, cost.records_after_checkpoint,
            cost.bytes_read) == (0, 0, 0, 0)
    assert faces(run.kernel) == faces(_kernel._CanonicalKernel())
    assert run.kernel.prepare(json.dumps({"operation_id": "other", "input_id": "i", "observed_at_ms": "1",
                                          "input": {"kind": "configure_operation", "config": DEMO["CONFIG"]}})).status == "prepared"


def test_restore_clears_a_latched_fault():
    run = Run().advance(2)
    nxt = run.envelope(run.next_payload())
    p = run.kernel.prepare(nxt)
    with pytest.raises(ValueError):
        run.kernel.commit(p.prepare_token, "sha256:" + "0" * 64)  # latches a conflict
    assert run.kernel.prepare(nxt).status == "rejected"
    run.kernel.restore(None, run.records())
    again = run.kernel.prepare(nxt)
    assert again.status == "prepared", again.fault_json
    assert again.record_bytes == p.record_bytes


def reseal(record, **fields):
    """The record with `fields` replaced and its record digest recomputed, so that it
    passes its own digest check."""
    r = json.loads(record)
    r.update(fields)
    del r["record_digest"]
    r["record_digest"] = "sha256:" + hashlib.sha256(canon(r)).hexdigest()
    return canon(r)


def edit(record, field, value):
    r = json.loads(record)
    r[field] = value
    return canon(r)


REFUSALS = [
    # name, how the journal is changed, code, start of the message
    ("record digest edited", lambda rs: [rs[0], edit(rs[1], "record_digest", "sha256:" + "2" * 64)] + rs[2:],
     "record_corrupted", "kernel record rejected"),
    ("not a record", lambda rs: [rs[0], b"[1,2]", rs[2]], "malformed_envelope", "record does not decode"),
    ("not UTF-8", lambda rs: [rs[0], b"\xff\xfe", rs[2]], "malformed_envelope", "record bytes are not UTF-8"),
    ("genesis missing", lambda rs: rs[1:], "record_corrupted", "record %s step 1 expects head" % OPERATION),
    ("two records swapped", lambda rs: [rs[0], rs[2], rs[1]] + rs[3:], "record_corrupted",
     "record %s step 2 expects head" % OPERATION),
    ("a record left out", lambda rs: [rs[0], rs[2]], "record_corrupted", "record %s step 2 expects head" % OPERATION),
    ("genesis twice", lambda rs: [rs[0], rs[0]], "record_corrupted", "record %s step 0 claims to be a genesis" % OPERATION),
    ("start first", lambda rs: [reseal(rs[1], previous_record_digest=None)], "record_corrupted", "a genesis record is step 0"),
    ("start as the genesis", lambda rs: [reseal(rs[1], step_seq="0", previous_record_digest=None)], "record_corrupted",
     "a genesis record must carry the resolved configuration"),
    ("step digest replaced", lambda rs: [rs[0], reseal(rs[1], step_digest="sha256:" + "1" * 64)], "record_corrupted",
     "replaying the transition at step 1 produced record digest"),
]


@pytest.mark.parametrize("name,change,code,message", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_a_refused_restore_changes_nothing(name, change, code, message):
    run = Run().advance(3)
    # An outstanding candidate, so that "nothing changes" covers it and its restore point.
    p = run.kernel.prepare(run.envelope(run.next_payload()))
    assert p.status == "prepared"
    before = faces(run.kernel)
    with pytest.raises(ValueError) as e:
        run.kernel.restore(None, change(run.records()))
    got = refusal(e)
    assert got["code"] == code, got
    assert got["message"].startswith(message), got
    assert faces(run.kernel) == before
    # The candidate survived: it commits as prepared.
    assert run.kernel.commit(p.prepare_token, p.record_digest).record_digest == p.record_digest


@pytest.mark.parametrize("checkpoint,records,text", [
    (None, "abc", "Can't extract `str` to `Vec`"),
    (None, [b"x", "y"], "record_bytes"),
    ("ckpt", [], "checkpoint_bytes"),
    (None, 5, "record_bytes"),
])
def test_arguments_of_the_wrong_kind_raise_type_error(checkpoint, records, text):
    k = _kernel._CanonicalKernel()
    with pytest.raises(TypeError, match=text.replace("`", ".")):
        k.restore(checkpoint, records)


def test_restore_docstring():
    assert _kernel._CanonicalKernel.restore.__doc__.endswith(
        "Replace this native object in place from a checkpoint plus post-checkpoint records.")


JOURNAL = Run().advance(3).records()


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(which=st.integers(0, len(JOURNAL) - 1), at=st.integers(0, 10_000), byte=st.integers(0, 255),
       truncate=st.booleans())
def test_damaged_records_are_refused_and_change_nothing(which, at, byte, truncate):
    kernel = _kernel._CanonicalKernel()
    kernel.restore(None, JOURNAL[:1])
    before = faces(kernel)
    damaged = bytearray(JOURNAL[which])
    at %= len(damaged)
    if truncate:
        del damaged[at:]
    else:
        damaged[at] = byte
    records = list(JOURNAL)
    records[which] = bytes(damaged)
    if records[which] == JOURNAL[which]:
        return
    with pytest.raises(ValueError) as e:
        kernel.restore(None, records)
    assert refusal(e)["code"] in ("malformed_envelope", "record_corrupted")
    assert faces(kernel) == before
