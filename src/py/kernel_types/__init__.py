"""Types of the JSON texts a host exchanges with `_kernel`, for type checkers.

Everything the kernel reads or writes as JSON crosses the boundary as `str`; these
`TypedDict`s give those texts their shapes, so a checker catches a misspelt member, a
figure written as a number where the wire wants a decimal string, or a missing member.
They describe the values a host builds before `json.dumps` and reads after `json.loads`:

    import json
    import _kernel
    from kernel_types import Envelope, KernelInput, PlannedStep

    def envelope(n: int, payload: KernelInput) -> str:
        message: Envelope = {"operation_id": "op-1", "input_id": "in-%d" % n,
                             "observed_at_ms": str(1000 + n), "input": payload}
        return json.dumps(message)

    step: PlannedStep = json.loads(commit.planned_step_json)

Unsigned 64-bit figures (clocks, sizes, deadlines, a terminal's token counts) are decimal
strings on the wire and `str` here; small counts are numbers. Where a shape has many
variants the common ones are spelt out and the rest left open (`dict[str, Any]`); free-form
JSON (tool arguments, a signal's payload) is `Any`. The module holds types only: importing
it at run time costs nothing and changes nothing.
"""

from typing import Any, Literal, NotRequired, Required, TypeAlias, TypedDict

# ---- configuration -------------------------------------------------------------------------

HostEffectKind: TypeAlias = Literal[
    "call_provider", "execute_tools", "request_approval", "spawn_tasks", "preempt_tasks", "persist_memory",
    "query_memory", "archive_page_out", "load_payload", "evaluate_milestone"]


class HostEffectSupport(TypedDict):
    """The effect kinds the host executes. Every operation needs `call_provider` (a
    workflow-only host too); a tool catalog needs `execute_tools` and `load_payload`."""
    supported: list[HostEffectKind]


class ToolSpec(TypedDict):
    """A catalog tool: `parameters` is its JSON Schema."""
    name: str
    description: NotRequired[str]
    parameters: NotRequired[dict[str, Any]]


class FeaturePolicy(TypedDict, total=False):
    stable_core_tool_ids: list[str]
    memory_enabled: bool
    plan_tool_enabled: bool
    knowledge_enabled: bool


class MemoryCapabilities(TypedDict, total=False):
    """What the operation may do through the memory binding; a flag left out is false."""
    read: bool
    write: bool


class MemoryAccess(TypedDict):
    """The host's memory binding; configure refuses one without `capabilities` (`{}` grants
    nothing). With `feature_policy.memory_enabled` the memory plane is readable and writable
    whatever the flags say: the host then declares `query_memory` and `persist_memory`."""
    binding_id: str
    capabilities: MemoryCapabilities


class GovernanceRule(TypedDict):
    tool_pattern: str
    action: Literal["allow", "deny", "ask_user"]


class GovernancePolicy(TypedDict, total=False):
    default_action: Literal["allow", "deny", "ask_user"]
    rules: list[GovernanceRule]
    vetoed_tools: list[str]
    rate_limits: list[dict[str, Any]]
    constraints: list[dict[str, Any]]
    hide_denied_tools: bool


class ExecutionPolicy(TypedDict, total=False):
    max_context_tokens: int
    max_turns: int
    max_total_tokens: str
    max_wall_ms: str
    criteria_gate_enabled: bool
    repeat_fuse: dict[str, Any]
    entropy_watch: dict[str, Any]


class KernelLimits(TypedDict, total=False):
    max_input_bytes: str
    max_json_depth: int
    max_collection_entries: int
    collection_limits: dict[str, Any]


class TailBounds(TypedDict, total=False):
    """When `commit` advises a checkpoint (soft) and `prepare` requires one (hard); a bound
    left out keeps its baseline value."""
    soft_records: str
    hard_records: str
    soft_bytes: str
    hard_bytes: str


class RecoveryPolicy(TypedDict, total=False):
    tail_bounds: TailBounds
    provider_recovery_attempts: int
    output_recovery_attempts: int


class PayloadPolicy(TypedDict, total=False):
    inline_threshold_bytes: int
    preview_bytes: int


class VerificationContract(TypedDict):
    contract_id: str
    phases: list[dict[str, Any]]


class OperationConfig(TypedDict, total=False):
    """The authored configuration: `host_effect_support` is required, every other section
    may be left out (the baseline's defaults apply). Sections typed `dict[str, Any]` are
    left open here."""
    host_effect_support: Required[HostEffectSupport]
    tool_catalog: list[ToolSpec]
    skill_catalog: list[dict[str, Any]]
    feature_policy: FeaturePolicy
    memory_access: MemoryAccess
    memory_policy: dict[str, Any]
    governance_policy: GovernancePolicy
    execution_policy: ExecutionPolicy
    kernel_limits: KernelLimits
    recovery_policy: RecoveryPolicy
    payload_policy: PayloadPolicy
    verification_contracts: list[VerificationContract]
    artifact_set_binding: dict[str, Any]
    scheduler_policy: dict[str, Any]
    resource_quota: dict[str, Any]
    budget_grant: dict[str, Any]
    signal_policy: dict[str, Any]
    context_policy: dict[str, Any]


# ---- messages ------------------------------------------------------------------------------

Role: TypeAlias = Literal["system", "user", "assistant", "tool"]


class ToolCall(TypedDict):
    call_id: str
    name: str
    arguments: NotRequired[Any]


class Message(TypedDict):
    """A message as the provider answers it and as the kernel renders it for the provider."""
    role: Role
    content: str
    tool_calls: NotRequired[list[ToolCall]]
    tool_call_id: NotRequired[str | None]
    is_error: NotRequired[bool]
    tokens: NotRequired[int | None]


# ---- the five inputs -----------------------------------------------------------------------

class ConfigureOperation(TypedDict):
    kind: Literal["configure_operation"]
    config: OperationConfig


class Task(TypedDict):
    goal: str
    criteria: NotRequired[list[Any]]
    lane: NotRequired[str]
    metadata: NotRequired[dict[str, Any]]


class AgentSpec(TypedDict, total=False):
    """An agent's run spec (`run_spec`), e.g. the milestone contract it works under."""
    goal: Required[str]
    role: Literal["explore", "plan", "implement", "verify", "custom"]
    verification_contract_id: str
    isolation: Any
    context_inheritance: Any
    capability_filter: Any
    exposure_baseline: Any
    loop_round: Any
    metadata: dict[str, Any]


class WorkflowNode(TypedDict):
    node_id: str
    task: Task
    depends_on: NotRequired[list[str]]
    run_spec: NotRequired[AgentSpec]


class WorkflowSpec(TypedDict):
    name: str
    nodes: list[WorkflowNode]


class AgentEntry(TypedDict):
    kind: Literal["agent"]
    task: Task
    run_spec: NotRequired[AgentSpec]


class WorkflowEntry(TypedDict):
    kind: Literal["workflow"]
    spec: WorkflowSpec


class DynamicWorkflowEntry(TypedDict):
    kind: Literal["dynamic_workflow"]


RootEntry: TypeAlias = AgentEntry | WorkflowEntry | DynamicWorkflowEntry


class InitialMessage(TypedDict):
    role: Role
    content: str
    tokens: NotRequired[int]
    tool_call_id: NotRequired[str]
    is_error: NotRequired[bool]
    tool_calls: NotRequired[list[ToolCall]]


class InitialContext(TypedDict, total=False):
    """Earlier `messages` and `knowledge` an operation starts with; `{}` is none."""
    messages: list[InitialMessage]
    knowledge: list[dict[str, Any]]
    capabilities: list[dict[str, Any]]
    requested_capabilities: list[dict[str, Any]]


class StartOperation(TypedDict):
    kind: Literal["start_operation"]
    entry: RootEntry
    initial_context: InitialContext


# -- effect outcomes, the payload of `resolve_effect`

StopReason: TypeAlias = Literal["end_turn", "tool_use", "max_tokens", "stop_sequence", "content_filter", "other"]


class ProviderCompleted(TypedDict):
    kind: Literal["completed"]
    message: Message
    stop_reason: NotRequired[StopReason]
    observed_input_tokens: NotRequired[int]
    observed_output_tokens: NotRequired[int]


class ProviderContextOverflow(TypedDict):
    kind: Literal["context_overflow"]
    observed_input_tokens: NotRequired[int]


class ProviderResult(TypedDict):
    """Answers `call_provider`."""
    kind: Literal["provider"]
    outcome: ProviderCompleted | ProviderContextOverflow


ToolDisposition: TypeAlias = Literal["recoverable", "fatal"]


class ToolResult(TypedDict):
    output: str
    disposition: ToolDisposition
    is_error: NotRequired[bool]
    durable_content: NotRequired[Any]


class InlineToolResult(TypedDict):
    kind: Literal["inline"]
    call_id: str
    result: ToolResult


class ExternalToolResult(TypedDict):
    """A result the host stored itself: the model sees `preview`; `read_result` loads it."""
    kind: Literal["external"]
    call_id: str
    payload_ref: str
    digest: str
    original_size: str
    preview: str
    disposition: ToolDisposition
    is_error: NotRequired[bool]


class ToolMeasurement(TypedDict):
    call_id: str
    tokens: int


class ToolsResult(TypedDict):
    """Answers `execute_tools`: one result per call."""
    kind: Literal["tools"]
    results: list[InlineToolResult | ExternalToolResult]
    measurements: NotRequired[list[ToolMeasurement]]


class ApprovalResult(TypedDict):
    """Answers `request_approval`."""
    kind: Literal["approval"]
    approved_call_ids: NotRequired[list[str]]
    denied_call_ids: NotRequired[list[str]]


FailureKind: TypeAlias = Literal[
    "transport_exhausted", "protocol_error", "storage_unavailable", "permission_denied", "resource_exhausted", "unknown"]


class TaskFailure(TypedDict):
    """Why a child failed to start or to stop: the same six kinds as an effect's failure."""
    kind: FailureKind
    message: NotRequired[str]


class LaunchStarted(TypedDict):
    status: Literal["started"]


class LaunchFailed(TypedDict):
    status: Literal["failed"]
    failure: TaskFailure


class TaskLaunchOutcome(TypedDict):
    task_id: str
    attempt_id: str
    outcome: LaunchStarted | LaunchFailed


class TasksSpawnedResult(TypedDict):
    """Answers `spawn_tasks`."""
    kind: Literal["tasks_spawned"]
    attempts: list[TaskLaunchOutcome]


class TaskStopped(TypedDict):
    status: Literal["preempted", "already_finished"]


class PreemptFailed(TypedDict):
    status: Literal["failed"]
    failure: TaskFailure


class TaskPreemptOutcome(TypedDict):
    task_id: str
    attempt_id: str
    outcome: TaskStopped | PreemptFailed


class TasksPreemptedResult(TypedDict):
    """Answers `preempt_tasks`."""
    kind: Literal["tasks_preempted"]
    attempts: list[TaskPreemptOutcome]


class MemoryPersistReceipt(TypedDict):
    binding_id: str
    record_ref: str
    digest: str


class MemoryPersistedResult(TypedDict):
    """Answers `persist_memory`."""
    kind: Literal["memory_persisted"]
    receipt: MemoryPersistReceipt


class MemoryRecall(TypedDict):
    record_ref: str
    name: str
    kind: str
    content: str
    score: NotRequired[float]
    recall_count: NotRequired[str]
    pinned: NotRequired[bool]


class MemoryQueriedResult(TypedDict):
    """Answers `query_memory`."""
    kind: Literal["memory_queried"]
    recalls: list[MemoryRecall]


class ArchiveReceipt(TypedDict):
    handle_id: str
    payload_ref: str
    digest: str
    original_size: str


class PageOutArchivedResult(TypedDict):
    """Answers `archive_page_out`."""
    kind: Literal["page_out_archived"]
    receipt: ArchiveReceipt


class LoadedPayload(TypedDict):
    content: str
    digest: str
    original_size: str


class PayloadLoadedResult(TypedDict):
    """Answers `load_payload`."""
    kind: Literal["payload_loaded"]
    handle_id: str
    payload: LoadedPayload


class MilestoneCheck(TypedDict):
    phase_id: str
    passed: bool
    failed_criteria: NotRequired[list[str]]
    score: NotRequired[float]
    notes: NotRequired[str]


class MilestoneEvaluatedResult(TypedDict):
    """Answers `evaluate_milestone`."""
    kind: Literal["milestone_evaluated"]
    result: MilestoneCheck


EffectResult: TypeAlias = (
    ProviderResult | ToolsResult | ApprovalResult | TasksSpawnedResult | TasksPreemptedResult | MemoryPersistedResult
    | MemoryQueriedResult | PageOutArchivedResult | PayloadLoadedResult | MilestoneEvaluatedResult)

class EffectFailure(TypedDict):
    kind: FailureKind
    message: NotRequired[str]
    retryable: NotRequired[bool]


class Succeeded(TypedDict):
    status: Literal["succeeded"]
    result: EffectResult


class Failed(TypedDict):
    status: Literal["failed"]
    failure: EffectFailure


EffectOutcome: TypeAlias = Succeeded | Failed


class ResolveEffect(TypedDict):
    kind: Literal["resolve_effect"]
    effect_id: str
    outcome: EffectOutcome


# -- external events

Urgency: TypeAlias = Literal["low", "normal", "high", "critical"]


class SignalTarget(TypedDict):
    kind: Literal["operation", "task"]
    task_id: NotRequired[str]


class Signal(TypedDict):
    signal_id: str
    payload: NotRequired[Any]
    urgency: NotRequired[Urgency]
    source: NotRequired[Literal["cron", "gateway", "heartbeat", "custom"]]
    target: NotRequired[SignalTarget]
    source_timestamp_ms: NotRequired[str]
    dedupe_key: NotRequired[str]
    escalate_after_ms: NotRequired[str]


class DeliverSignal(TypedDict):
    kind: Literal["deliver_signal"]
    delivery_id: str
    attempt: int
    signal: Signal


class ChildUsage(TypedDict, total=False):
    input_tokens: str
    output_tokens: str
    total_tokens: str
    turns: int


class ChildResult(TypedDict, total=False):
    status: Literal["completed", "failed", "cancelled"]
    output: str
    error: str
    usage: ChildUsage
    score: float


class ChildCompleted(TypedDict):
    """A child task's end; `parent_requests` are the syscalls it asks its parent to run."""
    kind: Literal["child_completed"]
    task_id: str
    attempt_id: str
    result: ChildResult
    parent_requests: NotRequired[list[dict[str, Any]]]


ExternalEvent: TypeAlias = DeliverSignal | ChildCompleted


class DeliverExternalEvent(TypedDict):
    kind: Literal["deliver_external_event"]
    event: ExternalEvent


# -- host commands

CancelReason: TypeAlias = Literal["user", "deadline", "lease_lost", "host_shutdown"]


class Cancel(TypedDict):
    kind: Literal["cancel"]
    reason: CancelReason
    pending_call_ids: NotRequired[list[str]]


class ForceCompact(TypedDict):
    kind: Literal["force_compact"]


class TaskUpdate(TypedDict, total=False):
    plan: list[str]
    current_step: int
    progress: str
    scratchpad: str
    blocked_on: list[str]
    preserved_refs: list[str]
    directives: list[str]


class UpdateTask(TypedDict):
    kind: Literal["update_task"]
    update: TaskUpdate


class UpdateDeadline(TypedDict):
    """`deadline_ms` is the new deadline on the host's clock; left out, none."""
    kind: Literal["update_deadline"]
    deadline_ms: NotRequired[str]


class AdmitMemoryWrite(TypedDict):
    kind: Literal["admit_memory_write"]
    record_id: str
    name: str
    content_bytes: int


class ApplyPolicyPatch(TypedDict):
    kind: Literal["apply_policy_patch"]
    expected_revision: str
    patch: dict[str, Any]


class AppendWorkflowNodes(TypedDict):
    kind: Literal["append_workflow_nodes"]
    nodes: list[dict[str, Any]]
    plan: NotRequired[Any]


class CompleteDynamicWorkflow(TypedDict):
    kind: Literal["complete_dynamic_workflow"]


# The commands above are spelt out; `record_dynamic_workflow_replay`,
# `apply_capability_patch`, `apply_knowledge_mutation`, `seed_knowledge` and
# `apply_skill_activation` are written as plain dicts.
HostCommand: TypeAlias = (
    Cancel | ForceCompact | UpdateTask | UpdateDeadline | AdmitMemoryWrite | ApplyPolicyPatch | AppendWorkflowNodes
    | CompleteDynamicWorkflow | dict[str, Any])


class HostControl(TypedDict):
    kind: Literal["host_control"]
    command: HostCommand


KernelInput: TypeAlias = ConfigureOperation | StartOperation | ResolveEffect | DeliverExternalEvent | HostControl


class Envelope(TypedDict):
    """One input: `observed_at_ms` is the host's clock as a decimal string."""
    operation_id: str
    input_id: str
    observed_at_ms: str
    input: KernelInput


# ---- effects -------------------------------------------------------------------------------

class RenderedContext(TypedDict):
    """The prompt as the kernel rendered it: the history's `turns`, then the task state."""
    turns: list[Message]
    system_stable: NotRequired[str]
    system_knowledge: NotRequired[str]
    state_turn: NotRequired[Message | None]
    frozen_prefix_len: NotRequired[int | None]


class CallProviderEffect(TypedDict):
    """Call the model with the rendered `context` and the `tools` offered this turn."""
    kind: Literal["call_provider"]
    context: RenderedContext
    context_candidate: dict[str, Any]
    tools: NotRequired[list[ToolSpec]]


class ExecuteToolsEffect(TypedDict):
    kind: Literal["execute_tools"]
    calls: list[ToolCall]


class ApprovalRequest(TypedDict):
    call_id: str
    tool_name: str
    arguments: NotRequired[Any]
    reason: NotRequired[str | None]


class RequestApprovalEffect(TypedDict):
    kind: Literal["request_approval"]
    requests: list[ApprovalRequest]


class TaskLaunch(TypedDict):
    task_id: str
    attempt_id: str
    launch_token: str
    node_id: str
    spec: dict[str, Any]


class SpawnTasksEffect(TypedDict):
    kind: Literal["spawn_tasks"]
    tasks: list[TaskLaunch]
    budget: NotRequired[dict[str, Any] | None]


class TaskAttempt(TypedDict):
    task_id: str
    attempt_id: str


class PreemptTasksEffect(TypedDict):
    kind: Literal["preempt_tasks"]
    attempts: list[TaskAttempt]
    reason: str


class PersistMemoryEffect(TypedDict):
    kind: Literal["persist_memory"]
    binding: MemoryAccess
    memory: dict[str, Any]


class QueryMemoryEffect(TypedDict):
    kind: Literal["query_memory"]
    binding: MemoryAccess
    query: dict[str, Any]
    requested_k: int


class PageOutPayload(TypedDict):
    content: str
    digest: str
    original_size: str
    preview: NotRequired[str]


class ArchivePageOutEffect(TypedDict):
    kind: Literal["archive_page_out"]
    handle_id: str
    payload: PageOutPayload


class LoadPayloadEffect(TypedDict):
    kind: Literal["load_payload"]
    handle_id: str
    payload_ref: str


class MilestoneRequest(TypedDict):
    contract_id: str
    phase_id: str


class EvaluateMilestoneEffect(TypedDict):
    kind: Literal["evaluate_milestone"]
    request: MilestoneRequest


Effect: TypeAlias = (
    CallProviderEffect | ExecuteToolsEffect | RequestApprovalEffect | SpawnTasksEffect | PreemptTasksEffect
    | PersistMemoryEffect | QueryMemoryEffect | ArchivePageOutEffect | LoadPayloadEffect | EvaluateMilestoneEffect)


class PublishedEffect(TypedDict):
    """One entry of a planned step's effects; the host answers it by `effect_id`."""
    effect_id: str
    causation_input_id: str
    effect: Effect


# ---- planned step and terminal -------------------------------------------------------------

class AgentTurnFocus(TypedDict):
    kind: Literal["agent_turn"]
    task_id: str


class WorkflowControllerFocus(TypedDict):
    kind: Literal["workflow_controller"]
    workflow_id: str
    parent_task_id: NotRequired[str]


Focus: TypeAlias = AgentTurnFocus | WorkflowControllerFocus

# What a step saw, for the host's logs: a `kind` and that kind's members.
Observation: TypeAlias = dict[str, Any]


class Usage(TypedDict):
    input_tokens: str
    output_tokens: str
    turns: int
    cached_input_tokens: NotRequired[str | None]


class PaceDecision(TypedDict):
    action: str
    reason: str
    delay_ms: NotRequired[str | None]
    coerced_from: NotRequired[str | None]


Termination: TypeAlias = Literal[
    "completed", "max_turns", "token_budget", "deadline", "context_overflow", "no_progress", "milestone_exceeded"]


class AgentResult(TypedDict):
    termination: Termination
    turns_used: int
    final_message: NotRequired[Message | None]
    pace_decision: NotRequired[PaceDecision | None]


class AgentTerminal(TypedDict):
    kind: Literal["agent"]
    result: AgentResult
    usage: Usage


class WorkflowOutcome(TypedDict):
    workflow_id: str
    status: Literal["completed", "failed", "cancelled"]
    completed_nodes: NotRequired[list[str]]
    failed_nodes: NotRequired[list[str]]


class WorkflowTerminal(TypedDict):
    kind: Literal["workflow"]
    outcome: WorkflowOutcome
    usage: Usage


class CancelledTerminal(TypedDict):
    kind: Literal["cancelled"]
    reason: CancelReason
    usage: Usage


class KernelFailure(TypedDict):
    code: Literal["provider_recovery_exhausted", "output_recovery_exhausted", "host_effect_failed",
                  "resource_exhausted", "invariant_violated"]
    message: NotRequired[str]


class FailedTerminal(TypedDict):
    kind: Literal["failed"]
    failure: KernelFailure
    usage: Usage


Terminal: TypeAlias = AgentTerminal | WorkflowTerminal | CancelledTerminal | FailedTerminal


class EffectsDisposition(TypedDict):
    """The effects to run next; left out when there are none (the operation waits)."""
    kind: Literal["effects"]
    effects: NotRequired[list[PublishedEffect]]


class TerminalDisposition(TypedDict):
    kind: Literal["terminal"]
    terminal: Terminal


Disposition: TypeAlias = EffectsDisposition | TerminalDisposition


class PlannedStep(TypedDict):
    """`planned_step_json` of a commit or a preparation."""
    disposition: Disposition
    root_kind: NotRequired[Literal["agent", "workflow"]]
    focus: NotRequired[Focus]
    observations: NotRequired[list[Observation]]


class KernelError(TypedDict):
    """`fault_json`, and the text of a `ValueError` carrying the kernel error."""
    code: str
    message: str


# ---- verifiable_operation_json -------------------------------------------------------------

class VerifiableEvidence(TypedDict, total=False):
    """What the host kept: journal records as text, each session log as its event lines
    (one JSON text each), checkpoints as the checkpoint bytes' text."""
    journal: list[str]
    session_logs: list[list[str]]
    checkpoints: list[str]


class VerifiableRequest(TypedDict):
    """A request. Members the kernel does not know are skipped without a word, so a
    misspelt option is ignored: typing the request catches it."""
    command: Literal["verify", "replay", "inspect", "fork"]
    operation_id: str
    evidence: NotRequired[VerifiableEvidence]
    strict: NotRequired[bool]
    require_complete: NotRequired[bool]
    at_step: NotRequired[int]


class RuleResult(TypedDict):
    rule: str
    verdict: str
    detail: str


class DegradedHop(TypedDict):
    ordinal: int
    reason: str
    step_seq: int | None


class Segment(TypedDict):
    operation_id: str | None
    hops: int
    degraded_hops: list[DegradedHop]
    rules: list[RuleResult]


class Validation(TypedDict):
    segments: list[Segment]
    cross_checks: list[RuleResult]
    checkpoint_checks: list[RuleResult]
    deferred: list[str]
    checkpoints: int | None
    session_events: int | None
    unparseable_checkpoints: int
    unparseable_events: int
    unparseable_records: int


class VerifyReport(TypedDict):
    schema: Literal["verifiable-report/v2"]
    command: Literal["verify"]
    operation_id: str
    require_complete: bool
    validation: Validation
    verdict: Literal["pass", "degraded", "fail", "unavailable"]


class ReplayReport(TypedDict):
    schema: Literal["verifiable-report/v2"]
    command: Literal["replay"]
    operation_id: str
    at_step: str | None
    compared_steps: int
    first_divergence: str | None
    validation: Validation
    verdict: Literal["pass", "fail", "unavailable"]


class InspectedRecord(TypedDict):
    step_seq: str
    input_id: str
    input_kind: str
    record_digest: str
    previous_record_digest: str | None
    step_digest: str


class InspectEvidence(TypedDict):
    journal_records: int
    session_events: int | None
    checkpoints: int | None


class InspectReport(TypedDict):
    schema: Literal["verifiable-report/v2"]
    command: Literal["inspect"]
    operation_id: str
    evidence: InspectEvidence
    records: list[InspectedRecord]
    validation: Validation


class ForkReport(TypedDict):
    schema: Literal["verifiable-fork/v2"]
    operation_id: str
    at_step: str
    parent_input_id: str
    parent_record_digest: str
    source_records: int


__all__ = [name for name in dir() if not name.startswith("_") and name not in {
    "Any", "Literal", "NotRequired", "Required", "TypeAlias", "TypedDict"}]
