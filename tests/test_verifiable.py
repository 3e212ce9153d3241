"""verifiable_operation_json over the journal of a real operation: the record digests the
reports quote are recomputed here with hashlib from the record bytes."""

import base64
import hashlib
import json
import pathlib
import random
import runpy

import pytest

import _kernel

DEMO = runpy.run_path(str(pathlib.Path(__file__).resolve().parent.parent / "examples" / "demo_host.py"))
OP = DEMO["OPERATION"]


def canon(v):
    return json.dumps(v, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()


def sha(b):
    return "sha256:" + hashlib.sha256(b).hexdigest()


def run_operation():
    """The demo operation to its end; the journal and every published effect id."""
    host = DEMO["Host"]()
    host.send({"kind": "configure_operation", "config": DEMO["CONFIG"]})
    step = host.send({"kind": "start_operation",
                      "entry": {"kind": "agent", "task": {"goal": "Find the boiling point of water."}},
                      "initial_context": {}})
    effects = []
    while step["disposition"]["kind"] == "effects" and step["disposition"].get("effects"):
        [published] = step["disposition"]["effects"]
        effects.append((published["effect_id"], published["effect"]["kind"]))
        result = host.execute(dict(published["effect"]))
        step = host.send({"kind": "resolve_effect", "effect_id": published["effect_id"],
                          "outcome": {"status": "succeeded", "result": result}})
    assert host.kernel.lifecycle() == "completed"
    checkpoint = host.kernel.checkpoint_candidate().checkpoint_bytes
    text = lambda b: b.decode() if isinstance(b, bytes) else b
    return [text(b) for _, b in host.journal], effects, text(checkpoint)


JOURNAL, EFFECTS, CHECKPOINT = run_operation()
RECORDS = [json.loads(b) for b in JOURNAL]


def record_digest(rec):
    body = {k: v for k, v in rec.items() if k != "record_digest"}
    return sha(canon(body))


def ask(command, journal=JOURNAL, **kw):
    evidence = {"journal": journal}
    for key in ("session_logs", "checkpoints"):
        if key in kw:
            evidence[key] = kw.pop(key)
    return json.loads(_kernel.verifiable_operation_json(
        json.dumps({"command": command, "operation_id": kw.pop("op", OP), "evidence": evidence, **kw})))


def rules(report, segment=0):
    return {r["rule"]: (r["verdict"], r["detail"]) for r in report["validation"]["segments"][segment]["rules"]}


def test_the_fixture_digests_are_the_records_own():
    for rec in RECORDS:
        assert record_digest(rec) == rec["record_digest"]
        assert sha(base64.b64decode(rec["canonical_input"]["data"])) == rec["input_digest"]
    assert [k for _, k in EFFECTS] == ["call_provider", "execute_tools", "call_provider"]


def test_verify_passes_with_exact_texts():
    shuffled = list(JOURNAL)
    random.Random(7).shuffle(shuffled)
    report = ask("verify", shuffled)
    assert report["verdict"] == "pass"
    n = len(RECORDS)
    assert rules(report) == {
        "C1": ("pass", "%d record(s), genesis %s, every link verified" % (n, record_digest(RECORDS[0]))),
        "C2": ("pass", "%d unique input(s), 0 idempotent retry hit(s), no divergent duplicates" % n),
        "C3": ("pass", "re-planned %d record(s) from genesis; every durable record digest reproduced" % n),
        "C4": ("pass", "0 launch(es), every (task_id, attempt_id) pair unique, every spawn resolution names an "
                       "earlier step of this operation"),
    }
    assert report["validation"]["segments"][0]["hops"] == n
    text = _kernel.verifiable_operation_json(json.dumps({"command": "verify", "operation_id": OP,
                                                         "evidence": {"journal": JOURNAL}}))
    assert " " not in text.replace("C3's re-plan", "").split('"deferred"')[0]
    assert list(json.loads(text)) == ["command", "operation_id", "require_complete", "schema", "validation", "verdict"]


def test_damaged_journals():
    j = JOURNAL
    # A pruned prefix: the first record left has no head.
    pruned = ask("verify", j[2:])
    assert pruned["verdict"] == "fail"
    assert rules(pruned)["C1"] == ("fail", "transaction_conflict: record %s step 2 expects head %s, but the operation "
                                           "has no head" % (OP, RECORDS[1]["record_digest"]))
    # A duplicated record: one retry hit, a broken link, no re-plan.
    dup = rules(ask("verify", j[:3] + [j[2]] + j[3:]))
    assert dup["C2"][1].endswith("1 idempotent retry hit(s), no divergent duplicates")
    assert dup["C1"][0] == "fail"
    assert dup["C3"] == ("degraded", "C1 failed; a re-plan over a broken chain would only re-report that break")
    # A tampered record digest: a corrupted hop that fails C1 and keeps C3 from running.
    rec = dict(RECORDS[3])
    rec["record_digest"] = "sha256:" + "0" * 64
    tampered = ask("verify", j[:3] + [canon(rec).decode()] + j[4:])
    assert tampered["verdict"] == "fail"
    seg = tampered["validation"]["segments"][0]
    assert [(h["ordinal"], h["step_seq"]) for h in seg["degraded_hops"]] == [(3, 3)]
    assert seg["degraded_hops"][0]["reason"].startswith("record_corrupted: ")
    assert rules(tampered)["C1"][1].startswith(seg["degraded_hops"][0]["reason"])
    assert rules(tampered)["C3"] == ("degraded", "re-plan requires complete records; this segment has degraded hops")


def test_replay_inspect_and_fork():
    replay = ask("replay", at_step=2)
    assert (replay["verdict"], replay["at_step"], replay["compared_steps"], replay["first_divergence"]) == (
        "pass", "2", 3, None)
    whole = ask("replay")
    assert (whole["verdict"], whole["at_step"], whole["compared_steps"]) == ("pass", None, len(RECORDS))
    assert ask("replay", at_step=99)["first_divergence"] == "operation %s has no step 99" % OP

    inspect = ask("inspect", JOURNAL[::-1] + ["not a record"])
    assert inspect["evidence"] == {"checkpoints": None, "journal_records": len(RECORDS) + 1, "session_events": None}
    assert inspect["validation"]["unparseable_records"] == 1
    assert [(r["step_seq"], r["input_kind"], r["previous_record_digest"], r["record_digest"])
            for r in inspect["records"]] == [
        (str(i), json.loads(base64.b64decode(rec["canonical_input"]["data"]))["input"]["kind"],
         record_digest(RECORDS[i - 1]) if i else None, record_digest(rec)) for i, rec in enumerate(RECORDS)]

    fork = ask("fork", at_step=3)
    assert fork == {"at_step": "3", "operation_id": OP, "parent_input_id": RECORDS[3]["input_id"],
                    "parent_record_digest": record_digest(RECORDS[3]), "schema": "verifiable-fork/v2",
                    "source_records": 4}
    with pytest.raises(ValueError) as e:
        ask("fork", JOURNAL + ["[]"], at_step=3)
    assert e.value.args == ("journal evidence is incomplete or unparseable",)


def session_log():
    """What a host writes beside the run: one run, every provider attempt measured."""
    lines = [{"kind": "run_started", "route": {"route_id": "main"}}]
    for i, (effect_id, kind) in enumerate(EFFECTS):
        if kind != "call_provider":
            continue
        lines.append({"kind": "prompt_measured", "measurement": {"requestFingerprint": "fp-%d" % i}})
        lines.append({"kind": "provider_attempt", "effect_id": effect_id, "request_fingerprint": "fp-%d" % i,
                      "route": {"routeId": "main"}})
        lines.append({"kind": "llm_completed", "effect_id": effect_id, "invocation_id": effect_id})
    return [json.dumps(line) for line in lines]


def test_session_logs_beside_the_run():
    report = ask("verify", session_logs=[session_log()])
    checks = {r["rule"]: (r["verdict"], r["detail"]) for r in report["validation"]["cross_checks"]}
    assert checks["C6.1"] == ("pass", "2 attempt(s) verified \u2014 attempt\u2194journal effect correspondence holds "
                                      "across every stream")
    assert checks["C6.2"][0] == checks["C6.3"][0] == "pass"
    assert checks["C8"] == ("pass", "0 retried invocation(s) verified end-to-end, 2 first-try chain(s) closed")
    assert report["validation"]["session_events"] == len(session_log())
    assert report["verdict"] == "pass"
    # An attempt the journal never published fails the verdict.
    forged = session_log() + [json.dumps({"kind": "provider_attempt", "effect_id": OP + ":step:1:effect:7",
                                          "request_fingerprint": "fp-0", "route": {"route_id": "main"}})]
    report = ask("verify", session_logs=[forged])
    assert report["verdict"] == "fail"
    # The kernel's own checkpoint anchors, strict replay included; with session logs and a
    # checkpoint the evidence is complete.
    report = ask("verify", session_logs=[session_log()], checkpoints=[CHECKPOINT], strict=True, require_complete=True)
    assert [(r["rule"], r["verdict"]) for r in report["validation"]["checkpoint_checks"]] == [("C5a", "pass"),
                                                                                             ("C5b", "pass")]
    assert "strict replay reproduces the captured state digest" in report["validation"]["checkpoint_checks"][0]["detail"]
    assert report["validation"]["checkpoints"] == 1 and len(report["validation"]["deferred"]) == 1
    assert report["verdict"] == "pass"
    # A checkpoint string that does not decode leaves the verdict unavailable.
    report = ask("verify", checkpoints=["{}"])
    assert report["validation"]["checkpoint_checks"][0]["rule"] == "C5a"
    assert report["validation"]["unparseable_checkpoints"] == 1
    assert report["verdict"] == "unavailable"


def test_errors_and_hostile_input():
    with pytest.raises(TypeError):
        _kernel.verifiable_operation_json(b"{}")
    with pytest.raises(ValueError) as e:
        _kernel.verifiable_operation_json("{}")
    assert e.value.args == ("invalid verifiable request: missing field `operation_id` at line 1 column 2",)
    assert _kernel.verifiable_operation_json.__text_signature__ == "(request)"
    assert _kernel.verifiable_operation_json.__doc__.startswith("Bridge of the verifiable runtime")
    request = json.dumps({"command": "verify", "operation_id": OP, "evidence": {"journal": JOURNAL[:3]}})
    rng = random.Random(3)
    for cut in range(0, len(request), 97):
        try:
            _kernel.verifiable_operation_json(request[:cut])
        except ValueError:
            pass
    for _ in range(200):
        chars = list(request)
        for _ in range(3):
            chars[rng.randrange(len(chars))] = rng.choice('{}[]",:0\\ a')
        try:
            assert isinstance(_kernel.verifiable_operation_json("".join(chars)), str)
        except ValueError:
            pass
    with pytest.raises(ValueError, match="recursion limit exceeded"):
        _kernel.verifiable_operation_json('{"command":"verify","operation_id":"o","x":' + "[" * 10**6 + "]" * 10**6 + "}")
    big = ask("verify", ['{"operation_id":"o","step_seq":"18446744073709551615"}'], op="o")
    assert big["validation"]["segments"][0]["degraded_hops"][0]["step_seq"] == 18446744073709551615
    # A step beyond u64 is no step; a number beyond any float does not parse at all.
    huge = ask("verify", ['{"operation_id":"o","step_seq":1' + "0" * 30 + '}',
                          '{"operation_id":"o","step_seq":1' + "0" * 400 + '}'], op="o")["validation"]
    assert [h["step_seq"] for h in huge["segments"][0]["degraded_hops"]] == [None]
    assert huge["unparseable_records"] == 1


def test_a_checkpoint_without_input_digests_still_anchors_under_strict_replay():
    """A checkpoint written before the index kept each accepted input's digest: strict
    replay leaves out the digests it does not carry, so the state digests compare."""
    from test_restore_checkpoint import reseal_checkpoint
    body = json.loads(CHECKPOINT)
    for accepted in body["logical_state"]["transition"]["accepted_inputs"]:
        del accepted["input_digest"]
    old = reseal_checkpoint(body).decode()
    report = ask("verify", checkpoints=[old], strict=True)
    assert [(r["rule"], r["verdict"]) for r in report["validation"]["checkpoint_checks"]] == [("C5a", "pass"),
                                                                                             ("C5b", "pass")]
    assert "strict replay reproduces the captured state digest" in report["validation"]["checkpoint_checks"][0]["detail"]
