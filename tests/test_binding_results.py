"""Result classes, panics, signal copies and host attributes, made through the test build."""
import math

import pytest

probe = pytest.importorskip("_kernel_probe")


def test_probe_functions_follow_the_module_function_rules():
    f = probe.make_verdict
    assert f.__module__ == "_kernel_probe" and f.__name__ == "make_verdict"
    assert f.__text_signature__ == "(passed, overall_score, feedback, details, skill_candidate=None)"
    assert f.__doc__ == "Make a Verdict as the verdict parser will."
    with pytest.raises(TypeError, match=r"^make_commit\(\) got an unexpected keyword argument 'x'$"):
        probe.make_commit(x=1)
    with pytest.raises(TypeError, match=r"^make_commit\(\) missing 3 required positional arguments"):
        probe.make_commit()


def test_preparation_fields_and_bytes_identity():
    rejected = probe.make_preparation("rejected", fault_json='{"code":"x"}')
    names = ["prepare_token", "step_seq", "expected_head", "record_digest", "record_bytes", "planned_step_json"]
    assert all(getattr(rejected, n) is None for n in names)
    assert rejected.status == "rejected" and rejected.fault_json == '{"code":"x"}'
    data = b"record"
    p = probe.make_preparation("prepared", "tok", 2**64 - 1, None, "sha256:x", data, "{}")
    assert p.record_bytes is data and p.record_bytes is p.record_bytes
    assert p.step_seq == 2**64 - 1 and p.expected_head is None
    for action in (lambda: setattr(p, "status", "x"), lambda: delattr(p, "status")):
        with pytest.raises(AttributeError) as e:
            action()
        assert str(e.value) != "can't delete attribute"
    assert repr(p).startswith("<_kernel._CanonicalPreparation object at")


def test_commit_checkpoint_and_restore_cost():
    c = probe.make_commit(3, "sha256:d", "{}")
    assert (c.step_seq, c.record_digest, c.planned_step_json, c.checkpoint_advice_json) == (3, "sha256:d", "{}", None)
    ck = probe.make_checkpoint("bytes", 4, "h", "s", "a")
    assert ck.checkpoint_bytes == b"bytes" and ck.checkpoint_bytes is ck.checkpoint_bytes
    assert (ck.through_step_seq, ck.covered_head, ck.state_digest, ck.ack_token) == (4, "h", "s", "a")
    rc = probe.make_restore_cost(1, 2, 3, 4)
    assert [rc.records_before_checkpoint, rc.tail_inputs_replayed, rc.records_after_checkpoint, rc.bytes_read] == [1, 2, 3, 4]


def test_a_planned_step_text_is_one_str_for_every_read():
    class Text(str):
        pass

    for made in (probe.make_commit(3, "sha256:d", Text("{}")),
                 probe.make_preparation("prepared", "tok", 1, None, "sha256:x", b"r", Text("{}"))):
        assert type(made.planned_step_json) is str and made.planned_step_json == "{}"
        assert made.planned_step_json is made.planned_step_json
    for bad, error in ((5, TypeError), ("\udc80", UnicodeEncodeError)):
        with pytest.raises(error):
            probe.make_commit(3, "sha256:d", bad)


def test_governance_verdict():
    v = probe.make_governance_verdict("rate_limited", None, 1500.0)
    assert v.reason is None and v.retry_after_ms == 1500.0 and type(v.retry_after_ms) is float
    assert repr(probe.make_governance_verdict('de"ny', "r")) == 'GovernanceVerdict(kind="de\\"ny")'


@pytest.mark.parametrize(
    "score, shown",
    [(1.0, "1.0"), (0.85, "0.85"), (0.0, "0.0"), (-0.0, "-0.0"), (0.1, "0.1"), (123456.0, "123456.0"),
     (1e-5, "1e-5"), (0.0001, "0.0001"), (2.5e16, "2.5e16"), (1e16, "1e16"), (9.999999e15, "9999999000000000.0"), (123456789.0, "123456790.0"),
     (1e15, "1000000000000000.0"), (3.4028234663852886e38, "3.4028235e38"), (1e-45, "1e-45"),
     (math.nan, "NaN"), (math.inf, "inf"), (-math.inf, "-inf"), (-2.5, "-2.5")],
)
def test_verdict_repr_shows_the_f32_debug_form(score, shown):
    v = probe.make_verdict(True, score, "fb", [])
    assert repr(v) == f"Verdict(passed=true, overall_score={shown})"


def test_verdict_fields_are_fresh_and_f32_is_widened_exactly():
    crit = probe.make_criterion("x", True, 0.1, "good")
    skill = probe.make_skill_candidate("n", "d", None, "body")
    v = probe.make_verdict(False, 0.1, "No feedback provided.", [crit, crit], skill)
    assert v.overall_score == 0.10000000149011612 and v.passed is False
    assert repr(v) == "Verdict(passed=false, overall_score=0.1)"
    d1, d2 = v.details, v.details
    assert d1 is not d2 and d1[0] is not d2[0] and d1[0] is not crit
    assert [(c.criterion, c.passed, c.feedback) for c in d1] == [("x", True, "good")] * 2
    assert repr(d1[0]) == 'CriterionResult(criterion="x", passed=true)'
    assert v.skill_candidate is not v.skill_candidate
    assert repr(v.skill_candidate) == 'SkillCandidate(name="n")' and v.skill_candidate.when_to_use is None
    assert probe.make_verdict(True, 1, "f", []).skill_candidate is None


def test_loop_result_final_message_copies():
    import _kernel_probe as k
    msg = k.ModelMessage("assistant", "done")
    r = probe.make_loop_result("final_answer", msg, 3, 10)
    msg.content = "changed"
    assert r.final_message is not r.final_message and r.final_message.content == "done"
    assert (r.termination, r.turns_used, r.total_tokens_used) == ("final_answer", 3, 10)
    assert probe.make_loop_result("max_turns", None, 0, 0).final_message is None
    with pytest.raises(AttributeError):
        r.turns_used = 1


def test_signal_copy_keeps_every_field_and_the_identifier():
    import _kernel_probe as k

    class Sub(k.RuntimeSignal):
        pass

    s = Sub("gateway", "high", "m", "job", "{}", "d", 5.0, "r", 9.0, "c", 0)
    s.coalesced_count = 0
    c = probe.copy_signal(s)
    assert type(c) is k.RuntimeSignal
    fields = ["id", "source", "signal_type", "urgency", "summary", "payload", "dedupe_key", "recipient",
              "deadline_ms", "coalesce_key", "coalesced_count", "timestamp_ms"]
    assert [getattr(c, f) for f in fields] == [getattr(s, f) for f in fields]
    assert c.coalesced_count == 0
    with pytest.raises(TypeError, match="^argument 'signal': 'str' object cannot be converted to 'RuntimeSignal'$"):
        probe.copy_signal("x")


def test_panic_is_a_base_exception_with_the_failure_text():
    with pytest.raises(BaseException) as e:
        try:
            probe.panic("broken invariant")
        except Exception:  # must not catch it
            pytest.fail("the panic exception was caught as an Exception")
    assert type(e.value) is probe.PanicException
    assert not issubclass(probe.PanicException, Exception)
    assert e.value.args == ("broken invariant",)


def test_read_attr_returns_errors_as_values():
    class Crit:
        text = "t"
        required = True
        weight = 2

    assert probe.read_attr(Crit(), "text", "str") == (True, "t")
    assert probe.read_attr(Crit(), "required", "bool") == (True, True)
    assert probe.read_attr(Crit(), "weight", "f64") == (True, 2.0)
    ok, msg = probe.read_attr(Crit(), "missing", "str")
    assert not ok and "missing" in msg
    assert probe.read_attr(Crit(), "weight", "str") == (False, "'int' object cannot be converted to 'PyString'")


def test_borrow_flag_refuses_conflicts():
    import _kernel_probe as k
    s = k.RuntimeSignal("s", "u", "m")
    out = []

    def touch():
        for action in (lambda: s.summary, lambda: setattr(s, "summary", "x")):
            try:
                action()
                out.append("ok")
            except RuntimeError as e:
                out.append(str(e))

    probe.while_borrowed(s, False, touch)
    probe.while_borrowed(s, True, touch)
    assert out == ["ok", "Already borrowed", "Already mutably borrowed", "Already borrowed"]
    # a record argument is copied under a shared borrow: refused while exclusively held
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        probe.while_borrowed(s, True, lambda: probe.copy_signal(s))
    assert s.summary == "m"
