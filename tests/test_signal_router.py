import inspect
import math

import pytest

import _kernel as k

INGEST_DOC = ('Ingest a signal. Returns disposition string:\n'
              '"ignore" | "observe" | "queue" | "run" | "interrupt" | "interrupt_now" | "dropped"')


def sig(urgency="normal", ts=0.0, summary="s", **kw):
    return k.RuntimeSignal("cron", urgency, summary, timestamp_ms=ts, **kw)


def fields(s):
    names = ["id", "source", "signal_type", "urgency", "summary", "payload", "dedupe_key", "recipient",
             "deadline_ms", "coalesce_key", "coalesced_count", "timestamp_ms"]
    return {n: getattr(s, n) for n in names}


def test_class_face():
    assert (k.SignalRouter.__text_signature__, k.SignalRouter.__doc__) == ("(max_queue_size)", "")
    assert str(inspect.signature(k.SignalRouter)) == "(max_queue_size)"
    methods = [("ingest", "($self, signal, lifecycle)", INGEST_DOC),
               ("next", "($self)", "Pull the next queued signal (highest priority first)."),
               ("depth", "($self)", ""), ("clear_dedup", "($self)", "")]
    for name, text_sig, doc in methods:
        m = getattr(k.SignalRouter, name)
        assert (m.__text_signature__, m.__doc__ or "") == (text_sig, doc)
    assert str(inspect.signature(k.SignalRouter(1).ingest)) == "(signal, lifecycle)"
    for name in ("depth", "clear_dedup"):
        assert str(inspect.signature(getattr(k.SignalRouter(1), name))) == "()"
    assert k.__all__.index("SignalRouter") == k.__all__.index("RuntimeSignal") + 1


def test_new_router_is_empty():
    r = k.SignalRouter(max_queue_size=3)
    assert r.next() is None
    assert r.depth() == 0
    assert r.clear_dedup() is None


@pytest.mark.parametrize("urgency, lifecycle, want", [
    ("low", "running", "observe"),
    ("low", "ready", "observe"),
    ("low", "done", "queue"),
    ("normal", "ready", "run"),
    ("normal", "running", "queue"),
    ("normal", "suspended", "queue"),
    ("high", "ready", "run"),
    ("high", "running", "interrupt"),
    ("high", "suspended", "interrupt"),
    ("critical", "running", "interrupt_now"),
    ("critical", "ready", "run"),
    ("critical", "done", "queue"),
    ("urgent", "running", "queue"),  # an unknown urgency is normal
])
def test_dispositions(urgency, lifecycle, want):
    r = k.SignalRouter(4)
    assert r.ingest(sig(urgency), lifecycle) == want
    assert r.depth() == (1 if want == "queue" else 0)


def test_full_queue_drops_and_displaces():
    r = k.SignalRouter(2)
    lows = [sig("low", t, summary=f"low{t:g}") for t in (1.0, 2.0, 3.0)]
    assert [r.ingest(s, "done") for s in lows] == ["queue", "queue", "dropped"]
    assert r.ingest(sig("high", 9.0, summary="hi"), "done") == "queue"
    assert r.depth() == 2
    assert r.next().summary == "hi"
    assert r.next().summary == "low1"
    assert r.next() is None


def test_zero_capacity_drops_what_must_wait():
    r = k.SignalRouter(0)
    assert r.ingest(sig("critical", coalesce_key="c"), "done") == "dropped"
    assert r.ingest(sig("critical"), "running") == "interrupt_now"
    assert r.depth() == 0


def test_dedupe_memory():
    r = k.SignalRouter(4)
    assert r.ingest(sig(dedupe_key="k"), "done") == "queue"
    assert r.ingest(sig("critical", dedupe_key="k"), "running") == "ignore"
    r.next()
    assert r.ingest(sig(dedupe_key="k"), "done") == "ignore"
    r.clear_dedup()
    assert r.ingest(sig(dedupe_key="k"), "done") == "queue"
    # Held signals stay held when the memory is cleared.
    r.clear_dedup()
    assert r.depth() == 1
    # A dropped signal's key is not remembered.
    f = k.SignalRouter(1)
    f.ingest(sig("high"), "done")
    assert f.ingest(sig(dedupe_key="d"), "done") == "dropped"
    f.next()
    assert f.ingest(sig(dedupe_key="d"), "done") == "queue"


def test_coalescing():
    r = k.SignalRouter(1)
    first = sig("low", 5.0, summary="first", coalesce_key="c", payload='{"x":1}', deadline_ms=70.0)
    assert r.ingest(first, "done") == "queue"
    assert r.ingest(sig("high", 6.0, summary="second", coalesce_key="c", deadline_ms=50.0), "done") == "queue"
    assert r.depth() == 1
    out = r.next()
    assert (out.id, out.summary, out.payload) == (first.id, "first", '{"x":1}')
    assert (out.coalesced_count, out.urgency, out.deadline_ms, out.timestamp_ms) == (2, "high", 50.0, 5.0)


def test_next_returns_a_new_signal_with_the_given_fields():
    s = k.RuntimeSignal("webhook", "urgent", "sum\n", signal_type="pager", payload=' {"b": 1, "a": [1, 2.5]} ',
                        dedupe_key="dk", timestamp_ms=1.9, recipient="ops", deadline_ms=1e20,
                        coalesce_key="ck", coalesced_count=0)
    s.coalesced_count = 0
    s.id = "my-id"
    before = fields(s)
    r = k.SignalRouter(2)
    assert r.ingest(s, "done") == "queue"
    assert fields(s) == before  # the host's object is not changed
    out = r.next()
    assert type(out) is k.RuntimeSignal and out is not s
    assert fields(out) == {
        "id": "my-id", "source": "custom", "signal_type": "event", "urgency": "normal", "summary": "sum\n",
        "payload": '{"a":[1,2.5],"b":1}', "dedupe_key": "dk", "recipient": "ops", "deadline_ms": 2.0 ** 64,
        "coalesce_key": "ck", "coalesced_count": 1, "timestamp_ms": 1.0,
    }
    out.summary = "changed"  # an ordinary, writable instance
    assert repr(out) == 'RuntimeSignal(urgency="normal", summary="changed")'


@pytest.mark.parametrize("given, held", [
    ("gateway", "gateway"), ("heartbeat", "heartbeat"), ("cron", "cron"), ("custom", "custom"), ("Cron", "custom"),
])
def test_source_names(given, held):
    r = k.SignalRouter(1)
    r.ingest(k.RuntimeSignal(given, "low", "s", signal_type="alert"), "done")
    out = r.next()
    assert (out.source, out.signal_type) == (held, "alert")


@pytest.mark.parametrize("payload, back", [
    ("not json", "null"), (" [1, 2] ", "[1,2]"), ("", "null"), ('{"b":1,"a":2}', '{"a":2,"b":1}'),
    ('"\\u00e9"', '"\u00e9"'), ("1e400", "null"), ("[" * 200 + "]" * 200, "null"),
])
def test_payload_text(payload, back):
    r = k.SignalRouter(1)
    r.ingest(sig(payload=payload), "done")
    assert r.next().payload == back


@pytest.mark.parametrize("ts, held", [
    (-5.0, 0.0), (math.nan, 0.0), (1.9, 1.0), (0.0, 0.0), (math.inf, 18446744073709551615.0),
    (2.0 ** 64, 18446744073709551615.0), (2.0 ** 63, 2.0 ** 63),
])
def test_times_are_whole_milliseconds(ts, held):
    r = k.SignalRouter(1)
    r.ingest(sig(ts=ts, deadline_ms=ts), "done")
    out = r.next()
    assert out.timestamp_ms == held and out.deadline_ms == held
    assert type(out.timestamp_ms) is float


def test_order_by_urgency_then_timestamp_then_id():
    r = k.SignalRouter(8)
    made = []
    for urgency, ts, sid in [("high", 10.0, "a"), ("high", 5.0, "b"), ("critical", 99.0, "c"),
                             ("low", 0.0, "d"), ("high", 5.0, "e")]:
        s = sig(urgency, ts)
        s.id = sid
        made.append(s)
        assert r.ingest(s, "done") == "queue"
    assert [r.next().id for _ in made] == ["c", "e", "b", "a", "d"]


@pytest.mark.parametrize("word", ["Ready", "suspended ", "", "pending_launch", 'a"b\\c\n\x01'])
def test_bad_lifecycle(word):
    r = k.SignalRouter(2)
    with pytest.raises(ValueError) as e:
        r.ingest(sig(dedupe_key="k"), word)
    quoted = word.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n").replace("\x01", "\\u{1}")
    assert str(e.value) == f'invalid task lifecycle "{quoted}"; expected ready|running|suspended|done'
    assert type(e.value) is ValueError
    # Nothing was queued or remembered.
    assert r.depth() == 0
    assert r.ingest(sig(dedupe_key="k"), "done") == "queue"


class SubSignal(k.RuntimeSignal):
    pass


def test_arguments():
    r = k.SignalRouter(2)
    assert r.ingest(lifecycle="done", signal=SubSignal("cron", "low", "s")) == "queue"
    assert type(r.next()) is k.RuntimeSignal
    cases = [
        (lambda: r.ingest(1, "done"), TypeError, "argument 'signal': 'int' object cannot be converted to 'RuntimeSignal'"),
        (lambda: r.ingest(1, 2), TypeError, "argument 'signal': 'int' object cannot be converted to 'RuntimeSignal'"),
        (lambda: r.ingest(sig(), 2), TypeError, "argument 'lifecycle': 'int' object cannot be converted to 'PyString'"),
        (lambda: r.ingest(sig(), None), TypeError, "argument 'lifecycle': 'NoneType' object cannot be converted to 'PyString'"),
        (lambda: r.ingest(sig()), TypeError, "SignalRouter.ingest() missing 1 required positional argument: 'lifecycle'"),
        (lambda: k.SignalRouter(), TypeError, "SignalRouter.__new__() missing 1 required positional argument: 'max_queue_size'"),
        (lambda: k.SignalRouter(-1), OverflowError, None),
        (lambda: k.SignalRouter(2 ** 64), OverflowError, None),
        (lambda: k.SignalRouter("3"), TypeError, None),
        (lambda: k.SignalRouter(1.0), TypeError, None),
        (lambda: r.next(1), TypeError, None),
        (lambda: r.depth(1), TypeError, None),
    ]
    for call, exc, message in cases:
        with pytest.raises(exc) as e:
            call()
        if message is not None:
            assert str(e.value) == message
    assert r.depth() == 0


def test_size_accepts_the_whole_u64_range_and_index_objects():
    class Two:
        def __index__(self):
            return 2

    assert k.SignalRouter(2 ** 64 - 1).ingest(sig(), "done") == "queue"
    r = k.SignalRouter(Two())
    assert [r.ingest(sig("low"), "done") for _ in range(3)] == ["queue", "queue", "dropped"]


def test_routers_are_independent():
    a, b = k.SignalRouter(1), k.SignalRouter(1)
    a.ingest(sig(dedupe_key="k"), "done")
    assert b.ingest(sig(dedupe_key="k"), "done") == "queue"
    assert (a.depth(), b.depth()) == (1, 1)
