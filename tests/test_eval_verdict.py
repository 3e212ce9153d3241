"""parse_verdict: the judge's reply read leniently into a Verdict; never raises for any text."""
import json
import struct

import pytest
from hypothesis import given, settings, strategies as st

import _kernel

DEFAULT_FEEDBACK = "No feedback provided."


def f32(x):
    """x narrowed to a 32-bit float and widened back, as the verdict holds scores."""
    try:
        return struct.unpack("f", struct.pack("f", x))[0]
    except OverflowError:
        return float("inf") if x > 0 else float("-inf")


def summary(v):
    details = [(d.criterion, d.passed, d.score, d.feedback) for d in v.details]
    s = v.skill_candidate
    skill = None if s is None else (s.name, s.description, s.when_to_use, s.content)
    return v.passed, v.overall_score, v.feedback, details, skill


DEFAULTS = (False, 0.0, DEFAULT_FEEDBACK, [], None)
PASSED = (True, 1.0, DEFAULT_FEEDBACK, [], None)


@pytest.mark.parametrize("reply, want", [
    ('{"passed": true, "overall_score": 0.85, "feedback": "good"}', (True, f32(0.85), "good", [], None)),
    # The object is cut out of prose and code fences.
    ('Verdict follows. {"passed": true} That is all.', PASSED),
    ('```json\n{"passed": true}\n```', PASSED),
    ('[{"passed": true}]', PASSED),
    # Two objects, or a brace in the prose before the object: not one JSON value.
    ('{"passed": true}\n{"passed": true}', DEFAULTS),
    ('Fill in {placeholder}: {"passed": true}', DEFAULTS),
    # Without a usable brace pair the whole reply is parsed, and it is no object.
    ("true", DEFAULTS),
    ("[1, 2]", DEFAULTS),
    ("} {", DEFAULTS),
    ("", DEFAULTS),
    ("I cannot judge this.", DEFAULTS),
])
def test_locating_the_object(reply, want):
    assert summary(_kernel.parse_verdict(reply)) == want


@pytest.mark.parametrize("reply", [
    '{"passed": true, "overall_score": 0.9',                     # truncated before the brace
    '{"passed": true, "details": [{"criterion": "a"}',           # truncated after an inner object
    '{"passed": true, "feedback": "unterminated}',
    '{"passed": true,}',
    "{'passed': True}",
    '{"passed": true, "overall_score": NaN}',
    '{"passed": true, "overall_score": Infinity}',
    '{"passed": true, "overall_score": -Infinity}',
    '{"passed": true, "overall_score": 1e400}',                  # beyond the double range
    '{"passed": true, "feedback": "\\ud800"}',                   # lone surrogate escape
    '{"passed": true, "feedback": "tab\there"}',                 # raw control character
    '{"passed": true, "x": ' + "[" * 127 + "]" * 127 + "}",      # nesting beyond 127 levels
    "{" * 100000 + "}" * 100000,
])
def test_unreadable_reply_gives_defaults(reply):
    assert summary(_kernel.parse_verdict(reply)) == DEFAULTS


def test_nesting_limit_boundary():
    ok = '{"passed": true, "x": ' + "[" * 126 + "]" * 126 + "}"
    assert _kernel.parse_verdict(ok).passed is True


@pytest.mark.parametrize("obj, want", [
    # `passed` is a JSON boolean or nothing; the score default follows it.
    ({"passed": "true"}, DEFAULTS),
    ({"passed": 1}, DEFAULTS),
    ({"passed": True, "overall_score": "0.5"}, PASSED),
    ({"passed": True, "overall_score": None}, PASSED),
    # Scores are not clamped; beyond the 32-bit range they are infinite.
    ({"overall_score": 1.7}, (False, f32(1.7), DEFAULT_FEEDBACK, [], None)),
    ({"passed": True, "overall_score": -2}, (True, -2.0, DEFAULT_FEEDBACK, [], None)),
    ({"overall_score": 85}, (False, 85.0, DEFAULT_FEEDBACK, [], None)),
    ({"overall_score": 1e39}, (False, float("inf"), DEFAULT_FEEDBACK, [], None)),
    ({"overall_score": -1e39}, (False, float("-inf"), DEFAULT_FEEDBACK, [], None)),
    ({"overall_score": 10**30}, (False, f32(1e30), DEFAULT_FEEDBACK, [], None)),
    ({"overall_score": -(2**63)}, (False, f32(-(2.0**63)), DEFAULT_FEEDBACK, [], None)),
    ({"overall_score": 1e-50}, (False, 0.0, DEFAULT_FEEDBACK, [], None)),
    # Feedback: any JSON string, the empty one included; otherwise the default sentence.
    ({"feedback": ""}, (False, 0.0, "", [], None)),
    ({"feedback": None}, DEFAULTS),
    ({"feedback": 5}, DEFAULTS),
    ({"feedback": "caf\u00e9 \U0001F600 \"q\"\n"}, (False, 0.0, "caf\u00e9 \U0001F600 \"q\"\n", [], None)),
    # Other keys are ignored.
    ({"verdict": "pass", "extra": {"passed": True}}, DEFAULTS),
])
def test_fields_and_defaults(obj, want):
    assert summary(_kernel.parse_verdict(json.dumps(obj))) == want


def test_huge_integer_text_and_repeated_keys():
    # Within the double range a long integer is its nearest double; beyond it the reader
    # refuses the number and the whole reply falls back to the defaults.
    v = _kernel.parse_verdict('{"passed": true, "overall_score": ' + "9" * 300 + "}")
    assert (v.passed, v.overall_score) == (True, float("inf"))
    v = _kernel.parse_verdict('{"passed": true, "overall_score": ' + "9" * 400 + "}")
    assert summary(v) == DEFAULTS
    assert _kernel.parse_verdict('{"passed": false, "passed": true}').passed is True


@pytest.mark.parametrize("details, want", [
    ([{"criterion": "a", "passed": True, "score": 0.5, "feedback": "ok"}, {"criterion": "b"}],
     [("a", True, 0.5, "ok"), ("b", False, 0.0, "")]),
    # Elements without a string criterion are dropped; the rest keep their order.
    ([{"passed": True}, {"criterion": "x"}, {"criterion": 7}, "s", None, [], {}, {"criterion": "y"}],
     [("x", False, 0.0, ""), ("y", False, 0.0, "")]),
    # Each element's score defaults by its own `passed`, which must be a boolean.
    ([{"criterion": "a", "passed": True}, {"criterion": "b", "passed": 1, "score": "1"}],
     [("a", True, 1.0, ""), ("b", False, 0.0, "")]),
    ([{"criterion": "a", "score": 3, "feedback": 5}], [("a", False, 3.0, "")]),
    ({"criterion": "a"}, []),
    ("a", []),
])
def test_details(details, want):
    assert summary(_kernel.parse_verdict(json.dumps({"details": details})))[3] == want


FULL_SKILL = {"name": "n", "description": "d", "when_to_use": "w", "content": "c"}


@pytest.mark.parametrize("skill, want", [
    (FULL_SKILL, ("n", "d", "w", "c")),
    ({"name": "n", "description": "", "content": ""}, ("n", "", None, "")),
    ({**FULL_SKILL, "when_to_use": ""}, ("n", "d", None, "c")),
    ({**FULL_SKILL, "when_to_use": 3}, ("n", "d", None, "c")),
    ({**FULL_SKILL, "name": ""}, None),
    ({**FULL_SKILL, "description": 1}, None),
    ({"name": "n", "description": "d"}, None),
    ({"name": "n", "content": "c"}, None),
    ({}, None),
    ([FULL_SKILL], None),
    ("n", None),
])
def test_skill_candidate(skill, want):
    # Read whatever `passed` says: a failing verdict can carry a skill.
    for passed in (True, False):
        v = _kernel.parse_verdict(json.dumps({"passed": passed, "skill": skill}))
        assert summary(v)[4] == want


def test_result_objects():
    v = _kernel.parse_verdict(
        '{"passed": true, "overall_score": 0.85, "details": [{"criterion": "x\\"y", "passed": true}],'
        ' "skill": {"name": "n", "description": "d", "content": "c"}}')
    assert type(v) is _kernel.Verdict
    assert v.overall_score == 0.8500000238418579
    assert repr(v) == "Verdict(passed=true, overall_score=0.85)"
    assert repr(v.details[0]) == 'CriterionResult(criterion="x\\"y", passed=true)'
    assert type(v.details[0]) is _kernel.PyCriterionResult
    assert repr(v.skill_candidate) == 'SkillCandidate(name="n")'
    assert v.details is not v.details and v.details[0] is not v.details[0]
    assert repr(_kernel.parse_verdict("{}")) == "Verdict(passed=false, overall_score=0.0)"


def test_argument_conversion():
    for bad, name in ((b'{"passed": true}', "bytes"), (None, "NoneType"), (1, "int")):
        with pytest.raises(TypeError) as e:
            _kernel.parse_verdict(bad)
        assert str(e.value) == f"argument 'content': '{name}' object cannot be converted to 'PyString'"
    with pytest.raises(UnicodeEncodeError):
        _kernel.parse_verdict("\ud800")
    assert _kernel.parse_verdict(content='{"passed": true}').passed is True
    f = _kernel.parse_verdict
    assert f.__text_signature__ == "(content)"
    assert f.__doc__ == "Parse the evaluator LLM's JSON response into a structured `Verdict`."


@settings(max_examples=300, deadline=None)
@given(st.text())
def test_any_text_gives_a_verdict(text):
    v = _kernel.parse_verdict(text)
    assert type(v) is _kernel.Verdict
    assert isinstance(v.feedback, str)


json_values = st.recursive(
    st.none() | st.booleans() | st.integers(-(10**40), 10**40) | st.floats(allow_nan=False, allow_infinity=False) | st.text(),
    lambda inner: st.lists(inner, max_size=4) | st.dictionaries(
        st.sampled_from(["passed", "overall_score", "feedback", "details", "criterion", "score", "skill",
                         "name", "description", "content", "when_to_use", "x"]), inner, max_size=6),
    max_leaves=30)


@settings(max_examples=300, deadline=None)
@given(st.dictionaries(st.sampled_from(["passed", "overall_score", "feedback", "details", "skill", "x"]),
                       json_values, max_size=6),
       st.text(alphabet="` \n\tjsonabc", max_size=8), st.text(alphabet="` \n\tabc", max_size=8))
def test_typed_objects_in_prose(obj, before, after):
    v = _kernel.parse_verdict(before + json.dumps(obj) + after)
    passed = obj.get("passed")
    assert v.passed is (passed is True)
    score = obj.get("overall_score")
    if isinstance(score, (int, float)) and not isinstance(score, bool):
        assert v.overall_score == f32(float(score))
    else:
        assert v.overall_score == (1.0 if passed is True else 0.0)
    feedback = obj.get("feedback")
    assert v.feedback == (feedback if isinstance(feedback, str) else DEFAULT_FEEDBACK)
    details = obj.get("details")
    expected = [d["criterion"] for d in details if isinstance(d, dict) and isinstance(d.get("criterion"), str)] \
        if isinstance(details, list) else []
    assert [d.criterion for d in v.details] == expected
