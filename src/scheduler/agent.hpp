// The agent loop's operations on a semantic kernel: the step for each host answer, the
// continuation to the next provider call, root termination and cancellation, compaction
// records and page-out results.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "control/command.hpp"
#include "scheduler/action.hpp"
#include "scheduler/semantic_kernel.hpp"

namespace kernel::scheduler {

// One step's input: the model's response or a tool-result batch.
struct StepInput {
  struct ModelResponse {
    types::CoreMessage message;
  };
  struct ToolResults {
    std::vector<ToolOutcome> outcomes;
  };
  std::variant<ModelResponse, ToolResults> v;
};

// The prologue of every step, whatever its input: the notes cleared, then the mounted
// tools whose lease has run out at the current turn unmounted, then the expired skill
// leases dropped.
void begin_step(SemanticKernel& k);

// Advances the root agent by one step and returns the next action.
KernelAction step(SemanticKernel& k, StepInput input);

// Checks the limits, takes the history checkpoint, renders the prompt and returns
// call_provider (or the terminal of a fixed-context overflow).
KernelAction continue_or_terminate(SemanticKernel& k);

// Whether the operation's wall-time budget is spent at the kernel's clock.
bool deadline_passed(const SemanticKernel& k);

// Ends the root with `reason` (and the final message, appended to the history).
KernelAction terminate_root(SemanticKernel& k, types::TerminationReason reason,
                            std::optional<types::CoreMessage> final_message);

// What every end of the root takes with it: every live task below the root, whatever the
// state of the tasks between (a finished child's live descendants go as a live child's
// subtree does), unless the root's supervision keeps its children apart.
void take_out_tasks_below_root(SemanticKernel& k);

// The host's cancel: every live task ends deepest first, in-flight work is dropped, the
// root ends with user_abort.
KernelAction cancel_operation(SemanticKernel& k, std::string_view operation_id, control::CancelReason reason,
                              std::vector<std::string> pending_call_ids);
// What a cancel takes out before the root ends: every live task below the root (aborted,
// its grant refunded), the workflow run and its pending launches, the preemption, the
// turn's outstanding calls, the user's pending decision and the page-out queue.
void take_out_outstanding_work(SemanticKernel& k);

// A user message of `text`, appended with its estimated tokens (at least 1), which it
// returns; `user_text_tokens` is that count without the append.
std::uint32_t append_user_text(SemanticKernel& k, std::string text);
std::uint32_t user_text_tokens(const SemanticKernel& k, const std::string& text);

// Holds the messages that answer the side effect `effect_id` among the turn's other held
// answers, in the order the effects were published; `last` says no other side effect of
// the turn is still out, which completes the held answers.
void hold_side_effect_answer(SemanticKernel& k, std::string effect_id, std::vector<std::string> texts, bool last);
// The calls of the history's latest message with calls that have no result after it, in
// call order (none without such a message).
std::vector<types::ToolCall> unanswered_latest_calls(const SemanticKernel& k);
// Complete held answers join the history, in their order, once every call of the
// history's latest message with calls has its result after it; otherwise nothing moves.
void join_held_answers(SemanticKernel& k);

// A tool-role message with one tool_result part, appended with its estimated tokens.
void append_synthetic_tool_result(SemanticKernel& k, std::string call_id, std::string text, bool is_error);

// The queue's expiry pass at the kernel's clock: each held signal whose time to live ran
// out is noted `signal_expired`, and raised entries whose deadline passed.
void expire_held_signals(SemanticKernel& k);
// Queued signals join the pending prompts as "[SIGNAL] {}", in queue order, once those
// whose time to live ran out have expired.
void absorb_signals(SemanticKernel& k);

// Records one compaction: the `compressed` observation, the page-out log entry when
// history was archived, then the pending knowledge sweeps.
void record_compression(SemanticKernel& k, std::uint8_t kind, std::optional<std::string> summary,
                        std::vector<types::CoreMessage> archived, std::optional<std::uint64_t> invalidates_prefix_at);
void flush_knowledge_sweeps(SemanticKernel& k);
// Auto compaction with no budget; whether it changed anything.
bool force_compaction(SemanticKernel& k);
// A provider's context overflow: compact and repeat the call while attempts remain, else
// end the root with context_overflow.
KernelAction recover_context_overflow(SemanticKernel& k);

// Page-out cycle: the outcome of the active page-out, then the next action. Without an
// active page-out (its state was lost) the outcome is refused with invalid_lifecycle
// "page-out result requires an active host effect" / "page-out failure requires an
// active host effect", and nothing changes.
base::Result<KernelAction, wire::KernelError> apply_page_out_result(SemanticKernel& k, std::string archive_ref);
base::Result<KernelAction, wire::KernelError> apply_page_out_failure(SemanticKernel& k, std::string error);
KernelAction resume_after_host_effect(SemanticKernel& k);
// A host that cannot archive: each page-out the compactions queued fails at once, noted as
// its failure, and `action` is what a page-out would have released, a provider call
// rendered again. Nothing is held, so the caller's continuation rule sees the action.
void fail_page_outs_without_archive(SemanticKernel& k, KernelAction& action);

// What routing one signal gives: an action to drive (if any), the disposition and the
// queue depth after ingestion.
struct RouteResult {
  std::optional<KernelAction> action;
  signals::SignalDisposition disposition = signals::SignalDisposition::Ignore;
  std::uint32_t queue_depth = 0;
};
// Routes a signal by its disposition (text for the model, a provider call, preemption of
// awaited children); `continue_flag` lets an interrupt start a provider call. A signal
// addressed to a task (`target`) preempts only that task, when it is awaited. The root of
// a workflow operation takes the suspended root's dispositions and never a model turn.
RouteResult route_signal(SemanticKernel& k, signals::RuntimeSignal signal, bool continue_flag,
                         const std::optional<std::string>& target = std::nullopt);
// One signal from the host: the step prologue, routing, and `signal_delivery_disposed`.
RouteResult deliver_signal(SemanticKernel& k, std::string_view operation_id, std::string_view delivery_id,
                           std::uint32_t attempt, signals::RuntimeSignal signal, bool continue_flag,
                           const std::optional<std::string>& target = std::nullopt);
// "[x{n}] {summary}" for a coalesced signal, else the summary.
std::string signal_prompt_text(const signals::RuntimeSignal& s);
// Reopens an agent's end held from the model's final answer (or the milestone pass after
// it): the held terminal is dropped and the root runs again, its final message already in
// the history. An end the loop decided (a limit, a paced round's wrap-up) stays held.
// Answers whether it reopened the end.
bool reopen_held_end(SemanticKernel& k);
// Whether a critical interrupt's "[INTERRUPT] {}" prompt waits among the pending prompts.
bool interrupt_pending(const SemanticKernel& k);

// Refreshes a call_provider action against the kernel's current state (note, render,
// tools); any other action is left as it is.
void prepare_provider_call(SemanticKernel& k, KernelAction& action);

// Drives the action of a syscall batch: effects join the batch's list; a terminal is
// refused ("a syscall batch cannot terminate the operation; …").
base::Result<void, wire::KernelError> check_syscall_batch_terminal(SemanticKernel* k, const DriveContext& ctx,
                                                                   KernelAction action, bool check_workflow_completion,
                                                                   std::uint32_t& effect_seq,
                                                                   std::vector<effects::KernelEffect>& batch);

// The provider call a result answers, or invalid_authority "effect {} is not a provider
// call this kernel published, so its result has no turn to continue (§7.6)".
base::Result<PendingProviderCall, wire::KernelError> require_published_provider_call(
    const std::map<std::string, PendingProviderCall>& provider_calls, std::string_view effect_id);

// Task names ordered deepest first (depths memoized; names without a depth last; stable).
void sort_tasks_by_depth(std::vector<std::string>& names, const TaskTable& tasks);

// The pressure ratio of the prompt against the context budget: the stored measurement
// when the manager holds one, else the local sum.
double pressure_ratio(const SemanticKernel& k, bool measured);

}  // namespace kernel::scheduler
