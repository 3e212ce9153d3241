"""build_eval_messages: the judge's two messages, criteria read leniently from host objects."""
import math

import pytest

import _kernel

NO_CRITERIA = "No explicit criteria \u2014 use general quality judgement."
SYSTEM_WITH_SKILL = (
    "You are an impartial evaluator. Assess whether the agent's output meets the goal and criteria.\n"
    "[required] criteria must ALL pass for overall passed=true.\n"
    "[optional] criteria contribute to overall_score but do not block passing.\n"
    "Respond with JSON only:\n"
    '{"passed":bool,"overall_score":0.0-1.0,"feedback":"concise summary","details":'
    '[{"criterion":"...","passed":bool,"score":0.0-1.0,"feedback":"..."}]\n'
    'If passed=true and the approach is reusable, add a "skill" field:\n'
    '{"name":"snake_case","description":"one sentence","when_to_use":"optional hint",'
    '"content":"markdown body (no frontmatter)"}}'
)
SYSTEM_WITHOUT_SKILL = (
    "You are an impartial evaluator. Assess whether the agent's output meets the goal and criteria.\n"
    "[required] criteria must ALL pass for overall passed=true.\n"
    "[optional] criteria contribute to overall_score but do not block passing.\n"
    "Respond with JSON only:\n"
    '{"passed":bool,"overall_score":0.0-1.0,"feedback":"concise summary","details":'
    '[{"criterion":"...","passed":bool,"score":0.0-1.0,"feedback":"..."}]}'
)


class C:
    """A host criterion; attributes left out are absent from the object."""

    def __init__(self, **attrs):
        self.__dict__.update(attrs)


def block(criteria):
    user = _kernel.build_eval_messages("g", criteria, "r", 1)[1].content
    return user[len("## Goal\ng\n\n## Criteria\n"):-len("\n\n## Agent Output (attempt 1)\nr")]


def test_messages_and_exact_texts():
    msgs = _kernel.build_eval_messages(
        "Summarise the report", [C(text="under 100 words"), C(text="cites sources", required=False, weight=0.5)],
        "The report says...", 2)
    assert type(msgs) is list and len(msgs) == 2
    system, user = msgs
    assert all(type(m) is _kernel.ModelMessage for m in msgs)
    assert (system.role, user.role) == ("system", "user")
    assert system.content == SYSTEM_WITH_SKILL and len(system.content) == 589
    assert user.content == (
        "## Goal\nSummarise the report\n\n## Criteria\n"
        "1. [required]under 100 words\n2. [optional] weight=0.5cites sources\n\n"
        "## Agent Output (attempt 2)\nThe report says...")
    for m in msgs:
        assert m.content_parts is None and m.tool_calls == []


def test_without_skill_instruction_and_no_criteria():
    system, user = _kernel.build_eval_messages("", (), "", 0, extract_skill_on_pass=False)
    assert system.content == SYSTEM_WITHOUT_SKILL and len(system.content) == 399
    assert user.content == f"## Goal\n\n\n## Criteria\n{NO_CRITERIA}\n\n## Agent Output (attempt 0)\n"
    assert len(NO_CRITERIA) == 53 and len(NO_CRITERIA.encode()) == 55


def test_goal_and_result_inserted_verbatim():
    goal, result = "## not a heading {x}\n", "}{ ## \u00e9\U0001F600"
    user = _kernel.build_eval_messages(goal, [], result, 4294967295)[1].content
    assert user == f"## Goal\n{goal}\n\n## Criteria\n{NO_CRITERIA}\n\n## Agent Output (attempt 4294967295)\n{result}"


class Floaty:
    def __float__(self):
        return 0.25


class Indexy:
    def __index__(self):
        return 3


@pytest.mark.parametrize("criterion, line", [
    (C(text="t"), "1. [required]t"),
    (C(text="t", required=True, weight=1.0), "1. [required]t"),
    (C(text="t", required=False), "1. [optional]t"),
    # Only a bool counts for `required`; anything else keeps it required.
    (C(text="t", required=0), "1. [required]t"),
    (C(text="t", required="no"), "1. [required]t"),
    (C(text="t", required=None), "1. [required]t"),
    # The weight piece shows beyond 0.01 of 1.0, one decimal, ties to even.
    (C(text="t", weight=1.005), "1. [required]t"),
    (C(text="t", weight=1.02), "1. [required] weight=1.0t"),
    (C(text="t", weight=0.5), "1. [required] weight=0.5t"),
    (C(text="t", weight=2), "1. [required] weight=2.0t"),
    (C(text="t", weight=0.25), "1. [required] weight=0.2t"),
    (C(text="t", weight=0.75), "1. [required] weight=0.8t"),
    (C(text="t", weight=0.333), "1. [required] weight=0.3t"),
    (C(text="t", weight=-1), "1. [required] weight=-1.0t"),
    (C(text="t", weight=math.inf), "1. [required] weight=inft"),
    (C(text="t", weight=1e300), "1. [required] weight=inft"),
    (C(text="t", weight=-1e39), "1. [required] weight=-inft"),
    (C(text="t", weight=math.nan), "1. [required]t"),
    (C(text="t", weight=True), "1. [required]t"),
    (C(text="t", weight=Floaty()), "1. [required] weight=0.2t"),
    (C(text="t", weight=Indexy()), "1. [required] weight=3.0t"),
    # A string weight is not converted: the default 1.0 stands.
    (C(text="t", weight="2"), "1. [required]t"),
    (C(text="t", weight=None), "1. [required]t"),
    # Text: only a str counts; dicts and strings are not read by key or as text.
    (C(text=5), "1. [required]"),
    (C(), "1. [required]"),
    ({"text": "t", "required": False, "weight": 3}, "1. [required]"),
    ("a plain string", "1. [required]"),
    (C(text="line one\nline {two}"), "1. [required]line one\nline {two}"),
    (C(text="\ud800"), "1. [required]"),  # no UTF-8 form: unreadable, so empty
])
def test_criterion_line(criterion, line):
    assert block([criterion]) == line


def test_numbering_counts_every_element():
    assert block([C(text=""), "x", C(text="c", required=False, weight=0.5)]) == (
        "1. [required]\n2. [required]\n3. [optional] weight=0.5c")
    assert block([C(text=str(i)) for i in range(11)]).split("\n")[-1] == "11. [required]10"


class Raising:
    """Every attribute read raises; the builder keeps the defaults and clears the error."""

    @property
    def text(self):
        raise RuntimeError("text")

    @property
    def required(self):
        raise KeyError("required")

    @property
    def weight(self):
        raise ZeroDivisionError


def test_unreadable_attributes_take_defaults():
    assert block([Raising(), C(text="next", required=False)]) == "1. [required]\n2. [optional]next"


def test_attributes_read_in_order_after_all_arguments_converted():
    reads = []

    class Logged:
        def __init__(self, tag):
            self.tag = tag

        def __getattr__(self, name):
            reads.append((self.tag, name))
            raise AttributeError(name)

    with pytest.raises(OverflowError, match="^out of range integral type conversion attempted$"):
        _kernel.build_eval_messages("g", [Logged("a")], "r", -1)
    assert reads == []
    _kernel.build_eval_messages("g", [Logged("a"), Logged("b")], "r", 1)
    assert reads == [("a", "text"), ("a", "required"), ("a", "weight"),
                     ("b", "text"), ("b", "required"), ("b", "weight")]


@pytest.mark.parametrize("call, error, message", [
    (lambda: _kernel.build_eval_messages("g", "abc", "r", 1), TypeError,
     "argument 'criteria': Can't extract `str` to `Vec`"),
    (lambda: _kernel.build_eval_messages("g", (c for c in []), "r", 1), TypeError,
     "argument 'criteria': 'generator' object cannot be converted to 'Sequence'"),
    (lambda: _kernel.build_eval_messages("g", None, "r", 1), TypeError,
     "argument 'criteria': 'NoneType' object cannot be converted to 'Sequence'"),
    (lambda: _kernel.build_eval_messages(1, [], "r", 1), TypeError,
     "argument 'goal': 'int' object cannot be converted to 'PyString'"),
    (lambda: _kernel.build_eval_messages("g", [], b"r", 1), TypeError,
     "argument 'result': 'bytes' object cannot be converted to 'PyString'"),
    (lambda: _kernel.build_eval_messages("g", [], "r", -1), OverflowError,
     "out of range integral type conversion attempted"),
    (lambda: _kernel.build_eval_messages("g", [], "r", 2**32), OverflowError,
     "out of range integral type conversion attempted"),
    (lambda: _kernel.build_eval_messages("g", [], "r", 1, 1), TypeError,
     "argument 'extract_skill_on_pass': 'int' object cannot be converted to 'PyBool'"),
    (lambda: _kernel.build_eval_messages("g", [], "r"), TypeError,
     "build_eval_messages() missing 1 required positional argument: 'attempt'"),
    (lambda: _kernel.build_eval_messages("g", [], "r", 1, True, 2), TypeError,
     "build_eval_messages() takes from 4 to 5 positional arguments but 6 were given"),
])
def test_argument_errors(call, error, message):
    with pytest.raises(error) as e:
        call()
    assert type(e.value) is error and str(e.value) == message


def test_attempt_must_be_an_integer():
    with pytest.raises(TypeError):
        _kernel.build_eval_messages("g", [], "r", 1.0)


def test_keywords_and_function_face():
    f = _kernel.build_eval_messages
    by_kw = f(attempt=3, result="r", criteria=[C(text="x")], goal="g", extract_skill_on_pass=False)
    by_pos = f("g", [C(text="x")], "r", 3, False)
    assert [m.content for m in by_kw] == [m.content for m in by_pos]
    assert f.__module__ == "_kernel" and f.__name__ == "build_eval_messages"
    assert f.__text_signature__ == "(goal, criteria, result, attempt, extract_skill_on_pass=True)"
    assert f.__doc__ == (
        "Build the impartial-evaluator messages for one attempt. Call the evaluator LLM with these, then\n"
        "feed the text to `parse_verdict`. (0.5.0 fold of the former `EvalPipeline` class, OS-axis #6.)")


def test_each_call_returns_fresh_objects():
    a = _kernel.build_eval_messages("g", [], "r", 1)
    b = _kernel.build_eval_messages("g", [], "r", 1)
    assert a is not b and a[0] is not b[0]
    a[0].content = "changed"
    assert b[0].content == SYSTEM_WITH_SKILL
