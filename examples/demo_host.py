"""A small host that drives one agent operation through `_kernel` with a scripted model.

Every input goes through prepare and commit; the host keeps the journal (the record
bytes) itself, executes the effects the kernel publishes, and answers each one with a
`resolve_effect` input. The model and the tool are scripted, so nothing leaves the
machine. The user approves the tool call and sends a note midway; the host takes a
checkpoint, and later moves to a fresh kernel restored from it and the records after it.
At the end the whole journal is verified offline. Exit status is non-zero on any refusal
or failed verification.
"""

import json
import sys

import _kernel
from kernel_types import (CallProviderEffect, Effect, EffectResult, Envelope, ExternalToolResult, InlineToolResult,
                          KernelInput, Message, Observation, OperationConfig, PlannedStep, StopReason,
                          VerifiableRequest, VerifyReport)

OPERATION = "demo-op"

CONFIG: OperationConfig = {
    "host_effect_support": {"supported": ["call_provider", "execute_tools", "load_payload"]},
    "tool_catalog": [{
        "name": "lookup",
        "description": "Look a fact up in the host's notebook.",
        "parameters": {"type": "object", "properties": {"topic": {"type": "string"}}},
    }],
    # Catalog tools are offered when the run exposes them; this one is always in view.
    "feature_policy": {"stable_core_tool_ids": ["lookup"]},
}

# The demo's own run: the same, and the user approves every notebook lookup before it runs.
CONFIG_WITH_APPROVAL: OperationConfig = {
    **CONFIG,
    "host_effect_support": {"supported": CONFIG["host_effect_support"]["supported"] + ["request_approval"]},
    "governance_policy": {"rules": [{"tool_pattern": "lookup", "action": "ask_user"}]},
}

NOTE = "Please answer in one sentence."

NOTEBOOK: dict[str, str] = {"boiling point of water": "100 degrees Celsius at sea level"}


class Host:
    def __init__(self) -> None:
        self.kernel = _kernel._CanonicalKernel()
        self.journal: list[tuple[str, bytes]] = []  # (record digest, record bytes), the host's durable journal
        self.clock = 1_000
        self.inputs = 0
        self.model_turns = 0

    def send(self, payload: KernelInput) -> PlannedStep:
        self.inputs += 1
        self.clock += 250
        envelope: Envelope = {"operation_id": OPERATION, "input_id": "in-%d" % self.inputs,
                              "observed_at_ms": str(self.clock), "input": payload}
        prep = self.kernel.prepare(json.dumps(envelope))
        if prep.status != "prepared" or prep.prepare_token is None or prep.record_digest is None \
                or prep.record_bytes is None:
            print("  refused:", prep.fault_json)
            sys.exit(1)
        if prep.expected_head != (self.journal[-1][0] if self.journal else None):
            print("  the record does not follow the journal head")
            sys.exit(1)
        self.journal.append((prep.record_digest, prep.record_bytes))
        # The appended head is the digest of the record just appended: the new journal head.
        commit = self.kernel.commit(prep.prepare_token, prep.record_digest)
        step: PlannedStep = json.loads(commit.planned_step_json)
        print("  step %d committed, record %s..." % (commit.step_seq, commit.record_digest[:23]))
        for obs in step.get("observations", []):
            print("    observed", obs["kind"] + explain(obs))
        return step

    # The scripted model: first it looks the fact up, then it answers.
    def model(self, request: CallProviderEffect) -> Message:
        self.model_turns += 1
        turns = request["context"].get("turns", [])
        tool_answers = [t for t in turns if t["role"] == "tool"]
        if not tool_answers:
            return {"role": "assistant", "content": "Let me check my notes.",
                    "tool_calls": [{"call_id": "call-1", "name": "lookup",
                                    "arguments": {"topic": "boiling point of water"}}]}
        return {"role": "assistant", "content": "Water boils at " + tool_answers[-1]["content"] + "."}

    def execute(self, effect: Effect) -> EffectResult:
        if effect["kind"] == "call_provider":
            offered = [t["name"] for t in effect.get("tools", [])]
            print("  host calls the model (tools offered: %s)" % ", ".join(offered))
            state_turn = effect["context"].get("state_turn")
            if state_turn is not None and NOTE in state_turn["content"]:
                print("  the prompt now shows the user's note to the model, as a [SIGNAL] line of its task state")
            message = self.model(effect)
            print("  model says:", json.dumps(message)[:100])
            stop: StopReason = "tool_use" if message.get("tool_calls") else "end_turn"
            return {"kind": "provider", "outcome": {"kind": "completed", "message": message, "stop_reason": stop}}
        if effect["kind"] == "request_approval":
            ids = [r["call_id"] for r in effect["requests"]]
            for r in effect["requests"]:
                print("  the user approves %s(%s): %s" % (r["tool_name"], json.dumps(r["arguments"]), r["reason"]))
            return {"kind": "approval", "approved_call_ids": ids, "denied_call_ids": []}
        if effect["kind"] == "execute_tools":
            results: list[InlineToolResult | ExternalToolResult] = []
            for call in effect["calls"]:
                topic = call["arguments"]["topic"]
                answer = NOTEBOOK.get(topic, "nothing noted")
                print("  host runs %s(%r) -> %r" % (call["name"], topic, answer))
                results.append({"kind": "inline", "call_id": call["call_id"],
                                "result": {"output": answer, "disposition": "recoverable"}})
            return {"kind": "tools", "results": results}
        print("  this demo host does not execute", effect["kind"])
        sys.exit(1)


def explain(observation: Observation) -> str:
    """What an observation the demo meets means, for the reader of its output."""
    kind = observation["kind"]
    if kind == "checkpoint_taken":
        return (" (the agent loop marks a restore point in its own history, %d message(s); it stores nothing:"
                " the host's checkpoints come from checkpoint_candidate())" % observation["history_len"])
    if kind == "signal_delivery_disposed":
        return " (the user's note is queued in the kernel's signal queue; the model sees it in its next prompt)"
    return ""


def main() -> int:
    host = Host()
    print("configure_operation")
    host.send({"kind": "configure_operation", "config": CONFIG_WITH_APPROVAL})
    print("start_operation (an agent root)")
    step = host.send({"kind": "start_operation",
                      "entry": {"kind": "agent", "task": {"goal": "Find the boiling point of water."}},
                      "initial_context": {}})
    print("deliver_external_event (the user sends a note while the model works)")
    host.send({"kind": "deliver_external_event", "event": {
        "kind": "deliver_signal", "delivery_id": "note-1", "attempt": 1,
        "signal": {"signal_id": "note-1", "payload": NOTE, "urgency": "normal"}}})
    # The host takes a checkpoint and acknowledges it: the kernel may forget the inputs it
    # covers, and a restore needs only the checkpoint and the records after it.
    checkpoint = host.kernel.checkpoint_candidate()
    host.kernel.ack_checkpoint(checkpoint.through_step_seq, checkpoint.covered_head)
    covered = len(host.journal)
    print("host checkpoint (checkpoint_candidate, stored and acknowledged by the host) through step %d: %d bytes,"
          " state %s..." % (checkpoint.through_step_seq, len(checkpoint.checkpoint_bytes), checkpoint.state_digest[:23]))
    resumed = False
    disposition = step["disposition"]
    while disposition["kind"] == "effects":
        effects = disposition.get("effects", [])
        if not effects:
            print("the operation waits for nothing the host can give")
            return 1
        for published in effects:
            effect = published["effect"]
            print("effect %s: %s" % (published["effect_id"], effect["kind"]))
            result = host.execute(effect)
            if effect["kind"] == "execute_tools" and not resumed:
                # Midway, the host moves to a fresh kernel rebuilt from the checkpoint and the
                # journal records after it: each is replayed and must reproduce its digest.
                resumed = True
                projection = host.kernel.projection_json()
                fresh = _kernel._CanonicalKernel()
                later = [record for _, record in host.journal[covered:]]
                cost = fresh.restore(checkpoint.checkpoint_bytes, later)
                print("restore on a fresh kernel from the checkpoint: %d later records replayed, %d bytes read"
                      % (cost.records_after_checkpoint, cost.bytes_read))
                if fresh.projection_json() != projection:
                    print("  the restored kernel does not project the same pending effect")
                    sys.exit(1)
                host.kernel = fresh
            print("resolve_effect")
            step = host.send({"kind": "resolve_effect", "effect_id": published["effect_id"],
                              "outcome": {"status": "succeeded", "result": result}})
        disposition = step["disposition"]
    terminal = disposition["terminal"]
    print("terminal:", json.dumps(terminal))
    usage = terminal["usage"]
    print("usage: %s input tokens, %s output tokens, %d turn(s); the kernel counts the tokens of the model's"
          " messages and of the tool results the host measured with its own cl100k_base counter (not the"
          " provider's bill), and a turn per batch of tool results handed back to the model"
          % (usage["input_tokens"], usage["output_tokens"], usage["turns"]))
    print("lifecycle:", host.kernel.lifecycle())
    print("journal: %d records, %d bytes" % (len(host.journal), sum(len(b) for _, b in host.journal)))
    verified = verify_offline(host.journal)
    return 0 if host.kernel.lifecycle() == "completed" and verified else 1


def verify_offline(journal: list[tuple[str, bytes]]) -> bool:
    """Verifies the finished operation from the host's journal alone: the record chain, the
    inputs, a re-plan of every record from genesis, and the launches."""
    request: VerifiableRequest = {"command": "verify", "operation_id": OPERATION,
                                  "evidence": {"journal": [record.decode() for _, record in journal]}}
    report: VerifyReport = json.loads(_kernel.verifiable_operation_json(json.dumps(request)))
    print("offline verification (%s): %s" % (report["schema"], report["verdict"]))
    validation = report["validation"]
    for segment in validation["segments"]:
        for rule in segment["rules"]:
            print("  %s %s: %s" % (rule["rule"], rule["verdict"], rule["detail"]))
    for rule in validation.get("checkpoint_checks", []) + validation.get("cross_checks", []):
        print("  %s %s: %s" % (rule["rule"], rule["verdict"], rule["detail"]))
    return bool(report["verdict"] == "pass")


if __name__ == "__main__":
    sys.exit(main())
