# evolution_validate_json against bundles whose digests are computed here, with hashlib
# over compact JSON in field order, independently of the code under test.
import hashlib
import json
import random

import pytest

import _kernel as k

PASS = '{"schema":"evolution-report/v1","verdict":"pass","violations":[]}'
DOC = "Bridge of the evolution runtime; the native core remains the single authority of the E1\u2013E8 validation."
KEYS = ["execution_input", "context_state", "context_policy", "context_plan", "rendered_snapshot",
        "prompt_measurement", "provider_route"]


def H(value):
    text = json.dumps(value, separators=(",", ":"), ensure_ascii=False)
    return "sha256:" + hashlib.sha256(text.encode()).hexdigest()


def D(n):
    return "sha256:%064x" % n


def version(parents=(), scope="s", payload=None, kind="skill"):
    m = {"kind": kind, "payload_digest": payload or D(10), "parents": list(parents),
         "toolchain_digest": D(11), "scope": scope}
    return {"digest": H(m), "manifest": m}


def aset(*digests, kind="skill"):
    arts = [{"kind": kind, "digest": d} for d in digests]
    return {"digest": H(arts), "artifacts": arts}


def proposal(base, cand, constraints=()):
    body = {"base_artifact_set": base, "candidate_artifact_set": cand, "objective": "o",
            "change_manifest": D(12), "proposer": "p", "constraints": list(constraints)}
    return {"digest": H(body), **body}


def binding(op, ev, cache=None):
    fields = dict(zip(KEYS, ev))
    b = {"digest": H({"operation_id": op, **fields, "cache_prefix": cache}), "operation_id": op, **fields}
    if cache is not None:
        b["cache_prefix"] = cache
    return b


def run(prop, ops, contexts, evidence, baseline=None, candidate=None):
    body = {"proposal": prop["digest"],
            "baseline_artifact_set": baseline or prop["base_artifact_set"],
            "candidate_artifact_set": candidate or prop["candidate_artifact_set"],
            "evaluator": D(13), "dataset": D(14), "operation_ids": ops, "contexts": contexts,
            "evidence_refs": evidence}
    return {"digest": H(body), **body}


def fact(run_digest, metrics=None, gates=None, replay=True):
    body = {"evaluation": run_digest,
            "metrics": [{"name": "acc", "baseline": "0.5", "candidate": "0.8", "improved": True}]
            if metrics is None else metrics,
            "gates": [{"name": "g", "required": True, "passed": True}] if gates is None else gates,
            "replay_passed": replay}
    return {"digest": H(body), **body}


def decision(prop_digest, facts, outcome, selected):
    body = {"proposal": prop_digest, "evaluation_facts": facts, "policy": D(15), "outcome": outcome,
            "selected_artifact_set": selected}
    return {"digest": H(body), **body}


def activation(op, set_digest, decision_digest):
    return {"digest": H([op, set_digest, decision_digest]), "operation_id": op, "artifact_set": set_digest,
            "promotion_decision": decision_digest}


EV = [D(20 + i) for i in range(7)]
CACHE = D(30)


def world():
    w = {}
    w["v1"] = version()
    w["v2"] = version(parents=[w["v1"]["digest"]])
    w["base"] = aset(w["v1"]["digest"])
    w["cand"] = aset(w["v2"]["digest"])
    w["prop"] = proposal(w["base"]["digest"], w["cand"]["digest"], ["c1", "c2"])
    w["bind"] = binding("op-1", EV, CACHE)
    w["run"] = run(w["prop"], ["op-1"], [w["bind"]], EV + [CACHE])
    w["fact"] = fact(w["run"]["digest"])
    w["dec"] = decision(w["prop"]["digest"], [w["fact"]["digest"]], "promote", w["cand"]["digest"])
    w["act"] = activation("op-1", w["cand"]["digest"], w["dec"]["digest"])
    return w


def bundle(w, **lists):
    b = {"artifacts": [w["v1"], w["v2"]], "artifact_sets": [w["base"], w["cand"]], "proposals": [w["prop"]],
         "evaluations": [w["run"]], "facts": [w["fact"]], "decisions": [w["dec"]], "activations": [w["act"]]}
    b.update(lists)
    return b


def violations(b):
    report = json.loads(k.evolution_validate_json(json.dumps(b)))
    assert report["verdict"] == ("pass" if not report["violations"] else "fail")
    return [(v["code"], v["detail"]) for v in report["violations"]]


def flip(d):
    return d[:-1] + ("0" if d[-1] != "0" else "1")


def test_function_face():
    f = k.evolution_validate_json
    assert f.__text_signature__ == "(request)"
    assert f.__doc__ == DOC
    with pytest.raises(TypeError):
        f(b"{}")
    with pytest.raises(ValueError) as e:
        f("{}")
    assert e.value.args == ("invalid evolution bundle: missing field `artifacts` at line 1 column 2",)


def test_sound_bundle_passes_in_every_form():
    w = world()
    b = bundle(w)
    text = json.dumps(b)
    assert k.evolution_validate_json(text) == PASS
    assert k.evolution_validate_json(text) == k.evolution_validate_json(text)
    # Upper-case hex digits are held lower-cased before any rule looks at them.
    upper = json.loads(text)
    upper["artifacts"][1]["manifest"]["parents"] = [w["v1"]["digest"].upper().replace("SHA256:", "sha256:")]
    upper["activations"][0]["digest"] = w["act"]["digest"].upper().replace("SHA256:", "sha256:")
    assert k.evolution_validate_json(json.dumps(upper)) == PASS
    # Array forms of every record, and extra keys, give the same report.
    arrays = {
        "artifacts": [[v["digest"], [v["manifest"][f] for f in ("kind", "payload_digest", "parents",
                                                                 "toolchain_digest", "scope")]]
                      for v in b["artifacts"]],
        "artifact_sets": [[s["digest"], [[r["kind"], r["digest"]] for r in s["artifacts"]]] for s in b["artifact_sets"]],
        "activations": [[a["digest"], a["operation_id"], a["artifact_set"], a["promotion_decision"]]
                        for a in b["activations"]],
        "evaluations": [dict(r, contexts=[[c["digest"], c["operation_id"], *[c[x] for x in KEYS], c["cache_prefix"]]
                                          for c in r["contexts"]], note={"x": [None]}) for r in b["evaluations"]],
    }
    assert k.evolution_validate_json(json.dumps(dict(b, **arrays, extra=[1, {"a": None}]))) == PASS
    seven = [b[key] for key in ("artifacts", "artifact_sets", "proposals", "evaluations", "facts", "decisions",
                                "activations")]
    assert k.evolution_validate_json(json.dumps(seven)) == PASS


def test_one_digit_mutations():
    w = world()
    act = dict(w["act"], digest=flip(w["act"]["digest"]))
    assert violations(bundle(w, activations=[act])) == [("E1", f"activation {act['digest']} digest mismatch")]
    bad = dict(w["bind"], digest=flip(w["bind"]["digest"]))
    r = dict(w["run"], contexts=[bad])
    assert violations(bundle(w, evaluations=[r])) == [
        ("E1", f"evaluation {r['digest']} digest mismatch"),
        ("E1", f"evaluation context {bad['digest']} digest mismatch"),
    ]


def test_hashed_forms_keep_list_order():
    w = world()
    p = dict(w["prop"], constraints=["c2", "c1"])
    assert violations(bundle(w, proposals=[p])) == [("E1", f"proposal {p['digest']} digest mismatch")]
    two = aset(w["v1"]["digest"], w["v2"]["digest"])
    swapped = dict(two, artifacts=list(reversed(two["artifacts"])))
    assert violations(bundle(w, artifact_sets=[w["base"], w["cand"], swapped])) == [
        ("E1", f"artifact set {two['digest']} digest mismatch")]


def scenario_lineage():
    w = world()
    a_d, b_d = D(100), D(101)
    # a and b name each other; c leads into them; d has a missing parent only.
    a = {"digest": a_d, "manifest": version(parents=[b_d])["manifest"]}
    b = {"digest": b_d, "manifest": version(parents=[a_d])["manifest"]}
    c = version(parents=[a_d])
    d = version(parents=[D(999)], scope="d")
    s = aset(D(998), kind="runtime")
    got = violations(bundle(w, artifacts=[w["v1"], w["v2"], a, b, c, d], artifact_sets=[w["base"], w["cand"], s]))
    return got, [
        ("E1", f"artifact {a_d} digest mismatch"),
        ("E1", f"artifact {b_d} digest mismatch"),
        ("E2", f"artifact {d['digest']} has missing parent {D(999)}"),
        ("E2", f"artifact lineage contains a cycle at {a_d}"),
        ("E2", f"artifact lineage contains a cycle at {b_d}"),
        ("E2", f"artifact lineage contains a cycle at {c['digest']}"),
        ("E2", f"artifact set {s['digest']} references missing {D(998)}"),
    ]


def scenario_proposal_and_run():
    w = world()
    p = proposal(D(200), D(201))
    r1 = run(w["prop"], ["op-1"], [w["bind"]], EV + [CACHE], baseline=D(202))
    r2 = run(dict(p, digest=D(203)), ["op-1"], [w["bind"]], EV + [CACHE])
    got = violations(bundle(w, proposals=[w["prop"], p], evaluations=[w["run"], r1, r2]))
    return got, [
        ("E3", f"proposal {p['digest']} references an unknown artifact set"),
        ("E4", f"evaluation {r1['digest']} does not match its proposal"),
        ("E4", f"evaluation {r2['digest']} references an unknown proposal"),
    ]


def scenario_evidence():
    w = world()
    plain = binding("op-1", EV)  # no cache prefix: no cache evidence needed
    stray = binding('a"b', EV, D(31))
    twice = binding("op-1", EV, CACHE)
    r = run(w["prop"], ["op-1", "op-1"], [plain, stray, twice], EV[:6] + [CACHE])
    empty = run(w["prop"], [], [plain], [])
    f = fact(D(300), metrics=[{"name": n, "baseline": "", "candidate": "", "improved": False} for n in "xyz"])
    got = violations(bundle(w, evaluations=[r, empty], facts=[f], decisions=[], activations=[]))
    return got, [
        ("E5", f"evaluation context {plain['digest']} is missing evidence reference {EV[6]}"),
        ("E5", f"evaluation context {stray['digest']} references an unknown operation a\"b"),
        ("E5", f"evaluation context {stray['digest']} is missing evidence reference {EV[6]}"),
        ("E5", f"evaluation context {stray['digest']} is missing cache evidence reference {D(31)}"),
        ("E5", f"evaluation {r['digest']} repeats context input {EV[0]} for operation op-1"),
        ("E5", f"evaluation context {twice['digest']} is missing evidence reference {EV[6]}"),
        ("E5", f"evaluation {r['digest']} does not bind every operation to a context"),
        ("E5", f"evaluation {empty['digest']} has incomplete evidence"),
        ("E5", f"evaluation context {plain['digest']} references an unknown operation op-1"),
        ("E5", f"evaluation context {plain['digest']} is missing evidence reference {EV[0]}"),
    ] + [("E5", f"evaluation context {plain['digest']} is missing evidence reference {e}") for e in EV[1:]] + [
        ("E5", f"evaluation {empty['digest']} does not bind every operation to a context"),
        ("E5", f"fact {f['digest']} references an unknown evaluation"),
        ("E6", f"fact {f['digest']} contains an incomplete metric"),
    ]


def scenario_decisions():
    w = world()
    cand = w["cand"]["digest"]
    p = w["prop"]["digest"]
    failing = fact(w["run"]["digest"], gates=[{"name": "g", "required": True, "passed": False},
                                              {"name": "h", "required": False, "passed": False}])
    no_replay = fact(w["run"]["digest"], gates=[], replay=False)
    unknown = decision(D(400), [D(401)], "promote", D(402))
    empty = decision(p, [], "promote", cand)
    missing = decision(p, [w["fact"]["digest"], D(403)], "promote", cand)
    gates = decision(p, [failing["digest"]], "promote", cand)
    replay = decision(p, [no_replay["digest"]], "promote", cand)
    hold = decision(p, [failing["digest"]], "hold", w["base"]["digest"])
    reject = decision(p, [w["fact"]["digest"]], "reject", cand)
    acts = [activation("op", cand, D(404)), activation("op", cand, reject["digest"]),
            activation("op", w["base"]["digest"], w["dec"]["digest"]), w["act"]]
    got = violations(bundle(w, facts=[w["fact"], failing, no_replay],
                            decisions=[w["dec"], unknown, empty, missing, gates, replay, hold, reject],
                            activations=acts))
    return got, [
        ("E7", f"decision {unknown['digest']} references an unknown proposal"),
        ("E7", f"decision {empty['digest']} has no evaluation facts"),
        ("E7", f"decision {empty['digest']} promotes without passing required gates"),
        ("E7", f"decision {missing['digest']} references missing facts"),
        ("E7", f"decision {gates['digest']} promotes without passing required gates"),
        ("E7", f"decision {replay['digest']} promotes without passing required gates"),
        ("E7", f"decision {hold['digest']} selects a non-candidate artifact set"),
        ("E8", f"activation {acts[0]['digest']} references an unknown decision"),
        ("E8", f"activation {acts[1]['digest']} is not backed by a promotion decision"),
        ("E8", f"activation {acts[2]['digest']} is not backed by a promotion decision"),
    ]


@pytest.mark.parametrize("scenario", [scenario_lineage, scenario_proposal_and_run, scenario_evidence,
                                      scenario_decisions])
def test_rule_tables(scenario):
    got, want = scenario()
    assert got == want


def test_escaped_detail_and_repeat_resolution():
    w = world()
    stray = binding('q"q', EV, CACHE)
    r = run(w["prop"], ["op-1"], [w["bind"], stray], EV + [CACHE])
    out = k.evolution_validate_json(json.dumps(bundle(w, evaluations=[r], facts=[], decisions=[], activations=[])))
    assert 'references an unknown operation q\\"q"' in out
    # Two runs with one digest: references resolve to the later; E1 still visits both.
    bad = dict(w["run"], dataset=D(77))
    assert violations(bundle(w, evaluations=[w["run"], bad])) == [
        ("E1", f"evaluation {w['run']['digest']} digest mismatch")]


def test_hostile_requests_raise_value_error_or_report():
    text = json.dumps(bundle(world()))
    rng = random.Random(5)
    for i in range(0, len(text), 7):
        with pytest.raises(ValueError):
            k.evolution_validate_json(text[:i])
    for _ in range(500):
        s = list(text)
        for _ in range(3):
            s[rng.randrange(len(s))] = rng.choice('[]{}",:0-e\\x\u00e9')
        try:
            out = k.evolution_validate_json("".join(s))
            assert out.startswith('{"schema":"evolution-report/v1"')
        except ValueError as e:
            assert e.args[0].startswith("invalid evolution bundle: ")
    with pytest.raises(ValueError, match="recursion limit exceeded"):
        k.evolution_validate_json('{"x":' + "[" * 1000000)
    with pytest.raises(ValueError):
        k.evolution_validate_json('{"x":' + "9" * 5000 + "}")
