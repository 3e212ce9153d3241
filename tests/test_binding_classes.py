"""The data classes: defaults, fields, setters, deletion, reprs, docstrings and copies."""
import gc
import inspect
import re

import pytest

import _kernel as k

SCOPE = k.MemoryScope("t", "n")
PROV = k.MemoryProvenance("a", "high")
RECORD_ARGS = ("r1", SCOPE, "name", "user", "text", "desc", PROV, 1, 2, 0.5)

# class, constructor text signature, docstring text
SIGNATURES = [
    (k.ContentPartObj, "(type, text=None, url=None, source_kind=None, source_data=None, media_type=None, detail=None, "
     "call_id=None, output=None, is_error=None, file_id=None, provider_id=None, endpoint_id=None)", ""),
    (k.ModelMessage, "(role, content, tool_calls=None, content_parts=None)", ""),
    (k.ToolCall, "(id, name, arguments)", ""),
    (k.ToolExecutionResult, "(call_id, output, is_error=False, is_fatal=False, error_kind=None)", ""),
    (k.ToolSchema, "(name, description, parameters)", ""),
    (k.RuntimeTask, "(goal, criteria=None, lane=None)", ""),
    (k.LoopPolicy, "(max_tokens=128000, max_turns=25, max_total_tokens=1000000, timeout_ms=None)", ""),
    (k.TaskUpdate, "(plan=None, current_step=None, progress=None, scratchpad=None, blocked_on=None, preserved_refs=None)", ""),
    (k.SkillMetadata, "(name, description=..., when_to_use=None, allowed_tools=None, capability_grants=None, effort=None, "
     "estimated_tokens=0)", ""),
    (k.RuntimeSignal, '(source, urgency, summary, signal_type="event", payload="null", dedupe_key=None, timestamp_ms=0.0, '
     "recipient=None, deadline_ms=None, coalesce_key=None, coalesced_count=1)", ""),
    (k.SessionData, "(session_id, agent_id, messages, metadata=..., created_at_ms=0.0, updated_at_ms=0.0)",
     "A completed session transcript for durable-memory extraction."),
    (k.MemoryScope, "(tenant_id, namespace)", ""),
    (k.MemoryProvenance, "(author, trust, session_id=None, evidence_refs=...)", ""),
    (k.MemoryRecord, "(record_id, scope, name, kind, content, description, provenance, created_at, updated_at, "
     "confidence, last_recalled_at=None, recall_count=0, links=..., pinned=False, ttl_days=None)", ""),
]


@pytest.mark.parametrize("cls, sig, doc", SIGNATURES, ids=lambda v: getattr(v, "__name__", ""))
def test_docstring_and_signature(cls, sig, doc):
    assert cls.__text_signature__ == sig
    assert cls.__doc__ == doc
    params = inspect.signature(cls).parameters
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in params.values())
    shown = "(" + ", ".join(str(p) for p in params.values()) + ")"
    assert shown.replace("'", '"') == sig.replace("...", "Ellipsis")


NO_CONSTRUCTOR = ["LoopResult", "_CanonicalPreparation", "_CanonicalCommit", "_CanonicalCheckpoint",
                  "_CanonicalRestoreCost", "GovernanceVerdict", "PyCriterionResult", "SkillCandidate", "Verdict"]


@pytest.mark.parametrize("name", NO_CONSTRUCTOR)
def test_classes_without_constructor(name):
    cls = getattr(k, name)
    with pytest.raises(TypeError) as e:
        cls()
    assert str(e.value) == f"No constructor defined for {name}"
    with pytest.raises(TypeError, match=f"No constructor defined for {name}"):
        cls(1, x=2)
    assert cls.__text_signature__ is None
    if name != "Verdict":
        assert cls.__doc__ is None


def test_verdict_docstring():
    assert k.Verdict.__doc__ == (
        "The structured verdict from [`parse_verdict`]: `passed`, `overall_score`, `feedback`, per-criterion\n"
        "`details`, and an optional `skill_candidate` distilled from a passing run.")


def test_static_constructors_of_content_part():
    assert k.ContentPartObj.text_part.__text_signature__ == "(text)"
    assert k.ContentPartObj.image_url.__text_signature__ == "(url, detail=None)"
    t = k.ContentPartObj.text_part(text="hello")
    assert (t.type, t.text, t.url, t.is_error) == ("text", "hello", None, None)
    i = k.ContentPartObj.image_url("http://x")
    assert (i.type, i.url, i.source_kind, i.detail, i.media_type, i.text) == ("image", "http://x", "url", None, None, None)
    assert k.ContentPartObj.image_url("u", detail="high").detail == "high"
    assert repr(t) == 'ContentPart(type="text")'


FIELD_DOCS = {
    (k.ContentPartObj, "source_kind"): "Durable source discriminator for non-URL media (`base64`, `fileId`, or `object`).",
    (k.ContentPartObj, "source_data"): 'Durable base64 payload when `source_kind == "base64"`.',
    (k.ToolCall, "arguments"): "Arguments encoded as a JSON string. Python: `json.dumps(args)`.",
    (k.ToolSchema, "parameters"): "JSON-encoded JSON Schema. Python: `json.dumps(schema)`.",
    (k.RuntimeTask, "lane"): '`"orchestrate"` | `"implement"` (default) | `"retrieve"` | `"verify"`',
    (k.SessionData, "metadata"): "JSON-encoded metadata blob.",
    (k._CanonicalPreparation, "step_seq"): "Python's arbitrary-precision `int` projection of `WireU64`.",
    (k._CanonicalPreparation, "record_bytes"): "Exact `KernelRecord::record_bytes()` from core.",
}


def test_field_docstrings_and_declaration_order():
    for (cls, name), doc in FIELD_DOCS.items():
        assert cls.__dict__[name].__doc__ == doc
    assert k.ToolCall.__dict__["id"].__doc__ == ""
    fields = [n for n, v in vars(k.MemoryProvenance).items() if inspect.isgetsetdescriptor(v)]
    assert fields == ["session_id", "author", "trust", "evidence_refs"]
    fields = [n for n, v in vars(k.RuntimeSignal).items() if inspect.isgetsetdescriptor(v)]
    assert fields[0] == "id" and fields[-1] == "timestamp_ms" and len(fields) == 12


# object factory, expected field values
DEFAULTS = [
    (lambda: k.ModelMessage("user", "hi"), dict(role="user", content="hi", tool_calls=[], content_parts=None)),
    (lambda: k.ContentPartObj("image"), dict(type="image", text=None, url=None, source_kind=None, source_data=None,
                                               media_type=None, detail=None, call_id=None, output=None, is_error=None,
                                               file_id=None, provider_id=None, endpoint_id=None)),
    (lambda: k.ToolExecutionResult("c", "o"), dict(call_id="c", output="o", is_error=False, is_fatal=False, error_kind=None)),
    (lambda: k.ToolSchema("n", "d", "{not json"), dict(name="n", description="d", parameters="{not json")),
    (lambda: k.RuntimeTask("g"), dict(goal="g", criteria=[], lane=None)),
    (lambda: k.RuntimeTask("g", None, "weird"), dict(criteria=[], lane="weird")),
    (lambda: k.LoopPolicy(), dict(max_tokens=128000, max_turns=25, max_total_tokens=1000000, timeout_ms=None)),
    (lambda: k.TaskUpdate(), dict(plan=None, current_step=None, progress=None, scratchpad=None, blocked_on=None,
                                  preserved_refs=None)),
    (lambda: k.TaskUpdate(plan=[]), dict(plan=[])),
    (lambda: k.SkillMetadata("s"), dict(name="s", description="", when_to_use=None, allowed_tools=[],
                                        capability_grants=[], effort=None, estimated_tokens=0)),
    (lambda: k.SkillMetadata("s", allowed_tools=None, capability_grants=None), dict(allowed_tools=[], capability_grants=[])),
    (lambda: k.SessionData("s", "a", []), dict(session_id="s", agent_id="a", messages=[], metadata="null",
                                               created_at_ms=0.0, updated_at_ms=0.0)),
    (lambda: k.MemoryProvenance("a", "t"), dict(session_id=None, author="a", trust="t", evidence_refs=[])),
    (lambda: k.MemoryRecord(*RECORD_ARGS), dict(last_recalled_at=None, recall_count=0, links=[], pinned=False,
                                                ttl_days=None, confidence=0.5, created_at=1, updated_at=2)),
    (lambda: k.MemoryRecord(*RECORD_ARGS, ttl_days=None, last_recalled_at=None), dict(ttl_days=None)),
    (lambda: k.RuntimeSignal("s", "u", "m"), dict(source="s", urgency="u", summary="m", signal_type="event",
                                                   payload="null", dedupe_key=None, recipient=None, deadline_ms=None,
                                                   coalesce_key=None, coalesced_count=1, timestamp_ms=0.0)),
    (lambda: k.RuntimeSignal("s", "u", "m", coalesced_count=0), dict(coalesced_count=1)),
]


@pytest.mark.parametrize("make, expected", DEFAULTS)
def test_defaults_and_reads(make, expected):
    obj = make()
    for name, value in expected.items():
        got = getattr(obj, name)
        assert got == value and type(got) is type(value), name


# object factory, field, value to assign, value read back
ASSIGN = [
    (lambda: k.ModelMessage("u", "c"), "content_parts", (k.ContentPartObj("text"),), 1),
    (lambda: k.ModelMessage("u", "c", content_parts=[]), "content_parts", None, None),
    (lambda: k.ContentPartObj("t"), "is_error", True, True),
    (lambda: k.RuntimeTask("g"), "criteria", ("a", "b"), ["a", "b"]),
    (lambda: k.RuntimeTask("g", lane="x"), "lane", None, None),
    (lambda: k.TaskUpdate(plan=["a"]), "plan", None, None),
    (lambda: k.LoopPolicy(), "timeout_ms", 2**64 - 1, 2**64 - 1),
    (lambda: k.SkillMetadata("s"), "effort", 255, 255),
    (lambda: k.RuntimeSignal("s", "u", "m"), "coalesced_count", 0, 0),
    (lambda: k.RuntimeSignal("s", "u", "m"), "id", "any text", "any text"),
    (lambda: k.RuntimeSignal("s", "u", "m", deadline_ms=3), "deadline_ms", None, None),
    (lambda: k.SessionData("s", "a", []), "created_at_ms", 7, 7.0),
    (lambda: k.MemoryRecord(*RECORD_ARGS), "scope", k.MemoryScope("t2", "n2"), "t2"),
]


@pytest.mark.parametrize("make, name, value, expected", ASSIGN)
def test_assignment(make, name, value, expected):
    obj = make()
    setattr(obj, name, value)
    got = getattr(obj, name)
    if name == "content_parts" and expected is not None:
        got = len(got)
    if name == "scope":
        got = got.tenant_id
    assert got == expected


# object factory, field, refused value, exception type, message
REFUSED_ASSIGN = [
    (lambda: k.RuntimeTask("g", ["a"]), "criteria", None, TypeError,
     "argument 'criteria': 'NoneType' object cannot be converted to 'Sequence'"),
    (lambda: k.RuntimeTask("g", ["a"]), "criteria", "ab", TypeError, "argument 'criteria': Can't extract `str` to `Vec`"),
    (lambda: k.SkillMetadata("s"), "allowed_tools", None, TypeError,
     "argument 'allowed_tools': 'NoneType' object cannot be converted to 'Sequence'"),
    (lambda: k.SkillMetadata("s"), "capability_grants", None, TypeError,
     "argument 'capability_grants': 'NoneType' object cannot be converted to 'Sequence'"),
    (lambda: k.SkillMetadata("s", effort=3), "effort", 256, OverflowError, "out of range integral type conversion attempted"),
    (lambda: k.ContentPartObj("t"), "type", 1, TypeError, "argument 'type': 'int' object cannot be converted to 'PyString'"),
    (lambda: k.MemoryRecord(*RECORD_ARGS), "pinned", 1, TypeError, "argument 'pinned': 'int' object cannot be converted to 'PyBool'"),
    (lambda: k.MemoryRecord(*RECORD_ARGS), "links", "x", TypeError, "argument 'links': Can't extract `str` to `Vec`"),
    (lambda: k.MemoryRecord(*RECORD_ARGS), "scope", PROV, TypeError,
     "argument 'scope': 'MemoryProvenance' object cannot be converted to 'MemoryScope'"),
    (lambda: k.RuntimeSignal("s", "u", "m"), "timestamp_ms", None, TypeError,
     "argument 'timestamp_ms': must be real number, not NoneType"),
    (lambda: k.SessionData("s", "a", []), "metadata", None, TypeError,
     "argument 'metadata': 'NoneType' object cannot be converted to 'PyString'"),
]


@pytest.mark.parametrize("make, name, value, exc, message", REFUSED_ASSIGN)
def test_refused_assignment_leaves_the_field_unchanged(make, name, value, exc, message):
    obj = make()
    before = repr(getattr(obj, name))
    with pytest.raises(exc) as e:
        setattr(obj, name, value)
    assert str(e.value) == message
    assert repr(getattr(obj, name)) == before or name == "scope"


def test_refused_list_assignment_keeps_the_old_list():
    t = k.RuntimeTask("g", ["keep"])
    with pytest.raises(TypeError):
        t.criteria = ["a", 1]
    assert t.criteria == ["keep"]


SETTER_FIELDS = [
    (lambda: k.MemoryScope("t", "n"), ["tenant_id", "namespace"]),
    (lambda: k.ModelMessage("u", "c"), ["role", "content", "content_parts"]),
    (lambda: k.RuntimeTask("g"), ["goal", "criteria", "lane"]),
    (lambda: k.RuntimeSignal("s", "u", "m"), ["summary", "id", "coalesced_count"]),
    (lambda: k.SkillMetadata("s"), ["capability_grants", "effort"]),
    (lambda: k.MemoryRecord(*RECORD_ARGS), ["scope", "pinned", "ttl_days"]),
]


@pytest.mark.parametrize("make, names", SETTER_FIELDS)
def test_deleting_a_field_with_setter(make, names):
    obj = make()
    for name in names:
        before = repr(getattr(obj, name))
        with pytest.raises(AttributeError) as e:
            delattr(obj, name)
        assert str(e.value) == "can't delete attribute"
        assert repr(getattr(obj, name)) == before or name in ("scope",)


def test_read_only_fields_and_no_instance_dict():
    m = k.ModelMessage("u", "c")
    for action in (lambda: setattr(m, "tool_calls", []), lambda: delattr(m, "tool_calls")):
        with pytest.raises(AttributeError) as e:
            action()
        assert str(e.value) != "can't delete attribute"
    with pytest.raises(AttributeError):
        m.extra = 1
    with pytest.raises(AttributeError):
        m.extra
    assert not hasattr(m, "__dict__")


def test_descriptor_on_another_class_is_refused():
    with pytest.raises(TypeError):
        k.ToolCall.__dict__["name"].__get__(k.ContentPartObj("t"))
    with pytest.raises(TypeError):
        k.ToolCall.__dict__["name"].__set__(k.ContentPartObj("t"), "x")


def test_no_comparison_or_hash_of_their_own():
    a, b = k.MemoryScope("t", "n"), k.MemoryScope("t", "n")
    assert a != b and a == a
    assert hash(a) != hash(b)


# object, expected repr
REPRS = [
    (lambda: k.ModelMessage("user", "hi"), 'ModelMessage(role="user", content="hi")'),
    (lambda: k.ModelMessage("user", "hi", content_parts=[]), 'ModelMessage(role="user", content="hi", parts=0)'),
    (lambda: k.ModelMessage("a", 'q"\n', content_parts=[k.ContentPartObj("t")] * 2),
     'ModelMessage(role="a", content="q\\"\\n", parts=2)'),
    (lambda: k.ToolCall("i", "n", "{bad"), 'ToolCall(id="i", name="n")'),
    (lambda: k.ContentPartObj("tool_result"), 'ContentPart(type="tool_result")'),
    (lambda: k.SkillMetadata("s"), 'SkillMetadata(name="s", effort=None, est_tokens=0)'),
    (lambda: k.SkillMetadata('a"b\n', effort=3, estimated_tokens=12), 'SkillMetadata(name="a\\"b\\n", effort=Some(3), est_tokens=12)'),
    (lambda: k.SessionData("s", "a", []), 'SessionData(session_id="s", agent_id="a")'),
    (lambda: k.MemoryRecord("r", SCOPE, "li\nne", "k", "c", "d", PROV, 1, 2, 0.5),
     'MemoryRecord(record_id="r", name="li\\nne", kind="k")'),
    (lambda: k.RuntimeSignal("s", "high", 'say "hi"\n'), 'RuntimeSignal(urgency="high", summary="say \\"hi\\"\\n")'),
    (lambda: k.RuntimeSignal("s", "u", "tab\there\\ \x00 \x07 \x7f it's é ✓"),
     'RuntimeSignal(urgency="u", summary="tab\\there\\\\ \\0 \\u{7} \\u{7f} it\'s é ✓")'),
    (lambda: k.RuntimeSignal("s", "u", "e\u0301 \u200b"), 'RuntimeSignal(urgency="u", summary="e\\u{301} \\u{200b}")'),
]


@pytest.mark.parametrize("make, expected", REPRS)
def test_reprs(make, expected):
    assert repr(make()) == expected


@pytest.mark.parametrize("cls", ["ToolExecutionResult", "ToolSchema", "RuntimeTask", "LoopPolicy", "TaskUpdate",
                                 "MemoryScope", "MemoryProvenance"])
def test_default_representation(cls):
    obj = {"ToolExecutionResult": lambda: k.ToolExecutionResult("c", "o"),
           "ToolSchema": lambda: k.ToolSchema("n", "d", "p"), "RuntimeTask": lambda: k.RuntimeTask("g"),
           "LoopPolicy": k.LoopPolicy, "TaskUpdate": k.TaskUpdate,
           "MemoryScope": lambda: k.MemoryScope("t", "n"), "MemoryProvenance": lambda: k.MemoryProvenance("a", "t")}[cls]()
    assert repr(obj).startswith(f"<_kernel.{cls} object at 0x")


def test_reads_are_fresh_copies():
    call = k.ToolCall("i", "n", "{}")
    part = k.ContentPartObj.text_part("t")
    m = k.ModelMessage("u", "c", [call], [part])
    call.name = "changed"
    part.text = "changed"
    calls = m.tool_calls
    assert calls[0].name == "n" and calls is not m.tool_calls and calls[0] is not m.tool_calls[0]
    calls.append(call)
    calls[0].name = "x"
    assert len(m.tool_calls) == 1 and m.tool_calls[0].name == "n"
    m.content_parts[0].text = "x"
    assert m.content_parts[0].text == "t"

    r = k.MemoryRecord(*RECORD_ARGS, links=["a"])
    r.scope.namespace = "other"
    r.links.append("b")
    r.provenance.evidence_refs = ["e"]
    assert (r.scope.namespace, r.links, r.provenance.evidence_refs) == ("n", ["a"], [])

    msgs = [k.ModelMessage("u", "one"), k.ModelMessage("u", "two")]
    s = k.SessionData("s", "a", tuple(msgs))
    msgs[0].content = "changed"
    assert [x.content for x in s.messages] == ["one", "two"]


def test_subclass_instances_are_copied_as_the_class_itself():
    class MyCall(k.ToolCall):
        pass

    sub = MyCall("i", "n", "{}")
    assert repr(sub) == 'ToolCall(id="i", name="n")'
    m = k.ModelMessage("u", "c", [sub])
    assert type(m.tool_calls[0]) is k.ToolCall


def test_capability_grants_hold_the_objects_themselves():
    grant = object()
    s = k.SkillMetadata("s", capability_grants=[grant, {"k": 1}])
    assert s.capability_grants[0] is grant
    lst = s.capability_grants
    lst.append(1)
    assert len(s.capability_grants) == 2


def test_capability_grant_cycles_are_collected():
    class Holder:
        pass

    h = Holder()
    s = k.SkillMetadata("s", capability_grants=[h])
    h.skill = s
    import weakref
    ref = weakref.ref(h)
    del h, s
    gc.collect()
    assert ref() is None


def test_signal_identifiers():
    ids = {k.RuntimeSignal("s", "u", "m").id for _ in range(50)}
    assert len(ids) == 50
    for i in ids:
        assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}", i)


def test_a_setter_converts_before_it_borrows():
    t = k.TaskUpdate(current_step=1)

    class Reads:
        def __index__(self):
            return t.current_step + 1  # reads the object being assigned

    t.current_step = Reads()
    assert t.current_step == 2


def test_releasing_an_old_value_meets_the_exclusive_borrow():
    seen = []
    skill = k.SkillMetadata("s")

    class Grant:
        def __del__(self):
            for action in (lambda: skill.name, lambda: setattr(skill, "name", "x"), lambda: repr(skill)):
                try:
                    action()
                    seen.append("ok")
                except RuntimeError as e:
                    seen.append(str(e))

    skill.capability_grants = [Grant()]
    skill.capability_grants = []
    assert seen == ["Already mutably borrowed", "Already borrowed", "Already mutably borrowed"]
    assert skill.name == "s" and skill.capability_grants == []
