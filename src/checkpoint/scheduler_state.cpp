/*
 * Reads and writes the scheduler's checkpoint records as JSON. Each describe overload builds a
 * metadata table once, in a function-local static, naming a type's members with their JSON keys,
 * codecs and rules for absence and omission; the generic json routines walk these tables in both
 * directions. A few members need hand-written codecs: usize capacities, channel cursors, payload
 * residency, and the object kind, which fills two descriptor members. Task phases convert to live
 * lifecycles by a fixed offset that a static_assert pins. SchedulerState::from_value reads a whole
 * state through the SchedulerState table, which nests all the others.
 */
#include "checkpoint/scheduler_state.hpp"

#include <array>

namespace kernel::checkpoint {
namespace {

using json::Error;
using json::Res;
using json::Src;

// A u64 capacity or cursor; its refusals expect "usize".
struct Usize {
  static Res<void> decode(Src& s, std::uint64_t& v) {
    // The bound is every bit set, so any u64 is accepted; "usize" is only the name a refusal
    // reports as expected.
    KTRY(v, json::decode_unsigned(s, ~std::uint64_t{0}, "usize"));
    return {};
  }
  static void write(std::uint64_t v, json::Writer& w) { json::append_u64(v, w.out); }
};

// A channel's cursors: an object from name to usize, held in byte order of the names.
struct Cursors {
  static Res<void> decode(Src& s, std::map<std::string, std::uint64_t>& v) {
    // The entries are collected into a local map and moved into v only after every entry decodes,
    // so a failing cursor leaves the caller's map untouched.
    std::map<std::string, std::uint64_t> out;
    KTRY_VOID(json::decode_map(s, [&](std::string_view key, Src& e) -> Res<void> {
      std::uint64_t c = 0;
      KTRY_VOID(Usize::decode(e, c));
      // If the callback is given the same key twice, insert_or_assign lets the later value replace
      // the earlier.
      out.insert_or_assign(std::string(key), c);
      return {};
    }));
    v = std::move(out);
    return {};
  }
  static void write(const std::map<std::string, std::uint64_t>& v, json::Writer& w) { json::write(v, w); }
};

// A unit enumeration whose room names its values by a function: the names of the values
// from 0 up to `last`, in order.
template <class E, class NameOf>
json::UnitsMeta units_named_by(std::string_view type, E last, NameOf name_of) {
  // The result lists one name per value, from 0 through last inclusive, so last must be the
  // enumeration's final value. For example, a last of 6 yields seven names, and name_of(E(0))
  // comes first.
  json::UnitsMeta m;
  m.name = std::string(type);
  for (std::size_t i = 0; i <= static_cast<std::size_t>(last); ++i) m.names.push_back(name_of(static_cast<E>(i)));
  return m;
}

// The order must match the numbering of scheduler::ObjectKindTag. The reader stores the matched
// index as the kind, and the writer indexes this array by the kind. "custom" must stay at index 8,
// which object_kind_decode tests for.
constexpr std::array<std::string_view, 9> kObjectKinds = {
    "tool_result", "memory", "knowledge", "artifact", "agent_result", "dataset", "file", "workflow_output", "custom"};

// A payload variant's fields: an object whose unknown members are skipped.
const json::RecordMeta& external_payload() {
  using E = context::HandleResidency::External;
  // Built once on first call; unknown members inside the payload object are skipped rather than
  // refused.
  static const json::RecordMeta m = json::record<E>(
      "External", json::Unknown::Skip,
      {json::field<&E::payload_ref>("payload_ref"), json::field<&E::digest>("digest"),
       json::field<&E::original_size>("original_size")});
  return m;
}

const json::RecordMeta& paged_out_payload() {
  using P = context::HandleResidency::PagedOut;
  static const json::RecordMeta m = json::record<P>(
      "PagedOut", json::Unknown::Skip,
      {json::field<&P::payload_ref>("payload_ref"), json::field<&P::digest>("digest")});
  return m;
}

// A variant without payload: the name alone, or the name over null.
Res<void> no_payload(const json::Node* payload) {
  // A missing payload (the bare name) and an explicit null both pass; anything else is refused as
  // not a unit.
  if (payload != nullptr && payload->kind != json::Kind::Null)
    return json::fail(Error::invalid_type(json::found_of(*payload), "unit"));
  return {};
}

Res<void> struct_payload(Src& s, const json::Node* payload, const json::RecordMeta& meta, void* obj) {
  // A null pointer means the tag arrived as a bare string, but this variant needs an object after
  // its name.
  if (payload == nullptr) return json::fail(json::unit_variant_given("struct variant"));
  if (payload->kind != json::Kind::Map)
    return json::fail(Error::invalid_type(json::found_of(*payload), "struct variant"));
  // A text source reads the payload under the Content path, while other sources keep the current
  // path.
  Src p = Src::at(s.is_text() ? json::Path::Content : s.path(), *payload);
  return json::decode_record(p, meta, obj);
}

// Where an object's payload lives, externally tagged: "resident", {"external": {...}},
// {"paged_out": {...}}, "collapsed".
struct PayloadResidency {
  static Res<void> decode(Src& s, context::HandleResidency& v) {
    using R = context::HandleResidency;
    using K = context::ResidencyKind;
    // The tag index follows the names of the ResidencyKind table, which the switch below casts
    // back to the kind.
    KTRY(json::ExternalTag t, json::decode_external_tag(s, describe(json::Tag<K>{}).names));
    switch (static_cast<K>(t.index)) {
      case K::External: {
        // Each case decodes into a local value and assigns v only on success, so a refused payload
        // leaves the residency as it was.
        R::External e;
        KTRY_VOID(struct_payload(s, t.payload, external_payload(), &e));
        v.v = std::move(e);
        return {};
      }
      case K::PagedOut: {
        R::PagedOut p;
        KTRY_VOID(struct_payload(s, t.payload, paged_out_payload(), &p));
        v.v = std::move(p);
        return {};
      }
      case K::Resident:
        KTRY_VOID(no_payload(t.payload));
        v.v = R::Resident{};
        return {};
      case K::Collapsed:
        KTRY_VOID(no_payload(t.payload));
        v.v = R::Collapsed{};
        return {};
    }
    // Reached only for an index outside the four kinds; v is left unchanged.
    return {};
  }
  static void write(const context::HandleResidency& v, json::Writer& w) { json::write(v, w); }
};

// The object kind: a name, or {"custom": "<name>"}. It fills two members of the
// descriptor, the kind and the custom kind's text.
Res<void> object_kind_decode(Src& s, void* obj) {
  // The thunk receives the whole descriptor rather than the kind member, because the custom kind's
  // text lives in a separate member that has no field of its own.
  auto& d = *static_cast<scheduler::ObjectDescriptor*>(obj);
  KTRY(json::ExternalTag t, json::decode_external_tag(s, kObjectKinds));
  // Index 8 is "custom". Its payload must be a string: {"custom": "x"} sets the custom kind to
  // "x". A bare "custom" is refused as a unit variant given where a newtype is needed.
  if (t.index == 8) {
    if (t.payload == nullptr) return json::fail(json::unit_variant_given("newtype variant"));
    if (t.payload->kind != json::Kind::Str)
      return json::fail(Error::invalid_type(json::found_of(*t.payload), "a string"));
    d.custom_kind = std::string(t.payload->str());
  } else {
    KTRY_VOID(no_payload(t.payload));
    // A named kind clears any custom text left from an earlier value, so custom_kind is non-empty
    // only for Custom.
    d.custom_kind.clear();
  }
  d.kind = static_cast<scheduler::ObjectKindTag>(t.index);
  return {};
}

// The slot the kind field is declared on; the field's thunks above replace its rules.
struct ObjectKindSlot {
  // These bodies never run for the descriptor: the describe for ObjectDescriptor replaces the
  // field's decode and write with the object_kind thunks. The slot only gives the field its member
  // and type.
  static Res<void> decode(Src&, scheduler::ObjectKindTag&) { return {}; }
  static void write(scheduler::ObjectKindTag, json::Writer&) {}
};

void object_kind_write(const void* obj, json::Writer& w) {
  const auto& d = *static_cast<const scheduler::ObjectDescriptor*>(obj);
  // The custom form is written as a one-member object, and every other kind as its bare name;
  // these are the two shapes object_kind_decode accepts.
  if (d.kind == scheduler::ObjectKindTag::Custom) {
    w.out += "{\"custom\":";
    json::write_json_string(d.custom_kind, w.out);
    w.out += '}';
    return;
  }
  // This relies on the kind's numeric value being below the size of kObjectKinds.
  json::write_json_string(kObjectKinds[static_cast<std::size_t>(d.kind)], w.out);
}

}  // namespace
}  // namespace kernel::checkpoint

namespace kernel::scheduler {

using json::field;
using json::Unknown;
using checkpoint::Usize;

const json::UnitsMeta& describe(json::Tag<RunnableCause>) {
  static const json::UnitsMeta m =
      json::units<RunnableCause>("RunnableCause", {"nested_task", "timer_waiter", "message_waiter", "event_waiter"});
  return m;
}

const json::UnitsMeta& describe(json::Tag<WaitMode>) {
  static const json::UnitsMeta m = json::units<WaitMode>("WaitMode", {"any", "all"});
  return m;
}

const json::RecordMeta& describe(json::Tag<MailboxMessage>) {
  using R = MailboxMessage;
  // Scheduler-room records skip unknown members, while the checkpoint's own records below refuse
  // them.
  static const json::RecordMeta m = json::record<R>(
      "MailboxMessage", Unknown::Skip,
      {field<&R::id>("id"), field<&R::from>("from"), field<&R::to>("to"), field<&R::kind>("kind"),
       field<&R::payload_handle>("payload_handle"), field<&R::priority>("priority"),
       field<&R::timestamp>("timestamp"), field<&R::expires_at>("expires_at").defaulted().omit_in_canonical()});
  return m;
}

const json::RecordMeta& describe(json::Tag<Mailbox>) {
  using R = Mailbox;
  static const json::RecordMeta m = json::record<R>(
      "Mailbox", Unknown::Skip,
      {field<&R::queue>("queue"), field<&R::seen>("seen").defaulted(), field<&R::seen_order>("seen_order").defaulted(),
       field<&R::capacity, Usize>("capacity")});
  return m;
}

const json::RecordMeta& describe(json::Tag<Channel>) {
  using R = Channel;
  static const json::RecordMeta m = json::record<R>(
      "Channel", Unknown::Skip,
      {field<&R::subscribers>("subscribers"), field<&R::buffer>("buffer"),
       field<&R::cursors, checkpoint::Cursors>("cursors").defaulted(), field<&R::seen>("seen").defaulted(),
       field<&R::seen_order>("seen_order").defaulted(), field<&R::capacity, Usize>("capacity")});
  return m;
}

const json::RecordMeta& describe(json::Tag<ObjectDescriptor>) {
  using R = ObjectDescriptor;
  // The kind field starts as an ordinary member field; its two thunks are then swapped for the
  // descriptor-wide codec.
  json::FieldMeta kind = field<&R::kind, checkpoint::ObjectKindSlot>("kind");
  kind.decode = &checkpoint::object_kind_decode;
  kind.write = &checkpoint::object_kind_write;
  static const json::RecordMeta m = json::record<R>(
      "ObjectDescriptor", Unknown::Skip,
      {field<&R::id>("id"), kind, field<&R::owner>("owner"), field<&R::digest>("digest"), field<&R::size>("size"),
       field<&R::residency, checkpoint::PayloadResidency>("residency"),
       field<&R::payload_ref>("payload_ref").optional(), field<&R::version>("version"),
       field<&R::preview>("preview").defaulted().omit_in_canonical()});
  return m;
}

const json::RecordMeta& describe(json::Tag<SupervisionPolicy>) {
  using R = SupervisionPolicy;
  static const json::RecordMeta m = json::record<R>(
      "SupervisionPolicy", Unknown::Skip,
      {field<&R::child_failure>("child_failure"), field<&R::max_restarts>("max_restarts").optional(),
       field<&R::cancel_children_on_exit>("cancel_children_on_exit")});
  return m;
}

const json::RecordMeta& describe(json::Tag<SupervisionEvent>) {
  using R = SupervisionEvent;
  static const json::RecordMeta m = json::record<R>(
      "SupervisionEvent", Unknown::Skip,
      {field<&R::attempt>("attempt"), field<&R::strategy>("strategy"), field<&R::reason>("reason"),
       field<&R::terminal>("terminal"), field<&R::relaunched>("relaunched")});
  return m;
}

const json::RecordMeta& describe(json::Tag<ChildBudgetGrant>) {
  using R = ChildBudgetGrant;
  static const json::RecordMeta m = json::record<R>(
      "ChildBudgetGrant", Unknown::Skip,
      {field<&R::parent>("parent"), field<&R::child>("child"), field<&R::reserved>("reserved"),
       field<&R::consumed>("consumed"), field<&R::returned>("returned"), field<&R::settled>("settled").defaulted()},
      {"struct BudgetGrant"});
  return m;
}

}  // namespace kernel::scheduler

namespace kernel::orchestration {

// The names the graph gives its statuses.
const json::UnitsMeta& describe(json::Tag<NodeStatus>) {
  // The names come from node_status_name rather than a literal list, so the checkpoint spells
  // statuses exactly as the graph does.
  static const json::UnitsMeta m =
      checkpoint::units_named_by("NodeStatus", NodeStatus::SkippedUpstreamFailed, node_status_name);
  return m;
}

const json::UnitsMeta& describe(json::Tag<NodeKindTag>) {
  static const json::UnitsMeta m =
      json::units<NodeKindTag>("NodeKindTag", {"spawn", "loop", "classify", "tournament", "reduce"});
  return m;
}

}  // namespace kernel::orchestration

namespace kernel::checkpoint {

namespace {
// The raw value of the first live lifecycle is the offset between a live lifecycle and its phase.
constexpr std::uint8_t kFirstLive = static_cast<std::uint8_t>(types::TaskLifecycle::PendingLaunch);
template <TaskPhase P, types::TaskLifecycle L>
constexpr bool kSameStep = static_cast<std::uint8_t>(P) + kFirstLive == static_cast<std::uint8_t>(L);
// The check pins each live phase to the lifecycle at the same distance from PendingLaunch. If
// either enumeration reorders or inserts a live value, the build fails instead of the two
// conversions below drifting apart.
static_assert(kSameStep<TaskPhase::PendingLaunch, types::TaskLifecycle::PendingLaunch> &&
                  kSameStep<TaskPhase::Starting, types::TaskLifecycle::Starting> &&
                  kSameStep<TaskPhase::Ready, types::TaskLifecycle::Ready> &&
                  kSameStep<TaskPhase::Running, types::TaskLifecycle::Running> &&
                  kSameStep<TaskPhase::Suspended, types::TaskLifecycle::Suspended>,
              "the live phases keep the order of the live lifecycles");
}  // namespace

TaskPhase phase_of(types::TaskLifecycle l) {
  // Every finished lifecycle collapses to Done, whatever its reason. The subtraction below
  // therefore only sees live values. For example, with Running three steps past PendingLaunch, it
  // yields TaskPhase::Running (3).
  if (types::is_done(l)) return TaskPhase::Done;
  return static_cast<TaskPhase>(static_cast<std::uint8_t>(l) - kFirstLive);
}

std::optional<types::TaskLifecycle> live_lifecycle(TaskPhase p) {
  // Done has no single lifecycle, so the caller must take the finished state from the termination
  // reason.
  if (p == TaskPhase::Done) return std::nullopt;
  return static_cast<types::TaskLifecycle>(static_cast<std::uint8_t>(p) + kFirstLive);
}

const json::UnitsMeta& describe(json::Tag<TaskPhase>) {
  static const json::UnitsMeta m = json::units<TaskPhase>(
      "TaskPhase", {"pending_launch", "starting", "ready", "running", "suspended", "done"});
  return m;
}

using json::field;
using json::Unknown;
using W = TaskWaitConditionState;

// Each single-member wait variant gets a record with unknown members skipped and one field keyed
// by the member's own name. For example, Child reads {"task_id": ...}.
#define KERNEL_WAIT_VARIANT(Name, member)                                                                  \
  const json::RecordMeta& describe(json::Tag<W::Name>) {                                                  \
    static const json::RecordMeta m = json::record<W::Name>(#Name, Unknown::Skip, {field<&W::Name::member>(#member)}, \
                                                            {"struct variant TaskWaitConditionState::" #Name}); \
    return m;                                                                                             \
  }

KERNEL_WAIT_VARIANT(Effect, effect_id)
KERNEL_WAIT_VARIANT(Child, task_id)
KERNEL_WAIT_VARIANT(Children, task_ids)
KERNEL_WAIT_VARIANT(Approval, approval_id)
KERNEL_WAIT_VARIANT(Signal, filter)
KERNEL_WAIT_VARIANT(Channel, channel_id)
KERNEL_WAIT_VARIANT(Resource, resource_key)
KERNEL_WAIT_VARIANT(External, subscription_id)
#undef KERNEL_WAIT_VARIANT

const json::RecordMeta& describe(json::Tag<W::Timer>) {
  // Timer is written out separately because its deadline goes through the wire::DecU64 codec
  // instead of the member's default one.
  static const json::RecordMeta m = json::record<W::Timer>(
      "Timer", Unknown::Skip, {field<&W::Timer::deadline_ms, wire::DecU64>("deadline_ms")},
      {"struct variant TaskWaitConditionState::Timer"});
  return m;
}

const json::TaggedMeta& describe(json::Tag<TaskWaitConditionState>) {
  // The names are positional: name i selects alternative i of the variant, so this list must keep
  // the order of the types in TaskWaitConditionState::v. The variant's name sits under the member
  // "kind".
  static const json::TaggedMeta m = json::tagged<&W::v>(
      "TaskWaitConditionState", "kind",
      {"effect", "child", "children", "approval", "signal", "timer", "channel", "resource", "external"});
  return m;
}

const json::RecordMeta& describe(json::Tag<TaskWaitSetState>) {
  using R = TaskWaitSetState;
  static const json::RecordMeta m = json::record<R>(
      "TaskWaitSetState", Unknown::Refuse,
      {field<&R::mode>("mode"), field<&R::conditions>("conditions"),
       field<&R::satisfied>("satisfied").defaulted().omit_default()});
  return m;
}

const json::RecordMeta& describe(json::Tag<ChildProcessState>) {
  using R = ChildProcessState;
  static const json::RecordMeta m = json::record<R>(
      "ChildProcessState", Unknown::Refuse,
      {field<&R::role>("role"), field<&R::isolation>("isolation"), field<&R::context_inheritance>("context_inheritance"),
       field<&R::join_result>("join_result").defaulted()});
  return m;
}

namespace {

// A member the writers leave out while `pred` holds for the record.
json::FieldMeta omit_when(json::FieldMeta f, bool (*pred)(const void*)) {
  // The field is dropped on writing whenever pred holds for the whole record, not only when the
  // member equals its type default; on reading, it stays defaulted when absent.
  f.omit_if_default = true;
  f.is_default = pred;
  return f;
}

bool nested_task_cause(const void* obj) {
  // This matches the member's initializer in TaskControlState, so an omitted cause reads back as
  // the same value.
  return static_cast<const TaskControlState*>(obj)->runnable_cause == scheduler::RunnableCause::NestedTask;
}

// The default policy: propagate, no restart limit, cancel children on exit.
bool default_supervision(const void* obj) {
  // The policy is compared with a value-initialized SupervisionPolicy, so any changed member keeps
  // it in the output.
  return static_cast<const TaskControlState*>(obj)->supervision == scheduler::SupervisionPolicy{};
}

// A mailbox whose only content is its capacity.
bool empty_mailbox(const void* obj) {
  const auto& m = static_cast<const TaskControlState*>(obj)->mailbox;
  // All three of queue, seen and seen_order must be empty for the mailbox to be dropped.
  return m.queue.empty() && m.seen.empty() && m.seen_order.empty();
}

}  // namespace

const json::RecordMeta& describe(json::Tag<TaskControlState>) {
  using R = TaskControlState;
  static const json::RecordMeta m = json::record<R>(
      "TaskControlState", Unknown::Refuse,
      {field<&R::task_id>("task_id"),
       field<&R::parent_task_id>("parent_task_id").defaulted(),
       field<&R::lifecycle>("lifecycle"),
       omit_when(field<&R::runnable_cause>("runnable_cause").defaulted(), &nested_task_cause),
       field<&R::termination>("termination").defaulted(),
       field<&R::wait_set>("wait_set").defaulted().omit_default(),
       field<&R::capability_ids>("capability_ids").defaulted(),
       field<&R::capabilities>("capabilities").defaulted().omit_default(),
       field<&R::process>("process").defaulted(),
       omit_when(field<&R::supervision>("supervision").defaulted(), &default_supervision),
       field<&R::supervision_events>("supervision_events").defaulted().omit_default(),
       field<&R::tokens_used, wire::DecU64>("tokens_used"),
       field<&R::turns_used>("turns_used"),
       field<&R::child_budget_remaining>("child_budget_remaining").defaulted(),
       field<&R::budget_grant>("budget_grant").defaulted().omit_default(),
       omit_when(field<&R::mailbox>("mailbox").defaulted(), &empty_mailbox)});
  return m;
}

const json::RecordMeta& describe(json::Tag<TaskAttemptState>) {
  using R = TaskAttemptState;
  static const json::RecordMeta m = json::record<R>(
      "TaskAttemptState", Unknown::Refuse, {field<&R::task_id>("task_id"), field<&R::attempt_id>("attempt_id")});
  return m;
}

const json::RecordMeta& describe(json::Tag<WorkflowNodeState>) {
  using R = WorkflowNodeState;
  static const json::RecordMeta m = json::record<R>(
      "WorkflowNodeState", Unknown::Refuse,
      {field<&R::node_id>("node_id"), field<&R::task>("task"), field<&R::depends_on>("depends_on").defaulted(),
       field<&R::run_spec>("run_spec").defaulted(), field<&R::kind>("kind"), field<&R::status>("status"),
       field<&R::active_agent_id>("active_agent_id").defaulted(),
       field<&R::iterations_completed>("iterations_completed").defaulted(),
       field<&R::ready_stamp, wire::DecU64>("ready_stamp").defaulted().omit_default().by_name_only(),
       field<&R::ready_sequence, wire::DecU64>("ready_sequence").defaulted().omit_default().by_name_only()});
  return m;
}

const json::RecordMeta& describe(json::Tag<WorkflowGraphState>) {
  using R = WorkflowGraphState;
  static const json::RecordMeta m = json::record<R>(
      "WorkflowGraphState", Unknown::Refuse,
      {field<&R::workflow_id>("workflow_id"), field<&R::nodes>("nodes").defaulted(),
       field<&R::push_sequence, wire::DecU64>("push_sequence").defaulted().omit_default().by_name_only(),
       field<&R::ready_clock, wire::DecU64>("ready_clock").defaulted().omit_default().by_name_only()});
  return m;
}

const json::RecordMeta& describe(json::Tag<MilestoneState>) {
  using R = MilestoneState;
  static const json::RecordMeta m = json::record<R>(
      "MilestoneState", Unknown::Refuse,
      {field<&R::contract_id>("contract_id"), field<&R::phase_id>("phase_id").defaulted(),
       field<&R::complete>("complete"), field<&R::blocked_count>("blocked_count").defaulted()});
  return m;
}

const json::RecordMeta& describe(json::Tag<EntropyTurnState>) {
  using R = EntropyTurnState;
  static const json::RecordMeta m = json::record<R>(
      "EntropyTurnState", Unknown::Refuse,
      {field<&R::errored_results>("errored_results"), field<&R::total_results>("total_results"),
       field<&R::rollbacks>("rollbacks")});
  return m;
}

const json::RecordMeta& describe(json::Tag<EntropyState>) {
  using R = EntropyState;
  static const json::RecordMeta m = json::record<R>(
      "EntropyState", Unknown::Refuse,
      {field<&R::window>("window").defaulted(), field<&R::rollbacks_pending>("rollbacks_pending"),
       field<&R::disarmed>("disarmed"), field<&R::last_alert_turn>("last_alert_turn").defaulted()});
  return m;
}

const json::RecordMeta& describe(json::Tag<QueuedSignalState>) {
  using R = QueuedSignalState;
  static const json::RecordMeta m = json::record<R>(
      "QueuedSignalState", Unknown::Refuse,
      {field<&R::signal_id>("signal_id"), field<&R::source>("source"), field<&R::signal_type>("signal_type"),
       field<&R::urgency>("urgency"), field<&R::summary>("summary"), field<&R::payload>("payload").defaulted(),
       field<&R::dedupe_key>("dedupe_key").defaulted(),
       field<&R::deadline_ms, wire::DecU64>("deadline_ms").defaulted(),
       field<&R::coalesce_key>("coalesce_key").defaulted(), field<&R::coalesced_count>("coalesced_count"),
       field<&R::recipient>("recipient").defaulted(), field<&R::timestamp_ms, wire::DecU64>("timestamp_ms"),
       field<&R::deadline_escalated>("deadline_escalated"), field<&R::dedupe_keys>("dedupe_keys").defaulted(),
       field<&R::arrival_seq, wire::DecU64>("arrival_seq").defaulted().omit_default().by_name_only()});
  return m;
}

const json::RecordMeta& describe(json::Tag<LocalChannelState>) {
  using R = LocalChannelState;
  static const json::RecordMeta m = json::record<R>(
      "LocalChannelState", Unknown::Refuse, {field<&R::channel_id>("channel_id"), field<&R::channel>("channel")});
  return m;
}

const json::RecordMeta& describe(json::Tag<SchedulerState>) {
  using R = SchedulerState;
  static const json::RecordMeta m = json::record<R>(
      "SchedulerState", Unknown::Refuse,
      {field<&R::run_spec>("run_spec").optional(),
       field<&R::advertised_tool_ids>("advertised_tool_ids").optional(),
       field<&R::turn>("turn"),
       field<&R::total_tokens, wire::DecU64>("total_tokens"),
       field<&R::rounds_completed>("rounds_completed"),
       field<&R::subagents_spawned>("subagents_spawned"),
       field<&R::started_at_ms, wire::DecU64>("started_at_ms").defaulted(),
       field<&R::wall_budget_ms, wire::DecU64>("wall_budget_ms").defaulted(),
       field<&R::tasks>("tasks").defaulted(),
       field<&R::attempts>("attempts").defaulted(),
       field<&R::workflow>("workflow").defaulted(),
       field<&R::queued_signals>("queued_signals").defaulted(),
       field<&R::signal_dedupe_keys>("signal_dedupe_keys").defaulted(),
       field<&R::milestone>("milestone").defaulted(),
       field<&R::entropy>("entropy").defaulted(),
       field<&R::channels>("channels").defaulted().omit_default(),
       field<&R::objects>("objects").defaulted().omit_default(),
       field<&R::repeat_streak>("repeat_streak").defaulted().omit_default().by_name_only(),
       field<&R::repeat_signature>("repeat_signature").defaulted().omit_default().by_name_only(),
       field<&R::pace_decision>("pace_decision").defaulted().omit_default().by_name_only(),
       field<&R::pending_termination>("pending_termination").defaulted().omit_default().by_name_only(),
       field<&R::criteria_gate_fired>("criteria_gate_fired").defaulted().omit_default().by_name_only(),
       field<&R::output_limit_hit>("output_limit_hit").defaulted().omit_default().by_name_only(),
       field<&R::delivered_prompt_count, wire::DecU64>("delivered_prompt_count").defaulted().omit_default().by_name_only(),
       field<&R::provider_recovery_used>("provider_recovery_used").defaulted().omit_default().by_name_only(),
       field<&R::output_recovery_used>("output_recovery_used").defaulted().omit_default().by_name_only(),
       field<&R::tool_batch>("tool_batch").defaulted().omit_default().by_name_only(),
       field<&R::deferred_tool_results>("deferred_tool_results").defaulted().omit_default().by_name_only(),
       field<&R::held_tool_results>("held_tool_results").defaulted().omit_default().by_name_only(),
       field<&R::held_answers>("held_answers").defaulted().omit_default().by_name_only(),
       field<&R::call_tokens>("call_tokens").defaulted().omit_default().by_name_only(),
       field<&R::pending_approval>("pending_approval").defaulted().omit_default().by_name_only(),
       field<&R::pending_preemption>("pending_preemption").defaulted().omit_default().by_name_only(),
       field<&R::pending_join>("pending_join").defaulted().omit_default().by_name_only(),
       field<&R::compression_log>("compression_log").defaulted().omit_default().by_name_only(),
       field<&R::active_page_out>("active_page_out").defaulted().omit_default().by_name_only(),
       field<&R::host_effect_continuation>("host_effect_continuation").defaulted().omit_default().by_name_only(),
       field<&R::pending_budget_grant>("pending_budget_grant").defaulted().omit_default().by_name_only(),
       field<&R::dynamic_workflow_root>("dynamic_workflow_root").defaulted().omit_default().by_name_only(),
       field<&R::pending_spawn>("pending_spawn").defaulted().omit_default().by_name_only(),
       field<&R::workflow_runs, wire::DecU64>("workflow_runs").defaulted().omit_default().by_name_only(),
       field<&R::workflow_end>("workflow_end").defaulted().omit_default().by_name_only(),
       field<&R::agent_end>("agent_end").defaulted().omit_default().by_name_only(),
       field<&R::signal_heap_order>("signal_heap_order").defaulted().omit_default().by_name_only(),
       field<&R::signal_restored_places>("signal_restored_places").defaulted().omit_default().by_name_only()});
  return m;
}

json::Res<SchedulerState> SchedulerState::from_value(const json::Node& n) {
  // Any refusal from a nested table comes back as the error of the whole read; the
  // default-constructed state is never returned partly filled.
  return json::from_value<SchedulerState>(n);
}

}  // namespace kernel::checkpoint
