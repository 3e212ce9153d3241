"""A long agent operation whose history micro compaction keeps rewriting: once a tool output
comes back unchanged from a rewrite the live kernel leaves it as it is, while a kernel
restored from a checkpoint knows nothing of that and must find the same. The restored
kernel replays the later records strictly (any other byte is refused) and ends with the
live kernel's faces and checkpoint."""

import json

import _kernel

WORDS = ["the", "search", "found", "three", "files", "that", "mention", "config", "and", "one", "test", "failing",
         "because", "of", "a", "stale", "fixture", "we", "should", "update", "line", "module", "returns", "value"]


def prose(turn, size=1024):
    """About `size` bytes of ordinary prose, different for every turn."""
    text = "result %d:" % turn
    x = (2654435761 * (turn + 1)) & 0xFFFFFFFF
    while len(text) < size:
        x = (x * 1664525 + 1013904223) & 0xFFFFFFFF
        text += " " + WORDS[(x >> 16) % 24]
        if x & 31 == 0:
            text += str(x % 100000)
    return text[:size]


class Operation:
    """One agent: each turn a model answer with one tool call, then the tool's result."""

    def __init__(self, max_context_tokens):
        self.kernel = _kernel._CanonicalKernel()
        self.inputs = 0
        self.records = []
        self.turns = 0
        self.planned = None
        self.send({"kind": "configure_operation", "config": {
            "host_effect_support": {"supported": ["call_provider", "execute_tools", "load_payload"]},
            "tool_catalog": [{"name": "lookup", "description": "Look a fact up.", "parameters": {"type": "object"}}],
            "feature_policy": {"stable_core_tool_ids": ["lookup"]},
            "execution_policy": {"max_turns": 100000, "max_context_tokens": max_context_tokens}}})
        self.send({"kind": "start_operation", "entry": {"kind": "agent", "task": {"goal": "Audit every module."}},
                   "initial_context": {}})

    def send(self, payload):
        self.inputs += 1
        p = self.kernel.prepare(json.dumps({"operation_id": "op", "input_id": "in-%d" % self.inputs,
                                            "observed_at_ms": str(1000 + self.inputs), "input": payload}))
        assert p.status == "prepared", p.fault_json
        self.records.append(bytes(p.record_bytes))
        self.planned = self.kernel.commit(p.prepare_token, p.record_digest).planned_step_json

    def resolve(self, result):
        effect_id = json.loads(self.kernel.pending_effects_json())[0]["effect_id"]
        self.send({"kind": "resolve_effect", "effect_id": effect_id, "outcome": {"status": "succeeded",
                                                                                 "result": result}})

    def turn(self):
        self.turns += 1
        t, call = self.turns, "c%d" % self.turns
        self.resolve({"kind": "provider", "outcome": {"kind": "completed", "stop_reason": "tool_use", "message": {
            "role": "assistant", "content": "Looking at module %d." % t,
            "tool_calls": [{"call_id": call, "name": "lookup", "arguments": {"topic": "module %d" % t}}]}}})
        self.resolve({"kind": "tools", "measurements": [], "results": [
            {"kind": "inline", "call_id": call, "result": {"output": prose(t), "is_error": False,
                                                           "disposition": "recoverable"}}]})

    def headers(self, call):
        """How many rewrite headers of `call` the last planned step's prompt holds."""
        return self.planned.count("[tool result: %s | lookup | " % call)

    def faces(self):
        k = self.kernel
        return (k.lifecycle(), k.projection_json(), k.pending_effects_json(), k.terminal_json(),
                k.checkpoint_candidate().checkpoint_bytes)


def restored(op, checkpoint, covered):
    fresh = _kernel._CanonicalKernel()
    fresh.restore(checkpoint, op.records[covered:])
    return (fresh.lifecycle(), fresh.projection_json(), fresh.pending_effects_json(), fresh.terminal_json(),
            fresh.checkpoint_candidate().checkpoint_bytes)


def test_a_kernel_restored_among_settled_rewrites_continues_as_the_live_one():
    # With this budget micro compaction starts at turn 183 and the history collapses at
    # turn 206; the first rewritten outputs stop changing ten turns after the start.
    op = Operation(48000)
    while op.turns < 196:
        op.turn()
    first = "c%d" % 183
    before = op.headers(first)
    op.turn()
    assert op.headers(first) == before >= 10, "the scenario no longer reaches a settled rewrite"
    checkpoint, covered = op.kernel.checkpoint_candidate().checkpoint_bytes, len(op.records)
    for stop in (200, 212):  # while the rewrites go on, and past the collapse
        while op.turns < stop:
            op.turn()
        assert restored(op, checkpoint, covered) == op.faces(), stop
