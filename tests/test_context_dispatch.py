"""context_prepare_json / context_verify_json through the module.

The expected answers are rebuilt here from the request by a short independent script
(hashlib over sorted-key compact JSON), never by the code under test.
"""
import copy
import hashlib
import json
import random

import pytest

import _kernel as k

from test_canonical_kernel import configured, start


def canon(v):
    return json.dumps(v, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()


def compact(v):
    return json.dumps(v, separators=(",", ":"), ensure_ascii=False)


def sha(b):
    return "sha256:" + hashlib.sha256(b).hexdigest()


def dg(v):
    return sha(canon(v))


def D(c):
    return "sha256:" + c * 64


# ---- the value forms a provider call is digested in ----

def message_value(m):
    out = {"role": m["role"], "content": m["content"]}
    if m.get("tool_calls"):
        out["tool_calls"] = [{k: v for k, v in c.items() if not (k == "arguments" and v is None)}
                             for c in m["tool_calls"]]
    if m.get("tool_call_id") is not None:
        out["tool_call_id"] = m["tool_call_id"]
    if m.get("is_error"):
        out["is_error"] = True
    if m.get("tokens") is not None:
        out["tokens"] = m["tokens"]
    return out


def rendered_value(r):
    out = {}
    for key in ("system_stable", "system_knowledge"):
        if r.get(key):
            out[key] = r[key]
    if r.get("turns"):
        out["turns"] = [message_value(m) for m in r["turns"]]
    if r.get("state_turn") is not None:
        out["state_turn"] = message_value(r["state_turn"])
    if r.get("frozen_prefix_len") is not None:
        out["frozen_prefix_len"] = r["frozen_prefix_len"]
    return out


def tool_value(t):
    out = {"name": t["name"]}
    if t.get("description"):
        out["description"] = t["description"]
    if t.get("parameters") is not None:
        out["parameters"] = t["parameters"]
    return out


STATE_KEYS = ("schema", "generation", "system", "knowledge", "history", "state", "task_state", "signals")


def seal(effect):
    """What the kernel seals into a candidate: state digest, cache prefix, rendered snapshot."""
    c, r = effect["context_candidate"], effect["context"]
    c["state"]["digest"] = dg({key: c["state"][key] for key in STATE_KEYS})
    n = r.get("frozen_prefix_len")
    c["cache_prefix"] = None if n is None else {
        "digest": dg([r.get("system_stable", ""), r.get("system_knowledge", ""),
                      [message_value(m) for m in r["turns"][:n]]]),
        "entries": n}
    c["rendered_snapshot"] = dg([rendered_value(r), [tool_value(t) for t in effect.get("tools", [])]])
    return effect


def ref(source, ordinal, digest, entry_id=None):
    return {"entry_id": entry_id or f"{source}:{ordinal}:{digest}", "content_digest": digest, "source": source,
            "ordinal": ordinal}


def rich_effect():
    signal = dg("Check the criteria before you finish.")
    state = {
        "schema": "context/v1", "generation": 12,
        "system": [ref("system", 0, D("1"))],
        "knowledge": [ref("knowledge", 0, D("2"), "knowledge:0:notes:" + D("2"))],
        "history": [ref("history", i, D(c)) for i, c in enumerate("345")],
        "state": [ref("state", 0, D("6"), "state:task_state:" + D("6")), ref("signal", 0, signal)],
        "task_state": D("6"), "signals": [signal], "digest": None,
    }
    entries = state["system"] + state["knowledge"] + state["history"] + state["state"]
    actions = ["include", "excerpt", "collapse", "page_out", "omit", "include", "include"]
    candidate = {
        "schema": "context/v1", "operation_id": "op", "step_id": "op:step:7", "input_sequence": 7, "state": state,
        "runtime_inputs": D("7"), "policy_digest": D("8"), "rendered_snapshot": None,
        "selections": [{"entry_id": e["entry_id"], "action": a, "reason": "r" + str(i)}
                       for i, (e, a) in enumerate(zip(entries, actions))],
        "input_budget_tokens": 9000, "projected_tokens": 1234, "pressure_ppm": 137111, "cache_prefix": None,
    }
    context = {
        "system_stable": "You are careful.\n\u00e9\u0001", "system_knowledge": "notes",
        "turns": [
            {"role": "user", "content": "find it"},
            {"role": "assistant", "content": "", "tool_calls": [{"call_id": "c1", "name": "search",
                                                                 "arguments": {"q": "x", "n": 2}}]},
            {"role": "tool", "content": "found", "tool_call_id": "c1", "is_error": True, "tokens": 3},
        ],
        "state_turn": {"role": "user", "content": "[TASK STATE] goal"},
        "frozen_prefix_len": 2,
    }
    tools = [{"name": "search", "description": "Search.", "parameters": {"type": "object", "ratio": 0.5}},
             {"name": "noop"}]
    return seal({"context_candidate": candidate, "context": context, "tools": tools})


def minimal_effect():
    state = {"schema": "context/v1", "generation": 0, "system": [], "knowledge": [], "history": [],
             "state": [ref("state", 0, D("a"), "state:task_state:" + D("a"))], "task_state": D("a"), "signals": [],
             "digest": None}
    candidate = {"schema": "context/v1", "operation_id": "o", "step_id": "o:step:1", "input_sequence": 1,
                 "state": state, "runtime_inputs": D("b"), "policy_digest": D("c"), "rendered_snapshot": None,
                 "selections": [], "input_budget_tokens": 0, "projected_tokens": 0, "pressure_ppm": 0,
                 "cache_prefix": None}
    return seal({"context_candidate": candidate, "context": {}})


def measurement(fp, tokens=321, source=None, confidence="high_confidence"):
    return {"requestFingerprint": fp, "inputTokens": tokens, "source": source or {"kind": "host_provided"},
            "confidence": confidence}


def request(effect, route=None, fp=D("f"), **kw):
    return {"effect": effect, "request_fingerprint": fp,
            "provider_route": route if route is not None else {"provider": "p", "model": "m", "temperature": 0.5},
            "prompt_measurement": measurement(fp, **kw)}


def expected_preparation(req):
    """The answer object, members in declared order, rebuilt independently."""
    c = req["effect"]["context_candidate"]
    m = copy.deepcopy(req["prompt_measurement"])
    m["requestFingerprint"] = m["requestFingerprint"].lower()
    src = m["source"]
    m["source"] = {"kind": src["kind"], **{k: v for k, v in src.items() if k != "kind"}}
    md, rd = dg(m), dg(req["provider_route"])
    cache = c.get("cache_prefix")
    plan = {"schema": "context/v1", "plan_id": None, "operation_id": c["operation_id"], "step_id": c["step_id"],
            "state_digest": c["state"]["digest"], "state_generation": c["state"]["generation"],
            "runtime_inputs": c["runtime_inputs"], "policy_digest": c["policy_digest"],
            "provider_profile_digest": rd, "measurement_fingerprints": [md], "selections": c["selections"],
            "input_budget_tokens": c["input_budget_tokens"], "projected_tokens": c["projected_tokens"],
            "pressure_ppm": c["pressure_ppm"], "cache_prefix": cache}
    plan["plan_id"] = dg({k: v for k, v in plan.items() if k != "plan_id"})
    inp = {"schema": "context/v1", "input_digest": None, "operation_id": c["operation_id"], "step_id": c["step_id"],
           "input_sequence": c["input_sequence"], "state_digest": c["state"]["digest"],
           "policy_digest": c["policy_digest"], "plan_digest": plan["plan_id"],
           "rendered_snapshot": c["rendered_snapshot"], "prompt_measurement": md, "provider_route": rd,
           "cache_prefix": cache}
    inp["input_digest"] = dg({k: v for k, v in inp.items() if k != "input_digest"})
    fields = {"operation_id": c["operation_id"], "execution_input": inp["input_digest"],
              "context_state": inp["state_digest"], "context_policy": inp["policy_digest"],
              "context_plan": plan["plan_id"], "rendered_snapshot": inp["rendered_snapshot"],
              "prompt_measurement": md, "provider_route": rd, "cache_prefix": cache and cache["digest"]}
    binding = {"digest": sha(compact(fields).encode()), **fields}
    if cache is None:
        del binding["cache_prefix"]
    state = {key: c["state"][key] for key in STATE_KEYS + ("digest",)}
    route = json.loads(json.dumps(req["provider_route"], sort_keys=True))
    return {"execution_input": inp, "plan": plan, "binding": binding, "state": state, "provider_route": route,
            "prompt_measurement": m}


def mismatch(expected, recorded):
    return (f"context replayed context execution digest mismatch: expected {dg(expected)}, got {dg(recorded)}")


def verify(effect, preparation):
    return k.context_verify_json(json.dumps({"effect": effect, "preparation": preparation}))


def published_effect():
    """The effect exactly as the planned step publishes it, `kind` included."""
    kernel, _ = configured()
    p = kernel.prepare(start({"kind": "agent", "task": {"goal": "find it", "criteria": ["cite"]}}, input_id="i2",
                             at="6"))
    assert p.status == "prepared", p.fault_json
    [effect] = json.loads(p.planned_step_json)["disposition"]["effects"]
    return effect["effect"]


def kernel_effect():
    payload = dict(published_effect())
    assert payload.pop("kind") == "call_provider"
    return payload


def test_faces():
    for f, doc in ((k.context_prepare_json,
                    "Freeze host route and measurement against the kernel's committed Context candidate."),
                   (k.context_verify_json, "Verify recorded execution evidence against a replayed Context candidate.")):
        assert f.__text_signature__ == "(request)"
        assert f.__doc__ == doc
        with pytest.raises(TypeError, match=r"^argument 'request': 'int' object cannot be converted to 'PyString'$"):
            f(1)
        with pytest.raises(ValueError) as e:
            f("")
        assert e.value.args == ("EOF while parsing a value at line 1 column 0",)
    assert k.__all__.index("context_prepare_json") == k.__all__.index("memory_authority_json") + 1
    assert k.__all__.index("context_verify_json") == k.__all__.index("context_prepare_json") + 1


@pytest.mark.parametrize("make", [kernel_effect, minimal_effect, rich_effect], ids=["kernel", "minimal", "rich"])
def test_prepare_answers_the_independent_derivation_and_verifies(make):
    effect = make()
    req = request(effect)
    answer = k.context_prepare_json(json.dumps(req))
    want = expected_preparation(req)
    assert answer == compact(want)
    assert verify(effect, json.loads(answer)) == "true"
    # The same request in other layouts answers the same bytes.
    reordered = {key: req[key] for key in reversed(list(req))}
    reordered["effect"] = {key: effect[key] for key in reversed(list(effect))}
    assert k.context_prepare_json(json.dumps(reordered, indent=3)) == answer
    as_array = [req["effect"], req["request_fingerprint"], req["provider_route"],
                list(req["prompt_measurement"].values())]
    as_array[0] = [effect["context_candidate"], effect["context"]] + ([effect["tools"]] if "tools" in effect else [])
    assert k.context_prepare_json(json.dumps(as_array)) == answer
    # The evidence in other layouts still verifies.
    evidence = json.loads(answer)
    assert verify(effect, {key: evidence[key] for key in reversed(list(evidence))}) == "true"
    assert verify(effect, {**evidence, "note": {"any": [1, 2]}}) == "true"
    nine = dict(evidence)
    b = evidence["binding"]
    nine["binding"] = [b[key] for key in ("digest", "operation_id", "execution_input", "context_state",
                                          "context_policy", "context_plan", "rendered_snapshot",
                                          "prompt_measurement", "provider_route")] + (
        [b["cache_prefix"]] if "cache_prefix" in b else [])
    assert verify(effect, nine) == "true"
    assert k.context_verify_json(json.dumps([effect, evidence], indent=1)) == "true"


def test_the_published_effect_is_taken_with_its_kind_and_gives_the_same_evidence():
    published = published_effect()
    payload = kernel_effect()
    answer = k.context_prepare_json(json.dumps(request(payload)))
    for kind_first in (published, {**payload, "kind": "call_provider"}):
        assert k.context_prepare_json(json.dumps(request(kind_first))) == answer
        assert verify(kind_first, json.loads(answer)) == "true"
    assert verify(payload, json.loads(answer)) == "true"


@pytest.mark.parametrize("kind, message", [
    ("execute_tools", 'invalid value: string "execute_tools", expected call_provider'),
    ("calls", "unknown variant `calls`, expected one of `call_provider`, "),
    (7, "invalid type: integer `7`, expected a string at line 1 column "),
    (None, "invalid type: null, expected a string at line 1 column "),
])
def test_an_effect_of_another_kind_is_refused(kind, message):
    effect = {**published_effect(), "kind": kind}
    for call in (lambda: k.context_prepare_json(json.dumps(request(effect))),
                 lambda: verify(effect, {})):
        with pytest.raises(ValueError) as e:
            call()
        assert e.value.args[0].startswith(message), e.value.args[0]


def test_upper_case_fingerprints_are_held_lower_case_and_routes_sorted():
    effect = minimal_effect()
    req = request(effect, route={"b": 1, "a": [0.5, 1e300, -0.0]}, fp="sha256:" + "AB" * 32)
    answer = json.loads(k.context_prepare_json(json.dumps(req)))
    assert answer["prompt_measurement"]["requestFingerprint"] == "sha256:" + "ab" * 32
    text = k.context_prepare_json(json.dumps(req))
    # Non-integers in the shortest form that reads back to the same double.
    assert '"provider_route":{"a":[0.5,1e+300,-0.0],"b":1}' in text
    assert answer["provider_route"] == {"a": [0.5, 1e300, -0.0], "b": 1}
    # The digest takes canonical JSON, where an integral float is its integer.
    assert answer["execution_input"]["provider_route"] == dg({"a": [0.5, 1e300, 0], "b": 1})


def test_altered_evidence_gives_the_replayed_mismatch():
    effect = rich_effect()
    req = request(effect)
    evidence = json.loads(k.context_prepare_json(json.dumps(req)))
    want = expected_preparation(req)
    assert evidence == want
    flips = [("state", "digest"), ("binding", "digest"), ("plan", "plan_id"), ("execution_input", "input_digest"),
             ("execution_input", "rendered_snapshot"), ("plan", "runtime_inputs")]
    for member, key in flips:
        altered = copy.deepcopy(evidence)
        altered[member][key] = altered[member][key][:-1] + ("0" if altered[member][key][-1] != "0" else "1")
        with pytest.raises(ValueError) as e:
            verify(effect, altered)
        assert e.value.args == (mismatch(want, altered),), (member, key)
    for change in (lambda e: e["plan"]["selections"].pop(),
                   lambda e: e["state"]["history"].reverse(),
                   lambda e: e["execution_input"].update(input_sequence=8),
                   lambda e: e["plan"].update(pressure_ppm=1)):
        altered = copy.deepcopy(evidence)
        change(altered)
        with pytest.raises(ValueError) as e:
            verify(effect, altered)
        assert e.value.args == (mismatch(want, altered),)
    # Evidence recorded for another effect: the effect given is checked, the comparison fails.
    other = minimal_effect()
    with pytest.raises(ValueError) as e:
        verify(other, evidence)
    assert e.value.args == (mismatch(expected_preparation(request(other)), evidence),)
    # Another route or measurement recorded in the evidence replays another preparation.
    altered = copy.deepcopy(evidence)
    altered["provider_route"] = {"provider": "q"}
    with pytest.raises(ValueError) as e:
        verify(effect, altered)
    assert e.value.args == (mismatch(expected_preparation({**req, "provider_route": {"provider": "q"}}), altered),)


@pytest.mark.parametrize("alter,message", [
    (lambda r: r["effect"]["tools"].pop(), "provider projection"),
    (lambda r: r["effect"]["context"].update(system_knowledge="other"), "provider projection"),
    (lambda r: r.update(request_fingerprint=D("e")),
     "context execution input field mismatch: measurement request fingerprint"),
    (lambda r: r.update(provider_route={}), "context execution input field mismatch: provider_route"),
    (lambda r: r.update(provider_route=[1]), "context execution input field mismatch: provider_route"),
    (lambda r: r["effect"]["context_candidate"].update(cache_prefix=None),
     "context execution input field mismatch: cache_prefix"),
    (lambda r: r["prompt_measurement"].update(inputTokens=2 ** 64 - 1),
     "context canonical value could not be serialized: kernel record rejected: integer 18446744073709551615 exceeds "
     "the cross-language exact-integer range (±9007199254740991); logical u64 travels as a decimal string"),
    (lambda r: r["effect"]["context_candidate"].update(schema="context/v2"), "unsupported context schema: context/v2"),
])
def test_check_failures_carry_no_position(alter, message):
    req = request(rich_effect())
    alter(req)
    with pytest.raises(ValueError) as e:
        k.context_prepare_json(json.dumps(req))
    if message == "provider projection":
        c = req["effect"]["context_candidate"]
        got = dg([rendered_value(req["effect"]["context"]), [tool_value(t) for t in req["effect"]["tools"]]])
        message = f"context provider projection digest mismatch: expected {c['rendered_snapshot']}, got {got}"
    assert e.value.args == (message,)


def test_verify_refuses_a_recorded_empty_route_before_comparing():
    effect = minimal_effect()
    evidence = json.loads(k.context_prepare_json(json.dumps(request(effect))))
    evidence["provider_route"] = {}
    with pytest.raises(ValueError, match=r"^context execution input field mismatch: provider_route$"):
        verify(effect, evidence)
    # The effect without its tools no longer gives the committed projection.
    effect = rich_effect()
    evidence = json.loads(k.context_prepare_json(json.dumps(request(effect))))
    with pytest.raises(ValueError, match=r"^context provider projection digest mismatch: expected "):
        k.context_verify_json(json.dumps([[effect["context_candidate"], effect["context"]], evidence]))


def test_reader_refusals_carry_positions():
    effect = minimal_effect()
    whole = {"note": "call_provider", **effect}
    cases = [
        ("{}", "missing field `effect` at line 1 column 2"),
        ("[1, 2]", "invalid type: integer `1`, expected struct CallProviderEffect at line 1 column 2"),
        ('{"request_fingerprint": "sha256:abc"}', "invalid content digest: sha256:abc at line 1 column 36"),
        (json.dumps({"effect": whole}), "unknown field `note`, expected one of `context_candidate`, `context`, "
                                        "`tools` at line 1 column 18"),
        ("{\n  \"effect\": 5\n}", "invalid type: integer `5`, expected struct CallProviderEffect at line 2 column 13"),
        ('"\\x"', "invalid escape at line 1 column 3"),
        ('{"provider_route":' + "[" * 10 ** 6, "recursion limit exceeded at line 1 column 145"),
    ]
    for text, message in cases:
        with pytest.raises(ValueError) as e:
            k.context_prepare_json(text)
        assert e.value.args == (message,), text
    with pytest.raises(ValueError) as e:
        k.context_verify_json(json.dumps({"effect": whole, "preparation": {}}))
    assert e.value.args == ("unknown field `note`, expected one of `context_candidate`, `context`, `tools` "
                            "at line 1 column 18",)


def test_evidence_binding_array_lengths():
    effect = minimal_effect()
    evidence = json.loads(k.context_prepare_json(json.dumps(request(effect))))
    b = list(evidence["binding"].values())
    assert len(b) == 9
    for items, ok in ((b, True), (b + [None], True), (b[:8], False), (b + [None, "x"], False)):
        text = json.dumps({"effect": effect, "preparation": {**evidence, "binding": items}})
        if ok:
            assert k.context_verify_json(text) == "true"
            continue
        with pytest.raises(ValueError) as e:
            k.context_verify_json(text)
        message = e.value.args[0]
        if len(items) == 8:
            assert message.startswith("invalid length 8, expected struct EvaluationContextBinding with 10 elements at line 1 ")
        else:
            assert message.startswith("trailing characters at line 1 ")


def test_hostile_input_is_refused_never_crashes():
    effect = rich_effect()
    text = json.dumps(request(effect))
    answer = k.context_prepare_json(text)
    vtext = json.dumps({"effect": effect, "preparation": json.loads(answer)})
    for t, f in ((text, k.context_prepare_json), (vtext, k.context_verify_json)):
        for n in range(len(t)):
            with pytest.raises(ValueError):
                f(t[:n])
    rng = random.Random(26)
    for t, f in ((text, k.context_prepare_json), (vtext, k.context_verify_json)):
        raw = t.encode()
        for _ in range(300):
            b = bytearray(raw)
            for _ in range(rng.randint(1, 4)):
                b[rng.randrange(len(b))] = rng.randrange(256)
            s = b.decode("utf-8", "replace")
            try:
                f(s)
            except ValueError:
                pass
    for hostile in ("{" * 10 ** 6, '{"effect":' * 10 ** 5, "[" + "1e999999" + "]", '{"provider_route":' + "9" * 5000 + "}",
                    '"\\ud800"', '"\\u12"', "\x00"):
        for f in (k.context_prepare_json, k.context_verify_json):
            with pytest.raises(ValueError):
                f(hostile)
