import base64
import hashlib
import inspect
import json
import re

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

import _kernel as k
import _kernel_probe as probe

SUPPORT = {"host_effect_support": {"supported": ["call_provider", "spawn_tasks"]}}


def canon(v):
    return json.dumps(v, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()


def digest(b):
    return "sha256:" + hashlib.sha256(b).hexdigest()


def env(kind_payload, input_id="i1", at="5", op="op"):
    return json.dumps({"operation_id": op, "input_id": input_id, "observed_at_ms": at, "input": kind_payload})


def configure(config=None, **kw):
    return env({"kind": "configure_operation", "config": SUPPORT if config is None else config}, **kw)


def start(entry, **kw):
    return env({"kind": "start_operation", "entry": entry, "initial_context": {}}, **kw)


DYNAMIC = {"kind": "dynamic_workflow"}


def fault(p):
    assert p.status == "rejected"
    assert all(getattr(p, f) is None for f in
               ("prepare_token", "step_seq", "expected_head", "record_digest", "record_bytes", "planned_step_json"))
    return json.loads(p.fault_json)


def configured(kernel=None, config=None):
    kernel = kernel or k._CanonicalKernel()
    p = kernel.prepare(configure(config))
    assert p.status == "prepared", p.fault_json
    kernel.commit(p.prepare_token, p.record_digest)
    return kernel, p


def test_class_face():
    K = k._CanonicalKernel
    assert K.__text_signature__ == "()"
    assert K.__doc__ == "Durable canonical operation handle. It exposes no direct `step` method."
    assert k.__all__.index("_CanonicalKernel") == k.__all__.index("_CanonicalRestoreCost") + 1
    methods = [("prepare", "($self, input_json)"), ("commit", "($self, prepare_token, appended_head)"),
               ("abort", "($self, prepare_token)"), ("checkpoint_candidate", "($self)"),
               ("checkpoint_rebase", "($self, checkpoint_bytes)"),
               ("ack_checkpoint", "($self, through_step_seq, covered_head)"),
               ("restore", "($self, checkpoint_bytes, record_bytes)"),
               ("lifecycle", "($self)"), ("pending_effects_json", "($self)"), ("projection_json", "($self)"),
               ("project_planned_step_json", "($self, planned_step_json)"),
               ("published_effects_manifest_json", "($self, planned_step_json)"), ("terminal_json", "($self)")]
    names = [n for n in K.__dict__ if not n.startswith("__")]
    assert names == [n for n, _ in methods]
    for name, text_sig in methods:
        assert getattr(K, name).__text_signature__ == text_sig
    assert str(inspect.signature(K.commit)) == "(self, /, prepare_token, appended_head)"
    with pytest.raises(TypeError):
        K(1)


def test_fresh_kernel_faces():
    kernel = k._CanonicalKernel()
    assert (kernel.lifecycle(), kernel.terminal_json(), kernel.projection_json(), kernel.pending_effects_json()) == (
        "created", None, '{"state":"idle"}', "[]")


def test_argument_errors():
    kernel = k._CanonicalKernel()
    with pytest.raises(TypeError, match="argument 'input_json': 'bytes' object cannot be converted to 'PyString'"):
        kernel.prepare(b"{}")
    with pytest.raises(UnicodeEncodeError):
        kernel.prepare("\ud800")
    with pytest.raises(TypeError, match="argument 'appended_head': 'NoneType' object cannot be converted"):
        kernel.commit("t", None)
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'appended_head'"):
        kernel.commit("t")
    with pytest.raises(OverflowError):
        kernel.ack_checkpoint(-1, "d")


DEEP = "[" * 65 + "]" * 65
WIDE = "[" + ",".join(["0"] * 65537) + "]"


@pytest.mark.parametrize("text, code, message", [
    ("", "malformed_envelope", None),
    ("x" * 16_777_217, "malformed_envelope", "kernel input is 16777217 bytes; the absolute bound is 16777216 bytes"),
    (DEEP, "malformed_envelope", "kernel input nests 65 levels deep; the absolute bound is 64"),
    (WIDE, "malformed_envelope", "kernel input has a container with 65537 entries; the absolute bound is 65536"),
    ('{"operation_id":"op"}', "malformed_envelope", None),
    ('["op","i","5"]', "malformed_envelope", None),
    (configure() + " x", "malformed_envelope", None),
    (start(DYNAMIC), "invalid_lifecycle",
     "a start_operation input is not admissible while the operation is created"),
    (configure({"host_effect_support": {"supported": ["nope"]}}), "malformed_envelope", None),
    (configure(op="o" * 153), "invalid_config",
     "operation id is 153 bytes; the ids and tokens minted from it must fit in 256 bytes, so the bound is 152 bytes"),
])
def test_prepare_refusals_on_a_fresh_kernel(text, code, message):
    kernel = k._CanonicalKernel()
    f = fault(kernel.prepare(text))
    assert f["code"] == code
    if message is not None:
        assert f["message"] == message
    assert kernel.lifecycle() == "created" and kernel.projection_json() == '{"state":"idle"}'


def test_envelope_refusal_carries_its_position():
    f = fault(k._CanonicalKernel().prepare('{"operation_id": 7}'))
    assert f["code"] == "malformed_envelope"
    assert f["message"].endswith(" at line 1 column 18")


def test_operation_id_at_the_bound_is_accepted():
    kernel = k._CanonicalKernel()
    assert kernel.prepare(configure(op="o" * 152)).status == "prepared"


def test_genesis_record_checked_independently():
    kernel = k._CanonicalKernel()
    p = kernel.prepare(configure())
    assert (p.status, p.prepare_token, p.step_seq, p.expected_head, p.fault_json) == (
        "prepared", "op:prepare:0:1", 0, None, None)
    record = json.loads(p.record_bytes)
    assert canon(record) == p.record_bytes
    assert sorted(record) == ["canonical_input", "input_digest", "input_id", "operation_id",
                              "previous_record_digest", "record_digest", "step_digest", "step_seq"]
    assert (record["step_seq"], record["previous_record_digest"]) == ("0", None)
    assert record["canonical_input"]["encoding"] == "base64"
    canonical_input = base64.b64decode(record["canonical_input"]["data"])
    stored = json.loads(canonical_input)
    assert canon(stored) == canonical_input
    assert stored["input"]["kind"] == "configure_operation"
    assert stored["input"]["config"]["host_effect_support"] == SUPPORT["host_effect_support"]
    assert stored["observed_at_ms"] == "5"
    assert record["input_digest"] == digest(canonical_input)
    assert record["step_digest"] == digest(b'{"disposition":{"kind":"effects"}}')
    body = dict(record)
    del body["record_digest"]
    assert record["record_digest"] == digest(canon(body)) == p.record_digest
    assert p.planned_step_json == '{"disposition":{"kind":"effects"}}'
    c = kernel.commit(p.prepare_token, p.record_digest)
    assert (c.step_seq, c.record_digest, c.planned_step_json, c.checkpoint_advice_json) == (
        0, p.record_digest, p.planned_step_json, None)
    assert kernel.lifecycle() == "configured"


def test_redelivery_and_identity_conflicts():
    kernel, genesis = configured()
    r = kernel.prepare(configure())
    assert (r.status, r.prepare_token, r.step_seq, r.record_digest, r.expected_head) == (
        "replayed", None, 0, genesis.record_digest, None)
    assert (r.record_bytes, r.planned_step_json) == (genesis.record_bytes, genesis.planned_step_json)
    # Even with an older clock, the duplicate check comes first.
    assert kernel.prepare(configure(at="5")).status == "replayed"
    f = fault(kernel.prepare(configure(at="6")))
    assert f == {"code": "duplicate_input_conflict",
                 "message": "input i1 was already accepted at step 0 with a different payload"}
    f = fault(kernel.prepare(start(DYNAMIC, input_id="i2", at="4")))
    assert f == {"code": "clock_regression", "message": "input observed at 4 precedes the last accepted input at 5"}
    f = fault(kernel.prepare(start(DYNAMIC, input_id="i2", op="other")))
    assert f == {"code": "operation_mismatch", "message": "input belongs to operation other, but this runtime is bound to op"}
    f = fault(kernel.prepare(configure(input_id="i9")))
    assert f["code"] == "invalid_lifecycle"
    assert f["message"] == "a configure_operation input is not admissible while the operation is configured"


def test_commit_abort_state_machine_and_latched_fault():
    kernel = k._CanonicalKernel()
    p = kernel.prepare(configure())
    # An outstanding candidate refuses every other prepare, even its own re-delivery.
    f = fault(kernel.prepare(configure()))
    assert f == {"code": "transaction_conflict", "message":
                 "transaction candidate op:prepare:0:1 is still outstanding at step 0; commit or abort it before preparing another input"}
    with pytest.raises(ValueError) as e:
        kernel.abort("wrong")
    assert json.loads(str(e.value)) == {"code": "transaction_conflict",
                                        "message": "token wrong does not name the outstanding candidate op:prepare:0:1"}
    kernel.abort(p.prepare_token)
    assert kernel.lifecycle() == "created"
    with pytest.raises(ValueError) as e:
        kernel.abort(p.prepare_token)
    assert "no candidate is outstanding for token op:prepare:0:1" in str(e.value)
    # Preparing again gives the same record under a new token.
    p2 = kernel.prepare(configure())
    assert (p2.record_digest, p2.prepare_token) == (p.record_digest, "op:prepare:0:2")
    with pytest.raises(ValueError, match="^wire scalar rejected: prepare token must not be empty$"):
        kernel.commit("", p2.record_digest)
    with pytest.raises(ValueError) as e:
        kernel.commit(p2.prepare_token, "sha256:other")
    latched = json.loads(str(e.value))
    assert latched["code"] == "transaction_conflict"
    assert latched["message"].startswith("the journal head after the append is sha256:other")
    # Every later call reports the latched fault; a malformed argument still gets its own text.
    assert json.loads(kernel.prepare(configure()).fault_json) == latched
    for call in (lambda: kernel.commit(p2.prepare_token, p2.record_digest), lambda: kernel.abort("t"),
                 lambda: kernel.ack_checkpoint(0, "d")):
        with pytest.raises(ValueError) as e:
            call()
        assert json.loads(str(e.value)) == latched
    with pytest.raises(ValueError, match="^wire scalar rejected: digest must not be empty$"):
        kernel.ack_checkpoint(0, "")


def test_commit_without_candidate_latches():
    kernel, p = configured()
    with pytest.raises(ValueError) as e:
        kernel.commit(p.prepare_token, p.record_digest)
    assert json.loads(str(e.value))["message"] == (
        "commit reports a durable append for token op:prepare:0:1, but no candidate is outstanding; "
        "a committed record is never re-committed and never aborted")
    assert fault(kernel.prepare(start(DYNAMIC, input_id="i2")))["code"] == "transaction_conflict"


def tail_config(**bounds):
    b = {"soft_records": "512", "hard_records": "2048", "soft_bytes": "4194304", "hard_bytes": "16777216"}
    b.update({key: str(v) for key, v in bounds.items()})
    return dict(SUPPORT, recovery_policy={"tail_bounds": b})


def test_tail_advice_and_acknowledgement():
    kernel, genesis = configured(config=tail_config(soft_records=1, hard_records=2))
    # The genesis commit already reaches soft_records 1: configured() ignored its advice, so
    # check it on a second kernel.
    other = k._CanonicalKernel()
    p = other.prepare(configure(tail_config(soft_records=1, hard_records=2)))
    advice = json.loads(other.commit(p.prepare_token, p.record_digest).checkpoint_advice_json)
    assert advice == {"bounds": {"hard_bytes": "16777216", "hard_records": "2", "soft_bytes": "4194304",
                                 "soft_records": "1"},
                      "through_step_seq": "0", "usage": {"bytes": str(len(p.record_bytes)), "records": "1"}}
    s = kernel.prepare(start(DYNAMIC, input_id="i2"))
    c = kernel.commit(s.prepare_token, s.record_digest)
    assert c.checkpoint_advice_json is None  # edge-triggered: already at a bound
    f = fault(kernel.prepare(env({"kind": "host_control", "command": {"kind": "force_compact"}}, input_id="i3")))
    assert f["code"] == "checkpoint_required"
    assert f["message"] == ("the journal tail already holds 2 records; its hard limit is 2; take a checkpoint "
                            "candidate, install and ack it, then retry this input unchanged \u2014 it was never accepted")
    with pytest.raises(ValueError) as e:
        kernel.ack_checkpoint(1, genesis.record_digest)
    assert json.loads(str(e.value)) == {"code": "checkpoint_incompatible", "message":
                                        f"no tail record at step 1 has digest {genesis.record_digest}; "
                                        "this checkpoint does not cover a prefix of this journal"}
    kernel.ack_checkpoint(0, genesis.record_digest)
    with pytest.raises(ValueError):
        kernel.ack_checkpoint(0, genesis.record_digest)
    # One slot is free again; the re-delivered start still replays.
    assert kernel.prepare(start(DYNAMIC, input_id="i2")).status == "replayed"


TAIL_MINIMUMS = [
    # (bounds, the refusal's message or None when configure is admitted)
    ({"hard_bytes": 1, "soft_bytes": 1}, "recovery_policy.tail_bounds hard limit of 1 bytes admits too little to record "
     "a cancel (at least 65536)"),
    ({"hard_bytes": 65535, "soft_bytes": 0}, "recovery_policy.tail_bounds hard limit of 65535 bytes admits too little to "
     "record a cancel (at least 65536)"),
    ({"hard_bytes": 65536, "soft_bytes": 65536}, None),
    ({"hard_records": 1, "soft_records": 1}, "recovery_policy.tail_bounds hard limit of 1 records admits too little to "
     "record a cancel (at least 2)"),
    ({"hard_records": 2, "soft_records": 1}, None),
    ({"hard_records": 0, "soft_records": 0}, "recovery_policy.tail_bounds hard limit of zero admits no transaction at all"),
]


@pytest.mark.parametrize("bounds,message", TAIL_MINIMUMS)
def test_tail_bounds_too_small_to_record_a_cancel_are_refused(bounds, message):
    p = k._CanonicalKernel().prepare(configure(tail_config(**bounds)))
    if message is None:
        assert p.status == "prepared", p.fault_json
    else:
        assert fault(p) == {"code": "invalid_config", "message": message}


def oversized_reply(effect_id, chars):
    return {"kind": "resolve_effect", "effect_id": effect_id, "outcome": {"status": "succeeded", "result": {
        "kind": "provider", "outcome": {"kind": "completed", "stop_reason": "end_turn",
                                        "message": {"role": "assistant", "content": "x" * chars}}}}}


def test_a_record_no_checkpoint_can_make_room_for_is_refused_as_a_limit():
    """A record larger than the tail's hard byte bound on an empty tail is refused as a limit,
    not as a checkpoint to take: after a checkpoint, and on a kernel restored from it, the
    same answer comes, and the host can still answer the effect as failed or cancel."""
    config = dict(tail_config(hard_bytes=200000, soft_bytes=100000),
                  host_effect_support={"supported": ["call_provider"]})
    kernel, genesis = configured(config=config)
    s = kernel.prepare(start({"kind": "agent", "task": {"goal": "g"}}, input_id="i2"))
    kernel.commit(s.prepare_token, s.record_digest)
    effect_id = json.loads(kernel.pending_effects_json())[0]["effect_id"]
    text = env(oversized_reply(effect_id, 160000), input_id="i3", at="6")
    first = fault(kernel.prepare(text))
    assert first["code"] == "resource_limit_exceeded", first
    size = re.fullmatch(r"this record is (\d+) bytes and the journal tail's hard limit is 200000 bytes; no checkpoint "
                        r"can make room for it: answer the effect as failed or cancel the operation",
                        first["message"])
    assert size and int(size.group(1)) > 200000, first["message"]
    checkpoint = kernel.checkpoint_candidate()
    kernel.ack_checkpoint(checkpoint.through_step_seq, s.record_digest)
    assert fault(kernel.prepare(text)) == first
    restored = k._CanonicalKernel()
    restored.restore(checkpoint.checkpoint_bytes, [])
    assert fault(restored.prepare(text)) == first
    # A record that fits an empty tail is admitted there.
    small = kernel.prepare(env(oversized_reply(effect_id, 100000), input_id="i3", at="6"))
    assert small.status == "prepared", small.fault_json
    kernel.abort(small.prepare_token)
    failed = env({"kind": "resolve_effect", "effect_id": effect_id, "outcome": {
        "status": "failed", "failure": {"kind": "unknown", "message": "too long"}}}, input_id="i4", at="7")
    assert restored.prepare(failed).status == "prepared"
    cancel = env({"kind": "host_control", "command": {"kind": "cancel", "reason": "user", "pending_call_ids": []}},
                 input_id="i5", at="7")
    other = k._CanonicalKernel()
    other.restore(checkpoint.checkpoint_bytes, [])
    assert other.prepare(cancel).status == "prepared"


def replay_answer(p):
    return (p.status, p.step_seq, p.record_digest, p.expected_head, p.record_bytes, p.planned_step_json)


def test_an_acknowledged_checkpoint_releases_the_records_and_plans_it_covers():
    """A re-delivered input keeps its full answer until a checkpoint covering its step is
    acknowledged; then it is answered without its record and plan, as a kernel restored from
    that checkpoint answers it, while later steps keep theirs."""
    kernel, genesis = configured()
    s = kernel.prepare(start(DYNAMIC, input_id="i2"))
    committed = kernel.commit(s.prepare_token, s.record_digest)
    h = kernel.prepare(env({"kind": "host_control", "command": {"kind": "force_compact"}}, input_id="i3"))
    later = kernel.commit(h.prepare_token, h.record_digest)
    assert kernel.prepare(start(DYNAMIC, input_id="i2")).planned_step_json == committed.planned_step_json
    checkpoint = kernel.checkpoint_candidate()
    kernel.ack_checkpoint(1, s.record_digest)
    restored = k._CanonicalKernel()
    restored.restore(checkpoint.checkpoint_bytes, [])
    for text, plan in ((configure(), None), (start(DYNAMIC, input_id="i2"), None),
                       (env({"kind": "host_control", "command": {"kind": "force_compact"}}, input_id="i3"),
                        later.planned_step_json)):
        answer = replay_answer(kernel.prepare(text))
        assert answer[0] == "replayed" and answer[5] == plan
    # Covered steps answer as the restored kernel does: the acknowledgement released the
    # records too, so neither hands one back.
    for text in (configure(), start(DYNAMIC, input_id="i2")):
        live, back = replay_answer(kernel.prepare(text)), replay_answer(restored.prepare(text))
        assert live == back == ("replayed", back[1], back[2], None, None, None)


def test_start_early_refusals_and_dynamic_root():
    kernel, _ = configured(config={"host_effect_support": {"supported": ["call_provider"]}})
    workflow = {"kind": "workflow", "spec": {"name": "w", "nodes": []}}
    assert fault(kernel.prepare(start(workflow, input_id="i2"))) == {
        "code": "unsupported_effect", "message": "this operation's host does not declare support for spawn_tasks "
        "effects, so the transition that would publish one is refused before anything moves"}
    kernel, _ = configured()
    agent = {"kind": "agent", "task": {"goal": "g"}}
    agent["run_spec"] = {"goal": "g", "verification_contract_id": "c1"}
    assert fault(kernel.prepare(start(agent, input_id="i2")))["message"].startswith(
        "the run spec names verification contract c1, which this operation's catalog does not declare")
    assert fault(kernel.prepare(start(workflow, input_id="i2"))) == {
        "code": "invalid_config", "message": "a workflow root with no nodes has no first task to spawn; a root entry "
        "must be able to publish its first effect (§10.1)"}
    s = kernel.prepare(start(DYNAMIC, input_id="i2", at="9"))
    assert s.expected_head is not None and s.step_seq == 1
    assert json.loads(s.planned_step_json) == {
        "root_kind": "workflow", "focus": {"kind": "workflow_controller", "workflow_id": "op:workflow:1"},
        "disposition": {"kind": "effects"}}
    kernel.commit(s.prepare_token, s.record_digest)
    assert kernel.lifecycle() == "running"
    assert fault(kernel.prepare(start(DYNAMIC, input_id="i3", at="9")))["code"] == "invalid_lifecycle"


def test_agent_root_publishes_its_first_provider_call():
    kernel, _ = configured()
    p = kernel.prepare(start({"kind": "agent", "task": {"goal": "find it", "criteria": ["cite"]}}, input_id="i2", at="6"))
    assert p.status == "prepared", p.fault_json
    step = json.loads(p.planned_step_json)
    assert (step["root_kind"], step["focus"]) == ("agent", {"kind": "agent_turn", "task_id": "root"})
    assert step["observations"] == [{"kind": "checkpoint_taken", "turn": 0, "history_len": 1}]
    [effect] = step["disposition"]["effects"]
    assert (effect["effect_id"], effect["causation_input_id"]) == ("op:step:1:effect:0", "i2")
    assert effect["effect"]["kind"] == "call_provider"
    assert effect["effect"]["context"]["turns"] == [
        {"role": "user", "content": "Proceed with the task described in [TASK STATE]."}]
    kernel.commit(p.prepare_token, p.record_digest)
    assert kernel.lifecycle() == "running"
    assert json.loads(kernel.projection_json())["action"]["effect_id"] == "op:step:1:effect:0"
    assert kernel.published_effects_manifest_json(p.planned_step_json) == (
        '[{"effect_id":"op:step:1:effect:0","kind":"call_provider"}]')


def test_a_planned_step_crosses_into_python_once():
    kernel, _ = configured()
    first = kernel.prepare(start({"kind": "agent", "task": {"goal": "find it"}}, input_id="i2", at="6"))
    assert first.planned_step_json is first.planned_step_json
    text = str(first.planned_step_json)
    # A refused prepare in between and an abort followed by another prepare: the commit
    # always hands out the text of the step it committed.
    assert kernel.prepare(start({"kind": "agent", "task": {"goal": "x"}}, input_id="i3", at="6")).status == "rejected"
    c = kernel.commit(first.prepare_token, first.record_digest)
    assert c.planned_step_json == text and c.planned_step_json is c.planned_step_json
    p = kernel.prepare(env({"kind": "host_control", "command": {"kind": "update_task", "update": {"progress": "a"}}},
                           input_id="i3", at="7"))
    assert p.status == "prepared", p.fault_json
    kernel.abort(p.prepare_token)
    q = kernel.prepare(env({"kind": "host_control", "command": {"kind": "update_task", "update": {"progress": "b"}}},
                           input_id="i3", at="7"))
    assert q.planned_step_json is not p.planned_step_json
    c = kernel.commit(q.prepare_token, q.record_digest)
    assert c.planned_step_json is q.planned_step_json


def test_planned_step_faces():
    kernel = k._CanonicalKernel()
    assert kernel.project_planned_step_json('{"disposition":{"kind":"effects"}}') == '{"state":"idle"}'
    assert kernel.published_effects_manifest_json('{"disposition":{"kind":"effects"}}') == "[]"
    for face in (kernel.project_planned_step_json, kernel.published_effects_manifest_json):
        with pytest.raises(ValueError, match="^invalid planned step: "):
            face("{}")
        with pytest.raises(TypeError, match="argument 'planned_step_json'"):
            face(None)


def test_refused_inputs_change_nothing():
    kernel, _ = configured(probe._CanonicalKernel())
    before = probe.kernel_copy(kernel)
    for text in ("", DEEP, configure(), configure(at="1"), start(DYNAMIC, input_id="i2", op="x"),
                 start({"kind": "agent", "task": {"goal": "g"}, "run_spec": {"goal": "g", "verification_contract_id": "x"}},
                       input_id="i2"),
                 start({"kind": "workflow", "spec": {"nodes": []}}, input_id="i2")):
        assert kernel.prepare(text).status in ("rejected", "replayed")
        assert probe.kernel_state_equal(kernel, before)
    p = kernel.prepare(start(DYNAMIC, input_id="i2"))
    assert not probe.kernel_state_equal(kernel, before)
    kernel.abort(p.prepare_token)
    # An abort leaves everything as before but the token counter, which never rewinds.
    assert not probe.kernel_state_equal(kernel, before)
    assert kernel.prepare(start(DYNAMIC, input_id="i2")).prepare_token == "op:prepare:1:3"


def test_refused_first_turn_rolls_the_semantic_kernel_back():
    # A task state that alone overflows the context ends the root before the first provider
    # call: the start is refused after the semantic kernel already took its first turn
    # (history, knowledge, task state), and nothing of it remains.
    config = dict(SUPPORT, execution_policy={"max_context_tokens": 40})
    kernel, _ = configured(probe._CanonicalKernel(), config=config)
    before = probe.kernel_copy(kernel)
    entry = {"kind": "agent", "task": {"goal": "word " * 200}}
    text = json.dumps({"operation_id": "op", "input_id": "i2", "observed_at_ms": "5", "input": {
        "kind": "start_operation", "entry": entry,
        "initial_context": {"messages": [{"role": "user", "content": "hello"}], "knowledge": [{"content": "k"}]}}})
    f = fault(kernel.prepare(text))
    assert f == {"code": "invalid_lifecycle",
                 "message": "an agent root's first committed step must publish a provider call (§7.4)"}
    assert probe.kernel_state_equal(kernel, before)


ENVELOPES = st.sampled_from([configure(), configure(at="3"), start(DYNAMIC, input_id="i2"),
                             start(DYNAMIC, input_id="i3", at="7"), start({"kind": "agent", "task": {}}, input_id="i4"),
                             env({"kind": "resolve_effect", "effect_id": "e", "outcome": {}}, input_id="i5"),
                             '{"operation_id":"op"', "[[[[", "null"])


def mutate(text, data):
    if not text:
        return text
    i = data.draw(st.integers(0, len(text) - 1))
    return text[:i] + data.draw(st.sampled_from(['"', "{", "]", ",", "0", "x", ""])) + text[i + 1:]


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(st.data())
def test_random_sequences_never_crash_and_refusals_change_nothing(data):
    kernel = probe._CanonicalKernel()
    tokens = []
    for _ in range(data.draw(st.integers(1, 12))):
        action = data.draw(st.sampled_from(["prepare", "mutated", "commit", "abort", "bad_commit"]))
        if action in ("prepare", "mutated"):
            text = data.draw(ENVELOPES)
            if action == "mutated":
                text = mutate(text, data)
            before = probe.kernel_copy(kernel)
            p = kernel.prepare(text)
            if p.status == "prepared":
                tokens.append((p.prepare_token, p.record_digest))
            else:
                assert probe.kernel_state_equal(kernel, before)
        elif tokens or action == "bad_commit":
            token, head = tokens.pop() if tokens else ("op:prepare:0:9", "sha256:x")
            try:
                if action == "abort":
                    kernel.abort(token)
                elif action == "bad_commit":
                    kernel.commit(token, head + "x")
                else:
                    kernel.commit(token, head)
            except ValueError as e:
                json.loads(str(e))
        kernel.lifecycle()
        kernel.projection_json()
        kernel.pending_effects_json()


def _latched():
    kernel = k._CanonicalKernel()
    p = kernel.prepare(configure())
    with pytest.raises(ValueError):
        kernel.commit(p.prepare_token, "sha256:wrong")
    return kernel


def _with_candidate():
    kernel, _ = configured()
    kernel.prepare(start(DYNAMIC, input_id="i2", at="7"))
    return kernel


def _small_limit():
    kernel, _ = configured(config=dict(SUPPORT, kernel_limits={"max_input_bytes": 300}))
    return kernel


# Each row carries two faults; the guard that runs first must be the one reported.
TWO_FAULTS = [
    ("size before shape", lambda: k._CanonicalKernel(), "[" * 16_777_217, "malformed_envelope", "kernel input is "),
    ("shape before envelope", lambda: k._CanonicalKernel(), "[" * 70 + "x", "malformed_envelope", "kernel input nests 65"),
    ("envelope before latched fault", _latched, "{", "malformed_envelope", "EOF while parsing"),
    ("latched fault before candidate", _latched, start(DYNAMIC, input_id="i2"), "transaction_conflict",
     "the journal head after the append is sha256:wrong"),
    ("candidate before operation binding", _with_candidate, start(DYNAMIC, input_id="i3", op="other"),
     "transaction_conflict", "transaction candidate op:prepare:1:2 is still outstanding"),
    ("operation binding before configuration", lambda: configured()[0],
     configure({"host_effect_support": {"supported": []}}, op="other", input_id="c2"), "operation_mismatch",
     "input belongs to operation other"),
    ("configuration before lifecycle", lambda: configured()[0],
     configure({"host_effect_support": {"supported": []}}, input_id="c2"), "invalid_config", None),
    ("operation limit before clock", _small_limit,
     start({"kind": "agent", "task": {"goal": "x" * 400}}, input_id="i2", at="1"), "resource_limit_exceeded",
     "canonical input carries "),
    ("clock before lifecycle", lambda: configured()[0], configure(input_id="c2", at="4"), "clock_regression", None),
    ("lifecycle before effect dedupe", lambda: configured()[0],
     env({"kind": "resolve_effect", "effect_id": "nope", "outcome": {"status": "failed", "failure": {
         "kind": "unknown", "message": "m", "retryable": False}}}, input_id="i2"), "invalid_lifecycle",
     "a resolve_effect input is not admissible while the operation is configured"),
]


@pytest.mark.parametrize("name, make, text, code, message", TWO_FAULTS, ids=[r[0] for r in TWO_FAULTS])
def test_the_earlier_guard_wins(name, make, text, code, message):
    kernel = make()
    f = fault(kernel.prepare(text))
    assert f["code"] == code, f
    if message is not None:
        assert message in f["message"], f


def _running():
    kernel, _ = configured()
    p = kernel.prepare(start(DYNAMIC, input_id="s1"))
    assert p.status == "prepared", p.fault_json
    kernel.commit(p.prepare_token, p.record_digest)
    return kernel


# One input of each kind, and the lifecycles that admit it.
ONE_OF_EACH_KIND = [
    ("configure_operation", configure(input_id="x1"), {"created"}),
    ("start_operation", start(DYNAMIC, input_id="x2"), {"configured"}),
    ("resolve_effect", env({"kind": "resolve_effect", "effect_id": "nope", "outcome": {"status": "failed", "failure": {
        "kind": "unknown", "message": "m", "retryable": False}}}, input_id="x3"), {"running"}),
    ("deliver_external_event", env({"kind": "deliver_external_event", "event": {
        "kind": "deliver_signal", "delivery_id": "d1", "attempt": 1, "signal": {"signal_id": "s1"}}}, input_id="x4"),
     {"running"}),
    ("host_control", env({"kind": "host_control", "command": {"kind": "force_compact"}}, input_id="x5"),
     {"configured", "running"}),
]


@pytest.mark.parametrize("lifecycle, make", [
    ("created", lambda: k._CanonicalKernel()), ("configured", lambda: configured()[0]), ("running", _running)])
def test_each_kind_is_admitted_by_its_lifecycles(lifecycle, make):
    for kind, text, admitted_in in ONE_OF_EACH_KIND:
        kernel = make()
        assert kernel.lifecycle() == lifecycle
        p = kernel.prepare(text)
        refusal = f"a {kind} input is not admissible while the operation is {lifecycle}"
        if lifecycle in admitted_in:
            # Admitted: whatever the input then meets, it is not the lifecycle guard.
            assert p.status == "prepared" or json.loads(p.fault_json)["message"] != refusal, kind
        else:
            assert fault(p) == {"code": "invalid_lifecycle", "message": refusal}, kind


def test_workflow_root_spawns_its_first_ready_node():
    kernel, _ = configured()
    spec = {"name": "w", "nodes": [{"node_id": "a", "task": {"goal": "do a"}},
                                   {"node_id": "b", "task": {"goal": "do b"}, "depends_on": ["a"]}]}
    p = kernel.prepare(start({"kind": "workflow", "spec": spec}, input_id="i2", at="6"))
    assert p.status == "prepared", p.fault_json
    step = json.loads(p.planned_step_json)
    assert (step["root_kind"], step["focus"]) == (
        "workflow", {"kind": "workflow_controller", "workflow_id": "op:workflow:1"})
    [effect] = step["disposition"]["effects"]
    assert effect["effect"]["kind"] == "spawn_tasks"
    [launch] = effect["effect"]["tasks"]
    assert (launch["task_id"], launch["node_id"], launch["launch_token"]) == ("wf-node0", "a", "op:step:1:launch:wf-node0")
    # A spec whose dependency names no node is refused by the run's own checks, unchanged.
    bad = {"name": "w", "nodes": [{"node_id": "a", "task": {"goal": "x"}, "depends_on": ["zz"]}]}
    other, _ = configured()
    assert fault(other.prepare(start({"kind": "workflow", "spec": bad}, input_id="i2")))["code"] == "invalid_config"


# ---- an operation's own, narrower limits ----

def _limited(**limits):
    kernel, _ = configured(probe._CanonicalKernel(), config=dict(SUPPORT, kernel_limits=limits))
    return kernel


def _nested(levels):
    value = "x"
    for _ in range(levels):
        value = [value]
    return value


def _start_with(messages=(), knowledge=()):
    return env({"kind": "start_operation", "entry": DYNAMIC,
                "initial_context": {"messages": list(messages), "knowledge": list(knowledge)}}, input_id="i2", at="6")


def _message(text):
    return {"role": "user", "content": text}


def _entry(key):
    return {"content": "fact " + key, "key": key}


# (name, limits, input, accepted input, message): the refused input breaks the limit by
# one, the accepted one meets it exactly.
OPERATION_LIMITS = [
    # envelope, input, entry, run spec, then the metadata's arrays
    ("depth", {"max_json_depth": 8},
     start({"kind": "agent", "task": {"goal": "g"}, "run_spec": {"goal": "g", "metadata": _nested(5)}},
           input_id="i2", at="6"),
     start({"kind": "agent", "task": {"goal": "g"}, "run_spec": {"goal": "g", "metadata": _nested(4)}},
           input_id="i2", at="6"),
     "kernel input nests 9 levels deep; the operation limit is 8"),
    # the envelope itself has four members
    ("width", {"max_collection_entries": 4},
     _start_with(messages=[_message(t) for t in "abcde"]), _start_with(messages=[_message(t) for t in "abcd"]),
     "kernel input has a container with 5 entries; the operation limit is 4"),
    ("initial messages", {"collection_limits": {"initial_messages": 1}},
     _start_with(messages=[_message("a"), _message("b")]), _start_with(messages=[_message("a")]),
     "start_operation carries 2 initial messages; the operation limit is 1"),
    ("knowledge entries", {"collection_limits": {"knowledge_entries": 2}},
     _start_with(knowledge=[_entry("a"), _entry("b"), _entry("c")]), _start_with(knowledge=[_entry("a"), _entry("b")]),
     "start_operation carries 3 knowledge entries; the operation limit is 2"),
]


@pytest.mark.parametrize("name, limits, refused, accepted, message", OPERATION_LIMITS,
                         ids=[r[0] for r in OPERATION_LIMITS])
def test_an_input_beyond_the_operation_limits_is_refused_and_changes_nothing(name, limits, refused, accepted, message):
    kernel = _limited(**limits)
    before = probe.kernel_copy(kernel)
    assert fault(kernel.prepare(refused)) == {"code": "resource_limit_exceeded", "message": message}
    assert probe.kernel_state_equal(kernel, before)
    assert kernel.prepare(accepted).status == "prepared"


def test_seeding_knowledge_past_the_operation_limit_is_refused():
    kernel = _limited(collection_limits={"knowledge_entries": 3})
    steps = [_start_with(knowledge=[_entry("a")])]
    for at, entries in enumerate([[_entry("a"), _entry("b")], [{"content": "no key"}]], start=7):
        steps.append(env({"kind": "host_control", "command": {"kind": "seed_knowledge", "entries": entries}},
                         input_id=f"s{at}", at=str(at)))
    for text in steps:
        p = kernel.prepare(text)
        assert p.status == "prepared", p.fault_json
        kernel.commit(p.prepare_token, p.record_digest)
    before = probe.kernel_copy(kernel)
    for entries, held in [([_entry("c")], 4), ([_entry("a"), {"content": "other"}], 4)]:
        f = fault(kernel.prepare(env({"kind": "host_control", "command": {"kind": "seed_knowledge", "entries": entries}},
                                     input_id="s9", at="9")))
        assert f == {"code": "resource_limit_exceeded",
                     "message": f"seed_knowledge would hold {held} knowledge entries; the operation limit is 3"}
        assert probe.kernel_state_equal(kernel, before)
    # Replacing held entries by key stays within the limit.
    assert kernel.prepare(env({"kind": "host_control", "command": {"kind": "seed_knowledge",
                                                                   "entries": [_entry("a"), _entry("b")]}},
                              input_id="s9", at="9")).status == "prepared"


def test_a_redelivered_configuration_deeper_than_its_own_limit_is_answered():
    config = dict(SUPPORT, kernel_limits={"max_json_depth": 4})
    kernel, first = configured(config=config)
    again = kernel.prepare(configure(config))
    assert again.status == "replayed", again.fault_json
    assert again.record_digest == first.record_digest
