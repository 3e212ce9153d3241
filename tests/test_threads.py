# Many threads through the module: distinct kernels run side by side and answer as they do
# alone; threads that share one kernel meet the borrow errors, which change nothing.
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
