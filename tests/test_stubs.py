"""The type stub `_kernel.pyi` against the module it describes: mypy's stubtest compares
every name, signature and default with the built module, and the demo host type-checks
against the stub. Both look at the module the suite imports (build/python)."""
import os
import pathlib
import subprocess
import sys

import pytest

import _kernel

ROOT = pathlib.Path(__file__).resolve().parent.parent
MODULE_DIR = pathlib.Path(_kernel.__file__).resolve().parent

pytest.importorskip("mypy", reason="mypy is installed by `make deps`")
# The sanitizer build checks memory, not names: the type checks run once, in the plain build.
pytestmark = pytest.mark.skipif(os.environ.get("KERNEL_SANITIZED") == "1", reason="checked in the plain build")


def run_mypy_tool(*args):
    env = dict(os.environ, MYPYPATH=str(MODULE_DIR), PYTHONPATH=str(MODULE_DIR))
    return subprocess.run([sys.executable, "-m", *args], cwd=ROOT, env=env, capture_output=True, text=True)


def test_the_stub_and_its_marker_sit_beside_the_module():
    assert (MODULE_DIR / "_kernel.pyi").read_bytes() == (ROOT / "src" / "py" / "_kernel.pyi").read_bytes()
    assert (MODULE_DIR / "py.typed").is_file()


def test_stubtest_finds_the_stub_and_the_module_agree():
    done = run_mypy_tool("mypy.stubtest", "_kernel", "--allowlist", str(ROOT / "tests" / "data" / "stubtest_allowlist.txt"))
    assert done.returncode == 0, done.stdout + done.stderr


def test_the_demo_host_type_checks_against_the_stub():
    done = run_mypy_tool("mypy", "--strict", "--no-incremental", "--cache-dir", os.devnull,
                         str(ROOT / "examples" / "demo_host.py"))
    assert done.returncode == 0, done.stdout + done.stderr
