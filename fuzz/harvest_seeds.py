"""Rebuilds the fuzz seed corpora from the Python test suites.

Runs the suites under tests/ with a recorder in front of `_CanonicalKernel` and the
module's JSON functions, and files every input they send where a fuzz target reads it:
host input texts (prepare) and each kernel's inputs in order (session and
session_checkpoint, one per line),
effect outcomes (resolve_effect), host commands (host_command), syscall tool arguments
found in model replies (syscall_arguments), committed and restored journals (journal, one
record per line), checkpoints with their records (checkpoint, and checkpoint_resealed,
which re-seals them before restore), the planned steps prepare answered (planned_step),
the judge replies given to parse_verdict (eval_messages) and the requests of the JSON
functions. The governance and signal_router targets read scripts of calls and keep
hand-written seeds only. Seeds are named by
content digest; a harvest replaces the earlier harvested seeds of the targets it is asked
for and keeps hand-written ones.

    PYTHONPATH=build/python .venv/bin/python fuzz/harvest_seeds.py [target ...]

With --reach, only the given suites run, and the seeds kept are those that reach a
checkpoint holding one of the rarely reached members (REACHED): for session and
session_checkpoint the inputs of a kernel whose checkpoint after some input holds the
member, for checkpoint and checkpoint_resealed such a checkpoint with the records its
kernel wrote after it. Each is checked to reach the member again before it is filed (a
new kernel given the inputs, a restore of the checkpoint), and a reach run replaces the
earlier reach seeds (r-*) only:

    PYTHONPATH=build/python .venv/bin/python fuzz/harvest_seeds.py --reach tests/test_workflow_endings.py ...
"""
import hashlib
import json
import pathlib
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
CORPUS = ROOT / "fuzz" / "corpus"
PER_TARGET = 120
MAX_BYTES = 16 * 1024
SYSCALL_TOOLS = {"skill", "memory", "read_object", "read_result", "update_plan", "send_message", "start_workflow",
                 "publish_channel", "receive_mailbox", "receive_channel", "submit_workflow_nodes"}
FUNCTIONS = {"memory_authority_json": "memory_authority", "evolution_validate_json": "evolution_validate",
             "context_prepare_json": "context_prepare", "context_verify_json": "context_verify",
             "verifiable_operation_json": "verifiable_operation"}

seeds = {}
sessions = []  # the input texts each kernel was sent, in order
# Members of a checkpoint that few inputs reach, as they appear in its bytes.
REACHED = ("workflow_end", "held_answers")
REACH_PER_TARGET = 8  # per member, the smallest
SESSION_LINES = {"session": 48, "session_checkpoint": 32}  # the lines each target reads
reaching = []  # (member, texts, checkpoint bytes, records after it) of the kernels that reach


def add(target, data):
    if isinstance(data, str):
        data = data.encode()
    if data and len(data) <= MAX_BYTES:
        seeds.setdefault(target, set()).add(bytes(data))


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def file_input(text):
    add("prepare", text)
    try:
        payload = json.loads(text)["input"]
    except Exception:
        return
    if not isinstance(payload, dict):
        return
    if payload.get("kind") == "resolve_effect" and "outcome" in payload:
        add("resolve_effect", compact(payload["outcome"]))
        result = payload["outcome"].get("result") if isinstance(payload["outcome"], dict) else None
        outcome = result.get("outcome") if isinstance(result, dict) else None
        message = outcome.get("message") if isinstance(outcome, dict) else None
        for call in (message or {}).get("tool_calls", []) if isinstance(message, dict) else []:
            if isinstance(call, dict) and call.get("name") in SYSCALL_TOOLS and "arguments" in call:
                add("syscall_arguments", compact(call["arguments"]))
    if payload.get("kind") == "host_control" and "command" in payload:
        add("host_command", compact(payload["command"]))


def as_text(b):
    return b.decode() if isinstance(b, (bytes, bytearray)) else b


def members_in(checkpoint):
    return [m for m in REACHED if ('"%s":' % m) in checkpoint]


class Recorder:
    """Installed in pytest_configure, before the suites import the modules."""

    def pytest_configure(self, config):
        import _kernel
        modules = [_kernel]
        try:
            import _kernel_probe
            modules.append(_kernel_probe)
        except ImportError:
            pass
        for module in modules:
            real = module._CanonicalKernel

            class Recording:
                _real = real

                def __init__(self, *args, **kwargs):
                    object.__setattr__(self, "_k", real(*args, **kwargs))
                    object.__setattr__(self, "_prepared", {})
                    object.__setattr__(self, "_journal", [])
                    object.__setattr__(self, "_texts", [])
                    sessions.append(self._texts)

                def prepare(self, text, *args, **kwargs):
                    if isinstance(text, str):
                        file_input(text)
                        if "\n" not in text:
                            self._texts.append(text)
                    p = self._k.prepare(text, *args, **kwargs)
                    if p.status == "prepared":
                        self._prepared[p.prepare_token] = p.record_bytes
                        add("planned_step", p.planned_step_json)
                    return p

                def commit(self, token, *args, **kwargs):
                    c = self._k.commit(token, *args, **kwargs)
                    self._journal.append(as_text(self._prepared.get(token, "")))
                    add("journal", "\n".join(self._journal))
                    return c

                def checkpoint_candidate(self, *args, **kwargs):
                    c = self._k.checkpoint_candidate(*args, **kwargs)
                    checkpoint = as_text(c.checkpoint_bytes)
                    for member in members_in(checkpoint):
                        # The records after it are read when the suites are done.
                        reaching.append((member, self._texts, checkpoint, self._journal, len(self._journal)))
                    return c

                def restore(self, checkpoint, records, *args, **kwargs):
                    try:
                        lines = [as_text(r) for r in records]
                        if checkpoint is None:
                            add("journal", "\n".join(lines))
                        else:
                            add("checkpoint", "\n".join([as_text(checkpoint)] + lines))
                            add("checkpoint_resealed", "\n".join([as_text(checkpoint)] + lines))
                    except Exception:
                        pass
                    return self._k.restore(checkpoint, records, *args, **kwargs)

                def __getattr__(self, name):
                    return getattr(self._k, name)

            module._CanonicalKernel = Recording
            if hasattr(module, "parse_verdict"):
                setattr(module, "parse_verdict", self.recording(module.parse_verdict, "eval_messages"))
            for name, target in FUNCTIONS.items():
                if hasattr(module, name):
                    setattr(module, name, self.recording(getattr(module, name), target))
        if len(modules) > 1:
            probe = modules[1]
            for name in dir(probe):
                fn = getattr(probe, name)
                if callable(fn) and not isinstance(fn, type) and name not in FUNCTIONS:
                    setattr(probe, name, self.unwrapping(fn))

    @staticmethod
    def recording(fn, target):
        def call(request, *args, **kwargs):
            if isinstance(request, (str, bytes)):
                add(target, request)
            return fn(request, *args, **kwargs)
        return call

    @staticmethod
    def unwrapping(fn):
        def call(*args, **kwargs):
            args = [a._k if hasattr(type(a), "_real") else a for a in args]
            return fn(*args, **kwargs)
        return call


def session_reaches(texts, member, module):
    """Whether a new kernel given `texts` in order holds `member` in a checkpoint after one."""
    kernel = module._CanonicalKernel._real()
    for text in texts:
        p = kernel.prepare(text)
        if p.status != "prepared":
            continue
        kernel.commit(p.prepare_token, p.record_digest)
        if member in members_in(as_text(kernel.checkpoint_candidate().checkpoint_bytes)):
            return True
    return False


def checkpoint_restores(checkpoint, records, module):
    kernel = module._CanonicalKernel._real()
    try:
        kernel.restore(checkpoint.encode(), [r.encode() for r in records])
    except Exception:
        return False
    return True


def reach(suites):
    """Files the seeds that reach the members of REACHED; the earlier ones (r-*) go."""
    pytest.main(["-q", "-p", "no:cacheprovider"] + suites, plugins=[Recorder()])
    import _kernel
    found = {}  # target -> member -> seeds
    sessions_seen = set()
    for member, texts, checkpoint, journal, at in reaching:
        for target, lines in SESSION_LINES.items():
            session = (target, member, tuple(texts[:lines]))
            if session in sessions_seen:
                continue
            sessions_seen.add(session)
            if len(texts) > 1 and session_reaches(texts[:lines], member, _kernel):
                found.setdefault(target, {}).setdefault(member, set()).add("\n".join(texts[:lines]).encode())
        later = journal[at:at + 32]
        if checkpoint_restores(checkpoint, later, _kernel):
            for target in ("checkpoint", "checkpoint_resealed"):
                found.setdefault(target, {}).setdefault(member, set()).add("\n".join([checkpoint] + later).encode())
    for target in ("session", "session_checkpoint", "checkpoint", "checkpoint_resealed"):
        folder = CORPUS / target
        for old in folder.glob("r-*"):
            old.unlink()
        for member in REACHED:
            chosen = sorted(found.get(target, {}).get(member, ()), key=lambda b: (len(b), hashlib.sha256(b).digest()))
            for data in chosen[:REACH_PER_TARGET]:
                (folder / ("r-" + hashlib.sha256(data).hexdigest()[:16])).write_bytes(data)
            print("%-20s %-13s %4d seeds (%d found)" % (target, member, min(len(chosen), REACH_PER_TARGET),
                                                         len(chosen)))


def main():
    if sys.argv[1:2] == ["--reach"]:
        reach(sys.argv[2:])
        return
    # Arguments name the targets to refresh (all by default).
    only = set(sys.argv[1:])
    pytest.main(["-q", "-p", "no:cacheprovider", str(ROOT / "tests")],
                plugins=[Recorder()])
    for texts in sessions:
        while texts and len("\n".join(texts)) > MAX_BYTES:
            texts.pop()
        if len(texts) > 1:
            add("session", "\n".join(texts))
            add("session_checkpoint", "\n".join(texts))
    for target, found in sorted(seeds.items()):
        if only and target not in only:
            continue
        folder = CORPUS / target
        folder.mkdir(parents=True, exist_ok=True)
        for old in folder.glob("h-*"):
            old.unlink()
        chosen = sorted(found, key=lambda b: hashlib.sha256(b).hexdigest())[:PER_TARGET]
        for data in chosen:
            (folder / ("h-" + hashlib.sha256(data).hexdigest()[:16])).write_bytes(data)
        print("%-20s %4d seeds (%d found)" % (target, len(chosen), len(found)))


if __name__ == "__main__":
    main()
