"""A randomized host: it draws agent operations (configurations, model replies with and
without tool calls, approvals, tool results and errors, signals, failed effects, context
overflows, duplicate deliveries, host commands, malformed inputs) and checks the kernel's
contract after every input, then that its journal replays strictly from any point, that a
checkpoint taken at a drawn point restores with the later records to the same kernel, that
the journal verifies offline, and that a journal with one byte changed is refused by
restore and by offline verification. A second host answers the agent loop's effects in any
order the protocol allows (side effects around approvals, signals at every stage, page-outs,
small windows, reported sizes) and checks the loop's rules after every commit, and that a
kernel restored from the checkpoint before each input writes its record and holds the
state after it; a third does the same from a checkpoint of the last version (one of
tests/data/last_version, or one synthesized from a drawn operation holding signals of one
id with escalation deadlines). All draw signal policies with and without a time to live
(configured, and patched in live, now and then timed after a held signal's ttl ran out, a
shorter ttl's or its escalation deadline passed), signal ids that are short random names,
now and then several signals at one observed time, dedupe keys, escalation deadlines,
deliveries sent again and ids reused, clocks that start at 0, and check what the kernel
does with the signals it holds (`feature_host.SignalLog`, over the queue of the checkpoint
after every commit)."""

import hashlib
import json
import os

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

import _kernel_probe as probe
import feature_host
from test_workflow_seams import canonical

CONFIG = {
    "host_effect_support": {"supported": ["call_provider", "execute_tools", "load_payload"]},
    "tool_catalog": [{"name": "lookup", "description": "look up", "parameters": {"type": "object"}}],
    "feature_policy": {"stable_core_tool_ids": ["lookup"]},
    "execution_policy": {"max_turns": 6},
}


class Run:
    def __init__(self):
        self.kernel = probe._CanonicalKernel()
        self.n = 0
        self.clock = 10
        self.head = None
        self.records = 0
        self.terminals = 0
        self.last_text = None
        self.committed = []  # (input text, record bytes) in journal order
        self.checkpoint_at = None  # take a checkpoint once this many records are committed
        self.checkpoint = None  # (records it covers, checkpoint bytes)
        self.signals = feature_host.SignalLog()  # the signals delivered and what became of them
        self.still = 0  # inputs to come observed at the clock's time (a clock that starts at 0)
        self.next_at = None  # the next input's observed time, when drawn (a patch timed after an expiry)
        self.last_checkpoint = None  # the checkpoint after the last commit

    def envelope(self, payload, input_id=None, same_time=False):
        """The next input's envelope: observed 1 ms after the last, at the same time, or at a
        drawn later time."""
        self.n += 1
        at = feature_host.next_clock(self, 0 if same_time else 1)
        return json.dumps({"operation_id": "op", "input_id": input_id or "in-%d" % self.n, "observed_at_ms": str(at),
                           "input": payload})

    def send(self, text):
        before = probe.kernel_copy(self.kernel)
        p = self.kernel.prepare(text)
        if p.status != "prepared":
            # Refused or replayed: nothing changed.
            assert probe.kernel_state_equal(self.kernel, before), (p.status, p.fault_json)
            if p.status == "rejected":
                json.loads(p.fault_json)
            return None
        assert p.expected_head == self.head
        record = json.loads(p.record_bytes)
        assert record["previous_record_digest"] == self.head
        c = self.kernel.commit(p.prepare_token, p.record_digest)
        self.head = c.record_digest
        self.records += 1
        self.last_text = text
        self.committed.append((text, p.record_bytes))
        if self.records == self.checkpoint_at:
            self.checkpoint = (self.records, self.kernel.checkpoint_candidate().checkpoint_bytes)
        step = json.loads(c.planned_step_json)
        envelope = json.loads(text)
        self.last_checkpoint = self.kernel.checkpoint_candidate().checkpoint_bytes
        self.signals.step(envelope["input"], step, int(envelope["observed_at_ms"]),
                          json.loads(self.last_checkpoint)["logical_state"])
        if step["disposition"]["kind"] == "terminal":
            self.terminals += 1
            assert json.loads(self.kernel.terminal_json()) == step["disposition"]["terminal"]
        return step


def check_strict_replay(run, data):
    """A fresh kernel restored from the journal up to a drawn point, then fed the host's
    later inputs, writes byte-identical records and ends with the same faces."""
    records = [r for _, r in run.committed]
    cut = data.draw(st.integers(1, len(records)))
    fresh = probe._CanonicalKernel()
    cost = fresh.restore(None, records[:cut])
    assert cost.records_before_checkpoint == cut
    for text, record in run.committed[cut:]:
        p = fresh.prepare(text)
        assert p.status == "prepared", p.fault_json
        assert p.record_bytes == record
        fresh.commit(p.prepare_token, p.record_digest)
    assert probe.kernel_state_equal(fresh, run.kernel) or (
        fresh.projection_json(), fresh.pending_effects_json(), fresh.lifecycle(), fresh.terminal_json()) == (
        run.kernel.projection_json(), run.kernel.pending_effects_json(), run.kernel.lifecycle(),
        run.kernel.terminal_json())


def check_restore_from_checkpoint(run):
    """A fresh kernel restored from the checkpoint and the records after it takes the same
    checkpoint as the original now."""
    covered, checkpoint = run.checkpoint
    fresh = probe._CanonicalKernel()
    cost = fresh.restore(checkpoint, [r for _, r in run.committed[covered:]])
    assert cost.records_after_checkpoint == len(run.committed) - covered
    assert fresh.checkpoint_candidate().checkpoint_bytes == run.kernel.checkpoint_candidate().checkpoint_bytes
    assert (fresh.projection_json(), fresh.pending_effects_json(), fresh.terminal_json()) == (
        run.kernel.projection_json(), run.kernel.pending_effects_json(), run.kernel.terminal_json())


def verify_offline(records):
    """The verdict, and how many journal strings the operation's segments hold."""
    request = {"command": "verify", "operation_id": "op", "evidence": {"journal": records}}
    try:
        report = json.loads(probe.verifiable_operation_json(json.dumps(request)))
    except ValueError:
        return "refused", 0
    return report["verdict"], sum(s["hops"] for s in report["validation"]["segments"])


def check_offline_verification(run, data):
    """The journal verifies offline; with one character of one record changed it does not,
    unless the change took the record out of the operation (a damaged string that no longer
    names it belongs to another segment, and the rest is a sound prefix)."""
    records = [r.decode() for _, r in run.committed]
    assert verify_offline(records) == ("pass", len(records))
    i = data.draw(st.integers(0, len(records) - 1))
    at = data.draw(st.integers(0, len(records[i]) - 1))
    changed = data.draw(st.sampled_from("0a{}\",: x").filter(lambda c: c != records[i][at]))
    records[i] = records[i][:at] + changed + records[i][at + 1:]
    verdict, hops = verify_offline(records)
    assert verdict != "pass" or (hops < len(records) and i == len(records) - 1)


def check_one_byte_changed_is_refused(run, data):
    records = [bytearray(r) for _, r in run.committed]
    i = data.draw(st.integers(0, len(records) - 1))
    at = data.draw(st.integers(0, len(records[i]) - 1))
    old = records[i][at]
    records[i][at] = data.draw(st.integers(0, 255).filter(lambda b: b != old))
    fresh = probe._CanonicalKernel()
    untouched = probe.kernel_copy(fresh)
    with pytest.raises(ValueError):
        fresh.restore(None, [bytes(r) for r in records])
    assert probe.kernel_state_equal(fresh, untouched)


def reply(data, call_no):
    kind = data.draw(st.sampled_from(["final", "tool", "tool", "tools", "tools", "unknown_tool", "overflow", "failed"]))
    if kind == "failed":
        return {"status": "failed", "failure": {"kind": "transport_exhausted", "message": "down"}}
    if kind == "overflow":
        return {"status": "succeeded", "result": {"kind": "provider", "outcome": {
            "kind": "context_overflow", "observed_input_tokens": 2000}}}
    message = {"role": "assistant", "content": data.draw(st.text(max_size=30))}
    if kind != "final":
        count = 2 if kind == "tools" else 1
        name = "nope" if kind == "unknown_tool" else "lookup"
        message["tool_calls"] = [{"call_id": "c%d-%d" % (call_no, i), "name": name, "arguments": {"q": i}}
                                 for i in range(count)]
    stop = "tool_use" if message.get("tool_calls") else "end_turn"
    return {"status": "succeeded", "result": {"kind": "provider", "outcome": {
        "kind": "completed", "message": message, "stop_reason": stop}}}


def tool_results(data, calls):
    if data.draw(st.booleans()) and data.draw(st.booleans()):
        return {"status": "failed", "failure": {"kind": "unknown", "message": "tool host crashed"}}
    results = [{"kind": "inline", "call_id": c["call_id"],
                "result": {"output": data.draw(st.text(max_size=20)), "is_error": data.draw(st.booleans()),
                           "disposition": "recoverable"}} for c in calls]
    return {"status": "succeeded", "result": {"kind": "tools", "results": results}}


# `make soak` raises the number of operations drawn.
EXAMPLES = int(os.environ.get("KERNEL_SOAK_EXAMPLES", "300"))


# The times to live a signal policy may set (None: none): the clock moves 1 ms an input, so
# a normal signal held while the turn is out expires under the shorter ones before the
# model's answer takes it in, more often than not under the longest.
SIGNAL_TTLS = [None, 1, 2, 4, 8, 30]


def signal_policy(data, ttls=SIGNAL_TTLS):
    """A drawn signal policy: a queue that holds one signal or a few, a ttl of `ttls` or none,
    now and then deadline escalation set."""
    policy = {"queue_max": data.draw(st.sampled_from([1, 3, 8]))}
    ttl = data.draw(st.sampled_from(ttls))
    if ttl is not None:
        policy["ttl_ms"] = str(ttl)
    if data.draw(st.integers(0, 3)) == 0:
        policy["deadline_escalation"] = data.draw(st.booleans())
    return policy


def clock_from_zero(data, config, ttls=SIGNAL_TTLS):
    """Now and then the clock starts at 0 and stays there for the first inputs, and the
    configuration then holds a ttl more often: signals delivered at 0 expire as any other.
    The clock's start and the number of inputs observed there, or None."""
    if data.draw(st.integers(0, 5)):
        return None
    if "signal_policy" not in config and data.draw(st.booleans()):
        config["signal_policy"] = signal_policy(data, [t for t in ttls if t is not None])
    return 0, data.draw(st.integers(3, 8))


def start_clock(run, clock):
    """Sets the run's clock as `clock_from_zero` drew it."""
    if clock is not None:
        run.clock, run.still = clock


def picker(data):
    """`pick(n)`, an integer below n drawn from `data`, as `feature_host.SignalLog` draws."""
    return lambda n: data.draw(st.integers(0, n - 1))


def configure(run, config):
    """Sends the configuration; the step. The run's signal log learns the signal policy it sets."""
    run.signals.set_policy(config.get("signal_policy"))
    return run.send(run.envelope({"kind": "configure_operation", "config": config}))


def start_agent(run):
    """Starts the operation's agent; the step, which the kernel must accept."""
    step = run.send(run.envelope({"kind": "start_operation", "entry": {"kind": "agent", "task": {"goal": "g"}},
                                  "initial_context": {}}))
    assert step is not None
    return step


def configuration(data):
    config = dict(CONFIG)
    config["execution_policy"] = {"max_turns": data.draw(st.integers(1, 8))}
    if data.draw(st.booleans()):
        # Every tool call waits for the user's approval.
        config["host_effect_support"] = {"supported": CONFIG["host_effect_support"]["supported"] + ["request_approval"]}
        config["governance_policy"] = {"rules": [{"tool_pattern": "lookup", "action": "ask_user"}]}
    if data.draw(st.integers(0, 2)) == 0:
        config["signal_policy"] = signal_policy(data)
    return config


def approvals(data, requests):
    ids = [r["call_id"] for r in requests]
    approved = [i for i in ids if data.draw(st.booleans())]
    return {"status": "succeeded", "result": {"kind": "approval", "approved_call_ids": approved,
                                              "denied_call_ids": [i for i in ids if i not in approved]}}


NAMES = st.text(feature_host.NAME_LETTERS, min_size=1, max_size=3)


def signal(data, run, urgency=None):
    """A signal whose ids are short drawn names new to the operation, with a drawn note; now
    and then with a dedupe key or an escalation deadline, or an earlier delivery sent again."""
    return run.signals.signal(data.draw(NAMES), data.draw(NAMES), urgency or data.draw(
        st.sampled_from(["low", "normal", "normal", "high", "critical"])), note=data.draw(st.text(max_size=20)),
        extras=run.signals.extras(picker(data)))


def signals(data, run):
    """A signal, now and then followed by one or two more observed at the same time (mostly
    of normal urgency, which the kernel holds while the turn is out); the last step that
    ended the operation, or None."""
    ended = None
    more = data.draw(st.integers(1, 2)) if data.draw(st.integers(0, 2)) == 0 else 0
    for i in range(1 + more):
        urgency = data.draw(st.sampled_from(["normal", "normal", "low", "high"])) if i else None
        step = run.send(run.envelope(signal(data, run, urgency), same_time=i > 0))
        if step is not None and step["disposition"]["kind"] == "terminal":
            ended = step
    return ended


def signal_patch(data, run, ttls=SIGNAL_TTLS):
    """A live signal-policy patch, mostly at the live revision (else refused). Half the time
    while signals are held, it is timed after something ran out for them (the next input's
    time is drawn; see `feature_host.SignalLog.patch`): an old ttl, a new shorter one, an
    escalation deadline."""
    drawn = run.signals.patch(run.clock + 1, picker(data), ttls)
    if drawn is not None and data.draw(st.booleans()):
        run.next_at, policy = drawn
    else:
        policy = signal_policy(data, ttls)
    revision = run.signals.revision + (data.draw(st.integers(0, 5)) == 0)
    return {"kind": "host_control", "command": {"kind": "apply_policy_patch", "expected_revision": str(revision),
                                                "patch": {"kind": "replace_signal_policy", "policy": policy}}}


def answer_first_effect(run, data, effects, turn):
    """Resolves the first of `effects` with a drawn outcome; the step the kernel returns, or None."""
    effect = effects[0]
    kind = effect["effect"]["kind"]
    if kind == "call_provider":
        outcome = reply(data, turn)
    elif kind == "execute_tools":
        outcome = tool_results(data, effect["effect"]["calls"])
    elif kind == "request_approval":
        outcome = approvals(data, effect["effect"]["requests"])
    else:
        outcome = {"status": "failed", "failure": {"kind": "unknown", "message": "unsupported here"}}
    return run.send(run.envelope({"kind": "resolve_effect", "effect_id": effect["effect_id"], "outcome": outcome}))


@settings(max_examples=EXAMPLES, deadline=None, suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
@given(st.data())
def test_random_agent_operations_keep_the_contract(data):
    run = Run()
    run.checkpoint_at = data.draw(st.integers(1, 12))
    config = configuration(data)
    start_clock(run, clock_from_zero(data, config))
    assert configure(run, config)
    step = start_agent(run)
    for turn in range(data.draw(st.integers(1, 14))):
        if step is None or step["disposition"]["kind"] == "terminal":
            break
        effects = step["disposition"].get("effects", [])
        action = data.draw(st.sampled_from(["answer"] * 6 + ["duplicate", "malformed", "cancel", "compact", "signal",
                                                               "signal", "stale", "patch"]))
        if run.still and data.draw(st.booleans()):
            action = "signal"  # the clock still at 0: a signal delivered at 0
        if action == "duplicate" and run.last_text:
            assert run.send(run.last_text) is None  # replayed: nothing moves
            continue
        if action == "malformed":
            text = run.envelope({"kind": "resolve_effect", "effect_id": "nope", "outcome": {"status": "??"}})
            assert run.send(text[: data.draw(st.integers(0, len(text)))]) is None
            continue
        if action == "signal":
            step = signals(data, run) or step
            continue
        if action == "patch":
            run.send(run.envelope(signal_patch(data, run)))
            continue
        if action == "stale":
            # An effect id the kernel never published, or one already resolved.
            assert run.send(run.envelope({"kind": "resolve_effect", "effect_id": "op:step:999:effect:0",
                                          "outcome": {"status": "failed", "failure": {
                                              "kind": "unknown", "message": "late"}}})) is None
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
        if not effects:
            break
        new = answer_first_effect(run, data, effects, turn)
        if new is not None:
            step = new
    check_strict_replay(run, data)
    if run.checkpoint is not None:
        check_restore_from_checkpoint(run)
    check_one_byte_changed_is_refused(run, data)
    check_offline_verification(run, data)
    assert run.terminals <= 1
    lifecycle = run.kernel.lifecycle()
    assert lifecycle in ("running", "completed", "cancelled", "failed")
    if run.terminals:
        assert lifecycle != "running"
        assert json.loads(run.kernel.projection_json())["state"] == "terminal"


# ---- the agent loop answered in any order ----

LOOP_TOOLS = [{"name": "lookup", "description": "look up", "parameters": {"type": "object"}},
              {"name": "write", "description": "write", "parameters": {"type": "object"}}]
LOOP_SUPPORT = ["call_provider", "execute_tools", "load_payload", "query_memory", "persist_memory",
                "request_approval", "archive_page_out"]
# The effects a turn publishes for itself: no provider call goes out while one is pending.
TURN_EFFECTS = {"execute_tools", "request_approval", "query_memory", "load_payload"}
# `make soak` raises the number of operations drawn here too.
LOOP_EXAMPLES = max(1, EXAMPLES // 3)


def loop_configuration(data):
    config = {
        "host_effect_support": {"supported": LOOP_SUPPORT},
        "tool_catalog": LOOP_TOOLS,
        "memory_access": {"binding_id": "mem", "capabilities": {"read": True, "write": True}},
        "feature_policy": {"stable_core_tool_ids": ["lookup", "write"], "memory_enabled": True},
        "payload_policy": {"inline_threshold_bytes": 256, "preview_bytes": 48},
        "execution_policy": {"max_turns": data.draw(st.sampled_from([4, 10, 25])),
                             # Small windows compact, page out and renew.
                             "max_context_tokens": data.draw(st.sampled_from([128000, 3000, 1500, 1200]))},
    }
    if data.draw(st.booleans()):
        config["governance_policy"] = {"rules": [{"tool_pattern": "write", "action": "ask_user"}]}
    if data.draw(st.integers(0, 2)) == 0:
        config["signal_policy"] = signal_policy(data)
    return config


def loop_reply(data, call_no):
    kind = data.draw(st.sampled_from(["tools"] * 8 + ["overflow", "final"]))
    outcome = {"kind": "completed", "stop_reason": "end_turn"}
    if data.draw(st.booleans()):
        outcome["observed_input_tokens"] = data.draw(st.integers(0, 4000))
    if kind == "overflow":
        return {"status": "succeeded", "result": {"kind": "provider", "outcome": {
            "kind": "context_overflow", "observed_input_tokens": 2000}}}
    message = {"role": "assistant", "content": data.draw(st.text(max_size=30))}
    if kind == "tools":
        calls = []
        for i in range(data.draw(st.integers(1, 3))):
            name = data.draw(st.sampled_from(["lookup", "lookup", "write", "memory", "read_result", "nope"]))
            args = {"q": i}
            if name == "memory":
                args = {"query": "q%d" % i}
            elif name == "read_result":
                args = {"call_id": "c%d-%d" % (data.draw(st.integers(0, max(0, call_no - 1))), data.draw(st.integers(0, 2)))}
            calls.append({"call_id": "c%d-%d" % (call_no, i), "name": name, "arguments": args})
        message["tool_calls"] = calls
        outcome["stop_reason"] = "tool_use"
    outcome["message"] = message
    return {"status": "succeeded", "result": {"kind": "provider", "outcome": outcome}}


def loop_tool_results(data, calls):
    if data.draw(st.integers(0, 9)) == 0:
        return {"status": "failed", "failure": {"kind": "unknown", "message": "tool host crashed"}}
    results = []
    for c in calls:
        if data.draw(st.booleans()):
            body = "x" * data.draw(st.integers(300, 1200))
            results.append({"kind": "external", "call_id": c["call_id"], "payload_ref": "store://" + c["call_id"],
                            "digest": "sha256:" + hashlib.sha256(body.encode()).hexdigest(),
                            "original_size": str(len(body)), "preview": "preview of " + c["call_id"],
                            "is_error": False, "disposition": "recoverable"})
            BODIES[c["call_id"]] = body
        else:
            results.append({"kind": "inline", "call_id": c["call_id"], "result": {
                "output": data.draw(st.text(max_size=20)) + " w" * data.draw(st.integers(0, 400)),
                "is_error": data.draw(st.booleans()), "disposition": "recoverable"}})
    measurements = [{"call_id": c["call_id"], "tokens": data.draw(st.integers(1, 400))} for c in calls
                    if data.draw(st.booleans())]
    return {"status": "succeeded", "result": {"kind": "tools", "results": results, "measurements": measurements}}


BODIES = {}


def loop_answer(data, effect, turn):
    e = effect["effect"]
    kind = e["kind"]
    if kind == "call_provider":
        return loop_reply(data, turn)
    if data.draw(st.integers(0, 7)) == 0 and kind != "execute_tools":
        return {"status": "failed", "failure": {"kind": "unknown", "message": "unsupported here"}}
    if kind == "execute_tools":
        return loop_tool_results(data, e["calls"])
    if kind == "request_approval":
        return approvals(data, e["requests"])
    if kind == "query_memory":
        recalls = [{"record_ref": "r%d" % i, "name": "n", "kind": "project", "content": "recalled %d" % i,
                    "recall_count": "0", "pinned": False} for i in range(data.draw(st.integers(0, 2)))]
        return {"status": "succeeded", "result": {"kind": "memory_queried", "recalls": recalls}}
    if kind == "persist_memory":
        return {"status": "failed", "failure": {"kind": "unknown", "message": "no store"}}
    if kind == "archive_page_out":
        p = e["payload"]
        return {"status": "succeeded", "result": {"kind": "page_out_archived", "receipt": {
            "handle_id": e["handle_id"], "payload_ref": "store://" + e["handle_id"], "digest": p["digest"],
            "original_size": p["original_size"]}}}
    if kind == "load_payload":
        body = BODIES.get(e["handle_id"])
        if body is None:
            return {"status": "failed", "failure": {"kind": "unknown", "message": "no body"}}
        return {"status": "succeeded", "result": {"kind": "payload_loaded", "handle_id": e["handle_id"], "payload": {
            "content": body, "digest": "sha256:" + hashlib.sha256(body.encode()).hexdigest(),
            "original_size": str(len(body))}}}
    return {"status": "failed", "failure": {"kind": "unknown", "message": "unsupported here"}}


def check_prompt_well_formed(effect):
    """Every tool result answers a call of the latest assistant message before it, and every
    call is answered before the next assistant message and by the end of the prompt."""
    open_calls = set()
    for t in effect["effect"]["context"].get("turns", []):
        if t["role"] == "assistant":
            assert not open_calls, open_calls
            open_calls = {c["call_id"] for c in t.get("tool_calls", [])}
        elif t.get("tool_call_id"):
            assert t["tool_call_id"] in open_calls, t
            open_calls.discard(t["tool_call_id"])
    assert not open_calls, open_calls


def held_signals(checkpoint):
    """The signals a checkpoint's queue holds, in its list: a short text."""
    scheduler = json.loads(checkpoint)["logical_state"]["scheduler"]
    extra = {k: v for k, v in scheduler.items() if k.startswith("signal_") and k != "signal_dedupe_keys"}
    return "%s%s" % ([(e["signal_id"], e["urgency"], e["timestamp_ms"], e.get("arrival_seq"), e["deadline_ms"],
                       e["deadline_escalated"]) for e in scheduler.get("queued_signals", [])],
                     " %s" % extra if extra else "")


def first_difference(a, b, path="checkpoint"):
    """Where two JSON values first differ, and how: a short text."""
    if type(a) is not type(b):
        return "%s: %s against %s" % (path, json.dumps(a)[:300], json.dumps(b)[:300])
    if isinstance(a, dict):
        for k in sorted(set(a) | set(b)):
            if k not in a or k not in b:
                return "%s: member %s only %s" % (path, k, "in the restored kernel's" if k in a else "in the live one's")
            if a[k] != b[k] and k not in ("checkpoint_digest", "state_digest"):
                return first_difference(a[k], b[k], path + "." + k)
    elif isinstance(a, list):
        if len(a) != len(b) or any(isinstance(x, (dict, list)) for x in a):
            if len(a) == len(b):
                for i, (x, y) in enumerate(zip(a, b)):
                    if x != y:
                        return first_difference(x, y, "%s[%d]" % (path, i))
            return "%s: %s against %s" % (path, json.dumps(a)[:600], json.dumps(b)[:600])
    return "%s: %s against %s" % (path, json.dumps(a)[:300], json.dumps(b)[:300])


def faces(kernel):
    return (kernel.projection_json(), kernel.pending_effects_json(), kernel.lifecycle(), kernel.terminal_json())


class LoopRun(Run):
    """A run that checks the agent loop after every commit: no provider call while the turn
    has something outstanding, no stall, well-formed prompts, and a kernel restored from the
    checkpoint alone with the same faces that writes the same next record."""

    def __init__(self):
        super().__init__()
        self.shadow = None  # a kernel restored from the last checkpoint alone
        self.checkpoints = []  # (records covered, checkpoint bytes)

    def send(self, text):
        shadow = self.shadow
        step = super().send(text)
        if step is None:
            return None
        if shadow is not None:
            # The kernel restored from the checkpoint before this input writes its record and
            # holds the live kernel's state after it.
            p = shadow.prepare(text)
            assert p.status == "prepared", p.fault_json
            assert p.record_bytes == self.committed[-1][1]
            shadow.commit(p.prepare_token, p.record_digest)
            restored = shadow.checkpoint_candidate().checkpoint_bytes
            assert restored == self.last_checkpoint, (
                "a kernel restored from the checkpoint before input %d holds another state after it: %s; the "
                "checkpoint before held the signals %s" % (
                    self.n, first_difference(json.loads(restored), json.loads(self.last_checkpoint)),
                    held_signals(self.checkpoints[-1][1])))
        pending = json.loads(self.kernel.pending_effects_json())
        pending_kinds = [e["effect"]["kind"] for e in pending]
        for e in step["disposition"].get("effects", []):
            if e["effect"]["kind"] == "call_provider":
                assert not TURN_EFFECTS.intersection(pending_kinds), pending_kinds
                check_prompt_well_formed(e)
        if self.kernel.lifecycle() == "running":
            assert pending, "running with nothing pending"
        checkpoint = self.last_checkpoint
        self.checkpoints.append((self.records, checkpoint))
        fresh = probe._CanonicalKernel()
        fresh.restore(checkpoint, [])
        assert faces(fresh) == faces(self.kernel)
        self.shadow = fresh
        return step


def check_older_checkpoints(run, data):
    """An older checkpoint with the records after it gives the live kernel's faces."""
    covered, checkpoint = data.draw(st.sampled_from(run.checkpoints))
    fresh = probe._CanonicalKernel()
    fresh.restore(checkpoint, [r for _, r in run.committed[covered:]])
    assert faces(fresh) == faces(run.kernel)
    assert fresh.checkpoint_candidate().checkpoint_bytes == run.kernel.checkpoint_candidate().checkpoint_bytes


# What the host does next in the loop: mostly answer an effect; while it holds the model's
# call (`drive_loop`'s `hold`), only signals, patches and compactions, which run expiry and
# escalation passes over the held signals.
LOOP_ACTIONS = ["answer"] * 8 + ["signal", "signal", "compact", "duplicate", "bad_batch", "patch"]
HOLD_ACTIONS = ["signal", "signal", "signal", "patch", "compact"]


def drive_loop(data, run, steps, hold=0):
    """Sends up to `steps` drawn inputs to the running operation, the first `hold` of them
    no answer."""
    provider_calls = 0
    for n in range(steps):
        if run.kernel.lifecycle() != "running":
            break
        pending = json.loads(run.kernel.pending_effects_json())
        action = data.draw(st.sampled_from(HOLD_ACTIONS if n < hold else LOOP_ACTIONS))
        if run.still and data.draw(st.booleans()):
            action = "signal"  # the clock still at 0: a signal delivered at 0
        if action == "signal":
            signals(data, run)
            continue
        if action == "patch":
            run.send(run.envelope(signal_patch(data, run)))
            continue
        if action == "compact":
            run.send(run.envelope({"kind": "host_control", "command": {"kind": "force_compact"}}))
            continue
        if action == "duplicate" and run.last_text:
            assert run.send(run.last_text) is None
            continue
        if not pending:
            break
        effect = data.draw(st.sampled_from(pending))
        if action == "bad_batch" and effect["effect"]["kind"] == "execute_tools":
            # A result for a call the batch does not hold is refused and changes nothing.
            bad = {"status": "succeeded", "result": {"kind": "tools", "results": [
                {"kind": "inline", "call_id": "never-made", "result": {
                    "output": "x", "is_error": False, "disposition": "recoverable"}}]}}
            assert run.send(run.envelope({"kind": "resolve_effect", "effect_id": effect["effect_id"],
                                          "outcome": bad})) is None
            continue
        if effect["effect"]["kind"] == "call_provider":
            provider_calls += 1
        outcome = loop_answer(data, effect, provider_calls)
        run.send(run.envelope({"kind": "resolve_effect", "effect_id": effect["effect_id"], "outcome": outcome}))


@settings(max_examples=LOOP_EXAMPLES, deadline=None,
          suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
@given(st.data())
def test_random_agent_loop_answered_in_any_order_stays_sound(data):
    BODIES.clear()
    run = LoopRun()
    config = loop_configuration(data)
    start_clock(run, clock_from_zero(data, config))
    assert configure(run, config)
    step = start_agent(run)
    drive_loop(data, run, data.draw(st.sampled_from([8, 20, 40, 60])))
    check_older_checkpoints(run, data)
    check_strict_replay(run, data)


# ---- the agent loop from a checkpoint of the last version ----

LAST_VERSION = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "last_version")
LAST_VERSION_FIXTURES = sorted(name[:-len(".json")] for name in os.listdir(LAST_VERSION) if name.endswith(".json"))
# The escalate_after_ms of the signals a synthesized checkpoint holds: deadlines that the
# inputs after the restore pass one after another.
HELD_ESCALATION = ["3", "5", "8", "12", "20"]
# `make soak` raises the number of operations drawn here too.
LAST_VERSION_EXAMPLES = max(1, EXAMPLES // 10)


def as_the_last_version_wrote_it(checkpoint, data):
    """The checkpoint as the last version wrote it: its held signals at timestamp_ms "0"
    without arrival_seq, listed in the order it released them (higher urgency first, then
    the greater id; those of one id and urgency in a drawn order), no heap order; resealed."""
    body = json.loads(checkpoint)
    held = body["logical_state"]["scheduler"]
    held.pop("signal_heap_order", None)
    entries = held["queued_signals"]
    for e in entries:
        e["timestamp_ms"] = "0"
        e.pop("arrival_seq", None)
    entries[:] = [entries[i] for i in data.draw(st.permutations(range(len(entries))))]
    entries.sort(key=lambda e: (feature_host.URGENCIES.index(e["urgency"]), e["signal_id"].encode()), reverse=True)
    digest = lambda value: "sha256:" + hashlib.sha256(canonical(value)).hexdigest()
    body["state_digest"] = digest(body["logical_state"])
    del body["checkpoint_digest"]
    body["checkpoint_digest"] = digest(body)
    return canonical(body)


def last_version_prefix(data):
    """A drawn operation whose model call is out while it holds normal signals under deadline
    escalation: several of one id (each with its own payload and an escalation deadline)
    among others; the run."""
    run = Run()
    config = loop_configuration(data)
    config["signal_policy"] = {"queue_max": 8, "deadline_escalation": True}
    ttl = data.draw(st.sampled_from([None, 8, 30]))
    if ttl is not None:
        config["signal_policy"]["ttl_ms"] = str(ttl)
    assert configure(run, config)
    start_agent(run)
    same = data.draw(st.integers(2, 4))
    kinds = data.draw(st.permutations(["same"] * same + ["other"] * data.draw(st.integers(0, 2))))
    first = None
    for kind in kinds:
        extras = {"escalate_after_ms": data.draw(st.sampled_from(HELD_ESCALATION))}
        if kind == "same" and first is not None:
            extras["same_id"] = first
        elif kind == "other" and data.draw(st.booleans()):
            del extras["escalate_after_ms"]
        step = run.send(run.envelope(run.signals.signal(data.draw(NAMES), data.draw(NAMES), "normal",
                                                        extras=extras)))
        assert step is not None
        if kind == "same" and first is None:
            first = run.signals.deliveries[-1]
    return run


def last_version_run(data):
    """A loop host whose kernel was restored from a checkpoint of the last version: one of
    tests/data/last_version, or one synthesized from `last_version_prefix`; the run."""
    run = LoopRun()
    if data.draw(st.integers(0, 3)) == 0:
        with open(os.path.join(LAST_VERSION, data.draw(st.sampled_from(LAST_VERSION_FIXTURES)) + ".json"), "rb") as f:
            checkpoint = f.read()
        state = json.loads(checkpoint)["logical_state"]
        run.clock = int(state["transition"]["last_observed_at_ms"])
    else:
        prefix = last_version_prefix(data)
        checkpoint = as_the_last_version_wrote_it(prefix.last_checkpoint, data)
        run.clock, run.n = prefix.clock, prefix.n
    run.kernel = probe._CanonicalKernel()
    run.kernel.restore(checkpoint, [])
    assert run.kernel.checkpoint_candidate().checkpoint_bytes == checkpoint
    run.head = json.loads(checkpoint)["covered_transaction_head_digest"]
    run.signals = feature_host.SignalLog.from_checkpoint(json.loads(checkpoint)["logical_state"])
    run.last_checkpoint = checkpoint
    run.checkpoints.append((0, checkpoint))
    run.shadow = probe._CanonicalKernel()
    run.shadow.restore(checkpoint, [])
    return run


@settings(max_examples=LAST_VERSION_EXAMPLES, deadline=None,
          suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
@given(st.data())
def test_random_agent_loop_from_a_last_version_checkpoint_restores_alike_after_every_input(data):
    """Signals of one id and urgency that a checkpoint of the last version held keep its
    order through the escalations, patches, captures and restores after it: a kernel
    restored from the checkpoint after every input writes the next record and holds the
    live kernel's state after it, and the signal log finds them in that order."""
    BODIES.clear()
    run = last_version_run(data)
    drive_loop(data, run, data.draw(st.sampled_from([8, 20, 40])), hold=data.draw(st.integers(3, 12)))
    check_older_checkpoints(run, data)


# ---- every feature, with the loop's rules checked after every input ----

# `make soak` raises these too; the session's summary prints what the runs reached.
FEATURE_EXAMPLES = EXAMPLES


@settings(max_examples=FEATURE_EXAMPLES, deadline=None,
          suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
@given(st.data())
def test_random_agent_operations_reach_every_feature_and_keep_the_loop_rules(data):
    run = feature_host.play(data.draw(st.integers(0, 2 ** 32 - 1)), "agent", data.draw(st.sampled_from([10, 30, 60])))
    feature_host.check_replay(run)
