"""verdict_output_schema: the JSON Schema of the judge's reply, as compact sorted JSON."""
import json

import pytest

import _kernel

SCHEMA = (
    '{"properties":{'
    '"details":{"items":{"properties":{"criterion":{"type":"string"},"feedback":{"type":"string"},'
    '"passed":{"type":"boolean"},"score":{"maximum":1.0,"minimum":0.0,"type":"number"}},'
    '"required":["criterion","passed","score","feedback"],"type":"object"},"type":"array"},'
    '"feedback":{"description":"concise summary; on fail, what to fix next attempt","type":"string"},'
    '"overall_score":{"maximum":1.0,"minimum":0.0,"type":"number"},'
    '"passed":{"description":"true iff all [required] criteria pass","type":"boolean"},'
    '"skill":{"description":"optional reusable skill distilled from a passing run",'
    '"properties":{"content":{"description":"markdown body, no frontmatter","type":"string"},'
    '"description":{"type":"string"},"name":{"description":"snake_case","type":"string"},'
    '"when_to_use":{"type":"string"}},"required":["name","description","content"],"type":"object"}},'
    '"required":["passed","overall_score","feedback"],"type":"object"}'
)


def test_exact_text_with_and_without_skill():
    with_skill = _kernel.verdict_output_schema()
    without = _kernel.verdict_output_schema(False)
    assert with_skill == SCHEMA and len(with_skill) == 927
    assert len(without) == 583
    assert with_skill == _kernel.verdict_output_schema(extract_skill_on_pass=True)
    assert without == _kernel.verdict_output_schema(extract_skill_on_pass=False)
    # The two texts differ only by the skill member of the root properties.
    parsed = json.loads(with_skill)
    del parsed["properties"]["skill"]
    assert json.dumps(parsed, separators=(",", ":"), sort_keys=True) == without


def test_structure():
    schema = json.loads(_kernel.verdict_output_schema())
    assert list(schema) == ["properties", "required", "type"]
    assert list(schema["properties"]) == ["details", "feedback", "overall_score", "passed", "skill"]
    assert schema["required"] == ["passed", "overall_score", "feedback"]
    assert schema["properties"]["details"]["items"]["required"] == ["criterion", "passed", "score", "feedback"]
    assert schema["properties"]["skill"]["required"] == ["name", "description", "content"]
    bounds = schema["properties"]["overall_score"]
    assert (bounds["minimum"], bounds["maximum"]) == (0.0, 1.0)
    assert type(bounds["minimum"]) is float and type(bounds["maximum"]) is float
    # Compact, members sorted, floats written with their fraction: Python writes the same text.
    for flag in (True, False):
        text = _kernel.verdict_output_schema(flag)
        assert json.dumps(json.loads(text), separators=(",", ":"), sort_keys=True) == text


def test_flag_must_be_a_bool():
    for bad, name in ((1, "int"), (None, "NoneType"), ("yes", "str")):
        with pytest.raises(TypeError) as e:
            _kernel.verdict_output_schema(bad)
        assert str(e.value) == f"argument 'extract_skill_on_pass': '{name}' object cannot be converted to 'PyBool'"
    with pytest.raises(TypeError, match=r"^verdict_output_schema\(\) takes from 0 to 1 positional arguments but 2 were given$"):
        _kernel.verdict_output_schema(True, True)


def test_function_face():
    f = _kernel.verdict_output_schema
    assert f.__module__ == "_kernel" and f.__text_signature__ == "(extract_skill_on_pass=True)"
    assert f.__doc__ == (
        "JSON Schema (as a JSON string) for the verdict an eval node must produce \u2014 used as the\n"
        "`output_schema` of the eval node in the `gen_eval` workflow template.")
