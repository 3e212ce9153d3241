# Many threads through the module: distinct kernels run side by side and answer as they do
# alone; threads that share one kernel meet the borrow errors, which change nothing.
import json
import threading

import _kernel
import thread_stress


def test_threads_with_their_own_kernels_answer_as_one_thread_and_shared_kernels_refuse():
    seen, refused = thread_stress.run(rounds=1, threads=4, turns=3)
    # The kernel's work runs outside the interpreter lock, so the readers of the shared
    # kernel catch its driver inside a call (and the driver them).
    assert seen["Already borrowed"] + seen["Already mutably borrowed"] + refused > 0


def test_a_kernel_busy_on_another_thread_refuses_with_the_borrow_errors_and_changes_nothing():
    o = thread_stress.Operation("busy-op", 8).run()
    alone = _kernel._CanonicalKernel()
    alone.restore(None, o.journal)
    expected = alone.checkpoint_candidate().checkpoint_bytes

    kernel = _kernel._CanonicalKernel()
    seen = set()
    for _ in range(20):
        worker = threading.Thread(target=kernel.restore, args=(None, o.journal))
        worker.start()
        while worker.is_alive():
            try:
                kernel.lifecycle()
            except RuntimeError as e:
                seen.add(str(e))
            try:
                kernel.abort("no-such-token")
            except RuntimeError as e:
                seen.add(str(e))
            except ValueError:
                pass
        worker.join()
        assert kernel.checkpoint_candidate().checkpoint_bytes == expected
        if seen == {"Already borrowed", "Already mutably borrowed"}:
            break
    assert seen == {"Already borrowed", "Already mutably borrowed"}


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
