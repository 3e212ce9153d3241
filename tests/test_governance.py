import inspect
import json
import random

import pytest

import _kernel as k

METHODS = [
    ("set_identity", "($self, agent_id, session_id)"),
    ("add_permission_rule", "($self, pattern, action)"),
    ("block_tool", "($self, name)"),
    ("set_rate_limit", "($self, tool_name, max_calls, window_ms)"),
    ("require_param", "($self, tool_name, param_path)"),
    ("allow_param_values", "($self, tool_name, param_path, allowed_values)"),
    ("limit_param_range", "($self, tool_name, param_path, min=None, max=None)"),
    ("set_time", "($self, now_ms)"),
    ("evaluate", "($self, tool_name, args_json)"),
]


def verdict(v):
    return (v.kind, v.reason, v.retry_after_ms)


def test_class_face():
    assert (k.Governance.__text_signature__, k.Governance.__doc__) == ('(default_action="allow")', "")
    assert k.__all__.index("Governance") == k.__all__.index("GovernanceVerdict") + 1
    own = [n for n, v in vars(k.Governance).items() if callable(v) and not n.startswith("__")]
    assert own == [n for n, _ in METHODS]
    for name, text_sig in METHODS:
        m = getattr(k.Governance, name)
        assert (m.__text_signature__, m.__doc__ or "") == (text_sig, "")
    assert str(inspect.signature(k.Governance().limit_param_range)) == "(tool_name, param_path, min=None, max=None)"
    with pytest.raises(TypeError, match="No constructor defined for GovernanceVerdict"):
        k.GovernanceVerdict()


def test_every_verdict_kind_and_its_repr():
    g = k.Governance()
    g.block_tool("rm")
    g.add_permission_rule("ask*", "ask_user")
    g.set_rate_limit("once", 1, 500)
    assert verdict(g.evaluate("ls", "{}")) == ("allow", None, None)
    assert verdict(g.evaluate("rm", "{}")) == ("deny", "tool 'rm' is vetoed", None)
    assert verdict(g.evaluate("ask_me", "{}")) == ("ask_user", "tool 'ask_me' requires user approval", None)
    assert verdict(g.evaluate("once", "{}")) == ("allow", None, None)
    v = g.evaluate("once", "{}")
    assert verdict(v) == ("rate_limited", None, 500.0)
    assert type(v.retry_after_ms) is float
    assert repr(v) == 'GovernanceVerdict(kind="rate_limited")'
    assert repr(g.evaluate("ls", "{}")) == 'GovernanceVerdict(kind="allow")'
    for name in ("kind", "reason", "retry_after_ms"):
        with pytest.raises(AttributeError):
            setattr(v, name, None)


@pytest.mark.parametrize("action, want", [
    ("allow", ("allow", None, None)),
    ("deny", ("deny", "tool 't' denied by default policy", None)),
    ("ask_user", ("ask_user", "tool 't' requires user approval", None)),
])
def test_default_action(action, want):
    assert verdict(k.Governance(action).evaluate("t", "{}")) == want
    assert verdict(k.Governance(default_action=action).evaluate("t", "null")) == want


@pytest.mark.parametrize("text", ["Deny", "DENY", "", "deny ", "allowed", "ask-user"])
def test_unknown_action_text_is_refused(text):
    msg = f"unknown variant `{text}`, expected one of `allow`, `deny`, `ask_user`"
    with pytest.raises(ValueError) as e:
        k.Governance(text)
    assert str(e.value) == msg
    g = k.Governance()
    with pytest.raises(ValueError) as e:
        g.add_permission_rule("*", text)
    assert str(e.value) == msg
    assert verdict(g.evaluate("t", "{}")) == ("allow", None, None)  # no rule was added


def test_sixty_calls_then_rate_limited_at_time_zero():
    g = k.Governance()
    for _ in range(60):
        assert g.evaluate("t", "{}").kind == "allow"
    assert verdict(g.evaluate("t", "{}")) == ("rate_limited", None, 60000.0)
    assert g.evaluate("other", "{}").kind == "allow"


def test_invalid_json_is_a_deny_that_records_nothing():
    g = k.Governance()
    g.set_rate_limit("t", 1, 1000)
    v = g.evaluate("t", "{")
    assert verdict(v) == ("deny", "tool arguments are not valid JSON: EOF while parsing an object at line 1 column 1",
                          None)
    assert g.evaluate("t", '{"a": 1} x').reason == \
        "tool arguments are not valid JSON: trailing characters at line 1 column 10"
    assert g.evaluate("t", "{}").kind == "allow"  # counted as the first call
    assert g.evaluate("t", "{}").kind == "rate_limited"


def test_denied_call_still_counts_and_identity_changes_nothing():
    g = k.Governance()
    g.block_tool("b")
    g.block_tool("b")
    g.set_rate_limit("b", 2, 1000)
    g.set_identity("agent", "session")
    assert [g.evaluate("b", "{}").kind for _ in range(3)] == ["deny", "deny", "deny"]
    g2 = k.Governance()
    g2.set_rate_limit("b", 2, 1000)
    g2.evaluate("b", "{}")
    g2.evaluate("b", "{}")
    assert verdict(g2.evaluate("b", "{}")) == ("rate_limited", None, 1000.0)


def test_clock_and_window():
    g = k.Governance()
    g.set_rate_limit("t", 1, 100)
    g.set_time(1000)
    assert g.evaluate("t", "{}").kind == "allow"
    g.set_time(1100)
    assert verdict(g.evaluate("t", "{}")) == ("rate_limited", None, 0.0)
    g.set_time(now_ms=1101)
    assert g.evaluate("t", "{}").kind == "allow"
    g.set_time(2 ** 64 - 1)
    assert g.evaluate("t", "{}").kind == "allow"


def test_constraints_in_order():
    g = k.Governance()
    g.require_param("w", "path")
    g.allow_param_values("w", "mode", ["r", "w"])
    g.allow_param_values("w", "enc", ("utf8",))
    g.limit_param_range("w", "n", 1, 10)
    g.limit_param_range("w", "lo", min=0.0000015)
    g.limit_param_range(tool_name="w", param_path="hi", max=2)
    rows = [
        ({"path": "p"}, ("allow", None, None)),
        ({}, ("deny", "parameter 'path' is required for 'w'", None)),
        ({"path": "p", "mode": "x"}, ("deny", "parameter 'mode' value 'x' not in allowed: [\"r\", \"w\"]", None)),
        ({"path": "p", "enc": "x\n"}, ("deny", "parameter 'enc' value 'x\n' not in allowed: [\"utf8\"]", None)),
        ({"path": "p", "n": 0.5}, ("deny", "parameter 'n' value 0.5 below minimum 1", None)),
        ({"path": "p", "n": 11}, ("deny", "parameter 'n' value 11 above maximum 10", None)),
        ({"path": "p", "n": "20"}, ("allow", None, None)),
        ({"path": "p", "lo": 0.000001}, ("deny", "parameter 'lo' value 0.000001 below minimum 0.0000015", None)),
        ({"path": "p", "lo": 1e300}, ("allow", None, None)),
        ({"path": "p", "hi": 1e20}, ("deny", "parameter 'hi' value 100000000000000000000 above maximum 2", None)),
        ({"path": "p", "hi": -5}, ("allow", None, None)),
    ]
    for args, want in rows:
        assert verdict(g.evaluate("w", json.dumps(args))) == want, args


@pytest.mark.parametrize("call, exc, msg", [
    (lambda g: g.block_tool(1), TypeError, "argument 'name': 'int' object cannot be converted to 'PyString'"),
    (lambda g: g.set_time(-1), OverflowError, None),
    (lambda g: g.set_time(2 ** 64), OverflowError, None),
    (lambda g: g.set_time("1"), TypeError, None),
    (lambda g: g.set_rate_limit("t", 2 ** 32, 1), OverflowError, "out of range integral type conversion attempted"),
    (lambda g: g.set_rate_limit("t", -1, 1), OverflowError, "out of range integral type conversion attempted"),
    (lambda g: g.set_rate_limit("t", 1, -1), OverflowError, None),
    (lambda g: g.allow_param_values("t", "p", "abc"), TypeError,
     "argument 'allowed_values': Can't extract `str` to `Vec`"),
    (lambda g: g.allow_param_values("t", "p", ["a", 1]), TypeError,
     "argument 'allowed_values': 'int' object cannot be converted to 'PyString'"),
    (lambda g: g.allow_param_values("t", "p", 5), TypeError,
     "argument 'allowed_values': 'int' object cannot be converted to 'Sequence'"),
    (lambda g: g.limit_param_range("t", "p", "1"), TypeError, None),
    (lambda g: g.limit_param_range("t", "p", 1, object()), TypeError, None),
    (lambda g: g.require_param("t"), TypeError,
     "Governance.require_param() missing 1 required positional argument: 'param_path'"),
    (lambda g: g.evaluate("t", b"{}"), TypeError,
     "argument 'args_json': 'bytes' object cannot be converted to 'PyString'"),
    (lambda g: g.evaluate("\ud800", "{}"), UnicodeEncodeError, None),
    (lambda g: g.add_permission_rule("*", None), TypeError,
     "argument 'action': 'NoneType' object cannot be converted to 'PyString'"),
])
def test_raising_call_changes_nothing(call, exc, msg):
    g = k.Governance()
    g.set_rate_limit("t", 1, 1000)
    with pytest.raises(exc) as e:
        call(g)
    if msg is not None:
        assert str(e.value) == msg
    if exc is TypeError and "argument '" in str(e.value):
        assert str(e.value).startswith("argument '")
    assert g.evaluate("t", '{"p": 5}').kind == "allow"
    assert g.evaluate("t", '{"p": 5}').kind == "rate_limited"


def test_constructor_argument_must_be_a_str():
    with pytest.raises(TypeError) as e:
        k.Governance(None)
    assert str(e.value) == "argument 'default_action': 'NoneType' object cannot be converted to 'PyString'"
    with pytest.raises(TypeError):
        k.Governance("allow", "extra")


def test_range_bounds_take_anything_float_converts():
    class F:
        def __float__(self):
            return 3.0
    g = k.Governance()
    g.limit_param_range("t", "n", F(), True)
    assert g.evaluate("t", '{"n": 2}').reason == "parameter 'n' value 2 below minimum 3"


def _mutations(text, rng, n):
    out = []
    for _ in range(n):
        b = list(text)
        for _ in range(rng.randint(1, 4)):
            op = rng.randrange(3)
            i = rng.randrange(len(b) + 1)
            if op == 0 and b:
                del b[min(i, len(b) - 1)]
            elif op == 1:
                b.insert(i, rng.choice('{}[]",:0-1e.\\u\x00\x1f\ud800 \t\nab'))
            elif b:
                b[min(i, len(b) - 1)] = rng.choice('{}[]",:9')
        out.append("".join(b))
    return out


def test_hostile_argument_texts_always_give_a_verdict():
    g = k.Governance()
    g.require_param("t", "a.b.0")
    g.limit_param_range("t", "n", 0, 1)
    g.set_rate_limit("t", 1_000_000, 1)
    base = '{"a": {"b": [1, "x"]}, "n": 0.5, "s": "\\u00e9"}'
    rng = random.Random(7)
    texts = [base[:i] for i in range(len(base))] + _mutations(base, rng, 400)
    texts += ["[" * 100_000, "{\"a\":" * 100_000, "[" * 126 + "]" * 126, "[" * 200 + "]" * 200,
              '"\\ud800"', '"\x01"', "\ud800"]
    for t in texts:
        try:
            v = g.evaluate("t", t)
        except UnicodeEncodeError:
            assert "\ud800" in t
            continue
        assert v.kind in ("allow", "deny", "rate_limited", "ask_user")
    deep = g.evaluate("t", "[" * 200 + "]" * 200)
    assert deep.kind == "deny" and deep.reason.startswith("tool arguments are not valid JSON: recursion limit")
