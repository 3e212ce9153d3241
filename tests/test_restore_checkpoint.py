"""Restore from a checkpoint: a fresh candidate, a candidate followed by later records and a
rebased checkpoint each give a kernel that continues exactly as the original, with the
counts of the checkpoint mode; a refused restore changes nothing."""

import base64
import hashlib
import json

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

import _kernel
from test_restore import Run, canon, faces, prepared, refusal


def same_continuation(run, copy):
    """The restored copy and the original agree on everything a host can read: their
    faces, the record and step each writes for the next input (aborted) while the
    operation runs, and their own checkpoint candidates."""
    nxt = run.envelope(run.next_payload()) if run.last["disposition"].get("effects") else None
    for kernel in (copy, run.kernel):
        yield (faces(kernel), prepared(kernel, nxt) if nxt else None, kernel.checkpoint_candidate().checkpoint_bytes)


def assert_same(run, copy):
    mine, original = same_continuation(run, copy)
    assert mine == original


def input_bytes(record):
    """The length of a record's canonical input bytes (carried as Base64 data)."""
    return len(base64.b64decode(json.loads(record)["canonical_input"]["data"]))


@pytest.mark.parametrize("committed", [2, 3, 4, 5])
def test_a_fresh_candidate_restores_the_same_kernel(committed):
    run = Run().advance(committed)
    c = run.kernel.checkpoint_candidate()
    assert c.through_step_seq == committed - 1
    copy = _kernel._CanonicalKernel()
    cost = copy.restore(c.checkpoint_bytes, [])
    assert [cost.records_before_checkpoint, cost.tail_inputs_replayed, cost.records_after_checkpoint,
            cost.bytes_read] == [0, 0, 0, 0]
    assert_same(run, copy)


@pytest.mark.parametrize("committed,later", [(2, 1), (2, 3), (3, 2)])
def test_a_candidate_and_later_records_restore_the_same_kernel(committed, later):
    run = Run().advance(committed)
    c = run.kernel.checkpoint_candidate()
    run.advance(later)
    after = run.records()[committed:]
    assert len(after) == later
    copy = _kernel._CanonicalKernel()
    cost = copy.restore(c.checkpoint_bytes, after)
    assert [cost.records_before_checkpoint, cost.tail_inputs_replayed, cost.records_after_checkpoint,
            cost.bytes_read] == [0, 0, later, sum(len(r) for r in after)]
    assert_same(run, copy)


@pytest.mark.parametrize("committed,later", [(2, 1), (2, 2)])
def test_a_rebased_checkpoint_restores_the_same_kernel(committed, later):
    run = Run().advance(committed)
    older = run.kernel.checkpoint_candidate()
    run.advance(later)
    rebased = run.kernel.checkpoint_rebase(older.checkpoint_bytes)
    tail = run.records()[committed:]
    copy = _kernel._CanonicalKernel()
    cost = copy.restore(rebased.checkpoint_bytes, [])
    assert [cost.records_before_checkpoint, cost.tail_inputs_replayed, cost.records_after_checkpoint,
            cost.bytes_read] == [0, later, 0, sum(input_bytes(r) for r in tail)]
    assert_same(run, copy)
    # A rebase of the rebased checkpoint restores as well.
    run.advance(1)
    again = run.kernel.checkpoint_rebase(rebased.checkpoint_bytes)
    copy = _kernel._CanonicalKernel()
    copy.restore(again.checkpoint_bytes, [])
    assert_same(run, copy)


def test_restore_from_a_checkpoint_clears_a_latched_fault():
    run = Run().advance(3)
    c = run.kernel.checkpoint_candidate()
    nxt = run.envelope(run.next_payload())
    p = run.kernel.prepare(nxt)
    with pytest.raises(ValueError):
        run.kernel.commit(p.prepare_token, "sha256:" + "0" * 64)
    assert run.kernel.prepare(nxt).status == "rejected"
    run.kernel.restore(c.checkpoint_bytes, [])
    again = run.kernel.prepare(nxt)
    assert again.status == "prepared", again.fault_json
    assert again.record_bytes == p.record_bytes


def flipped(data, at, byte):
    b = bytearray(data)
    b[at % len(b)] ^= byte or 1
    return bytes(b)


CHECKPOINT_REFUSALS = [
    ("empty bytes", lambda c, rs: (b"", []), "malformed_envelope"),
    # Records from before the checkpoint's head do not continue it.
    ("records the checkpoint covers", lambda c, rs: (c, rs[2:]), None),
    ("not UTF-8", lambda c, rs: (b"\xff" + c, []), "malformed_envelope"),
    ("deep nesting", lambda c, rs: (b"[" * 200_000, []), "malformed_envelope"),
    ("huge number", lambda c, rs: (c.replace(b'"base_step_seq":"', b'"base_step_seq":1' + b"9" * 400 + b',"x":"', 1), []),
     "malformed_envelope"),
]


@pytest.mark.parametrize("name,change,code", CHECKPOINT_REFUSALS, ids=[r[0] for r in CHECKPOINT_REFUSALS])
def test_a_refused_checkpoint_restore_changes_nothing(name, change, code):
    run = Run().advance(3)
    c = run.kernel.checkpoint_candidate()
    p = run.kernel.prepare(run.envelope(run.next_payload()))
    assert p.status == "prepared"
    before = faces(run.kernel)
    checkpoint, records = change(c.checkpoint_bytes, run.records())
    with pytest.raises(ValueError) as e:
        run.kernel.restore(checkpoint, records)
    assert code is None or refusal(e)["code"] == code, refusal(e)
    assert faces(run.kernel) == before
    assert run.kernel.commit(p.prepare_token, p.record_digest).record_digest == p.record_digest


def test_a_refused_checkpoint_restore_keeps_the_restore_point():
    run = Run().advance(3)
    c = run.kernel.checkpoint_candidate()
    before_prepare = faces(run.kernel)
    p = run.kernel.prepare(run.envelope(run.next_payload()))
    assert p.status == "prepared"
    with pytest.raises(ValueError):
        run.kernel.restore(flipped(c.checkpoint_bytes, 40, 1), [])
    # The step still aborts back to where it was prepared.
    run.kernel.abort(p.prepare_token)
    assert faces(run.kernel) == before_prepare
    assert run.kernel.checkpoint_candidate().checkpoint_bytes == c.checkpoint_bytes


CHECKPOINT = Run().advance(3).kernel.checkpoint_candidate().checkpoint_bytes


@settings(max_examples=200, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(at=st.integers(0, 1 << 20), byte=st.integers(0, 255), truncate=st.booleans())
def test_damaged_checkpoints_are_refused_and_change_nothing(at, byte, truncate):
    kernel = _kernel._CanonicalKernel()
    kernel.restore(CHECKPOINT, [])
    before = faces(kernel)
    damaged = CHECKPOINT[: at % len(CHECKPOINT)] if truncate else flipped(CHECKPOINT, at, byte)
    try:
        kernel.restore(damaged, [])
    except ValueError as e:
        assert json.loads(str(e))["code"] in {"malformed_envelope", "checkpoint_incompatible", "checkpoint_corrupted"}
        assert faces(kernel) == before


def reseal_checkpoint(body):
    """Checkpoint bytes for a checkpoint object whose content was changed: its three digests
    recomputed over the canonical forms of its parts."""
    digest = lambda v: "sha256:" + hashlib.sha256(canon(v)).hexdigest()
    body = dict(body)
    body.pop("checkpoint_digest", None)
    body["state_digest"] = digest(body["logical_state"])
    body["tail_digest"] = digest(body["tail_inputs"])
    body["checkpoint_digest"] = digest(body)
    return canon(body)


def stored_envelope(record, **changes):
    """A committed record's stored input as an envelope text, with some members changed."""
    envelope = json.loads(base64.b64decode(json.loads(record)["canonical_input"]["data"]))
    for path, value in changes.items():
        node = envelope
        *parents, last = path.split("__")
        for p in parents:
            node = node[p]
        node[last] = value
    return json.dumps(envelope)


def answer(kernel, text):
    p = kernel.prepare(text)
    fault = json.loads(p.fault_json) if p.status == "rejected" else None
    return p.status, p.step_seq, p.record_digest, fault


def cancelled_run():
    run = Run().advance(3)
    run.last = run.host.send({"kind": "host_control", "command": {
        "kind": "cancel", "reason": "user", "pending_call_ids": []}})
    return run


LATER = str(10 ** 6)  # observed after every input of these runs

# Re-deliveries after a restore from a checkpoint that covers the original input. A
# kernel restored from the checkpoint alone holds no record for the steps it covers, so
# it answers in the index-only form (the step and the record digest, no record bytes),
# and refuses what the live kernel refuses.
REDELIVERIES = [
    # (name, run, the committed input re-delivered (index), changes, live answer)
    ("the same input", lambda: Run().advance(3), 1, {}, "replayed"),
    ("a reused id with another payload", lambda: Run().advance(3), 1,
     {"input__entry__task__goal": "Something else."}, "duplicate_input_conflict"),
    ("a reused id with another clock", lambda: Run().advance(3), 1, {"observed_at_ms": LATER},
     "duplicate_input_conflict"),
    ("the same effect outcome under a new id", lambda: Run().advance(3), 2,
     {"input_id": "in-again", "observed_at_ms": LATER}, "replayed"),
    ("the same cancel under a new id", cancelled_run, 3, {"input_id": "in-again", "observed_at_ms": LATER},
     "replayed"),
]


@pytest.mark.parametrize("name,make,index,changes,expected", REDELIVERIES, ids=[r[0] for r in REDELIVERIES])
def test_a_restored_kernel_answers_re_deliveries_as_the_live_one(name, make, index, changes, expected):
    run = make()
    records = run.records()
    text = stored_envelope(records[index], **changes)
    original = json.loads(records[index])
    live = answer(run.kernel, text)
    restored = _kernel._CanonicalKernel()
    restored.restore(run.kernel.checkpoint_candidate().checkpoint_bytes, [])
    before = faces(restored)
    got = answer(restored, text)
    assert faces(restored) == before
    if expected == "replayed":
        assert live == ("replayed", int(original["step_seq"]), original["record_digest"], None)
        assert got == live
        assert restored.prepare(text).record_bytes is None  # the index-only form
    else:
        assert live[0] == got[0] == "rejected"
        assert live[3] == got[3]
        assert got[3] == {"code": expected, "message": "input %s was already accepted at step %s with a different payload"
                          % (original["input_id"], original["step_seq"])}


def test_a_checkpoint_without_input_digests_answers_a_reused_id_as_before():
    """A checkpoint written before the index kept each input's digest still restores, and
    re-checkpoints to the same bytes; a reused id with another payload is then answered from
    the index alone, as such a kernel always did."""
    run = Run().advance(3)
    checkpoint = json.loads(run.kernel.checkpoint_candidate().checkpoint_bytes)
    accepted = checkpoint["logical_state"]["transition"]["accepted_inputs"]
    assert all("input_digest" in a for a in accepted)
    for a in accepted:
        del a["input_digest"]
    old = reseal_checkpoint(checkpoint)
    restored = _kernel._CanonicalKernel()
    restored.restore(old, [])
    assert restored.checkpoint_candidate().checkpoint_bytes == old
    text = stored_envelope(run.records()[1], input__entry__task__goal="Something else.")
    assert answer(restored, text)[:3] == ("replayed", 1, json.loads(run.records()[1])["record_digest"])


# ---- the root run entry and the advertised tool set in a checkpoint ----

def _configured_kernel():
    kernel = _kernel._CanonicalKernel()
    for n, payload in enumerate([
            {"kind": "configure_operation", "config": {"host_effect_support": {"supported": ["call_provider"]}}}]):
        p = kernel.prepare(json.dumps({"operation_id": "op", "input_id": f"c{n}", "observed_at_ms": "1",
                                       "input": payload}))
        assert p.status == "prepared", p.fault_json
        kernel.commit(p.prepare_token, p.record_digest)
    return kernel


def _started(kernel, run_spec):
    p = kernel.prepare(json.dumps({"operation_id": "op", "input_id": "s1", "observed_at_ms": "2", "input": {
        "kind": "start_operation", "entry": {"kind": "agent", "task": {"goal": "g"}, "run_spec": run_spec},
        "initial_context": {}}}))
    assert p.status == "prepared", p.fault_json
    kernel.commit(p.prepare_token, p.record_digest)
    return kernel


def _scheduler_part(kernel):
    return json.loads(kernel.checkpoint_candidate().checkpoint_bytes)["logical_state"]["scheduler"]


def _restores(kernel):
    c = kernel.checkpoint_candidate()
    copy = _kernel._CanonicalKernel()
    copy.restore(c.checkpoint_bytes, [])
    assert copy.checkpoint_candidate().checkpoint_bytes == c.checkpoint_bytes


def test_no_advertised_set_before_the_first_provider_call_and_the_offered_set_after():
    kernel = _configured_kernel()
    assert _scheduler_part(kernel)["advertised_tool_ids"] is None
    _restores(kernel)
    _started(kernel, {"goal": "g"})
    assert _scheduler_part(kernel)["advertised_tool_ids"] == []
    _restores(kernel)


@pytest.mark.parametrize("given, written", [
    ({"goal": "g", "role": "custom", "isolation": "shared", "context_inheritance": "full"}, {"goal": "g"}),
    ({"goal": "g"}, {"goal": "g"}),
    ({"goal": "g", "role": "verify", "isolation": "worktree", "context_inheritance": "none"},
     {"goal": "g", "role": "verify", "isolation": "worktree"}),
])
def test_the_root_run_entry_is_captured_without_its_defaults(given, written):
    kernel = _started(_configured_kernel(), given)
    spec = _scheduler_part(kernel)["run_spec"]
    assert {key: spec[key] for key in spec if key in ("goal", "role", "isolation", "context_inheritance")} == written
    _restores(kernel)


# ---- the digests a checkpoint carries are read in the one form the kernel writes ----

SEALS = {"state_digest", "tail_digest", "checkpoint_digest"}  # recomputed by the reseal
DAMAGED_DIGESTS = [
    ("not a digest", lambda d: "nonsense"),
    ("upper-case hex", lambda d: d.upper().replace("SHA256:", "sha256:")),
    ("63 digits", lambda d: d[:-1]),
    ("upper-case prefix", lambda d: d.replace("sha256:", "SHA256:")),
]


def digest_members(node, path=()):
    """The path of every member of a checkpoint object that holds a kernel-written digest."""
    if isinstance(node, dict):
        for key, value in node.items():
            if key.endswith("_digest") and isinstance(value, str) and key not in SEALS:
                yield path + (key,)
            else:
                yield from digest_members(value, path + (key,))
    elif isinstance(node, list):
        for i, value in enumerate(node):
            yield from digest_members(value, path + (i,))


def with_member(body, path, change):
    body = json.loads(json.dumps(body))
    node = body
    for p in path[:-1]:
        node = node[p]
    node[path[-1]] = change(node[path[-1]])
    return body


def checkpoints_with_every_digest():
    """A cancelled run's checkpoint (accepted inputs, resolved effects, the cancellation) and
    one rebased over later records (its tail inputs)."""
    run = cancelled_run()
    yield json.loads(run.kernel.checkpoint_candidate().checkpoint_bytes)
    run = Run().advance(2)
    older = run.kernel.checkpoint_candidate().checkpoint_bytes
    run.advance(2)
    yield json.loads(run.kernel.checkpoint_rebase(older).checkpoint_bytes)


def test_a_checkpoint_digest_in_any_other_form_is_refused_malformed():
    """Every digest member is written as "sha256:" and 64 lower-case hex digits; a re-sealed
    checkpoint holding one in any other form is refused as malformed and changes nothing (read
    loosely, a damaged input digest would restore and then refuse the host's own re-delivery
    as a conflict)."""
    seen = set()
    for body in checkpoints_with_every_digest():
        assert reseal_checkpoint(body) == canon(body)
        for path in digest_members(body):
            seen.add(path[-1])
            for name, change in DAMAGED_DIGESTS:
                damaged = reseal_checkpoint(with_member(body, path, change))
                kernel = _kernel._CanonicalKernel()
                before = faces(kernel)
                with pytest.raises(ValueError) as e:
                    kernel.restore(damaged, [])
                # A published effect's body is read by its own rules, which lower-case a
                # content digest; its re-encoding then breaks the state digest.
                in_effect_body = "effect" in path
                assert in_effect_body or refusal(e)["code"] == "malformed_envelope", (path, name, refusal(e))
                assert faces(kernel) == before
    assert {"input_digest", "record_digest", "genesis_digest", "base_record_digest", "outcome_digest",
            "command_digest", "covered_transaction_head_digest"} <= seen, seen


# ---- members that wait for, or answer, what the rest of the state must hold ----

def _ended_run_waiting_for_a_launch_and_a_write():
    """A workflow root whose taken-out run waits for child wf-node3 (its launch out) and for
    a memory write; wf-node2 was preempted; op:step:3:effect:0 (the preemption) is resolved."""
    from test_workflow_endings import MEMORY_WF, taken_out_waiting_for_a_launch_and_a_write
    from test_workflow_seams import Host
    h = Host(MEMORY_WF)
    taken_out_waiting_for_a_launch_and_a_write(h)
    return h


def _turn_holding_a_recall():
    """An agent turn whose memory recall is in while its nested run's launch is still out:
    the recall (effect op:step:2:effect:1) is held; the launch (op:step:2:effect:0) pending."""
    from test_driver_resolve import call, resolve
    from test_driver_workflows import node
    from test_workflow_seams import Host, agent_config, start_nested
    h = Host(agent_config("start_workflow", memory=True))
    start_nested(h, [node("a", "x")], call("m1", "memory", {"query": "notes"}))
    [query] = h.pending("query_memory")
    assert query["effect_id"] == "op:step:2:effect:1"
    recall = {"record_ref": "r1", "name": "r1", "kind": "user", "content": "remember this", "recall_count": "0",
              "pinned": False}
    h.step(resolve(query["effect_id"], {"status": "succeeded", "result": {"kind": "memory_queried",
                                                                           "recalls": [recall]}}))
    return h


def _launch_out_of_a_taken_out_run():
    """An agent root whose nested run (node a, child wf-node0) a preemption took out while
    its launch op:step:2:effect:0 was out; the child, answered already finished, is still
    starting, and the run's batch rides as `pending_spawn`."""
    from test_driver_events import signal
    from test_driver_resolve import only_effect
    from test_driver_workflows import node, preempted
    from test_workflow_seams import Host, agent_config, launches, start_nested
    h = Host(agent_config("start_workflow"))
    launches(start_nested(h, [node("a", "x")]))
    preempt = only_effect(h.step(signal("stop", urgency="critical")))
    h.step(preempted(preempt, {"status": "already_finished"}))
    assert "pending_spawn" in h.checkpoint()["logical_state"]["scheduler"]
    return h


def _straggler_running():
    """The run above once its launch is answered: wf-node0 runs on as a straggler, with its
    attempt, no launch out and no pending spawn."""
    from test_driver_workflows import spawned, started
    h = _launch_out_of_a_taken_out_run()
    [spawn] = h.pending("spawn_tasks")
    h.step(spawned(spawn["effect_id"], started(spawn["effect"]["tasks"][0])))
    return h


def _run_waiting_beside_a_straggler():
    """Under a cap of one, a later nested run waits for the place its straggler wf-node0
    holds: the run is open and runs no child."""
    from test_straggler_place import STRAGGLERS, config, start_second_run, take_out_first_run
    from test_workflow_seams import Host
    h = Host(config(1))
    _, provider = take_out_first_run(h, STRAGGLERS[1, "all"])
    start_second_run(h, provider)
    return h


def _root_running_two_children():
    """A workflow root whose nodes a and b run children wf-node0 and wf-node1."""
    from test_driver_workflows import node
    from test_workflow_seams import WF_CONFIG, Host, launch_all, start_root_workflow
    h = Host(WF_CONFIG)
    launch_all(h, start_root_workflow(h, node("a", "x"), node("b", "y")))
    return h


def _nested_run_joining_a_child():
    """An agent root whose nested run waits to join its running child wf-node0."""
    from test_driver_workflows import node
    from test_workflow_seams import Host, agent_config, launch_all, start_nested
    h = Host(agent_config("start_workflow"))
    launch_all(h, start_nested(h, [node("a", "x")]))
    assert h.checkpoint()["logical_state"]["scheduler"]["pending_join"] == ["wf-node0"]
    return h


def _nested_run_launching_a_child():
    """An agent root whose nested run's launch of wf-node0 is out: the child is pending launch
    and the join already waits for it."""
    from test_driver_workflows import node
    from test_workflow_seams import Host, agent_config, start_nested
    h = Host(agent_config("start_workflow"))
    start_nested(h, [node("a", "x")])
    assert h.checkpoint()["logical_state"]["scheduler"]["pending_join"] == ["wf-node0"]
    return h


def _ended_run_waiting_for_two_requests():
    """A workflow root whose last child asked for a query and a write in one completion: the
    ended run waits for both effects, op:step:3:effect:0 and op:step:3:effect:1."""
    from test_driver_workflows import child_done, node
    from test_workflow_endings import MEMORY_WF, QUERY, WRITE
    from test_workflow_seams import Host, launch_all, start_root_workflow
    h = Host(MEMORY_WF)
    _, [a] = launch_all(h, start_root_workflow(h, node("a", "x")))
    h.step(child_done(a, output="a done", requests=[QUERY, WRITE]))
    return h


def _ended_run_waiting_beside_an_earlier_write():
    """A workflow root whose node a completed asking for a write (op:step:3:effect:0) and
    whose last node b then completed asking for a query (op:step:4:effect:0): the ended run
    waits for both."""
    from test_driver_workflows import child_done, node
    from test_workflow_endings import MEMORY_WF, QUERY, WRITE
    from test_workflow_seams import Host, launch_all, start_root_workflow
    h = Host(MEMORY_WF)
    _, tasks = launch_all(h, start_root_workflow(h, node("a", "x"), node("b", "y")))
    a, b = sorted(tasks, key=lambda t: t["node_id"])
    h.step(child_done(a, output="a done", requests=[WRITE]))
    h.step(child_done(b, output="b done", requests=[QUERY]))
    assert sorted(h.checkpoint()["logical_state"]["scheduler"]["workflow_end"]["effects"]) == [
        "op:step:3:effect:0", "op:step:4:effect:0"]
    return h


AGENT_TERMINAL = {"result": {"termination": "completed", "turns_used": 2},
                  "usage": {"input_tokens": "0", "output_tokens": "0", "turns": 2}}


def _agent_end_waiting_for_a_write():
    """An agent root whose model gave its final answer while its nested run's child's memory
    write (op:step:4:effect:0) is out: the end waits for the write."""
    from test_held_end import AGENT_MEMORY, agent_with_a_write_out
    from test_driver_resolve import completed, resolve
    h, write, provider = agent_with_a_write_out(AGENT_MEMORY)
    h.step(resolve(provider["effect_id"], completed("all done")))
    assert h.checkpoint()["logical_state"]["scheduler"]["agent_end"]["effects"] == [write["effect_id"]]
    return h


def _agent_turn_out_beside_a_write(answer, config=None):
    """An agent root whose nested run's child asked for a memory write (op:step:4:effect:0)
    and whose model then answered `answer` (None: not yet, its call op:step:4:effect:1 is
    out), publishing what the turn does next beside the write."""
    from test_held_end import AGENT_MEMORY, agent_with_a_write_out
    from test_driver_resolve import resolve
    h, write, provider = agent_with_a_write_out(config or AGENT_MEMORY)
    assert (write["effect_id"], provider["effect_id"]) == ("op:step:4:effect:0", "op:step:4:effect:1")
    if answer is not None:
        h.step(resolve(provider["effect_id"], answer))
    return h


def _agent_provider_call_out_beside_a_write():
    return _agent_turn_out_beside_a_write(None)


def _agent_tools_out_beside_a_write():
    """The turn runs tool call s1 (op:step:5:effect:0) beside the write."""
    from test_driver_resolve import call, completed
    return _agent_turn_out_beside_a_write(completed("", [call("s1")], "tool_use"))


def _agent_approval_out_beside_a_write():
    """The turn asks the user about call x1 (op:step:5:effect:0) beside the write."""
    from test_driver_resolve import call, completed
    from test_held_end import AGENT_MEMORY
    from test_workflow_seams import agent_config
    config = dict(agent_config("start_workflow", "write", ask=["write"]), memory_access=AGENT_MEMORY["memory_access"])
    return _agent_turn_out_beside_a_write(completed("", [call("x1", "write")], "tool_use"), config)


def _dynamic_run_open_beside_a_write():
    """A dynamic workflow root whose nodes n0 and n1 completed, n0 asking for a memory write
    (op:step:4:effect:0): the run stays open for more nodes while the write is out."""
    from test_driver_workflows import child_done
    from test_held_end import root_with_earlier_effects
    from test_workflow_endings import MEMORY_WF
    from test_workflow_seams import Host
    h = Host(MEMORY_WF)
    h.step(child_done(root_with_earlier_effects(h, "write", dynamic=True), output="done"))
    scheduler = h.checkpoint()["logical_state"]["scheduler"]
    assert scheduler["workflow"] is not None and "workflow_end" not in scheduler
    return h


def _run_ended_before_its_launch_answer():
    """A workflow root whose only child wf-node0 reported before the answer to its launch
    (op:step:1:effect:0): the run is over and its end waits for that answer."""
    from test_driver_resolve import only_effect
    from test_driver_workflows import child_done, node
    from test_workflow_endings import MEMORY_WF
    from test_workflow_seams import Host, start_root_workflow
    h = Host(MEMORY_WF)
    [a] = only_effect(start_root_workflow(h, node("a", "x")))["effect"]["tasks"]
    h.step(child_done(a, output="a done"))
    assert h.checkpoint()["logical_state"]["scheduler"]["workflow_end"]["effects"] == ["op:step:1:effect:0"]
    return h


def _set(member, key, value):
    def edit(state):
        state["scheduler"][member][key] = value
    return edit


def _held_answer_of(effect_id):
    def edit(state):
        state["scheduler"]["held_answers"]["answers"][0]["effect_id"] = effect_id
    return edit


def _without(member):
    def edit(state):
        del state["scheduler"][member]
    return edit


def _both(first, second):
    def edit(state):
        first(state)
        second(state)
    return edit


def _member(member, value):
    def edit(state):
        state["scheduler"][member] = value
    return edit


def _task(task_id, **members):
    def edit(state):
        [task] = [t for t in state["scheduler"]["tasks"] if t["task_id"] == task_id]
        task.update(members)
    return edit


def _without_attempt(task_id):
    def edit(state):
        state["scheduler"]["attempts"] = [a for a in state["scheduler"]["attempts"] if a["task_id"] != task_id]
    return edit


def _node(index, **members):
    def edit(state):
        state["scheduler"]["workflow"]["nodes"][index].update(members)
    return edit


def _held_agent_end(*effects):
    """The agent's end held as the live kernel holds it: the root done, the end waiting for
    `effects`."""
    return _both(_task("root", lifecycle="done", termination="completed"),
                 _member("agent_end", {"terminal": AGENT_TERMINAL, "effects": list(effects)}))


# A single-node run as it stands once its node has completed (an open run is the
# operation's first, so `workflow_runs` is then left out).
RUN_OF_A_COMPLETED_NODE = {"nodes": [{"active_agent_id": None, "depends_on": [], "iterations_completed": 0,
                                      "kind": "spawn", "node_id": "a", "run_spec": None, "status": "completed",
                                      "task": {"goal": "x"}}],
                           "push_sequence": "1", "ready_clock": "1", "workflow_id": "op:workflow:1"}


def _spawn_batch_of(task_id):
    def edit(state):
        state["scheduler"]["pending_spawn"] = {"nodes": [{"agent_id": task_id, "context_inheritance": "none",
                                                          "goal": "x", "isolation": "shared", "role": "custom",
                                                          "trust": "trusted"}]}
    return edit


CONTRADICTED = [
    # (name, operation, edit of the logical state, refusal text)
    ("end waits for an effect never published", _ended_run_waiting_for_a_launch_and_a_write,
     _set("workflow_end", "effects", ["op:step:9:effect:0"]),
     "the workflow end waits for effect op:step:9:effect:0, which is not pending"),
    ("end waits for an effect already resolved", _ended_run_waiting_for_a_launch_and_a_write,
     _set("workflow_end", "effects", ["op:step:6:effect:0", "op:step:3:effect:0"]),
     "the workflow end waits for effect op:step:3:effect:0, which is not pending"),
    ("end waits for a child that ended", _ended_run_waiting_for_a_launch_and_a_write,
     _set("workflow_end", "children", ["wf-node3", "wf-node2"]),
     "the workflow end waits for child wf-node2, which is not a live child task"),
    ("end waits for a task that does not exist", _ended_run_waiting_for_a_launch_and_a_write,
     _set("workflow_end", "children", ["ghost"]),
     "the workflow end waits for child ghost, which is not a live child task"),
    ("end waits for the root", _ended_run_waiting_for_a_launch_and_a_write,
     _set("workflow_end", "children", ["root"]),
     "the workflow end waits for child root, which is not a live child task"),
    ("held answer of an effect never published", _turn_holding_a_recall, _held_answer_of("op:step:9:effect:0"),
     "the held answers name effect op:step:9:effect:0, which is not resolved"),
    ("held answer of an effect still pending", _turn_holding_a_recall, _held_answer_of("op:step:2:effect:0"),
     "the held answers name effect op:step:2:effect:0, which is not resolved"),
    # An ended run's end leaves out what is still out of its run.
    ("end leaves out its launching child", _ended_run_waiting_for_a_launch_and_a_write,
     _set("workflow_end", "children", []),
     "the workflow end leaves out child wf-node3, which is still out"),
    ("end leaves out its launch", _ended_run_waiting_for_a_launch_and_a_write,
     _set("workflow_end", "effects", ["op:step:6:effect:0"]),
     "the workflow end leaves out effect op:step:4:effect:0, which is still out"),
    ("end leaves out one of a completion's requests", _ended_run_waiting_for_two_requests,
     _set("workflow_end", "effects", ["op:step:3:effect:1"]),
     "the workflow end leaves out effect op:step:3:effect:0, which is still out"),
    ("end leaves out an earlier completion's write", _ended_run_waiting_beside_an_earlier_write,
     _set("workflow_end", "effects", ["op:step:4:effect:0"]),
     "the workflow end leaves out effect op:step:3:effect:0, which is still out"),
    ("agent end waits for an effect never published", _agent_end_waiting_for_a_write,
     _set("agent_end", "effects", ["op:step:9:effect:0"]),
     "the agent end waits for effect op:step:9:effect:0, which is not pending"),
    ("agent end waits for nothing", _agent_end_waiting_for_a_write, _set("agent_end", "effects", []),
     "the agent end waits for nothing"),
    ("agent end in a workflow root", _ended_run_waiting_beside_an_earlier_write,
     _both(_without("workflow_end"), _member("agent_end", {"terminal": AGENT_TERMINAL,
                                                           "effects": ["op:step:3:effect:0", "op:step:4:effect:0"]})),
     "the agent end is held, but the root is not an agent"),
    ("end waits for nothing", _ended_run_waiting_for_two_requests, _set("workflow_end", "effects", []),
     "the workflow end waits for nothing"),
    # A held end contradicting what is out: an end the agent root reached left out, and an
    # end held beside the turn's own work or beside an open run.
    ("agent root done with its end left out", _agent_end_waiting_for_a_write, _without("agent_end"),
     "the agent root is done while the operation runs, but no agent end is held"),
    ("agent end beside a model call", _agent_provider_call_out_beside_a_write,
     _held_agent_end("op:step:4:effect:0", "op:step:4:effect:1"),
     "the agent end is held while call_provider effect op:step:4:effect:1 is out"),
    ("agent end beside a tool batch", _agent_tools_out_beside_a_write,
     _held_agent_end("op:step:4:effect:0", "op:step:5:effect:0"),
     "the agent end is held while execute_tools effect op:step:5:effect:0 is out"),
    ("agent end beside an approval", _agent_approval_out_beside_a_write,
     _held_agent_end("op:step:4:effect:0", "op:step:5:effect:0"),
     "the agent end is held while request_approval effect op:step:5:effect:0 is out"),
    ("agent end holding a tool batch", _agent_end_waiting_for_a_write,
     _member("tool_batch", [{"arguments": {"q": "x"}, "id": "s1", "name": "search"}]),
     "the agent end is held while the turn holds a tool batch"),
    ("agent end holding calls for approval", _agent_end_waiting_for_a_write,
     _member("pending_approval", {"ask_reasons": {"x1": "tool 'write' requires user approval"},
                                  "calls": [{"arguments": {"q": "x"}, "id": "x1", "name": "write"}]}),
     "the agent end is held while the turn holds calls for approval"),
    ("workflow end beside an open dynamic run", _dynamic_run_open_beside_a_write,
     _member("workflow_end", {"cancelled": False, "children": [], "effects": ["op:step:4:effect:0"],
                              "node_ids": ["n0", "n1"], "outcomes": [], "workflow_id": "op:workflow:1"}),
     "the workflow end is held while a workflow run is open"),
    ("workflow end beside the run it ended", _run_ended_before_its_launch_answer,
     _both(_member("workflow", RUN_OF_A_COMPLETED_NODE), _without("workflow_runs")),
     "the workflow end is held while a workflow run is open"),
    # The batch of a taken-out run's launch.
    ("pending spawn names a task its launch does not", _launch_out_of_a_taken_out_run, _spawn_batch_of("wf-node1"),
     "the pending spawn names task wf-node1, which no pending launch names"),
    ("pending spawn with no launch out", _straggler_running, _spawn_batch_of("wf-node0"),
     "the pending spawn names task wf-node0, which no pending launch names"),
    ("pending spawn left out while its launch is out", _launch_out_of_a_taken_out_run, _without("pending_spawn"),
     "launch op:step:2:effect:0 is pending, but no pending spawn waits for its answer"),
    # Children, joins and nodes.
    ("workflow root running with neither a run nor an end", _root_running_two_children, _member("workflow", None),
     "the workflow root is running, but holds neither its run nor that run's end"),
    ("running child without an attempt", _root_running_two_children, _without_attempt("wf-node1"),
     "child task wf-node1 is running, but has no attempt"),
    ("straggler without an attempt", _straggler_running, _without_attempt("wf-node0"),
     "child task wf-node0 is running, but has no attempt"),
    ("starting child without an attempt", _launch_out_of_a_taken_out_run, _without_attempt("wf-node0"),
     "child task wf-node0 is starting, but has no attempt"),
    ("running child marked starting", _root_running_two_children, _task("wf-node0", lifecycle="starting"),
     "child task wf-node0 is starting, but no pending launch names it"),
    ("straggler marked starting", _straggler_running, _task("wf-node0", lifecycle="starting"),
     "child task wf-node0 is starting, but no pending launch names it"),
    ("join waits for a task that does not exist", _nested_run_joining_a_child,
     _member("pending_join", ["wf-node0", "ghost"]),
     "the pending join waits for child ghost, which is not a child task still out"),
    ("join waits for the root", _nested_run_joining_a_child, _member("pending_join", ["root"]),
     "the pending join waits for child root, which is not a child task still out"),
    ("join waits for a straggler with no run open", _straggler_running, _member("pending_join", ["wf-node0"]),
     "the pending join waits for child wf-node0, but no run is open to join it"),
    ("workflow root's child outside its run", _root_running_two_children,
     _both(_node(1, active_agent_id=None, status="ready"), _member("pending_join", ["wf-node0"])),
     "child task wf-node1 is still out, but the workflow root's run does not run it"),
    ("join of an open run waits for a straggler", _run_waiting_beside_a_straggler,
     _member("pending_join", ["wf-node0"]),
     "the pending join waits for child wf-node0, which the open run does not run"),
    ("join of a workflow root leaves out a running child", _root_running_two_children,
     _member("pending_join", ["wf-node0"]),
     "the pending join leaves out child wf-node1, which workflow node b runs"),
    ("join of a workflow root emptied while its nodes run", _root_running_two_children, _member("pending_join", []),
     "the pending join leaves out child wf-node0, which workflow node a runs"),
    ("join of a nested run emptied while its node runs", _nested_run_joining_a_child, _member("pending_join", []),
     "the pending join leaves out child wf-node0, which workflow node a runs"),
    ("join of a nested run emptied while its launch is out", _nested_run_launching_a_child,
     _member("pending_join", []),
     "the pending join leaves out child wf-node0, which workflow node a runs"),
    ("join waits for a running child twice", _nested_run_joining_a_child,
     _member("pending_join", ["wf-node0", "wf-node0"]),
     "the pending join waits for child wf-node0 twice"),
    ("waiting run whose straggler ended", _run_waiting_beside_a_straggler,
     _both(_task("wf-node0", lifecycle="done", termination="completed"), _without_attempt("wf-node0")),
     "the open run runs no child and has no launch out, but no straggler is out whose report it waits for"),
    ("node runs another node's task", _root_running_two_children, _node(1, active_agent_id="wf-node0"),
     "workflow node b runs task wf-node0, which is not its own child task"),
    ("node runs a child that ended", _root_running_two_children,
     _both(_task("wf-node1", lifecycle="done", termination="completed"), _member("pending_join", ["wf-node0"])),
     "workflow node b runs task wf-node1, which is not a child task still out"),
]


@pytest.mark.parametrize("name, operation, edit, message", CONTRADICTED, ids=[c[0] for c in CONTRADICTED])
def test_a_checkpoint_member_that_contradicts_the_state_is_refused_corrupted(name, operation, edit, message):
    import _kernel_probe as probe
    h = operation()
    body = h.checkpoint()
    assert reseal_checkpoint(body) == canon(body)
    edit(body["logical_state"])
    damaged = reseal_checkpoint(body)
    for kernel in (probe._CanonicalKernel(), h.kernel):
        before = probe.kernel_copy(kernel)
        with pytest.raises(ValueError) as e:
            kernel.restore(damaged, [])
        assert refusal(e) == {"code": "checkpoint_corrupted", "message": message}
        assert probe.kernel_state_equal(kernel, before)
