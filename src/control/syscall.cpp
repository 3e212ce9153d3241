/*
 * Builds, for each syscall request record and for the records the requests share, the metadata
 * that the generic JSON decoders and writers read. That metadata covers field names, positional
 * order, which members may be absent and which are dropped from written forms. SyscallRequest is a
 * union tagged by "kind", with its name list in variant order. Every record here refuses unknown
 * keys. The from_content and from_value functions only forward to the generic decoders on the
 * buffered-content road and on the value-tree road.
 */
#include "control/syscall.hpp"

#include "base/variant.hpp"

namespace kernel::control {
namespace {

using V = decltype(SyscallRequest::v);
using K = SyscallRequest::Kind;

// `kind()` reads a request's kind from its position: reordering the variant or the kinds
// fails here instead of giving a request another kind.
static_assert(base::holds_at<V, SubmitWorkflowRequest>(K::SubmitWorkflow) &&
              base::holds_at<V, AppendWorkflowNodesRequest>(K::AppendWorkflowNodes) &&
              base::holds_at<V, ActivateSkillRequest>(K::ActivateSkill) &&
              base::holds_at<V, UpdateTaskRequest>(K::UpdateTask) &&
              base::holds_at<V, RequestMemoryWriteRequest>(K::RequestMemoryWrite) &&
              base::holds_at<V, RequestMemoryQueryRequest>(K::RequestMemoryQuery) &&
              base::holds_at<V, SendMessageRequest>(K::SendMessage) &&
              base::holds_at<V, PublishChannelRequest>(K::PublishChannel) &&
              base::holds_at<V, ReceiveMailboxRequest>(K::ReceiveMailbox) &&
              base::holds_at<V, ReceiveChannelRequest>(K::ReceiveChannel) &&
              base::holds_at<V, ReadObjectRequest>(K::ReadObject) &&
              base::holds_at<V, PageInRequest>(K::PageIn));

}  // namespace

using json::field;
using json::Unknown;

// Every member is optional; an absent one is left out of the written forms.
const json::RecordMeta& describe(json::Tag<TaskUpdate>) {
  using U = TaskUpdate;
  // Field order here is also the positional order of the array form: [["a","b"],2] decodes to plan
  // ["a","b"] and current_step 2. A null or missing member decodes to nullopt, but an empty value
  // such as "plan":[] stays present and is written back.
  static const json::RecordMeta m = json::record<U>(
      "TaskUpdate", Unknown::Refuse,
      {
          field<&U::plan>("plan").defaulted().omit_in_canonical(),
          field<&U::current_step>("current_step").defaulted().omit_in_canonical(),
          field<&U::progress>("progress").defaulted().omit_in_canonical(),
          field<&U::scratchpad>("scratchpad").defaulted().omit_in_canonical(),
          field<&U::blocked_on>("blocked_on").defaulted().omit_in_canonical(),
          field<&U::preserved_refs>("preserved_refs").defaulted().omit_in_canonical(),
          field<&U::directives>("directives").defaulted().omit_in_canonical(),
      });
  return m;
}

const json::RecordMeta& describe(json::Tag<MemoryWriteProposal>) {
  using P = MemoryWriteProposal;
  // name, kind and content have no default, so the object form must carry all three and the array
  // form needs at least three elements. description and evidence_refs default to empty and are
  // left out when empty, so ["n","user","c","",[]] writes back with three members.
  static const json::RecordMeta m = json::record<P>(
      "MemoryWriteProposal", Unknown::Refuse,
      {
          field<&P::name>("name"),
          field<&P::kind>("kind"),
          field<&P::content>("content"),
          field<&P::description>("description").defaulted().omit_default(),
          field<&P::evidence_refs>("evidence_refs").defaulted().omit_default(),
      });
  return m;
}

const json::RecordMeta& describe(json::Tag<MemoryQueryProposal>) {
  using Q = MemoryQueryProposal;
  // All three members may be absent. text and kinds are dropped when empty, and limit only when
  // nullopt, so a limit of 0 is still written. Null is accepted only for the optional limit.
  static const json::RecordMeta m = json::record<Q>(
      "MemoryQueryProposal", Unknown::Refuse,
      {
          field<&Q::text>("text").defaulted().omit_default(),
          field<&Q::kinds>("kinds").defaulted().omit_default(),
          field<&Q::limit>("limit").defaulted().omit_in_canonical(),
      });
  return m;
}

json::Res<TaskUpdate> TaskUpdate::from_content(const json::Node& n) { return json::from_content<TaskUpdate>(n); }
json::Res<MemoryWriteProposal> MemoryWriteProposal::from_content(const json::Node& n) {
  return json::from_content<MemoryWriteProposal>(n);
}
json::Res<MemoryQueryProposal> MemoryQueryProposal::from_content(const json::Node& n) {
  return json::from_content<MemoryQueryProposal>(n);
}
json::Res<std::vector<MemoryKind>> memory_kind_vec_from_content(const json::Node& n) {
  return json::from_content<std::vector<MemoryKind>>(n);
}
// On the value-tree road, a kind in map form must map to null, while the content road also accepts
// an empty map such as {"reference":{}}.
json::Res<std::vector<MemoryKind>> memory_kind_vec_from_value(const json::Node& n) {
  return json::from_value<std::vector<MemoryKind>>(n);
}
// Each element must pass the branded TaskId rule, so a null or number element is refused. Order
// and duplicates are kept.
json::Res<std::vector<wire::TaskId>> task_id_vec_from_content(const json::Node& n) {
  return json::from_content<std::vector<wire::TaskId>>(n);
}
json::Res<std::vector<wire::TaskId>> task_id_vec_from_value(const json::Node& n) {
  return json::from_value<std::vector<wire::TaskId>>(n);
}

// ---- request records ----

const json::RecordMeta& describe(json::Tag<SubmitWorkflowRequest>) {
  // spec has no default, so a submit_workflow request without it fails with missing field `spec`.
  static const json::RecordMeta m =
      json::record<SubmitWorkflowRequest>("SubmitWorkflowRequest", Unknown::Refuse, {field<&SubmitWorkflowRequest::spec>("spec")});
  return m;
}

const json::RecordMeta& describe(json::Tag<AppendWorkflowNodesRequest>) {
  static const json::RecordMeta m = json::record<AppendWorkflowNodesRequest>(
      "AppendWorkflowNodesRequest", Unknown::Refuse, {field<&AppendWorkflowNodesRequest::nodes>("nodes")});
  return m;
}

const json::RecordMeta& describe(json::Tag<ActivateSkillRequest>) {
  using R = ActivateSkillRequest;
  // lease_turns is optional: null or absent gives nullopt and is not written. A negative value, or
  // one above 4294967295, is refused as not a u32.
  static const json::RecordMeta m = json::record<R>(
      "ActivateSkillRequest", Unknown::Refuse,
      {field<&R::name>("name"), field<&R::lease_turns>("lease_turns").defaulted().omit_in_canonical()});
  return m;
}

const json::RecordMeta& describe(json::Tag<UpdateTaskRequest>) {
  static const json::RecordMeta m =
      json::record<UpdateTaskRequest>("UpdateTaskRequest", Unknown::Refuse, {field<&UpdateTaskRequest::update>("update")});
  return m;
}

const json::RecordMeta& describe(json::Tag<RequestMemoryWriteRequest>) {
  // The proposal is decoded by MemoryWriteProposal's own rules, so in array form it nests:
  // ["request_memory_write",["n","user","c"]].
  static const json::RecordMeta m = json::record<RequestMemoryWriteRequest>(
      "RequestMemoryWriteRequest", Unknown::Refuse, {field<&RequestMemoryWriteRequest::proposal>("proposal")});
  return m;
}

const json::RecordMeta& describe(json::Tag<RequestMemoryQueryRequest>) {
  // query is required, even though an empty object satisfies every member of MemoryQueryProposal.
  static const json::RecordMeta m = json::record<RequestMemoryQueryRequest>(
      "RequestMemoryQueryRequest", Unknown::Refuse, {field<&RequestMemoryQueryRequest::query>("query")});
  return m;
}

const json::RecordMeta& describe(json::Tag<SendMessageRequest>) {
  using R = SendMessageRequest;
  // The four members without defaults are required, in this positional order. to and
  // payload_handle go through the branded TaskId and HandleId rules, which refuse a null, a number
  // or an empty string.
  static const json::RecordMeta m = json::record<R>(
      "SendMessageRequest", Unknown::Refuse,
      {
          field<&R::message_id>("message_id"),
          field<&R::to>("to"),
          field<&R::message_kind>("message_kind"),
          field<&R::payload_handle>("payload_handle"),
          field<&R::ttl_turns>("ttl_turns").defaulted().omit_in_canonical(),
      });
  return m;
}

const json::RecordMeta& describe(json::Tag<PublishChannelRequest>) {
  using R = PublishChannelRequest;
  // Laid out like SendMessageRequest, but with channel_id first and a subscribers sequence in
  // place of to. A single string there is refused.
  static const json::RecordMeta m = json::record<R>(
      "PublishChannelRequest", Unknown::Refuse,
      {
          field<&R::channel_id>("channel_id"),
          field<&R::message_id>("message_id"),
          field<&R::subscribers>("subscribers"),
          field<&R::message_kind>("message_kind"),
          field<&R::payload_handle>("payload_handle"),
          field<&R::ttl_turns>("ttl_turns").defaulted().omit_in_canonical(),
      });
  return m;
}

const json::RecordMeta& describe(json::Tag<ReceiveMailboxRequest>) {
  // limit is defaulted but never omitted: an absent limit becomes kDefaultLimit (16) and is
  // written back as 16. Because the member is not optional, null is a type error.
  static const json::RecordMeta m = json::record<ReceiveMailboxRequest>(
      "ReceiveMailboxRequest", Unknown::Refuse, {field<&ReceiveMailboxRequest::limit>("limit").defaulted()});
  return m;
}

const json::RecordMeta& describe(json::Tag<ReceiveChannelRequest>) {
  static const json::RecordMeta m = json::record<ReceiveChannelRequest>(
      "ReceiveChannelRequest", Unknown::Refuse, {field<&ReceiveChannelRequest::channel_id>("channel_id")});
  return m;
}

const json::RecordMeta& describe(json::Tag<ReadObjectRequest>) {
  // object_id is a u32: the string "7", floats such as 7.0, negatives and values over 4294967295
  // are all refused.
  static const json::RecordMeta m =
      json::record<ReadObjectRequest>("ReadObjectRequest", Unknown::Refuse, {field<&ReadObjectRequest::object_id>("object_id")});
  return m;
}

const json::RecordMeta& describe(json::Tag<PageInRequest>) {
  static const json::RecordMeta m =
      json::record<PageInRequest>("PageInRequest", Unknown::Refuse, {field<&PageInRequest::handle_id>("handle_id")});
  return m;
}

const json::TaggedMeta& describe(json::Tag<SyscallRequest>) {
  // Keep the names in variant order. kind_name indexes this list by v.index(), and buffered
  // content maps a numeric kind i to variant i, so {"kind":8} decodes as receive_mailbox and 12 is
  // out of range. The static_assert above checks only Kind against the variant, not this list.
  static const json::TaggedMeta m = json::tagged<&SyscallRequest::v>(
      "SyscallRequest", "kind",
      {"submit_workflow", "append_workflow_nodes", "activate_skill", "update_task", "request_memory_write",
       "request_memory_query", "send_message", "publish_channel", "receive_mailbox", "receive_channel", "read_object",
       "page_in"});
  return m;
}

// Indexes the tag's name list by the active alternative, which is correct only while the names
// stay in variant order.
std::string_view SyscallRequest::kind_name() const { return describe(json::Tag<SyscallRequest>{}).names[v.index()]; }

// Buffered-content road: a numeric kind is accepted here, and per the tests a repeated kind key is
// refused.
json::Res<SyscallRequest> SyscallRequest::deserialize(const json::Node& content) {
  return json::from_content<SyscallRequest>(content);
}

}  // namespace kernel::control
