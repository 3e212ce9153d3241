// How the checkpoint carries semantic-kernel state that lives between two inputs and that
// no rebuild could derive: the held tool batch and its deferred results, the approval
// and preemption waiting on the host, the page-out queue with the action held behind it,
// the side-effect answers held for the turn's results, the spawn reservation not yet
// given to its child. These are the runtime's own records,
// read and written as they are; the logical state writes each only while it is set.
//
// The action held behind a page-out keeps its kind and payload, except a provider call:
// its prompt is a rendering of the context and is rendered again by the rebuild.
#pragma once

#include "governance/authority.hpp"
#include "json/decode.hpp"
#include "scheduler/action.hpp"
#include "scheduler/semantic_kernel.hpp"
#include "scheduler/tasks.hpp"

namespace kernel::scheduler {
const json::RecordMeta& describe(json::Tag<ToolOutcome>);
const json::RecordMeta& describe(json::Tag<HeldToolResults::Result>);
const json::RecordMeta& describe(json::Tag<HeldToolResults>);
const json::RecordMeta& describe(json::Tag<HeldAnswers::Answer>);
const json::RecordMeta& describe(json::Tag<HeldAnswers>);
const json::RecordMeta& describe(json::Tag<CompressionLogEntry>);
const json::RecordMeta& describe(json::Tag<ToolApprovalRequest>);
const json::RecordMeta& describe(json::Tag<PendingApproval>);
const json::RecordMeta& describe(json::Tag<PendingPreemption>);
const json::RecordMeta& describe(json::Tag<WorkflowEnd>);
const json::RecordMeta& describe(json::Tag<AgentEnd>);
const json::RecordMeta& describe(json::Tag<KernelAction::CallProvider>);
const json::RecordMeta& describe(json::Tag<KernelAction::ExecuteTools>);
const json::RecordMeta& describe(json::Tag<KernelAction::RequestApproval>);
const json::RecordMeta& describe(json::Tag<KernelAction::SpawnTasks>);
const json::RecordMeta& describe(json::Tag<KernelAction::PreemptTasks>);
const json::RecordMeta& describe(json::Tag<KernelAction::ArchivePageOut>);
const json::RecordMeta& describe(json::Tag<KernelAction::Terminal>);
const json::RecordMeta& describe(json::Tag<KernelAction::EvaluateMilestone>);
const json::TaggedMeta& describe(json::Tag<KernelAction>);
}  // namespace kernel::scheduler

namespace kernel::governance {
const json::RecordMeta& describe(json::Tag<SpawnReservation>);
}  // namespace kernel::governance

namespace kernel::checkpoint {

// Field codec: how the kernel classified a tool outcome, by name ("recoverable",
// "fatal", "refused", "none").
struct OutcomeDispositionName {
  static json::Res<void> decode(json::Src& s, scheduler::OutcomeDisposition& v);
  static constexpr bool kCanonicalWrite = true;  // a string
  static void write(scheduler::OutcomeDisposition v, json::Writer& w);
};

// Field codec: a map from name to a list of u64 values each carried as a decimal string
// (the governance pipeline's call windows).
struct DecU64ListMap {
  static json::Res<void> decode(json::Src& s, std::map<std::string, std::vector<std::uint64_t>>& v);
  static void write(const std::map<std::string, std::vector<std::uint64_t>>& v, json::Writer& w);
};

}  // namespace kernel::checkpoint
