/*
 * Describes how the scheduler's runtime records, its kernel actions and the governance spawn
 * reservation are laid out as JSON, and supplies two hand-written codecs. Each describe overload
 * builds its metadata once, in a function-local static, and returns a reference to it, so every
 * later call shares that one object. Record layouts pair each member pointer with its JSON key.
 * KernelAction is instead described as a tagged variant. ToolOutcome's disposition goes through
 * OutcomeDispositionName, and DecU64ListMap encodes a string-keyed map of u64 lists by handing
 * each list to DecU64List.
 */
#include "checkpoint/runtime_records.hpp"

#include <array>

#include "checkpoint/syscall_state.hpp"
#include "effects/outcome.hpp"
#include "effects/payload.hpp"
#include "projection/observation.hpp"
#include "types/durable.hpp"
#include "types/loop.hpp"
#include "types/message.hpp"

namespace kernel::scheduler {

using json::field;
using json::Unknown;

// Only durable carries both defaulted and omit_default. The disposition field names
// OutcomeDispositionName as its codec rather than leaving the codec to the field's type.
const json::RecordMeta& describe(json::Tag<ToolOutcome>) {
  using R = ToolOutcome;
  static const json::RecordMeta m = json::record<R>(
      "ToolOutcome", Unknown::Refuse,
      {field<&R::content>("content"), field<&R::durable>("durable").defaulted().omit_default(),
       field<&R::call_id>("call_id"), field<&R::is_error>("is_error"),
       field<&R::host_disposition>("host_disposition"),
       field<&R::disposition, checkpoint::OutcomeDispositionName>("disposition")});
  return m;
}

// The meta name is the singular "HeldToolResult", not the nested type's path.
const json::RecordMeta& describe(json::Tag<HeldToolResults::Result>) {
  using R = HeldToolResults::Result;
  static const json::RecordMeta m = json::record<R>(
      "HeldToolResult", Unknown::Refuse,
      {field<&R::call_id>("call_id"), field<&R::text>("text"), field<&R::is_error>("is_error")});
  return m;
}

const json::RecordMeta& describe(json::Tag<HeldToolResults>) {
  using R = HeldToolResults;
  static const json::RecordMeta m = json::record<R>(
      "HeldToolResults", Unknown::Refuse,
      {field<&R::results>("results"), field<&R::awaiting_resume>("awaiting_resume")});
  return m;
}

const json::RecordMeta& describe(json::Tag<HeldAnswers::Answer>) {
  using R = HeldAnswers::Answer;
  static const json::RecordMeta m = json::record<R>(
      "HeldAnswer", Unknown::Refuse, {field<&R::effect_id>("effect_id"), field<&R::texts>("texts")});
  return m;
}

const json::RecordMeta& describe(json::Tag<HeldAnswers>) {
  using R = HeldAnswers;
  static const json::RecordMeta m = json::record<R>(
      "HeldAnswers", Unknown::Refuse, {field<&R::answers>("answers"), field<&R::complete>("complete")});
  return m;
}

const json::RecordMeta& describe(json::Tag<CompressionLogEntry>) {
  using R = CompressionLogEntry;
  // Of the five fields, only summary is marked defaulted.
  static const json::RecordMeta m = json::record<R>(
      "CompressionLogEntry", Unknown::Refuse,
      {field<&R::archived>("archived"), field<&R::tier>("tier"), field<&R::summary>("summary").defaulted(),
       field<&R::turn>("turn"), field<&R::action>("action")});
  return m;
}

const json::RecordMeta& describe(json::Tag<ToolApprovalRequest>) {
  using R = ToolApprovalRequest;
  static const json::RecordMeta m = json::record<R>(
      "ToolApprovalRequest", Unknown::Refuse,
      {field<&R::call_id>("call_id"), field<&R::tool_name>("tool_name"), field<&R::arguments>("arguments"),
       field<&R::reason>("reason")});
  return m;
}

// ask_reasons is defaulted, but calls is not.
const json::RecordMeta& describe(json::Tag<PendingApproval>) {
  using R = PendingApproval;
  static const json::RecordMeta m = json::record<R>(
      "PendingApproval", Unknown::Refuse,
      {field<&R::calls>("calls"), field<&R::ask_reasons>("ask_reasons").defaulted()});
  return m;
}

const json::RecordMeta& describe(json::Tag<PendingPreemption>) {
  using R = PendingPreemption;
  static const json::RecordMeta m = json::record<R>(
      "PendingPreemption", Unknown::Refuse, {field<&R::task_ids>("task_ids"), field<&R::prompt>("prompt")});
  return m;
}

// workflow_id and node_ids are the only two fields not marked defaulted; the four collections
// after them are.
const json::RecordMeta& describe(json::Tag<WorkflowEnd>) {
  using R = WorkflowEnd;
  static const json::RecordMeta m = json::record<R>(
      "WorkflowEnd", Unknown::Refuse,
      {field<&R::workflow_id>("workflow_id"), field<&R::node_ids>("node_ids"),
       field<&R::outcomes>("outcomes").defaulted(), field<&R::children>("children").defaulted(),
       field<&R::effects>("effects").defaulted(), field<&R::cancelled>("cancelled").defaulted()});
  return m;
}

// paced is the only field here marked both defaulted and omit_default.
const json::RecordMeta& describe(json::Tag<AgentEnd>) {
  using R = AgentEnd;
  static const json::RecordMeta m =
      json::record<R>("AgentEnd", Unknown::Refuse,
                      {field<&R::terminal>("terminal"), field<&R::effects>("effects"),
                       field<&R::paced>("paced").defaulted().omit_default()});
  return m;
}

using A = KernelAction;

// CallProvider lists no fields at all, so its record meta is built from an empty field list.
const json::RecordMeta& describe(json::Tag<A::CallProvider>) {
  static const json::RecordMeta m = json::record<A::CallProvider>("CallProvider", Unknown::Refuse, {});
  return m;
}

const json::RecordMeta& describe(json::Tag<A::ExecuteTools>) {
  static const json::RecordMeta m =
      json::record<A::ExecuteTools>("ExecuteTools", Unknown::Refuse, {field<&A::ExecuteTools::calls>("calls")});
  return m;
}

const json::RecordMeta& describe(json::Tag<A::RequestApproval>) {
  static const json::RecordMeta m = json::record<A::RequestApproval>(
      "RequestApproval", Unknown::Refuse, {field<&A::RequestApproval::requests>("requests")});
  return m;
}

const json::RecordMeta& describe(json::Tag<A::SpawnTasks>) {
  static const json::RecordMeta m = json::record<A::SpawnTasks>(
      "SpawnTasks", Unknown::Refuse,
      {field<&A::SpawnTasks::specs>("specs"), field<&A::SpawnTasks::budget>("budget").defaulted()});
  return m;
}

const json::RecordMeta& describe(json::Tag<A::PreemptTasks>) {
  static const json::RecordMeta m = json::record<A::PreemptTasks>(
      "PreemptTasks", Unknown::Refuse,
      {field<&A::PreemptTasks::task_ids>("task_ids"), field<&A::PreemptTasks::reason>("reason")});
  return m;
}

const json::RecordMeta& describe(json::Tag<A::ArchivePageOut>) {
  static const json::RecordMeta m = json::record<A::ArchivePageOut>(
      "ArchivePageOut", Unknown::Refuse, {field<&A::ArchivePageOut::entry>("entry")});
  return m;
}

const json::RecordMeta& describe(json::Tag<A::Terminal>) {
  static const json::RecordMeta m =
      json::record<A::Terminal>("Terminal", Unknown::Refuse, {field<&A::Terminal::result>("result")});
  return m;
}

const json::RecordMeta& describe(json::Tag<A::EvaluateMilestone>) {
  static const json::RecordMeta m = json::record<A::EvaluateMilestone>(
      "EvaluateMilestone", Unknown::Refuse, {field<&A::EvaluateMilestone::phase_id>("phase_id")});
  return m;
}

// Unlike the records above, this is a tagged meta over the variant member v, with the
// discriminating key "kind" and the names in kKernelActionNames.
const json::TaggedMeta& describe(json::Tag<KernelAction>) {
  static const json::TaggedMeta m =
      json::tagged<&KernelAction::v>("KernelAction", "kind", scheduler::kKernelActionNames);
  return m;
}

}  // namespace kernel::scheduler

namespace kernel::governance {

// The json:: qualifiers are spelled out here because the using declarations for field and Unknown
// sit in kernel::scheduler, not in this namespace.
const json::RecordMeta& describe(json::Tag<SpawnReservation>) {
  using R = SpawnReservation;
  static const json::RecordMeta m = json::record<R>(
      "SpawnReservation", json::Unknown::Refuse,
      {json::field<&R::parent>("parent"), json::field<&R::child>("child"), json::field<&R::reserved>("reserved")});
  return m;
}

}  // namespace kernel::governance

namespace kernel::checkpoint {
namespace {
// These two arrays are parallel: the name at index i stands for the value at index i. Both codecs
// below rely on that pairing, so reordering one array without the other would swap dispositions on
// the wire.
constexpr std::array<std::string_view, 4> kDispositions = {"recoverable", "fatal", "refused", "none"};
constexpr std::array<scheduler::OutcomeDisposition, 4> kDispositionValues = {
    scheduler::OutcomeDisposition::Recoverable, scheduler::OutcomeDisposition::Fatal,
    scheduler::OutcomeDisposition::Refused, scheduler::OutcomeDisposition::None};
}  // namespace

// A linear scan over the four names. For example, "fatal" matches at index 1 and yields
// OutcomeDisposition::Fatal. A name outside the table fails with unknown_variant, which is given
// the list of accepted names.
json::Res<void> OutcomeDispositionName::decode(json::Src& s, scheduler::OutcomeDisposition& v) {
  std::string name;
  KTRY_VOID(json::decode_string(s, name));
  for (std::size_t i = 0; i < kDispositions.size(); ++i)
    if (kDispositions[i] == name) {
      v = kDispositionValues[i];
      return {};
    }
  return json::fail(json::Error::unknown_variant(name, kDispositions));
}

// This looks the value up in kDispositionValues and writes the name at the same index. A value not
// in the table falls through and is written as "none", which decodes back as None.
void OutcomeDispositionName::write(scheduler::OutcomeDisposition v, json::Writer& w) {
  for (std::size_t i = 0; i < kDispositions.size(); ++i)
    if (kDispositionValues[i] == v) {
      json::write_json_string(kDispositions[i], w.out);
      return;
    }
  json::write_json_string("none", w.out);
}

// Entries collect in a local map and replace v only at the end, after decode_map has returned
// through KTRY_VOID. insert_or_assign means that if the same key is handed over twice, the later
// list wins.
json::Res<void> DecU64ListMap::decode(json::Src& s, std::map<std::string, std::vector<std::uint64_t>>& v) {
  std::map<std::string, std::vector<std::uint64_t>> out;
  KTRY_VOID(json::decode_map(s, [&](std::string_view key, json::Src& e) -> json::Res<void> {
    std::vector<std::uint64_t> times;
    KTRY_VOID(DecU64List::decode(e, times));
    out.insert_or_assign(std::string(key), std::move(times));
    return {};
  }));
  v = std::move(out);
  return {};
}

// std::map iterates in ascending key order, so equal maps always produce the same bytes;
// {"b":[…],"a":[…]} is written as {"a":…,"b":…}. An empty map writes {}.
void DecU64ListMap::write(const std::map<std::string, std::vector<std::uint64_t>>& v, json::Writer& w) {
  w.out += '{';
  bool first = true;
  for (const auto& [key, times] : v) {
    // A comma goes before every entry except the first, so the output has no trailing comma.
    if (!first) w.out += ',';
    first = false;
    json::write_json_string(key, w.out);
    w.out += ':';
    DecU64List::write(times, w);
  }
  w.out += '}';
}

}  // namespace kernel::checkpoint
