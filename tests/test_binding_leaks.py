"""Creating and dropping every class many times leaves the process's memory flat."""
import gc
import os
import resource
import sys

import pytest

import _kernel_probe as k

probe = pytest.importorskip("_kernel_probe")

SCOPE = k.MemoryScope("t", "n")
PROV = k.MemoryProvenance("a", "high", "s", ["e"])
MSG = k.ModelMessage("u", "c", [k.ToolCall("i", "n", "{}")], [k.ContentPartObj.text_part("t")])
CRIT = probe.make_criterion("c", True, 0.5, "f")
SKILL = probe.make_skill_candidate("n", "d", "w", "c")

MAKERS = {
    "ContentPartObj": lambda: k.ContentPartObj("image", url="u" * 50, detail="d", is_error=True),
    "ModelMessage": lambda: k.ModelMessage("u", "c" * 50, [k.ToolCall("i", "n", "{}")], [k.ContentPartObj("t")]),
    "ToolCall": lambda: k.ToolCall("i", "n", "{}" * 20),
    "ToolExecutionResult": lambda: k.ToolExecutionResult("c", "o" * 50, error_kind="e"),
    "ToolSchema": lambda: k.ToolSchema("n", "d", "{}"),
    "RuntimeTask": lambda: k.RuntimeTask("g", ["a", "b"], "l"),
    "LoopPolicy": lambda: k.LoopPolicy(timeout_ms=5),
    "LoopResult": lambda: probe.make_loop_result("t", MSG, 1, 2),
    "TaskUpdate": lambda: k.TaskUpdate(["p"], 1, "x", "y", ["b"], ["r"]),
    "SkillMetadata": lambda: k.SkillMetadata("n", "d", "w", ["t"], [object(), {}], 3, 4),
    "_CanonicalPreparation": lambda: probe.make_preparation("prepared", "t", 1, "h", "d", b"bytes", "{}", None),
    "_CanonicalCommit": lambda: probe.make_commit(1, "d", "{}", "{}"),
    "_CanonicalCheckpoint": lambda: probe.make_checkpoint("c" * 100, 1, "h", "s", "a"),
    "_CanonicalRestoreCost": lambda: probe.make_restore_cost(1, 2, 3, 4),
    "RuntimeSignal": lambda: k.RuntimeSignal("s", "u", "m", dedupe_key="d", deadline_ms=1.0),
    "GovernanceVerdict": lambda: probe.make_governance_verdict("deny", "r"),
    "SessionData": lambda: k.SessionData("s", "a", [MSG, MSG]),
    "MemoryScope": lambda: k.MemoryScope("t", "n"),
    "MemoryProvenance": lambda: k.MemoryProvenance("a", "t", "s", ["e"]),
    "MemoryRecord": lambda: k.MemoryRecord("r", SCOPE, "n", "k", "c", "d", PROV, 1, 2, 0.5, 3, 4, ["l"], True, 5),
    "PyCriterionResult": lambda: probe.make_criterion("c", True, 0.5, "f"),
    "SkillCandidate": lambda: probe.make_skill_candidate("n", "d", None, "c"),
    "Verdict": lambda: probe.make_verdict(True, 0.5, "f", [CRIT, CRIT], SKILL),
}


def _fields(cls):
    return [n for n, v in vars(cls).items() if type(v).__name__ == "getset_descriptor"]


def _exercise(make, n):
    """Creates, reads every field and the repr, drops: getters' new objects too."""
    names = _fields(type(make()))
    for _ in range(n):
        obj = make()
        for name in names:
            getattr(obj, name)
        repr(obj)


def _rss_kb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * resource.getpagesize() // 1024


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc")
@pytest.mark.skipif(bool(os.environ.get("KERNEL_SANITIZED")), reason="the sanitizer quarantines freed memory")
def test_memory_stays_flat():
    def run(n):
        for make in MAKERS.values():
            _exercise(make, n)
        gc.collect()

    run(2_000)  # warm up allocator pools and caches
    base = _rss_kb()
    refs_before = sys.gettotalrefcount() if hasattr(sys, "gettotalrefcount") else None
    run(100_000)
    grown = _rss_kb() - base
    # A leak of one small object per instance would be several MB per class.
    assert grown < 4096, f"resident memory grew by {grown} kB"
    if refs_before is not None:
        assert sys.gettotalrefcount() - refs_before < 1000


def test_setters_do_not_leak_references():
    grant = object()
    skill = k.SkillMetadata("s")
    before = sys.getrefcount(grant)
    for _ in range(1000):
        skill.capability_grants = [grant, grant]
        skill.capability_grants
    assert sys.getrefcount(grant) == before + 2
    skill.capability_grants = []
    assert sys.getrefcount(grant) == before
    data = b"x" * 10
    before = sys.getrefcount(data)
    p = probe.make_preparation("prepared", record_bytes=data)
    for _ in range(1000):
        p.record_bytes
    assert sys.getrefcount(data) == before + 1
    del p
    assert sys.getrefcount(data) == before
