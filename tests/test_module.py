import importlib
import sys

import pytest

import _kernel

CLASSES = [
    "ContentPartObj", "ModelMessage", "ToolCall", "ToolExecutionResult", "ToolSchema", "RuntimeTask",
    "LoopPolicy", "LoopResult", "TaskUpdate", "SkillMetadata", "_CanonicalPreparation", "_CanonicalCommit",
    "_CanonicalCheckpoint", "_CanonicalRestoreCost", "_CanonicalKernel", "RuntimeSignal", "SignalRouter",
    "GovernanceVerdict", "Governance", "SessionData", "MemoryScope", "MemoryProvenance", "MemoryRecord",
    "PyCriterionResult", "SkillCandidate", "Verdict",
]
FUNCTIONS = [
    "build_eval_messages", "parse_verdict", "verdict_output_schema", "verifiable_operation_json",
    "evolution_validate_json", "memory_authority_json", "context_prepare_json", "context_verify_json",
]


def test_abi_and_no_docstring():
    assert _kernel.ABI == 4 and type(_kernel.ABI) is int
    assert _kernel.__doc__ is None


def test_all_lists_the_present_names_in_registration_order():
    # Names of subsystems not built yet are absent; the others keep their order.
    expected = ["ABI"] + [n for n in CLASSES + FUNCTIONS if hasattr(_kernel, n)]
    assert _kernel.__all__ == expected
    assert len(_kernel.__all__) >= 24
    for name in _kernel.__all__[1:]:
        assert getattr(_kernel, name).__module__ == "_kernel"


def test_second_import_is_the_same_module():
    before = list(_kernel.__all__)
    again = importlib.import_module("_kernel")
    assert again is _kernel
    del sys.modules["_kernel"]
    try:
        assert importlib.import_module("_kernel") is _kernel
    finally:
        sys.modules["_kernel"] = _kernel
    assert _kernel.__all__ == before


def _run_in_subinterpreter(code):
    try:
        import _xxsubinterpreters as interpreters
    except ImportError:
        pytest.skip("no subinterpreter support in this interpreter")
    interp = interpreters.create()
    try:
        interpreters.run_string(interp, code)
    finally:
        interpreters.destroy(interp)


def test_subinterpreter_import_is_refused(tmp_path):
    out = tmp_path / "result.txt"
    code = (
        "import sys\n"
        f"sys.path[:0] = {sys.path!r}\n"
        "try:\n"
        "    import _kernel\n"
        "    r = 'imported'\n"
        "except ImportError as e:\n"
        "    r = 'ImportError'\n"
        f"open({str(out)!r}, 'w').write(r)\n"
    )
    _run_in_subinterpreter(code)
    assert out.read_text() == "ImportError"
    assert _kernel.ABI == 4  # the main interpreter's module is untouched
