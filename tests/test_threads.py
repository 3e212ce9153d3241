# Many threads through the module: distinct kernels run side by side and answer as they do
# alone; threads that share one kernel meet the borrow errors, which change nothing.
import json
import threading

import pytest

import _kernel
import _kernel_probe as probe
import thread_stress


def test_threads_with_their_own_kernels_answer_as_one_thread_and_a_shared_kernel_as_alone():
    # The run asserts it all: every job's answer on every thread equals its one-thread
    # reference, the shared kernel's readers meet no error but the borrow errors, and its
    # operation writes the records and planned steps of one no other thread touched.
    # Whether the readers happen to catch the driver inside a call (how many borrow errors
    # each side met) is up to the scheduler; the borrow errors themselves are met for
    # certain below.
    thread_stress.run(rounds=1, threads=4, turns=3)


def on_another_thread(call):
    """What `call` answers or raises, run to its end on a thread of its own."""
    box = {}

    def run():
        try:
            box["answer"] = call()
        except Exception as e:  # noqa: BLE001 - the answer under test
            box["error"] = e

    worker = threading.Thread(target=run)
    worker.start()
    worker.join()
    return box


BUSY_JOURNAL = thread_stress.Operation("busy-op", 8).run().journal


@pytest.mark.parametrize("exclusive, call, expected", [
    # held as prepare, commit and restore hold it: readers and writers are turned away
    (True, "lifecycle", "Already mutably borrowed"),
    (True, "checkpoint_candidate", "Already mutably borrowed"),
    (True, "prepare", "Already borrowed"),
    (True, "abort", "Already borrowed"),
    (True, "restore", "Already borrowed"),
    # held as a reader holds it: other readers go on, writers are turned away
    (False, "lifecycle", None),
    (False, "prepare", "Already borrowed"),
    (False, "abort", "Already borrowed"),
    (False, "restore", "Already borrowed"),
])
def test_a_kernel_busy_on_another_thread_refuses_with_the_borrow_errors_and_changes_nothing(exclusive, call, expected):
    kernel = probe._CanonicalKernel()
    kernel.restore(None, BUSY_JOURNAL[:5])
    before = probe.kernel_copy(kernel)
    calls = {
        "lifecycle": kernel.lifecycle,
        "checkpoint_candidate": kernel.checkpoint_candidate,
        "prepare": lambda: kernel.prepare(json.dumps({"operation_id": "busy-op", "input_id": "late",
                                                      "observed_at_ms": "999", "input": {"kind": "cancel"}})),
        "abort": lambda: kernel.abort("no-such-token"),
        "restore": lambda: kernel.restore(None, BUSY_JOURNAL),
    }
    # The kernel stays borrowed until the other thread's call has answered.
    box = probe.while_borrowed(kernel, exclusive, lambda: on_another_thread(calls[call]))
    if expected is None:
        assert "error" not in box and box["answer"] == before.lifecycle()
    else:
        assert type(box.get("error")) is RuntimeError and str(box["error"]) == expected, box
    assert probe.kernel_state_equal(kernel, before)
    # Once free, the kernel takes the call (an unknown token is its own refusal).
    try:
        calls[call]()
    except ValueError:
        assert call == "abort"


def test_the_planned_step_str_decoded_outside_the_lock_holds_every_width_of_character():
    # The str of a planned step is decoded from UTF-8 without the interpreter lock; its
    # storage width follows the widest character: ASCII, Latin-1, the BMP, beyond it; long
    # goals put every width after ASCII runs of every length, across word boundaries.
    mixed = "".join("a" * k + ch for k in range(20) for ch in ("\u00e9", "\u2192", "\U0001F600", "\u00ff"))
    for goal in ("plain", "caf\u00e9 \u00ff", "arrow \u2192 \u00e9", "face \U0001F600 \u2192 \u00e9", "",
                 "\u00e9" * 5000 + "tail", mixed * 40, "b" * 9000 + "\u2192"):
        kernel = _kernel._CanonicalKernel()
        p = kernel.prepare(json.dumps({"operation_id": "w", "input_id": "a", "observed_at_ms": "1",
                                       "input": thread_stress.CONFIGURE}))
        kernel.commit(p.prepare_token, p.record_digest)
        p = kernel.prepare(json.dumps({"operation_id": "w", "input_id": "b", "observed_at_ms": "2", "input": {
            "kind": "start_operation", "entry": {"kind": "agent", "task": {"goal": goal or "x"}},
            "initial_context": {}}}))
        text = p.planned_step_json
        assert (goal or "x") in text
        assert text.encode("utf-8").decode("utf-8") == text
        assert json.loads(text) == json.loads(text.encode("utf-8"))
        assert kernel.commit(p.prepare_token, p.record_digest).planned_step_json is text
