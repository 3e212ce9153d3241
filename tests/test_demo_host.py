import pathlib
import runpy

import pytest


def test_demo_host_runs_an_operation_to_its_terminal(capsys):
    demo = pathlib.Path(__file__).resolve().parent.parent / "examples" / "demo_host.py"
    with pytest.raises(SystemExit) as done:
        runpy.run_path(str(demo), run_name="__main__")
    out = capsys.readouterr().out
    assert done.value.code == 0, out
    assert "tools offered: lookup" in out
    assert "lifecycle: completed" in out
    assert "the user approves lookup" in out
    assert "observed signal_delivery_disposed" in out
    assert "host checkpoint (checkpoint_candidate, stored and acknowledged by the host) through step 2:" in out
    assert "observed checkpoint_taken (the agent loop marks a restore point" in out
    assert "the prompt now shows the user's note to the model" in out
    assert "usage: 20 input tokens, 0 output tokens, 1 turn(s); the kernel counts the tokens" in out
    assert "restore on a fresh kernel from the checkpoint: 2 later records replayed" in out
    assert "offline verification (verifiable-report/v2): pass" in out
    assert "C3 pass: re-planned 7 record(s) from genesis" in out
    assert "Water boils at 100 degrees Celsius at sea level." in out
