"""The type stub `_kernel.pyi` against the module it describes: mypy's stubtest compares
every name, signature and default with the built module, and the demo host, the README's
quickstart and every example of the host guide type-check with `mypy --strict` against the
stub and the `kernel_types` package. All of it looks at the module the suite imports
(build/python)."""
import ast
import os
import pathlib
import subprocess
import sys

import pytest

import _kernel
from test_host_guide import blocks

ROOT = pathlib.Path(__file__).resolve().parent.parent
MODULE_DIR = pathlib.Path(_kernel.__file__).resolve().parent

pytest.importorskip("mypy", reason="mypy is installed by `make deps`")
# The sanitizer build checks memory, not names: the type checks run once, in the plain build.
pytestmark = pytest.mark.skipif(os.environ.get("KERNEL_SANITIZED") == "1", reason="checked in the plain build")


def run_mypy_tool(*args):
    env = dict(os.environ, MYPYPATH=str(MODULE_DIR), PYTHONPATH=str(MODULE_DIR))
    return subprocess.run([sys.executable, "-m", *args], cwd=ROOT, env=env, capture_output=True, text=True)


def test_the_stub_the_typing_package_and_their_markers_sit_beside_the_module():
    assert (MODULE_DIR / "_kernel.pyi").read_bytes() == (ROOT / "src" / "py" / "_kernel.pyi").read_bytes()
    assert (MODULE_DIR / "py.typed").is_file()
    for name in ("__init__.py", "py.typed"):
        shipped = MODULE_DIR / "kernel_types" / name
        assert shipped.read_bytes() == (ROOT / "src" / "py" / "kernel_types" / name).read_bytes()


def test_stubtest_finds_the_stub_and_the_module_agree():
    # Disjoint bases are not marked in the stub: the decorator's import is unknown to the
    # mypy releases before 1.18 that hosts still run.
    done = run_mypy_tool("mypy.stubtest", "_kernel", "--ignore-disjoint-bases",
                         "--allowlist", str(ROOT / "tests" / "data" / "stubtest_allowlist.txt"))
    assert done.returncode == 0, done.stdout + done.stderr


@pytest.mark.parametrize("source", ["src/py/_kernel.pyi", "src/py/kernel_types/__init__.py"])
def test_the_types_import_only_what_every_supported_mypy_knows(source):
    # typing_extensions follows the newest checker; the standard library's typing of the
    # oldest Python the module supports is known to every mypy a host is likely to run.
    tree = ast.parse((ROOT / source).read_text())
    modules = {node.module for node in ast.walk(tree) if isinstance(node, ast.ImportFrom)}
    modules |= {alias.name for node in ast.walk(tree) if isinstance(node, ast.Import) for alias in node.names}
    assert modules <= {"typing", "collections.abc"}, modules


def strict_mypy(*paths, flags=()):
    return run_mypy_tool("mypy", "--strict", "--no-incremental", "--cache-dir", os.devnull, *flags, *map(str, paths))


def test_the_demo_host_type_checks_against_the_stub(tmp_path):
    # The demo is the host a reader copies: every JSON value it builds or reads is typed with
    # `kernel_types`, none left as `Any` by hand (the types themselves leave free-form JSON open).
    config = tmp_path / "mypy.ini"
    config.write_text("[mypy]\n\n[mypy-demo_host]\ndisallow_any_explicit = True\n")
    done = strict_mypy(ROOT / "examples" / "demo_host.py", flags=["--config-file", str(config)])
    assert done.returncode == 0, done.stdout + done.stderr


def document_as_module(text):
    """The python blocks of a markdown text as one module, each block on its own lines, so
    the checker's line numbers are the document's."""
    lines = []
    for line, code in blocks(text):
        lines += [""] * (line - 1 - len(lines))
        lines += code.splitlines()
    return "\n".join(lines) + "\n"


def test_a_document_becomes_a_module_on_its_own_lines():
    text = "intro\n```python\na = 1\n```\ntext\n\n```python\nb = a\n```\n"
    assert document_as_module(text).splitlines() == ["", "", "a = 1", "", "", "", "", "b = a"]


@pytest.mark.parametrize("document", ["docs/host-guide.md", "README.md"])
def test_every_example_of_the_document_type_checks_against_the_stub(document, tmp_path):
    # Checked as the host would write them: no casts, no asserts added for the checker.
    module = tmp_path / (pathlib.Path(document).stem.replace("-", "_") + ".py")
    module.write_text(document_as_module((ROOT / document).read_text()))
    done = strict_mypy(module)
    assert done.returncode == 0, (done.stdout + done.stderr).replace(str(module), document)


@pytest.mark.parametrize("cls", ["_CanonicalKernel", "SignalRouter", "Governance"])
def test_every_method_of_a_service_class_says_what_it_does_in_the_stub(cls):
    # The module's own method docstrings are fixed (most of them empty); an editor shows the
    # stub's instead, so the stub is where a host reads what a method does.
    tree = ast.parse((ROOT / "src" / "py" / "_kernel.pyi").read_text())
    [found] = [node for node in tree.body if isinstance(node, ast.ClassDef) and node.name == cls]
    methods = [node for node in found.body if isinstance(node, ast.FunctionDef) and node.name != "__new__"]
    assert [m.name for m in methods] == [n for n in vars(getattr(_kernel, cls)) if not n.startswith("__")]
    assert [m.name for m in methods if not ast.get_docstring(m)] == []
