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
checkpoint holding one of the rarely reached states (REACHED): for session and
session_checkpoint the inputs of a kernel whose checkpoint after some input holds the
state, for checkpoint and checkpoint_resealed such a checkpoint with the records its
kernel wrote after it. Each is checked before it is filed: a new kernel given the inputs
reaches the state again, and the checkpoint restores with its records to a kernel that
no longer holds it (the records reach the code that settles it). A reach run replaces
the earlier reach seeds (r-*) only:

    PYTHONPATH=build/python .venv/bin/python fuzz/harvest_seeds.py --reach tests/test_workflow_endings.py \
        tests/test_run_holds_turn.py tests/test_restore_checkpoint.py tests/test_agent_loop_seams.py \
        tests/test_workflow_seams.py tests/test_held_end.py tests/test_signal_arrival.py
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


def straggler(state):
    """An agent root's child that the host still runs while no run or join waits for it."""
    scheduler = state["scheduler"]
    if state["transition"].get("root_kind") != "agent":
        return False
    awaited = set(scheduler.get("pending_join") or [])
    awaited.update(n.get("active_agent_id") for n in (scheduler.get("workflow") or {}).get("nodes", []))
    return any(t.get("parent_task_id") and t["lifecycle"] == "running" and t["task_id"] not in awaited
               for t in scheduler["tasks"])


def holding(member):
    return lambda state: state["scheduler"].get(member) is not None


# States that few inputs reach: an ended run waiting, an agent's end waiting for what is
# out, answers held for a turn, the batch of a taken-out run's launch still out, a child
# running on after its run ended, held signals stored apart from their release order.
REACHED = {"workflow_end": holding("workflow_end"), "agent_end": holding("agent_end"),
           "held_answers": holding("held_answers"), "pending_spawn": holding("pending_spawn"),
           "straggler": straggler, "signal_heap_order": holding("signal_heap_order")}
REACH_PER_TARGET = 8  # per state, the smallest
SESSION_LINES = {"session": 48, "session_checkpoint": 32}  # the lines each target reads
reaching = []  # (state's name, texts, checkpoint bytes, records after it) of the kernels that reach, in a reach run
reach_run = False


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


def reached_in(checkpoint):
    state = json.loads(checkpoint)["logical_state"]
    return [name for name, reached in REACHED.items() if reached(state)]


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
                    for name in reached_in(checkpoint) if reach_run else ():
                        # The records after it are read when the suites are done.
                        reaching.append((name, self._texts, checkpoint, self._journal, len(self._journal)))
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


def session_reaches(texts, name, module):
    """Whether a new kernel given `texts` in order holds state `name` in a checkpoint after one."""
    kernel = module._CanonicalKernel._real()
    for text in texts:
        p = kernel.prepare(text)
        if p.status != "prepared":
            continue
        kernel.commit(p.prepare_token, p.record_digest)
        if name in reached_in(as_text(kernel.checkpoint_candidate().checkpoint_bytes)):
            return True
    return False


def settled_after(checkpoint, records, name, module):
    """Whether `checkpoint` restores with `records` to a kernel that no longer holds state
    `name`: the records settle it, so the seed reaches the code that does."""
    kernel = module._CanonicalKernel._real()
    try:
        kernel.restore(checkpoint.encode(), [r.encode() for r in records])
    except Exception:
        return False
    return name not in reached_in(as_text(kernel.checkpoint_candidate().checkpoint_bytes))


def reach(suites):
    """Files the seeds that reach the states of REACHED; the earlier ones (r-*) go."""
    global reach_run
    reach_run = True
    pytest.main(["-q", "-p", "no:cacheprovider"] + suites, plugins=[Recorder()])
    import _kernel
    found = {}  # target -> state -> seeds
    sessions_seen = set()
    for name, texts, checkpoint, journal, at in reaching:
        for target, lines in SESSION_LINES.items():
            session = (target, name, tuple(texts[:lines]))
            if session in sessions_seen:
                continue
            sessions_seen.add(session)
            if len(texts) > 1 and session_reaches(texts[:lines], name, _kernel):
                found.setdefault(target, {}).setdefault(name, set()).add("\n".join(texts[:lines]).encode())
        later = journal[at:at + 32]
        if settled_after(checkpoint, later, name, _kernel):
            for target in ("checkpoint", "checkpoint_resealed"):
                found.setdefault(target, {}).setdefault(name, set()).add("\n".join([checkpoint] + later).encode())
    for target in ("session", "session_checkpoint", "checkpoint", "checkpoint_resealed"):
        folder = CORPUS / target
        for old in folder.glob("r-*"):
            old.unlink()
        for name in REACHED:
            chosen = sorted(found.get(target, {}).get(name, ()), key=lambda b: (len(b), hashlib.sha256(b).digest()))
            for data in chosen[:REACH_PER_TARGET]:
                (folder / ("r-" + hashlib.sha256(data).hexdigest()[:16])).write_bytes(data)
            print("%-20s %-13s %4d seeds (%d found)" % (target, name, min(len(chosen), REACH_PER_TARGET),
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
