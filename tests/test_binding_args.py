"""Argument matching and the conversions per field kind, through the real classes."""
import pytest

import _kernel as k

MSG = k.ModelMessage("user", "hi")
SCOPE = k.MemoryScope("t", "n")
PROV = k.MemoryProvenance("a", "high")
RECORD_ARGS = ("r1", SCOPE, "name", "user", "text", "desc", PROV, 1, 2, 0.5)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: k.SessionData(),
         "SessionData.__new__() missing 3 required positional arguments: 'session_id', 'agent_id', and 'messages'"),
        (lambda: k.MemoryScope("t"), "MemoryScope.__new__() missing 1 required positional argument: 'namespace'"),
        (lambda: k.ToolCall(name="n"), "ToolCall.__new__() missing 2 required positional arguments: 'id' and 'arguments'"),
        (lambda: k.MemoryRecord(*RECORD_ARGS[:9]),
         "MemoryRecord.__new__() missing 1 required positional argument: 'confidence'"),
        (lambda: k.MemoryScope("t", "n", "x"), "MemoryScope.__new__() takes 2 positional arguments but 3 were given"),
        (lambda: k.MemoryProvenance("a", "t", None, [], 1),
         "MemoryProvenance.__new__() takes from 2 to 4 positional arguments but 5 were given"),
        (lambda: k.TaskUpdate(*range(7)), "TaskUpdate.__new__() takes from 0 to 6 positional arguments but 7 were given"),
        (lambda: k.ContentPartObj.text_part("a", "b"),
         "ContentPartObj.text_part() takes 1 positional arguments but 2 were given"),
        (lambda: k.MemoryScope("t", tenant_id="u", namespace="n"),
         "MemoryScope.__new__() got multiple values for argument 'tenant_id'"),
        (lambda: k.ToolCall("i", "n", "{}", args="{}"), "ToolCall.__new__() got an unexpected keyword argument 'args'"),
        (lambda: k.ContentPartObj.image_url(link="u"),
         "ContentPartObj.image_url() got an unexpected keyword argument 'link'"),
    ],
)
def test_argument_matching_errors(call, message):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == message


def test_arguments_by_keyword_in_any_order():
    r = k.MemoryRecord(confidence=0.25, ttl_days=3, **dict(zip(
        ["record_id", "scope", "name", "kind", "content", "description", "provenance", "created_at", "updated_at"],
        RECORD_ARGS[:9])))
    assert (r.record_id, r.confidence, r.ttl_days, r.recall_count) == ("r1", 0.25, 3, 0)


def test_matching_precedes_conversion():
    # A bad value and a missing argument: the missing argument is reported.
    with pytest.raises(TypeError, match="missing 1 required"):
        k.MemoryScope(1)


def test_conversion_stops_at_the_first_failure_in_signature_order():
    with pytest.raises(TypeError, match="argument 'tenant_id'"):
        k.MemoryScope(1, 2)
    with pytest.raises(TypeError, match="argument 'namespace'"):
        k.MemoryScope(namespace=2, tenant_id="t")


@pytest.mark.parametrize(
    "call, message",
    [
        # str
        (lambda: k.MemoryScope(1, "n"), "argument 'tenant_id': 'int' object cannot be converted to 'PyString'"),
        (lambda: k.SessionData("s", "a", [], metadata=None),
         "argument 'metadata': 'NoneType' object cannot be converted to 'PyString'"),
        (lambda: k.ContentPartObj(type=5), "argument 'type': 'int' object cannot be converted to 'PyString'"),
        (lambda: k.ContentPartObj.text_part(None), "argument 'text': 'NoneType' object cannot be converted to 'PyString'"),
        (lambda: k.ContentPartObj.image_url("u", b"x"), "argument 'detail': 'bytes' object cannot be converted to 'PyString'"),
        # bool
        (lambda: k.ToolExecutionResult("c", "o", is_error=1),
         "argument 'is_error': 'int' object cannot be converted to 'PyBool'"),
        (lambda: k.ToolExecutionResult("c", "o", is_fatal=None),
         "argument 'is_fatal': 'NoneType' object cannot be converted to 'PyBool'"),
        (lambda: k.ContentPartObj("t", is_error=0), "argument 'is_error': 'int' object cannot be converted to 'PyBool'"),
        (lambda: k.MemoryRecord(*RECORD_ARGS, pinned=None), "argument 'pinned': 'NoneType' object cannot be converted to 'PyBool'"),
        # lists
        (lambda: k.RuntimeTask("g", "abc"), "argument 'criteria': Can't extract `str` to `Vec`"),
        (lambda: k.RuntimeTask("g", [1]), "argument 'criteria': 'int' object cannot be converted to 'PyString'"),
        (lambda: k.RuntimeTask("g", {"a"}), "argument 'criteria': 'set' object cannot be converted to 'Sequence'"),
        (lambda: k.RuntimeTask("g", {"a": 1}), "argument 'criteria': 'dict' object cannot be converted to 'Sequence'"),
        (lambda: k.SessionData("s", "a", "msgs"), "argument 'messages': Can't extract `str` to `Vec`"),
        (lambda: k.SessionData("s", "a", [MSG, 1]), "argument 'messages': 'int' object cannot be converted to 'ModelMessage'"),
        (lambda: k.MemoryProvenance("a", "t", evidence_refs=None),
         "argument 'evidence_refs': 'NoneType' object cannot be converted to 'Sequence'"),
        (lambda: k.ModelMessage("r", "c", tool_calls="x"), "argument 'tool_calls': Can't extract `str` to `Vec`"),
        (lambda: k.ModelMessage("r", "c", tool_calls=[k.ContentPartObj("text")]),
         "argument 'tool_calls': 'ContentPartObj' object cannot be converted to 'ToolCall'"),
        (lambda: k.ModelMessage("r", "c", content_parts=[k.ToolCall("i", "n", "a")]),
         "argument 'content_parts': 'ToolCall' object cannot be converted to 'ContentPartObj'"),
        (lambda: k.ModelMessage("r", "c", content_parts=3), "argument 'content_parts': 'int' object cannot be converted to 'Sequence'"),
        (lambda: k.SkillMetadata("n", allowed_tools="x"), "argument 'allowed_tools': Can't extract `str` to `Vec`"),
        (lambda: k.TaskUpdate(plan="p"), "argument 'plan': Can't extract `str` to `Vec`"),
        # classes
        (lambda: k.MemoryRecord("r", PROV, *RECORD_ARGS[2:]),
         "argument 'scope': 'MemoryProvenance' object cannot be converted to 'MemoryScope'"),
        (lambda: k.MemoryRecord(*RECORD_ARGS[:6], SCOPE, *RECORD_ARGS[7:]),
         "argument 'provenance': 'MemoryScope' object cannot be converted to 'MemoryProvenance'"),
        # numbers: the interpreter's TypeError, with the prefix
        (lambda: k.MemoryRecord(*RECORD_ARGS[:7], 1.5, *RECORD_ARGS[8:]),
         "argument 'created_at': 'float' object cannot be interpreted as an integer"),
        (lambda: k.MemoryRecord(*RECORD_ARGS, recall_count=None),
         "argument 'recall_count': 'NoneType' object cannot be interpreted as an integer"),
        (lambda: k.LoopPolicy(max_tokens=None), "argument 'max_tokens': 'NoneType' object cannot be interpreted as an integer"),
        (lambda: k.RuntimeSignal("s", "u", "m", timestamp_ms=None), "argument 'timestamp_ms': must be real number, not NoneType"),
        (lambda: k.SessionData("s", "a", [], created_at_ms="1"), "argument 'created_at_ms': must be real number, not str"),
    ],
)
def test_conversion_refusals(call, message):
    with pytest.raises(TypeError) as e:
        call()
    assert type(e.value) is TypeError
    assert str(e.value) == message


OUT_OF_RANGE = "out of range integral type conversion attempted"


@pytest.mark.parametrize(
    "make, good, bad",
    [
        (lambda v: k.SkillMetadata("n", effort=v).effort, [0, 255], [256, -1]),
        (lambda v: k.SkillMetadata("n", estimated_tokens=v).estimated_tokens, [0, 2**32 - 1], [2**32, -1]),
        (lambda v: k.LoopPolicy(max_tokens=v).max_tokens, [2**32 - 1], [2**32, -1]),
        (lambda v: k.TaskUpdate(current_step=v).current_step, [7], [2**32]),
        (lambda v: k.MemoryRecord(*RECORD_ARGS, ttl_days=v).ttl_days, [4294967295], [4294967296, -1, 2**63 - 1]),
        (lambda v: k.RuntimeSignal("s", "u", "m", coalesced_count=v).coalesced_count, [4294967295], [4294967296, -1]),
    ],
)
def test_narrow_unsigned_ranges(make, good, bad):
    for v in good:
        assert make(v) == v
    for v in bad:
        with pytest.raises(OverflowError) as e:
            make(v)
        assert str(e.value) == OUT_OF_RANGE


def test_integer_overflow_beyond_64_bits_is_the_interpreters():
    for big in (2**64, -(2**63) - 1):
        with pytest.raises(OverflowError) as e:
            k.LoopPolicy(max_turns=big)
        assert str(e.value) != OUT_OF_RANGE
    assert k.MemoryRecord(*RECORD_ARGS[:7], 2**64 - 1, *RECORD_ARGS[8:]).created_at == 2**64 - 1
    for bad in (-1, 2**64):
        with pytest.raises(OverflowError):
            k.MemoryRecord(*RECORD_ARGS[:7], bad, *RECORD_ARGS[8:])
    with pytest.raises(OverflowError):  # an int too large for a float, without the prefix
        k.RuntimeSignal("s", "u", "m", timestamp_ms=10**400)


def test_integers_through_the_index_protocol_and_bool():
    class Idx:
        def __index__(self):
            return 42

    assert k.LoopPolicy(max_tokens=Idx()).max_tokens == 42
    assert k.LoopPolicy(max_tokens=True).max_tokens == 1
    assert k.LoopPolicy(timeout_ms=Idx()).timeout_ms == 42


def test_real_numbers():
    class F:
        def __float__(self):
            return 2.5

    s = k.RuntimeSignal("s", "u", "m", timestamp_ms=5, deadline_ms=F())
    assert (s.timestamp_ms, s.deadline_ms) == (5.0, 2.5)
    assert type(s.timestamp_ms) is float


def test_str_subclass_and_lone_surrogate():
    class S(str):
        pass

    assert type(k.ToolCall(S("i"), "n", "a").id) is str
    with pytest.raises(UnicodeEncodeError):
        k.ToolCall("\ud800", "n", "a")


def test_wrapped_error_keeps_the_cause_and_other_types_pass_unchanged():
    cause = ValueError("root")

    class Bad:
        def __index__(self):
            err = TypeError("inner")
            err.__cause__ = cause
            raise err

    class Sub(TypeError):
        pass

    class BadSub:
        def __index__(self):
            raise Sub("special")

    with pytest.raises(TypeError) as e:
        k.LoopPolicy(max_turns=Bad())
    assert str(e.value) == "argument 'max_turns': inner"
    assert e.value.__cause__ is cause
    with pytest.raises(Sub) as e:
        k.LoopPolicy(max_turns=BadSub())
    assert str(e.value) == "special"


def test_sequences_are_converted_in_order_and_tuples_become_lists():
    class Seq:
        def __len__(self):
            return 2

        def __getitem__(self, i):
            if i >= 2:
                raise IndexError
            return f"c{i}"

    assert k.RuntimeTask("g", Seq()).criteria == ["c0", "c1"]
    t = k.RuntimeTask("g", ("a", "b"))
    assert t.criteria == ["a", "b"] and type(t.criteria) is list
    with pytest.raises(TypeError, match=r"argument 'criteria': 'int' object"):
        k.RuntimeTask("g", ["a", 1, None])


def test_numpy_like_bool_is_not_accepted_by_truthiness_alone():
    class Truthy:
        def __bool__(self):
            return True

    with pytest.raises(TypeError, match="PyBool"):
        k.ToolExecutionResult("c", "o", is_error=Truthy())
