"""The agent loop where its parts meet: a turn continues only once everything it published
for itself is answered, a tools outcome answers exactly its batch, renewals carry whole
units and pending notices, and the smaller rules around them (a collapsed handle read
back, the last tool-less call, a reported prompt size, residency changes, a signal-policy
patch)."""
import json

import pytest

import _kernel_probe as probe
from test_driver_resolve import CONFIG, Loop, call, completed, failed, inline, only_effect, resolve, tools_result
from test_random_host import check_prompt_well_formed, faces

TOOLS = [{"name": "search", "description": "find things", "parameters": {"type": "object"}},
         {"name": "write", "description": "write things", "parameters": {"type": "object"}}]
SUPPORTED = ["call_provider", "execute_tools", "load_payload", "query_memory", "persist_memory", "request_approval",
             "archive_page_out"]
MEMORY = dict(CONFIG, host_effect_support={"supported": SUPPORTED}, tool_catalog=TOOLS,
              memory_access={"binding_id": "mem", "capabilities": {"read": True, "write": True}},
              memory_policy={"retrieval_top_k": 5},
              feature_policy={"stable_core_tool_ids": ["search", "write"], "memory_enabled": True})
ASK_WRITE = dict(MEMORY, governance_policy={"rules": [{"tool_pattern": "write", "action": "ask_user"}]})


def control(command):
    return {"kind": "host_control", "command": command}


def signal(n, urgency, payload=None):
    return {"kind": "deliver_external_event", "event": {
        "kind": "deliver_signal", "delivery_id": "d%d" % n, "attempt": 1,
        "signal": {"signal_id": "s%d" % n, "payload": payload or "signal %d" % n, "urgency": urgency}}}


def recalls(*items):
    return {"status": "succeeded", "result": {"kind": "memory_queried", "recalls": [
        {"record_ref": ref, "name": ref, "kind": "project", "content": text, "recall_count": "0", "pinned": False}
        for ref, text in items]}}


def effects(step):
    return step["disposition"].get("effects", [])


def kinds(step):
    return [e["effect"]["kind"] for e in effects(step)]


def by_kind(step, kind):
    [effect] = [e for e in effects(step) if e["effect"]["kind"] == kind]
    return effect


def turns(provider):
    return provider["effect"]["context"]["turns"]


def prompt_texts(provider):
    """The contents of every turn of the prompt, the task-state turn (which carries the
    pending notices) last."""
    context = provider["effect"]["context"]
    texts = [t["content"] for t in context["turns"]]
    if "state_turn" in context:
        texts.append(context["state_turn"]["content"])
    return texts


def running(config=MEMORY):
    loop = Loop(config, probe._CanonicalKernel())
    return loop, only_effect(loop.start())


# ---- one rule for the turn's continuation ----

SIDE_EFFECT_ANSWERS = [
    pytest.param(recalls(("r1", "use blue-green")), "[MEMORY record_ref=r1 kind=project] use blue-green", id="recalled"),
    pytest.param(failed("storage_unavailable", "down"), None, id="failed"),
]


@pytest.mark.parametrize("answer, recalled", SIDE_EFFECT_ANSWERS)
def test_a_memory_answer_during_an_approval_leaves_the_approval_wait_to_the_user(answer, recalled):
    loop, first = running(ASK_WRITE)
    step = loop.step(resolve(first["effect_id"], completed(
        "", [call("m1", "memory", {"query": "notes"}), call("w1", "write")], "tool_use")))
    assert sorted(kinds(step)) == ["query_memory", "request_approval"]
    approval = by_kind(step, "request_approval")
    step = loop.step(resolve(by_kind(step, "query_memory")["effect_id"], answer))
    # The approval is still outstanding: nothing is published for the turn.
    assert effects(step) == []
    assert loop.kernel.lifecycle() == "running"
    step = loop.step(resolve(approval["effect_id"], {"status": "succeeded", "result": {
        "kind": "approval", "approved_call_ids": ["w1"], "denied_call_ids": []}}))
    batch = only_effect(step)
    assert batch["effect"]["kind"] == "execute_tools"
    assert [c["call_id"] for c in batch["effect"]["calls"]] == ["w1"]
    provider = only_effect(loop.step(resolve(batch["effect_id"], tools_result(inline("w1", "written")))))
    assert provider["effect"]["kind"] == "call_provider"
    contents = [t["content"] for t in turns(provider)]
    assert "written" in contents
    if recalled:
        assert recalled in contents
    check_prompt_well_formed(provider)


@pytest.mark.parametrize("answer, recalled", SIDE_EFFECT_ANSWERS)
def test_an_approval_answered_first_leaves_the_continuation_to_the_memory_answer(answer, recalled):
    loop, first = running(ASK_WRITE)
    step = loop.step(resolve(first["effect_id"], completed(
        "", [call("m1", "memory", {"query": "notes"}), call("w1", "write")], "tool_use")))
    query = by_kind(step, "query_memory")
    step = loop.step(resolve(by_kind(step, "request_approval")["effect_id"], {"status": "succeeded", "result": {
        "kind": "approval", "approved_call_ids": [], "denied_call_ids": ["w1"]}}))
    # The denial answers w1, but the memory query still holds the turn.
    assert effects(step) == []
    provider = only_effect(loop.step(resolve(query["effect_id"], answer)))
    assert provider["effect"]["kind"] == "call_provider"
    if recalled:
        assert recalled in [t["content"] for t in turns(provider)]
    check_prompt_well_formed(provider)


def test_a_memory_call_beside_a_refused_tool_holds_the_next_provider_call_for_the_recall():
    loop, first = running()
    step = loop.step(resolve(first["effect_id"], completed(
        "", [call("m1", "memory", {"query": "notes"}), call("x1", "nope")], "tool_use")))
    # The refused call is answered at once, but the turn waits for the recall.
    assert kinds(step) == ["query_memory"]
    provider = only_effect(loop.step(resolve(only_effect(step)["effect_id"], recalls(("r1", "the recall")))))
    assert provider["effect"]["kind"] == "call_provider"
    assert "[MEMORY record_ref=r1 kind=project] the recall" in [t["content"] for t in turns(provider)]
    check_prompt_well_formed(provider)


# ---- a failed page-out releases nothing ----

FETCH = {"name": "fetch", "description": "fetch things", "parameters": {"type": "object"}}
NO_ARCHIVE = dict(MEMORY, tool_catalog=TOOLS + [FETCH],
                  host_effect_support={"supported": [s for s in SUPPORTED if s != "archive_page_out"]},
                  feature_policy={"stable_core_tool_ids": ["search", "write", "fetch"], "memory_enabled": True},
                  execution_policy={"max_context_tokens": 1500, "max_turns": 40},
                  governance_policy={"rules": [{"tool_pattern": "fetch", "action": "deny"},
                                               {"tool_pattern": "write", "action": "ask_user"}]})
DENIED_BY_USER = {"status": "succeeded", "result": {"kind": "approval", "approved_call_ids": [],
                                                    "denied_call_ids": ["w1"]}}


def pressed(config, rounds, second, answer_first):
    """`rounds` tool rounds with long results, then a long answer with a memory call beside
    `second`; the step that answers the second call (after the user's answer when it asks
    one)."""
    loop, provider = running(config)
    for n in range(rounds):
        batch = only_effect(loop.step(resolve(provider["effect_id"], completed(
            "", [call("s%d" % n, "search", {"q": n})], "tool_use"))))
        provider = only_effect(loop.step(resolve(batch["effect_id"], tools_result(
            inline("s%d" % n, " ".join("w%d-%d" % (n, i) for i in range(120)))))))
    # The model's long narration is what the step's compaction finds too much.
    step = loop.step(resolve(provider["effect_id"], completed(
        " ".join("n%d" % i for i in range(150)), [call("m1", "memory", {"query": "notes"}), second], "tool_use")))
    if answer_first is not None:
        step = loop.step(resolve(by_kind(step, "request_approval")["effect_id"], answer_first))
    return loop, step


@pytest.mark.parametrize("second, answer_first", [
    pytest.param(call("f1", "fetch"), None, id="denied-by-governance"),
    pytest.param(call("x1", "nope"), None, id="unknown-tool"),
    pytest.param(call("w1", "write"), DENIED_BY_USER, id="denied-by-the-user"),
])
def test_a_page_out_the_host_cannot_take_leaves_the_turn_waiting_for_its_recall(second, answer_first):
    for rounds in range(8):
        loop, step = pressed(NO_ARCHIVE, rounds, second, answer_first)
        if any(o["kind"] == "page_out_archive_failed" for o in step["observations"]):
            break
    else:
        pytest.fail("no compaction wanted to archive")
    # The recall is still out: the turn's next provider call waits for it.
    assert "call_provider" not in kinds(step)
    pending = [e["effect"]["kind"] for e in json.loads(loop.kernel.pending_effects_json())]
    assert pending == ["query_memory"]
    query = pending_effect(loop, "query_memory")
    provider = only_effect(loop.step(resolve(query["effect_id"], recalls(("r1", "the recall")))))
    assert provider["effect"]["kind"] == "call_provider"
    assert "[MEMORY record_ref=r1 kind=project] the recall" in [t["content"] for t in turns(provider)]
    check_units_whole(provider)


# ---- side-effect answers join the history after the turn's tool results ----

def pending_effect(loop, kind):
    [effect] = [e for e in json.loads(loop.kernel.pending_effects_json()) if e["effect"]["kind"] == kind]
    return effect


def check_units_whole(provider):
    """Every assistant message with tool calls is followed directly by the results of all its
    calls, and every result directly follows its call's message or another of its results."""
    ts = turns(provider)
    for i, t in enumerate(ts):
        if t["role"] == "assistant" and t.get("tool_calls"):
            calls = {c["call_id"] for c in t["tool_calls"]}
            following = [u.get("tool_call_id") for u in ts[i + 1:i + 1 + len(calls)]]
            assert set(following) == calls, (calls, ts[i + 1:i + 1 + len(calls)])
        if t.get("tool_call_id"):
            assert i > 0 and (ts[i - 1].get("tool_call_id") or ts[i - 1].get("tool_calls")), ts[i - 1]
    check_prompt_well_formed(provider)


EXTERNAL_PAYLOAD = dict(MEMORY, payload_policy={"inline_threshold_bytes": 8, "preview_bytes": 4})
BODY = "the whole body"
BODY_DIGEST = "sha256:" + __import__("hashlib").sha256(BODY.encode()).hexdigest()


def loaded(handle):
    return {"status": "succeeded", "result": {"kind": "payload_loaded", "handle_id": handle, "payload": {
        "content": BODY, "digest": BODY_DIGEST, "original_size": str(len(BODY))}}}


def with_external_result(loop, provider):
    """A tool round whose result is kept outside the context; the provider call after it."""
    batch = only_effect(loop.step(resolve(provider["effect_id"], completed("", [call("e1")], "tool_use"))))
    return only_effect(loop.step(resolve(batch["effect_id"], tools_result({
        "kind": "external", "call_id": "e1", "payload_ref": "store://e1", "digest": BODY_DIGEST,
        "original_size": str(len(BODY)), "preview": "the ", "is_error": False, "disposition": "recoverable"}))))


MEMORY_TEXT = "[MEMORY record_ref=r1 kind=project] use blue-green"
PAYLOAD_TEXT = "[PAYLOAD handle_id=e1]\n" + BODY


# The answers in the order they arrive; the held messages join in the order the turn
# published their effects (the memory query before the page-in), after the search result.
@pytest.mark.parametrize("arrivals", [
    ["query_memory"],
    ["load_payload"],
    ["query_memory", "load_payload"],
    ["load_payload", "query_memory"],
])
@pytest.mark.parametrize("loop_class", [Loop, "twin"], ids=["live", "restored-after-every-input"])
def test_side_effect_answers_join_the_history_after_every_result_of_their_turn(arrivals, loop_class):
    config = EXTERNAL_PAYLOAD
    loop = TwinLoop(config) if loop_class == "twin" else Loop(config, probe._CanonicalKernel())
    provider = with_external_result(loop, only_effect(loop.start()))
    calls = []
    if "query_memory" in arrivals:
        calls.append(call("m1", "memory", {"query": "notes"}))
    if "load_payload" in arrivals:
        calls.append(call("r1", "read_result", {"call_id": "e1"}))
    step = loop.step(resolve(provider["effect_id"], completed("", calls + [call("c1")], "tool_use")))
    # The turn's own batch waits for the answers.
    assert sorted(kinds(step)) == sorted(arrivals)
    for n, kind in enumerate(arrivals):
        effect = pending_effect(loop, kind)
        step = loop.step(resolve(effect["effect_id"],
                                 recalls(("r1", "use blue-green")) if kind == "query_memory" else loaded("e1")))
    batch = only_effect(step)
    assert batch["effect"]["kind"] == "execute_tools"
    assert [c["call_id"] for c in batch["effect"]["calls"]] == ["c1"]
    provider = only_effect(loop.step(resolve(batch["effect_id"], tools_result(inline("c1", "found")))))
    assert provider["effect"]["kind"] == "call_provider"
    check_units_whole(provider)
    contents = [t["content"] for t in turns(provider)]
    held = [t for t in (MEMORY_TEXT, PAYLOAD_TEXT) if t in contents]
    assert len(held) == len(arrivals)
    at = contents.index(held[0])
    assert contents[at - 1] == "found"
    assert contents[at:at + len(held)] == held


def test_compactions_in_the_step_that_joins_a_recall_keep_the_turn_whole():
    """The recall joins after the search result: whatever the step's compaction removes or
    keeps, the turn's message and its results stay one unit."""
    compacted = []
    for rounds in range(8):
        loop, step = pressed(NO_ARCHIVE, rounds, call("c1"), None)
        step = loop.step(resolve(by_kind(step, "query_memory")["effect_id"], recalls(("r1", "the recall"))))
        batch = only_effect(step)
        step = loop.step(resolve(batch["effect_id"], tools_result(inline("c1", " ".join("x%d" % i for i in range(200))))))
        compacted += [o["action"] for o in step["observations"] if o["kind"] == "compressed"]
        check_units_whole(only_effect(step))
    assert "auto_compact" in compacted and "context_collapse" in compacted


# ---- a tools outcome answers its batch ----

@pytest.mark.parametrize("results, message", [
    ([inline("s1"), inline("s9")], "the tools outcome of effect {e} answers call s9, which that effect did not publish"),
    ([inline("s1"), inline("s2"), inline("s1")], "the tools outcome of effect {e} answers call s1 twice"),
    ([inline("s2")], "the tools outcome of effect {e} has no result for call s1, which that effect published"),
    ([], "the tools outcome of effect {e} has no result for call s1, which that effect published"),
])
def test_a_tools_outcome_that_does_not_answer_its_batch_is_refused(results, message):
    loop, first = running()
    batch = only_effect(loop.step(resolve(first["effect_id"], completed("", [call("s1"), call("s2")], "tool_use"))))
    before = probe.kernel_copy(loop.kernel)
    f = loop.refused(resolve(batch["effect_id"], tools_result(*results)))
    assert f == {"code": "unexpected_effect_outcome", "message": message.format(e=batch["effect_id"])}
    assert probe.kernel_state_equal(loop.kernel, before)


def test_a_fatal_result_leaves_the_missing_results_to_the_kernel():
    loop, first = running()
    batch = only_effect(loop.step(resolve(first["effect_id"], completed("", [call("s1"), call("s2")], "tool_use"))))
    provider = only_effect(loop.step(resolve(batch["effect_id"], tools_result(
        inline("s1", "broke", is_error=True, disposition="fatal")))))
    assert provider["effect"]["kind"] == "call_provider"
    check_prompt_well_formed(provider)


# ---- the last, tool-less call ----

@pytest.mark.parametrize("name", ["search", "memory", "update_plan"])
def test_the_last_call_after_a_limit_ends_the_root_whatever_tool_the_answer_names(name):
    loop, first = running(dict(MEMORY, execution_policy={"max_turns": 1}))
    batch = only_effect(loop.step(resolve(first["effect_id"], completed("", [call("s1")], "tool_use"))))
    last = only_effect(loop.step(resolve(batch["effect_id"], tools_result(inline("s1")))))
    assert last["effect"]["kind"] == "call_provider"
    assert last["effect"].get("tools", []) == []
    step = loop.step(resolve(last["effect_id"], completed("", [call("z1", name, {"query": "q"})], "tool_use")))
    assert step["disposition"]["kind"] == "terminal"
    assert step["disposition"]["terminal"]["result"]["termination"] == "max_turns"


# ---- residency of a new external result ----

def test_a_new_external_result_has_no_previous_residency():
    loop, first = running(dict(MEMORY, payload_policy={"inline_threshold_bytes": 64, "preview_bytes": 16}))
    batch = only_effect(loop.step(resolve(first["effect_id"], completed("", [call("s1")], "tool_use"))))
    step = loop.step(resolve(batch["effect_id"], tools_result({
        "kind": "external", "call_id": "s1", "payload_ref": "store://s1", "digest": "sha256:" + "a" * 64,
        "original_size": "100", "preview": "short preview", "is_error": False, "disposition": "recoverable"})))
    changed = [o for o in step["observations"] if o["kind"] == "payload_residency_changed"]
    assert len(changed) == 1
    assert "from" not in changed[0]
    assert changed[0]["to"] == "external"


# ---- a signal-policy patch keeps the queued signals ----

# Of two normal signals the one delivered first is released first.
@pytest.mark.parametrize("queue_max, carried, dropped", [(8, ["s1", "s2"], []), (1, ["s1"], ["s2"])])
def test_a_signal_policy_patch_moves_the_queued_signals_to_the_new_queue(queue_max, carried, dropped):
    loop, first = running()
    for n in (1, 2):
        step = loop.step(signal(n, "normal"))
        assert step["observations"][-1]["disposition"] == "queue"
    step = loop.step(control({"kind": "apply_policy_patch", "expected_revision": "0", "patch": {
        "kind": "replace_signal_policy", "policy": {"queue_max": queue_max, "deadline_escalation": False}}}))
    gone = [o["signal_id"] for o in step["observations"] if o["kind"] == "signal_expired"]
    assert gone == dropped
    batch = only_effect(loop.step(resolve(first["effect_id"], completed("", [call("s1")], "tool_use"))))
    provider = only_effect(loop.step(resolve(batch["effect_id"], tools_result(inline("s1")))))
    texts = prompt_texts(provider)
    for n in ("s1", "s2"):
        wanted = "[SIGNAL] signal %s" % n[1:]
        assert any(wanted in t for t in texts) == (n in carried), (n, texts)


# ---- provider-reported prompt sizes ----

def test_a_reported_prompt_size_counts_until_a_compaction_changes_the_history():
    loop, provider = running(dict(MEMORY, execution_policy={"max_context_tokens": 2000},
                                  payload_policy={"inline_threshold_bytes": 100000, "preview_bytes": 64}))
    words = " ".join("w%d" % i for i in range(150))
    for n in range(5):
        # The fourth answer reports a prompt above the micro-compaction threshold.
        report = {"observed_input_tokens": 1700} if n == 3 else {}
        batch = only_effect(loop.step(resolve(provider["effect_id"], completed(
            "", [call("s%d" % n, "search", {"q": n})], "tool_use", **report))))
        step = loop.step(resolve(batch["effect_id"], tools_result(inline("s%d" % n, words if n < 4 else "ok"))))
        compressed = [o["action"] for o in step["observations"] if o["kind"] == "compressed"]
        # After the compaction the kernel's own, lower measure holds.
        assert compressed == (["micro_compact"] if n == 3 else []), n
        provider = only_effect(step)


# ---- a collapsed handle read back ----

def test_read_result_of_a_collapsed_handle_makes_it_resident_with_no_host_effect():
    loop, provider = running(dict(MEMORY, execution_policy={"max_context_tokens": 20000, "max_turns": 20}))
    for n in range(6):
        report = {"observed_input_tokens": 18500} if n == 5 else {}
        batch = only_effect(loop.step(resolve(provider["effect_id"], completed(
            "", [call("s%d" % n, "search", {"q": n})], "tool_use", **report))))
        provider = only_effect(loop.step(resolve(batch["effect_id"], tools_result(inline("s%d" % n, "out %d" % n)))))
    assert any("Call the read_result tool with call_id \"s0\"" in t["content"] for t in turns(provider))
    step = loop.step(resolve(provider["effect_id"], completed("", [call("r1", "read_result", {"call_id": "s0"})])))
    changed = [o for o in step["observations"] if o["kind"] == "payload_residency_changed"]
    assert changed == [{"kind": "payload_residency_changed", "turn": changed[0]["turn"], "handle_id": "s0",
                        "from": "collapsed", "to": "resident", "original_size": len("out 0")}]
    provider = only_effect(step)
    assert provider["effect"]["kind"] == "call_provider"
    contents = [t["content"] for t in turns(provider)]
    assert "page-in requested" in contents
    assert "out 0" in contents


# ---- restore reproduces the live kernel ----

class TwinLoop(Loop):
    """A loop that, after every commit, restores a fresh kernel from the checkpoint alone:
    it shows the same faces and writes the same record for the next input."""

    def __init__(self, config):
        self.twin = None
        super().__init__(config, probe._CanonicalKernel())

    def step(self, payload):
        twin = self.twin
        text = json.dumps({"operation_id": "op", "input_id": "i%d" % (self.n + 1), "observed_at_ms": str(11 + self.n),
                           "input": payload})
        step = super().step(payload)
        if twin is not None:
            p = twin.prepare(text)
            assert p.status == "prepared", p.fault_json
            assert p.record_bytes == self.last.record_bytes
        self.twin = probe._CanonicalKernel()
        self.twin.restore(self.kernel.checkpoint_candidate().checkpoint_bytes, [])
        assert faces(self.twin) == faces(self.kernel)
        return step


DURABLE = {"blocks": [{"type": "text", "text": "the durable form"}]}
WINDOW = dict(MEMORY, execution_policy={"max_context_tokens": 1500, "max_turns": 40},
              payload_policy={"inline_threshold_bytes": 1000000, "preview_bytes": 16})


def durable_result(call_id, output, blocks):
    return {"kind": "inline", "call_id": call_id, "result": {
        "output": output, "is_error": False, "disposition": "recoverable", "durable_content": {"blocks": blocks}}}


def external_result(call_id):
    return {"kind": "external", "call_id": call_id, "payload_ref": "store://" + call_id,
            "digest": "sha256:" + "b" * 64, "original_size": "2000000", "preview": "p " + call_id,
            "is_error": False, "disposition": "recoverable"}


@pytest.mark.parametrize("result", [
    lambda n: inline("s%d" % n, " ".join("w%d" % i for i in range(120))),
    lambda n: durable_result("s%d" % n, "shown %d" % n, [{"type": "text", "text": "durable " * 60}]),
    lambda n: durable_result("s%d" % n, "same %d" % n, [{"type": "text", "text": "same %d" % n}]),
    lambda n: external_result("s%d" % n) if n % 2 else inline("s%d" % n, " ".join("w%d" % i for i in range(300))),
], ids=["plain", "durable", "durable-same-text", "external-compacted"])
def test_a_kernel_restored_from_any_checkpoint_continues_as_the_live_one(result):
    """Tool results of every form, micro-compacted and paged out in a small window."""
    loop = TwinLoop(WINDOW)
    provider = only_effect(loop.start())
    for n in range(14):
        if provider is None:
            break
        batch = only_effect(loop.step(resolve(provider["effect_id"], completed(
            "", [call("s%d" % n, "search", {"q": n})], "tool_use"))))
        step = loop.step(resolve(batch["effect_id"], tools_result(result(n))))
        while True:
            page_outs = [e for e in effects(step) if e["effect"]["kind"] == "archive_page_out"]
            if not page_outs:
                break
            e = page_outs[0]
            p = e["effect"]["payload"]
            step = loop.step(resolve(e["effect_id"], {"status": "succeeded", "result": {
                "kind": "page_out_archived", "receipt": {
                    "handle_id": e["effect"]["handle_id"], "payload_ref": "store://po", "digest": p["digest"],
                    "original_size": p["original_size"]}}}))
        provider = next((e for e in effects(step) if e["effect"]["kind"] == "call_provider"), None)


def test_a_critical_signal_during_a_page_out_waits_for_the_held_provider_call():
    loop, provider = running(dict(WINDOW))
    for n in range(14):
        batch = only_effect(loop.step(resolve(provider["effect_id"], completed(
            "", [call("s%d" % n, "search", {"q": n})], "tool_use"))))
        step = loop.step(resolve(batch["effect_id"], tools_result(inline("s%d" % n, " ".join("w%d" % i for i in range(300))))))
        if kinds(step) == ["archive_page_out"]:
            break
        provider = only_effect(step)
    else:
        pytest.fail("no page-out held a provider call")
    page_out = only_effect(step)
    step = loop.step(signal(1, "critical", "stop now"))
    assert step["observations"][-1]["disposition"] == "interrupt_now"
    # The page-out holds the turn's provider call: the interrupt waits for it.
    assert effects(step) == []
    p = page_out["effect"]["payload"]
    provider = only_effect(loop.step(resolve(page_out["effect_id"], {"status": "succeeded", "result": {
        "kind": "page_out_archived", "receipt": {"handle_id": page_out["effect"]["handle_id"],
                                                 "payload_ref": "store://po", "digest": p["digest"],
                                                 "original_size": p["original_size"]}}})))
    assert provider["effect"]["kind"] == "call_provider"
    assert any("[INTERRUPT] stop now" in t for t in prompt_texts(provider))
    # The model's next batch is answered normally.
    batch = only_effect(loop.step(resolve(provider["effect_id"], completed("", [call("z1")], "tool_use"))))
    assert batch["effect"]["kind"] == "execute_tools"
    step = loop.step(resolve(batch["effect_id"], tools_result(inline("z1"))))
    assert "call_provider" in kinds(step)
