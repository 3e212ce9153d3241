"""The model's `skill` syscall inside the provider-result step: the lease it admits (with
its `skill_admitted` observation and the expiry that saturates at the largest turn), the
tools the skill brings, and the refusals that answer the model instead."""
import pytest

import _kernel_probe as probe
from test_driver_resolve import Loop, call, completed, only_effect, resolve
from test_driver_tool_round import BASE, of_kind, offered_tools, prompt_text, quoted, results_in, run_tools

GRANT = {"id": "cap-x", "kind": "tool", "resource": "x", "actions": ["run"], "constraints": [], "delegatable": False,
         "issuer": "host"}
SKILLS = dict(BASE, skill_catalog=[{"name": "tidy", "description": "tidy up", "allowed_tools": ["publish"]},
                                   {"name": "root-power", "description": "more", "capability_grants": [GRANT]}])
ACTIVATED = "skill activated: its guidance and tools are in this turn's context"


def agent(conf=SKILLS):
    loop = Loop(conf, probe._CanonicalKernel())
    return loop, only_effect(loop.start())


def skill(call_id="k1", **arguments):
    return call(call_id, "skill", arguments)


@pytest.mark.parametrize("arguments, admitted", [
    ({"name": "tidy", "lease_turns": 3}, {"kind": "skill_admitted", "turn": 0, "name": "tidy", "expires_at_turn": 3}),
    ({"name": "tidy"}, {"kind": "skill_admitted", "turn": 0, "name": "tidy"}),
    ({"name": "tidy", "lease_turns": None}, {"kind": "skill_admitted", "turn": 0, "name": "tidy"}),
    # Keys the tool does not know are skipped.
    ({"name": "tidy", "lease_turns": 0, "why": "tidy"},
     {"kind": "skill_admitted", "turn": 0, "name": "tidy", "expires_at_turn": 0}),
])
def test_an_activated_skill_is_admitted_and_brings_its_tools(arguments, admitted):
    loop, provider = agent()
    assert "skill" in offered_tools(provider) and "publish" not in offered_tools(provider)
    step = loop.step(resolve(provider["effect_id"], completed("", [skill(**arguments)])))
    assert of_kind(step, "skill_admitted", "control_request_rejected") == [admitted]
    provider = only_effect(step)
    assert provider["effect"]["kind"] == "call_provider"
    assert results_in(provider) == {"k1": (ACTIVATED, False)}
    if admitted.get("expires_at_turn", 1) > 0:
        assert "publish" in offered_tools(provider)


def test_the_array_form_names_the_skill():
    loop, provider = agent()
    step = loop.step(resolve(provider["effect_id"], completed("", [call("k1", "skill", ["tidy"])])))
    assert of_kind(step, "skill_admitted") == [{"kind": "skill_admitted", "turn": 0, "name": "tidy"}]


@pytest.mark.parametrize("lease_turns, expires", [(4294967294, 4294967295), (4294967295, 4294967295)])
def test_a_lease_expiry_saturates_at_the_largest_turn(lease_turns, expires):
    loop, provider = agent()
    provider = only_effect(run_tools(loop, provider, call("s1")))
    step = loop.step(resolve(provider["effect_id"], completed("", [skill(name="tidy", lease_turns=lease_turns)])))
    assert of_kind(step, "skill_admitted") == [{"kind": "skill_admitted", "turn": 1, "name": "tidy",
                                                "expires_at_turn": expires}]
    provider = only_effect(step)
    assert "publish" in offered_tools(provider)
    # The lease outlives later turns.
    provider = only_effect(run_tools(loop, provider, call("s2", arguments={"q": "y"})))
    assert "publish" in offered_tools(provider)


@pytest.mark.parametrize("arguments, reason", [
    ({"name": "nope"},
     "this operation declares no skill named nope; activation is a capability mutation and is refused rather than "
     "invented"),
    ({"name": "root-power"},
     "skill root-power declares capability grants that would widen the mounting agent's authority: cap-x"),
])
def test_a_refused_activation_answers_the_model(arguments, reason):
    loop, provider = agent()
    step = loop.step(resolve(provider["effect_id"], completed("", [skill(**arguments)])))
    assert of_kind(step, "skill_admitted", "control_request_rejected") == [
        {"kind": "control_request_rejected", "turn": 0, "operation": "skill", "subject": "root", "reason": reason}]
    provider = only_effect(step)
    assert results_in(provider) == {"k1": (reason, True)}
    # The model is told of the rejection in its next prompt too.
    text = prompt_text(provider)
    assert quoted(f"[SYSTEM] Control request rejected: skill: {reason}") in text or \
        quoted(f"Action `skill` was not allowed ({reason}). Please choose a different approach.") in text


@pytest.mark.parametrize("arguments", [
    {"lease_turns": 2},
    {"name": "tidy", "lease_turns": -1},
    {"name": "tidy", "lease_turns": 4294967296},
    {"name": "tidy", "lease_turns": 3.0},
    {"name": 7},
])
def test_malformed_arguments_answer_the_model(arguments):
    loop, provider = agent()
    step = loop.step(resolve(provider["effect_id"], completed("", [skill(**arguments)])))
    assert of_kind(step, "skill_admitted") == []
    [rejected] = of_kind(step, "control_request_rejected")
    assert (rejected["operation"], rejected["subject"]) == ("skill", "root")
    assert rejected["reason"].startswith("malformed arguments: ")
    assert results_in(only_effect(step)) == {"k1": (rejected["reason"], True)}


def test_an_empty_array_is_malformed():
    loop, provider = agent()
    step = loop.step(resolve(provider["effect_id"], completed("", [call("k1", "skill", [])])))
    [rejected] = of_kind(step, "control_request_rejected")
    assert rejected["reason"].startswith("malformed arguments: ")


def test_a_skill_call_when_no_skill_was_offered_refuses_the_result():
    loop, provider = agent(BASE)
    assert "skill" not in offered_tools(provider)
    before = probe.kernel_copy(loop.kernel)
    f = loop.refused(resolve(provider["effect_id"], completed("", [skill(name="tidy")])))
    assert f == {"code": "invalid_authority",
                 "message": f"the turn behind effect {provider['effect_id']} exposed no tool named skill; a caller is "
                            "derived from the surface the kernel published, never from the name a result carries (§7.6)"}
    assert probe.kernel_state_equal(loop.kernel, before)
