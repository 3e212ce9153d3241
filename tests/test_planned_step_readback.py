"""Every planned step the kernel writes reads back through its own faces: the scripted
operations of the driver suites and a randomized host run again here, and each committed
step's text is handed to `project_planned_step_json` and `published_effects_manifest_json`.
Both faces are pure: a fresh kernel stays untouched by valid and invalid texts alike."""
import inspect
import json
import random

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

import _kernel as k
import _kernel_probe as probe
import test_driver_events
import test_driver_host_control
import test_driver_resolve
import test_driver_syscalls
import test_random_host

READER = k._CanonicalKernel()
SEEN = []


def read_back(text, kernel=None):
    """Checks one planned-step text against its two projections."""
    step = json.loads(text)
    projection = json.loads(READER.project_planned_step_json(text))
    manifest = json.loads(READER.published_effects_manifest_json(text))
    disposition = step["disposition"]
    if disposition["kind"] == "terminal":
        assert manifest == []
        assert projection["state"] == "terminal"
        terminal = disposition["terminal"]
        assert projection["action"]["kind"] == terminal["kind"]
        # The projection writes the usage's counts as numbers.
        assert projection["action"]["usage"] == {
            key: int(value) for key, value in terminal["usage"].items()}
    else:
        effects = disposition.get("effects", [])
        assert manifest == [{"effect_id": e["effect_id"], "kind": e["effect"]["kind"]} for e in effects]
        if not effects:
            assert projection == {"state": "idle"}
        else:
            first = effects[0]
            action = projection["action"]
            assert (projection["state"], action["kind"], action["effect_id"], action["causation_input_id"]) == (
                "action", first["effect"]["kind"], first["effect_id"], first["causation_input_id"])
            if kernel is not None and json.loads(kernel.pending_effects_json())[:1] == [first]:
                # The kernel's own projection of the same pending effect is the same text.
                assert kernel.projection_json() == READER.project_planned_step_json(text)
    SEEN.append(text)


SCRIPTED = [
    (module.__name__, name, fn)
    for module in (test_driver_resolve, test_driver_syscalls, test_driver_host_control, test_driver_events)
    for name, fn in inspect.getmembers(module, inspect.isfunction)
    if name.startswith("test_") and not inspect.signature(fn).parameters and fn.__module__ == module.__name__
]


@pytest.mark.parametrize("fn", [s[2] for s in SCRIPTED], ids=["%s.%s" % s[:2] for s in SCRIPTED])
def test_scripted_operations_read_back(fn, monkeypatch):
    original = test_driver_resolve.Loop.step

    def step(self, payload):
        planned = original(self, payload)
        read_back(self.last.planned_step_json, self.kernel)
        return planned

    monkeypatch.setattr(test_driver_resolve.Loop, "step", step)
    fn()


class ReadBackRun(test_random_host.Run):
    def send(self, text):
        step = super().send(text)
        if step is not None:
            read_back(json.dumps(step), self.kernel)
        return step


@settings(max_examples=25, deadline=None, suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
@given(st.data())
def test_random_operations_read_back(data):
    original = test_random_host.Run
    test_random_host.Run = ReadBackRun
    try:
        test_random_host.test_random_agent_operations_keep_the_contract.hypothesis.inner_test(data)
    finally:
        test_random_host.Run = original


def test_faces_are_pure():
    kernel = probe._CanonicalKernel()
    before = probe.kernel_copy(kernel)
    texts = SEEN[:50] + ["", "{}", "[", '{"disposition":{"kind":"terminal"}}', '{"note":' + "[" * 5000 + "]" * 5000 + "}"]
    for text in texts:
        for face in (kernel.project_planned_step_json, kernel.published_effects_manifest_json):
            try:
                face(text)
            except ValueError as e:
                assert str(e).startswith("invalid planned step: ")
    assert probe.kernel_state_equal(kernel, before)
    assert kernel.lifecycle() == "created" and kernel.projection_json() == '{"state":"idle"}'


def test_hostile_texts_get_a_result_or_a_refusal():
    rng = random.Random(20261214)
    sources = SEEN or ['{"disposition":{"kind":"effects"}}']
    alphabet = '{}[]",:0123456789-.eEtrufalsn\\ x\u00e9'
    for i in range(3000):
        text = sources[i % len(sources)]
        if rng.random() < 0.5:
            text = text[: rng.randrange(len(text) + 1)]
        else:
            chars = list(text)
            for _ in range(rng.randrange(1, 4)):
                at = rng.randrange(len(chars) + 1)
                op = rng.randrange(3)
                if op == 0 and at < len(chars):
                    del chars[at]
                elif op == 1:
                    chars.insert(at, rng.choice(alphabet))
                elif at < len(chars):
                    chars[at] = rng.choice(alphabet)
            text = "".join(chars)
        for face in (READER.project_planned_step_json, READER.published_effects_manifest_json):
            try:
                json.loads(face(text))
            except ValueError as e:
                assert str(e).startswith("invalid planned step: ") and " at line " in str(e), str(e)


@pytest.mark.parametrize("text, message", [
    # The focus is level 2: its buffered item may nest to level 127, not 128.
    ('{"focus":["agent_turn",' + "[" * 126 + "]" * 126 + '],"disposition":{"kind":"effects"}}',
     "recursion limit exceeded at line 1 column 149"),
    ('{"focus":["agent_turn",' + "[" * 125 + "]" * 125 + '],"disposition":{"kind":"effects"}}',
     "invalid type: sequence, expected a non-empty task id string at line 1 column 274"),
    ('{"root_kind":"agent","disposition":{"kind":"effects","effects":[["e","i",{"kind":"load_payload","handle_id":"h",'
     '"payload_ref":"p"}]]}} x', "trailing characters at line 1 column 136"),
    ('{"disposition":{"kind":"effects","effects":[["e",7,["load_payload","h","p"]]]}}',
     "wire scalar rejected: input id must be a branded string, got the number integer `7` at line 1 column 78"),
    ('{"disposition":{"kind":"effects","effects":[["e","i",{"kind":10}]]}}',
     "invalid value: integer `10`, expected variant index 0 <= i < 10 at line 1 column 67"),
    ('{"observations":[["renewed"]],"disposition":{"kind":"effects"}}',
     "invalid length 0, expected struct variant KernelObservation::Renewed with 1 element at line 1 column 28"),
    ('{"observations":[{"kind":"renewed","sprint":99999999999999999999999}],"disposition":{"kind":"effects"}}', None),
    ('{"disposition":{"kind":"effects","effects":[["e","i",["load_payload","h\\ud800","p"]]]}}', None),
])
def test_refusal_texts(text, message):
    for face in (READER.project_planned_step_json, READER.published_effects_manifest_json):
        with pytest.raises(ValueError) as e:
            face(text)
        if message is not None:
            assert str(e.value) == "invalid planned step: " + message
        else:
            assert str(e.value).startswith("invalid planned step: ")
