# Type stub of the `_kernel` extension module. `stubtest` checks it against the built module
# in the test suite (tests/test_stubs.py), so a name, a parameter or a default that differs
# from the module fails there.
#
# JSON crosses the boundary as `str` (the `*_json` arguments and results); journal records
# and checkpoints as `bytes`. Kernel refusals from methods that raise are `ValueError`s.

from collections.abc import Sequence
from typing import Any, Final, Literal, Self, final

__all__ = [
    "ABI",
    "ContentPartObj",
    "ModelMessage",
    "ToolCall",
    "ToolExecutionResult",
    "ToolSchema",
    "RuntimeTask",
    "LoopPolicy",
    "LoopResult",
    "TaskUpdate",
    "SkillMetadata",
    "_CanonicalPreparation",
    "_CanonicalCommit",
    "_CanonicalCheckpoint",
    "_CanonicalRestoreCost",
    "_CanonicalKernel",
    "RuntimeSignal",
    "SignalRouter",
    "GovernanceVerdict",
    "Governance",
    "SessionData",
    "MemoryScope",
    "MemoryProvenance",
    "MemoryRecord",
    "PyCriterionResult",
    "SkillCandidate",
    "Verdict",
    "build_eval_messages",
    "parse_verdict",
    "verdict_output_schema",
    "verifiable_operation_json",
    "evolution_validate_json",
    "memory_authority_json",
    "context_prepare_json",
    "context_verify_json",
]

ABI: Final[int]

class ContentPartObj:
    type: str
    text: str | None
    url: str | None
    source_kind: str | None
    source_data: str | None
    media_type: str | None
    detail: str | None
    call_id: str | None
    output: str | None
    is_error: bool | None
    file_id: str | None
    provider_id: str | None
    endpoint_id: str | None
    def __new__(
        cls,
        type: str,
        text: str | None = None,
        url: str | None = None,
        source_kind: str | None = None,
        source_data: str | None = None,
        media_type: str | None = None,
        detail: str | None = None,
        call_id: str | None = None,
        output: str | None = None,
        is_error: bool | None = None,
        file_id: str | None = None,
        provider_id: str | None = None,
        endpoint_id: str | None = None,
    ) -> Self: ...
    @staticmethod
    def text_part(text: str) -> ContentPartObj: ...
    @staticmethod
    def image_url(url: str, detail: str | None = None) -> ContentPartObj: ...

class ModelMessage:
    role: str
    content: str
    content_parts: list[ContentPartObj] | None
    @property
    def tool_calls(self) -> list[ToolCall]: ...
    def __new__(
        cls,
        role: str,
        content: str,
        tool_calls: Sequence[ToolCall] | None = None,
        content_parts: Sequence[ContentPartObj] | None = None,
    ) -> Self: ...

class ToolCall:
    id: str
    name: str
    arguments: str
    def __new__(cls, id: str, name: str, arguments: str) -> Self: ...

class ToolExecutionResult:
    call_id: str
    output: str
    is_error: bool
    is_fatal: bool
    error_kind: str | None
    def __new__(
        cls, call_id: str, output: str, is_error: bool = False, is_fatal: bool = False, error_kind: str | None = None
    ) -> Self: ...

class ToolSchema:
    name: str
    description: str
    parameters: str
    def __new__(cls, name: str, description: str, parameters: str) -> Self: ...

class RuntimeTask:
    goal: str
    criteria: list[str]
    lane: str | None
    def __new__(cls, goal: str, criteria: Sequence[str] | None = None, lane: str | None = None) -> Self: ...

class LoopPolicy:
    max_tokens: int
    max_turns: int
    max_total_tokens: int
    timeout_ms: int | None
    def __new__(
        cls, max_tokens: int = 128000, max_turns: int = 25, max_total_tokens: int = 1000000, timeout_ms: int | None = None
    ) -> Self: ...

@final
class LoopResult:
    @property
    def termination(self) -> str: ...
    @property
    def final_message(self) -> ModelMessage | None: ...
    @property
    def turns_used(self) -> int: ...
    @property
    def total_tokens_used(self) -> int: ...

class TaskUpdate:
    plan: list[str] | None
    current_step: int | None
    progress: str | None
    scratchpad: str | None
    blocked_on: list[str] | None
    preserved_refs: list[str] | None
    def __new__(
        cls,
        plan: Sequence[str] | None = None,
        current_step: int | None = None,
        progress: str | None = None,
        scratchpad: str | None = None,
        blocked_on: Sequence[str] | None = None,
        preserved_refs: Sequence[str] | None = None,
    ) -> Self: ...

class SkillMetadata:
    name: str
    description: str
    when_to_use: str | None
    allowed_tools: list[str]
    capability_grants: list[Any]
    effort: int | None
    estimated_tokens: int
    def __new__(
        cls,
        name: str,
        description: str = ...,
        when_to_use: str | None = None,
        allowed_tools: Sequence[str] | None = None,
        capability_grants: Sequence[Any] | None = None,
        effort: int | None = None,
        estimated_tokens: int = 0,
    ) -> Self: ...

class _CanonicalPreparation:
    """What `prepare` answers: status "prepared" (a candidate to append and commit),
    "replayed" (a re-delivered input, answered with its committed record) or "rejected"
    (`fault_json` carries the kernel error; nothing changed)."""
    @property
    def status(self) -> Literal["prepared", "replayed", "rejected"]: ...
    @property
    def prepare_token(self) -> str | None: ...
    @property
    def step_seq(self) -> int | None: ...
    @property
    def expected_head(self) -> str | None: ...
    @property
    def record_digest(self) -> str | None: ...
    @property
    def record_bytes(self) -> bytes | None: ...
    @property
    def planned_step_json(self) -> str | None: ...
    @property
    def fault_json(self) -> str | None: ...

# The three faces of a preparation, one per status, exist in this stub only: the module has
# the one class above, and stubtest passes over private names the module lacks. `prepare` is
# typed as answering one of them, so a host's check of `status` narrows the members to what
# that status carries (after `if prep.status != "prepared": raise ...`, `prep.prepare_token`
# is a `str`). At run time every preparation is a `_CanonicalPreparation`.
@final
class _PreparedPreparation(_CanonicalPreparation):
    @property
    def status(self) -> Literal["prepared"]: ...
    @property
    def prepare_token(self) -> str: ...
    @property
    def step_seq(self) -> int: ...
    @property
    def record_digest(self) -> str: ...
    @property
    def record_bytes(self) -> bytes: ...
    @property
    def planned_step_json(self) -> str: ...
    @property
    def fault_json(self) -> None: ...

# A re-delivered input: a step an acknowledged checkpoint covers comes without its planned
# step, and a restored kernel that knows the step from its checkpoint's index alone answers
# the step number and the record digest only.
@final
class _ReplayedPreparation(_CanonicalPreparation):
    @property
    def status(self) -> Literal["replayed"]: ...
    @property
    def prepare_token(self) -> None: ...
    @property
    def step_seq(self) -> int: ...
    @property
    def record_digest(self) -> str: ...
    @property
    def fault_json(self) -> None: ...

@final
class _RejectedPreparation(_CanonicalPreparation):
    @property
    def status(self) -> Literal["rejected"]: ...
    @property
    def prepare_token(self) -> None: ...
    @property
    def step_seq(self) -> None: ...
    @property
    def expected_head(self) -> None: ...
    @property
    def record_digest(self) -> None: ...
    @property
    def record_bytes(self) -> None: ...
    @property
    def planned_step_json(self) -> None: ...
    @property
    def fault_json(self) -> str: ...

@final
class _CanonicalCommit:
    @property
    def step_seq(self) -> int: ...
    @property
    def record_digest(self) -> str: ...
    @property
    def planned_step_json(self) -> str: ...
    @property
    def checkpoint_advice_json(self) -> str | None: ...

@final
class _CanonicalCheckpoint:
    @property
    def checkpoint_bytes(self) -> bytes: ...
    @property
    def through_step_seq(self) -> int: ...
    @property
    def covered_head(self) -> str: ...
    @property
    def state_digest(self) -> str: ...
    @property
    def ack_token(self) -> str: ...

@final
class _CanonicalRestoreCost:
    @property
    def records_before_checkpoint(self) -> int: ...
    @property
    def tail_inputs_replayed(self) -> int: ...
    @property
    def records_after_checkpoint(self) -> int: ...
    @property
    def bytes_read(self) -> int: ...

# The methods' docstrings below are for editors and checkers: the module's own method
# docstrings are empty (but `restore`'s), as the binding's texts are part of its face.
@final
class _CanonicalKernel:
    """One operation's kernel: it takes one JSON input at a time through prepare and commit.
    A host running many operations keeps one kernel per operation."""
    def __new__(cls) -> Self: ...
    def prepare(self, input_json: str) -> _PreparedPreparation | _ReplayedPreparation | _RejectedPreparation:
        """Check one input envelope and run its step on a copy: the candidate record and planned
        step ("prepared"), the committed answer of a re-sent input ("replayed"), or the refusal
        ("rejected", `fault_json`; nothing changed). Never raises for a bad input. While a
        candidate is outstanding every other prepare is refused `transaction_conflict`."""
    def commit(self, prepare_token: str, appended_head: str) -> _CanonicalCommit:
        """Make the candidate of `prepare_token` part of the operation, once the host has appended
        its record: `appended_head` is that record's digest (the candidate's `record_digest`).
        Another token or head latches a `transaction_conflict` fault until a restore. Raises
        ValueError (the kernel error's JSON) when refused."""
    def abort(self, prepare_token: str) -> None:
        """Drop the outstanding candidate; the same input may be prepared again."""
    def checkpoint_candidate(self) -> _CanonicalCheckpoint:
        """Capture the whole logical state at the journal head as canonical bytes; the host stores
        them, then calls `ack_checkpoint`. Refused while a candidate is outstanding."""
    def checkpoint_rebase(self, checkpoint_bytes: bytes) -> _CanonicalCheckpoint:
        """Re-issue a checkpoint the host holds, which covers an earlier prefix of this journal,
        so that it covers through the current head: its state unchanged, the inputs committed
        since carried inside it as tail inputs."""
    def ack_checkpoint(self, through_step_seq: int, covered_head: str) -> None:
        """Tell the kernel a checkpoint is durable: it releases the journal tail and the copies
        of the records the checkpoint covers (a re-sent covered input is then answered with its
        step number and record digest only)."""
    def restore(self, checkpoint_bytes: bytes | None, record_bytes: Sequence[bytes]) -> _CanonicalRestoreCost:
        """Replace this native object in place from a checkpoint plus post-checkpoint records.

        `checkpoint_bytes` None replays the whole journal from its genesis record. Every later
        record is re-run and must reproduce its digest; on any refusal (a ValueError carrying the
        kernel error's JSON) the kernel stays as it was."""
    def lifecycle(self) -> Literal["created", "configured", "running", "completed", "cancelled", "failed"]:
        """The operation's lifecycle."""
    def pending_effects_json(self) -> str:
        """Every effect published and not yet resolved, as a JSON array in effect-id order."""
    def projection_json(self) -> str:
        """What the operation waits for, as JSON: {"state": "idle"}, the terminal, or the first
        pending effect as `action`."""
    def project_planned_step_json(self, planned_step_json: str) -> str:
        """The projection of a planned step's text (the kernel's state plays no part): every
        unsigned figure written as a JSON number."""
    def published_effects_manifest_json(self, planned_step_json: str) -> str:
        """The effects a planned step's text publishes, as a JSON array of {"effect_id", "kind"}."""
    def terminal_json(self) -> str | None:
        """The operation's terminal as JSON, or None until the operation ends."""

class RuntimeSignal:
    id: str
    source: str
    signal_type: str
    urgency: str
    summary: str
    payload: str
    dedupe_key: str | None
    recipient: str | None
    deadline_ms: float | None
    coalesce_key: str | None
    coalesced_count: int
    timestamp_ms: float
    def __new__(
        cls,
        source: str,
        urgency: str,
        summary: str,
        signal_type: str = "event",
        payload: str = "null",
        dedupe_key: str | None = None,
        timestamp_ms: float = 0.0,
        recipient: str | None = None,
        deadline_ms: float | None = None,
        coalesce_key: str | None = None,
        coalesced_count: int = 1,
    ) -> Self: ...

class SignalRouter:
    """A host's own signal queue, answered by the code of an operation's signal queue."""
    def __new__(cls, max_queue_size: int) -> Self: ...
    def ingest(self, signal: RuntimeSignal, lifecycle: str) -> str:
        """Route one signal for a task in `lifecycle` ("ready", "running", "suspended" or "done"):
        the disposition, one of "ignore", "observe", "queue", "run", "interrupt",
        "interrupt_now" and "dropped"."""
    def next(self) -> RuntimeSignal | None:
        """Pull the next queued signal (highest priority first); None when the queue is empty."""
    def depth(self) -> int:
        """The number of queued signals."""
    def clear_dedup(self) -> None:
        """Forget the dedupe keys seen so far, so a signal with one of them is taken again."""

@final
class GovernanceVerdict:
    @property
    def kind(self) -> str: ...
    @property
    def reason(self) -> str | None: ...
    @property
    def retry_after_ms(self) -> float | None: ...

class Governance:
    """A governance pipeline outside any operation, answered by the code an operation runs;
    `default_action` ("allow", "deny" or "ask_user") decides a call no rule names."""
    def __new__(cls, default_action: str = "allow") -> Self: ...
    def set_identity(self, agent_id: str, session_id: str) -> None:
        """Store the caller's identity; no stage reads it."""
    def add_permission_rule(self, pattern: str, action: str) -> None:
        """Decide the tools matching `pattern` with `action` ("allow", "deny" or "ask_user")."""
    def block_tool(self, name: str) -> None:
        """Deny every call of the tool `name`."""
    def set_rate_limit(self, tool_name: str, max_calls: int, window_ms: int) -> None:
        """Allow at most `max_calls` calls of the tool in any `window_ms` (by `set_time`'s clock)."""
    def require_param(self, tool_name: str, param_path: str) -> None:
        """Require `param_path` in the tool's arguments."""
    def allow_param_values(self, tool_name: str, param_path: str, allowed_values: Sequence[str]) -> None:
        """Admit only `allowed_values` at `param_path` in the tool's arguments."""
    def limit_param_range(
        self, tool_name: str, param_path: str, min: float | None = None, max: float | None = None
    ) -> None:
        """Admit only numbers from `min` to `max` at `param_path` in the tool's arguments."""
    def set_time(self, now_ms: int) -> None:
        """Set the clock the rate limits count by."""
    def evaluate(self, tool_name: str, args_json: str) -> GovernanceVerdict:
        """Decide one call: a verdict of kind "allow", "deny", "ask_user" or "rate_limited"
        (arguments that are not valid JSON are denied)."""

class SessionData:
    session_id: str
    agent_id: str
    messages: list[ModelMessage]
    metadata: str
    created_at_ms: float
    updated_at_ms: float
    def __new__(
        cls,
        session_id: str,
        agent_id: str,
        messages: Sequence[ModelMessage],
        metadata: str = ...,
        created_at_ms: float = 0.0,
        updated_at_ms: float = 0.0,
    ) -> Self: ...

class MemoryScope:
    tenant_id: str
    namespace: str
    def __new__(cls, tenant_id: str, namespace: str) -> Self: ...

class MemoryProvenance:
    session_id: str | None
    author: str
    trust: str
    evidence_refs: list[str]
    def __new__(
        cls, author: str, trust: str, session_id: str | None = None, evidence_refs: Sequence[str] = ...
    ) -> Self: ...

class MemoryRecord:
    record_id: str
    scope: MemoryScope
    name: str
    kind: str
    content: str
    description: str
    provenance: MemoryProvenance
    created_at: int
    updated_at: int
    last_recalled_at: int | None
    recall_count: int
    confidence: float
    links: list[str]
    pinned: bool
    ttl_days: int | None
    def __new__(
        cls,
        record_id: str,
        scope: MemoryScope,
        name: str,
        kind: str,
        content: str,
        description: str,
        provenance: MemoryProvenance,
        created_at: int,
        updated_at: int,
        confidence: float,
        last_recalled_at: int | None = None,
        recall_count: int = 0,
        links: Sequence[str] = ...,
        pinned: bool = False,
        ttl_days: int | None = None,
    ) -> Self: ...

@final
class PyCriterionResult:
    @property
    def criterion(self) -> str: ...
    @property
    def passed(self) -> bool: ...
    @property
    def score(self) -> float: ...
    @property
    def feedback(self) -> str: ...

@final
class SkillCandidate:
    @property
    def name(self) -> str: ...
    @property
    def description(self) -> str: ...
    @property
    def when_to_use(self) -> str | None: ...
    @property
    def content(self) -> str: ...

@final
class Verdict:
    @property
    def passed(self) -> bool: ...
    @property
    def overall_score(self) -> float: ...
    @property
    def feedback(self) -> str: ...
    @property
    def details(self) -> list[PyCriterionResult]: ...
    @property
    def skill_candidate(self) -> SkillCandidate | None: ...

def build_eval_messages(
    goal: str, criteria: Sequence[Any], result: str, attempt: int, extract_skill_on_pass: bool = True
) -> list[ModelMessage]: ...
def parse_verdict(content: str) -> Verdict: ...
def verdict_output_schema(extract_skill_on_pass: bool = True) -> str: ...
def verifiable_operation_json(request: str) -> str: ...
def evolution_validate_json(request: str) -> str: ...
def memory_authority_json(request: str) -> str: ...
def context_prepare_json(request: str) -> str: ...
def context_verify_json(request: str) -> str: ...
