// The messaging syscalls (mailboxes, channels, shared payload objects), the object read,
// and the local runnable trace that records which tasks a wake made ready.
#include <algorithm>
#include <limits>
#include <utility>

#include "base/saturating.hpp"
#include "driver/driver.hpp"
#include "driver/internal.hpp"
#include "governance/coverage.hpp"
#include "json/write.hpp"
#include "scheduler/authority_view.hpp"
#include "scheduler/ipc.hpp"

namespace kernel::driver {

namespace {

using scheduler::SemanticKernel;
namespace obs = projection::obs;

// The operation name for refusals that come from the IPC rules (message shape, payload sharing,
// delivery). A syscall's own argument checks are named after the syscall instead.
constexpr std::string_view kIpc = "local_ipc";
constexpr std::size_t kMaxIdBytes = 256;

SyscallOutcome refused(std::string message, std::string_view operation) {
  return SyscallOutcome{SyscallOutcome::Refused{std::move(message), std::string(operation)}};
}
// The refusal message is the scheduler's text for that error.
SyscallOutcome ipc_refused(scheduler::IpcError e) { return refused(std::string(scheduler::ipc_error_text(e)), kIpc); }
SyscallOutcome replied(std::string text) {
  SyscallOutcome::Completed c;
  c.text = std::move(text);
  return SyscallOutcome{std::move(c)};
}

// Length is counted in bytes, not characters. An empty kind or a 257-byte id is refused.
bool id_length_ok(std::string_view text) { return !text.empty() && text.size() <= kMaxIdBytes; }

// Empty when both fields pass. Callers run this before requiring the kernel, so a malformed
// message is refused even before genesis configuration.
std::optional<SyscallOutcome> check_message_shape(const std::string& id, const std::string& kind) {
  if (id_length_ok(id) && id_length_ok(kind)) return std::nullopt;
  return refused("message_id and message_kind must contain 1..=256 bytes", kIpc);
}

// The payload handle a send shares, as a descriptor owned by the caller; a different
// descriptor already registered under its id refuses the send.
base::Result<scheduler::ObjectDescriptor, SyscallOutcome> share_payload_handle(const SemanticKernel& k,
                                                                                const std::string& caller,
                                                                                const std::string& requested) {
  // The requested handle must resolve in the kernel's handle table. Its error message becomes the
  // refusal text.
  auto handle = scheduler::resolve_ipc_payload_handle(k.context.handles, requested);
  if (!handle.ok()) return base::err(refused(std::move(handle).error().message, kIpc));
  scheduler::ObjectDescriptor d = scheduler::object_descriptor_for_handle(caller, *handle.value());
  // An identical descriptor already under this id is accepted, so sharing the same payload again
  // is not a conflict. Only a differing descriptor refuses.
  if (auto it = k.tasks.objects.find(d.id); it != k.tasks.objects.end() && !(it->second == d))
    return base::err(ipc_refused(scheduler::IpcError::ObjectConflict));
  return d;
}

scheduler::MailboxMessage build_message(const SemanticKernel& k, const std::string& id, const std::string& caller,
                                        std::string to, const std::string& kind, std::uint32_t handle,
                                        std::optional<std::uint32_t> ttl_turns) {
  scheduler::MailboxMessage m;
  m.id = id;
  m.from = caller;
  m.to = std::move(to);
  m.kind = kind;
  m.payload_handle = handle;
  m.priority = scheduler::MessagePriority::Normal;
  // Timestamp and expiry are counted in kernel turns. The expiry saturates instead of wrapping, so
  // a huge ttl_turns gives the largest turn rather than a small one.
  m.timestamp = k.turn;
  if (ttl_turns)
    m.expires_at = base::sat_add(k.turn, *ttl_turns);
  return m;
}

// Registers the shared descriptor once the message is queued (or was a duplicate) and
// answers with the delivery status.
SyscallOutcome register_and_reply(SemanticKernel& k, const std::string& caller, scheduler::ObjectDescriptor d,
                                  bool accepted) {
  // Runs only after the delivery was accepted or found to be a duplicate, so a refused send
  // registers no object. The runnable trace is noted before the status reply is built.
  auto registered = scheduler::register_object(k.tasks, caller, std::move(d));
  if (!registered.ok()) return ipc_refused(registered.error());
  record_local_runnable_trace(k);
  return replied(scheduler::ipc_status_result(accepted));
}

// Writes the residency as one JSON value: an object keyed external or paged_out holding its
// reference fields, or a bare string for the other two states.
void write_residency(const context::HandleResidency& r, std::string& out) {
  if (const auto* e = std::get_if<context::HandleResidency::External>(&r.v)) {
    out += "{\"external\":{\"payload_ref\":";
    json::write_json_string(e->payload_ref, out);
    out += ",\"digest\":";
    json::write_json_string(e->digest, out);
    out += ",\"original_size\":" + std::to_string(e->original_size) + "}}";
  } else if (const auto* p = std::get_if<context::HandleResidency::PagedOut>(&r.v)) {
    out += "{\"paged_out\":{\"payload_ref\":";
    json::write_json_string(p->payload_ref, out);
    out += ",\"digest\":";
    json::write_json_string(p->digest, out);
    out += "}}";
  } else {
    out += r.is_resident() ? "\"resident\"" : "\"collapsed\"";
  }
}

}  // namespace

namespace detail {

// Checks run in a fixed order: message shape, kernel configured, payload handle shared, caller
// known and live, recipient known. The message is built before the caller checks, but nothing
// changes until mailbox_deliver.
SyscallOutcome send_message(Driver& d, const std::string& caller, const control::SendMessageRequest& r) {
  if (auto bad = check_message_shape(r.message_id, r.message_kind)) return std::move(*bad);
  auto kr = require_genesis_configuration(d);
  if (!kr.ok()) return SyscallOutcome{SyscallOutcome::Failed{std::move(kr).error()}};
  SemanticKernel& k = *kr.value();
  auto shared = share_payload_handle(k, caller, r.payload_handle.str());
  if (!shared.ok()) return std::move(shared).error();
  scheduler::ObjectDescriptor descriptor = std::move(shared).value();
  const std::string& to = r.to.str();
  scheduler::MailboxMessage message =
      build_message(k, r.message_id, caller, to, r.message_kind, descriptor.id, r.ttl_turns);
  const scheduler::TaskControlBlock* from = k.tasks.find(caller);
  if (from == nullptr) return ipc_refused(scheduler::IpcError::UnknownCaller);
  if (!from->live()) return ipc_refused(scheduler::IpcError::CallerTerminal);
  scheduler::TaskControlBlock* recipient = k.tasks.find(to);
  if (recipient == nullptr) return ipc_refused(scheduler::IpcError::UnknownRecipient);
  bool accepted = false;
  // Only an accepted delivery wakes tasks waiting on the external key "mailbox:" plus the
  // recipient. A duplicate id wakes no one and replies not accepted, yet still registers the
  // descriptor.
  switch (scheduler::mailbox_deliver(recipient->mailbox, std::move(message), k.turn)) {
    case scheduler::DeliveryResult::Full:
      return ipc_refused(scheduler::IpcError::CapacityFull);
    case scheduler::DeliveryResult::Expired:
      return ipc_refused(scheduler::IpcError::TtlExpired);
    case scheduler::DeliveryResult::Accepted:
      accepted = true;
      k.tasks.wake_waiters(scheduler::WaitKey{scheduler::WaitKey::Kind::External, "mailbox:" + to, 0});
      break;
    case scheduler::DeliveryResult::Duplicate:
      break;
  }
  return register_and_reply(k, caller, std::move(descriptor), accepted);
}

SyscallOutcome publish_channel(Driver& d, const std::string& caller, const control::PublishChannelRequest& r) {
  constexpr std::string_view kOperation = "publish_channel";
  if (auto bad = check_message_shape(r.message_id, r.message_kind)) return std::move(*bad);
  if (r.channel_id.empty() || r.subscribers.empty())
    return refused("channel_id and subscribers must be non-empty", kOperation);
  std::vector<std::string> subscribers;
  subscribers.reserve(r.subscribers.size());
  for (const auto& s : r.subscribers) subscribers.push_back(s.str());
  // Sorting puts repeats next to each other: [b, a, b] becomes [a, b, b] and is refused. The
  // sorted list is what the scheduler receives.
  std::sort(subscribers.begin(), subscribers.end());
  if (std::adjacent_find(subscribers.begin(), subscribers.end()) != subscribers.end())
    return refused("channel subscribers must be unique", kOperation);
  auto kr = require_genesis_configuration(d);
  if (!kr.ok()) return SyscallOutcome{SyscallOutcome::Failed{std::move(kr).error()}};
  SemanticKernel& k = *kr.value();
  auto shared = share_payload_handle(k, caller, r.payload_handle.str());
  if (!shared.ok()) return std::move(shared).error();
  scheduler::ObjectDescriptor descriptor = std::move(shared).value();
  scheduler::MailboxMessage message =
      build_message(k, r.message_id, caller, r.channel_id, r.message_kind, descriptor.id, r.ttl_turns);
  // The scheduler decides delivery and the accepted flag. Only its success registers the
  // descriptor.
  auto status = scheduler::publish_channel(k.tasks, caller, r.channel_id, subscribers, std::move(message), k.turn);
  if (!status.ok()) return ipc_refused(status.error());
  return register_and_reply(k, caller, std::move(descriptor), status.value());
}

SyscallOutcome receive_mailbox(Driver& d, const std::string& caller, const control::ReceiveMailboxRequest& r) {
  // The limit is checked before the kernel is required. Unlike send, the caller here only needs to
  // exist, not to be live.
  if (r.limit == 0 || r.limit > 64) return refused("limit must be between 1 and 64", "receive_mailbox");
  auto kr = require_genesis_configuration(d);
  if (!kr.ok()) return SyscallOutcome{SyscallOutcome::Failed{std::move(kr).error()}};
  SemanticKernel& k = *kr.value();
  scheduler::TaskControlBlock* task = k.tasks.find(caller);
  if (task == nullptr) return ipc_refused(scheduler::IpcError::UnknownCaller);
  std::vector<scheduler::MailboxMessage> taken;
  // Expired messages are dropped before each take. The loop stops early on an empty queue, so
  // fewer than limit messages, or none, is a normal reply.
  for (std::uint32_t i = 0; i < r.limit; ++i) {
    scheduler::mailbox_drop_expired(task->mailbox, k.turn);
    if (task->mailbox.queue.empty()) break;
    taken.push_back(std::move(task->mailbox.queue.front()));
    task->mailbox.queue.pop_front();
  }
  return replied(scheduler::encode_mailbox_messages(taken));
}

SyscallOutcome receive_channel(Driver& d, const std::string& caller, const control::ReceiveChannelRequest& r) {
  auto kr = require_genesis_configuration(d);
  if (!kr.ok()) return SyscallOutcome{SyscallOutcome::Failed{std::move(kr).error()}};
  SemanticKernel& k = *kr.value();
  if (k.tasks.find(caller) == nullptr) return ipc_refused(scheduler::IpcError::UnknownCaller);
  auto channel = k.tasks.channels.find(r.channel_id);
  // A missing channel and a caller absent from its subscriber list both refuse as NotSubscriber.
  // binary_search needs the stored list sorted, and publish_channel passes it sorted.
  if (channel == k.tasks.channels.end() ||
      !std::binary_search(channel->second.subscribers.begin(), channel->second.subscribers.end(), caller))
    return ipc_refused(scheduler::IpcError::NotSubscriber);
  // Reading advances this caller's cursor and may trim the channel buffer, so a second call
  // returns only messages published since.
  return replied(scheduler::encode_mailbox_messages(channel_receive(channel->second, caller, k.turn)));
}

SyscallOutcome read_object(Driver& d, const std::string& caller, const control::ReadObjectRequest& r) {
  constexpr std::string_view kOperation = "read_object";
  auto kr = require_genesis_configuration(d);
  if (!kr.ok()) return SyscallOutcome{SyscallOutcome::Failed{std::move(kr).error()}};
  const SemanticKernel& k = *kr.value();
  // Objects are found by numeric id. The owner reads with no capability at all, and anyone else
  // needs a matching read capability.
  auto found = k.tasks.objects.find(r.object_id);
  if (found == k.tasks.objects.end())
    return refused("object " + std::to_string(r.object_id) + " is not registered", kOperation);
  const scheduler::ObjectDescriptor& o = found->second;
  if (o.owner != caller) {
    const scheduler::TaskControlBlock* t = k.tasks.find(caller);
    // A caller with no task is checked against an empty list, which always refuses.
    static const std::vector<types::Capability> kNone;
    if (!object_read_allowed(t == nullptr ? kNone : t->capabilities, o, k.turn))
      return refused("caller " + caller + " has no read capability for object " + std::to_string(o.id), kOperation);
  }
  return replied(object_descriptor_json(o));
}

bool object_read_allowed(const std::vector<types::Capability>& caps, const scheduler::ObjectDescriptor& o,
                         std::uint32_t turn) {
  // E.g. owner worker-1 and id 7 give object:worker-1/7, which each capability's pattern is
  // matched against.
  const std::string resource = "object:" + o.owner + "/" + std::to_string(o.id);
  for (const auto& c : caps) {
    if (!c.actions.count("read")) continue;
    // A lease with expires_at_turn 5 holds through turn 4 and is skipped from turn 5 on. A
    // capability with no lease, or with a lease lacking an expiry turn, does not lapse.
    if (c.lease && c.lease->expires_at_turn && turn >= *c.lease->expires_at_turn) continue;
    if (governance::capability_pattern_matches(c.resource, resource)) return true;
  }
  return false;
}

}  // namespace detail

// Returns the messages this subscriber has not read and moves its cursor to the buffer end. It
// then trims the prefix every subscriber has passed; a subscriber with no cursor counts as 0, so
// nothing is trimmed until each has read once.
std::vector<scheduler::MailboxMessage> channel_receive(scheduler::Channel& channel, const std::string& subscriber,
                                                       std::uint32_t turn) {
  std::vector<scheduler::MailboxMessage> out;
  if (std::find(channel.subscribers.begin(), channel.subscribers.end(), subscriber) == channel.subscribers.end())
    return out;
  // operator[] starts a first-time reader at 0, so it gets the whole buffer. min with held keeps a
  // cursor past the end from reading out of range.
  std::uint64_t& cursor = channel.cursors[subscriber];
  const std::uint64_t held = channel.buffer.size();
  for (std::uint64_t i = std::min(cursor, held); i < held; ++i) out.push_back(channel.buffer[i]);
  cursor = held;
  std::uint64_t least = std::numeric_limits<std::uint64_t>::max();
  for (const auto& s : channel.subscribers) {
    auto c = channel.cursors.find(s);
    least = std::min<std::uint64_t>(least, c == channel.cursors.end() ? 0 : c->second);
  }
  // Worked case: 5 buffered, cursors a = 5 and b = 3 after a reads. least is 3, so three messages
  // go, leaving a = 2 and b = 0 over the remaining two.
  const std::uint64_t drop = std::min(least, held);
  channel.buffer.erase(channel.buffer.begin(), channel.buffer.begin() + static_cast<std::ptrdiff_t>(drop));
  for (auto& [name, c] : channel.cursors) c = c > drop ? c - drop : 0;
  // Expired messages are removed only from the reply, after the cursor has moved past them, so
  // they are consumed without being returned.
  std::erase_if(out, [&](const scheduler::MailboxMessage& m) { return scheduler::message_expired(m, turn); });
  return out;
}

// Fields are written in a fixed order: id, kind, owner, digest, size, residency, payload_ref (null
// when absent), version, then preview only when present.
std::string object_descriptor_json(const scheduler::ObjectDescriptor& o) {
  static constexpr std::string_view kKinds[] = {"tool_result", "memory",  "knowledge", "artifact",       "agent_result",
                                                "dataset",     "file",    "workflow_output"};
  std::string out = "{\"id\":" + std::to_string(o.id) + ",\"kind\":";
  // A custom kind is written as an object holding its name. Other kinds are written as a string
  // picked from kKinds by the tag's position.
  if (o.kind == scheduler::ObjectKindTag::Custom) {
    out += "{\"custom\":";
    json::write_json_string(o.custom_kind, out);
    out += '}';
  } else {
    out += '"';
    out += kKinds[static_cast<std::size_t>(o.kind) % std::size(kKinds)];
    out += '"';
  }
  out += ",\"owner\":";
  json::write_json_string(o.owner, out);
  out += ",\"digest\":";
  json::write_json_string(o.digest, out);
  out += ",\"size\":" + std::to_string(o.size) + ",\"residency\":";
  write_residency(o.residency, out);
  out += ",\"payload_ref\":";
  if (o.payload_ref)
    json::write_json_string(*o.payload_ref, out);
  else
    out += "null";
  out += ",\"version\":" + std::to_string(o.version);
  if (o.preview) {
    out += ",\"preview\":";
    json::write_json_string(*o.preview, out);
  }
  out += '}';
  return out;
}

// Collects the tasks that can run locally through an authority view of the kernel and notes them
// under the current turn. Nothing is noted when none can run.
void record_local_runnable_trace(SemanticKernel& k) {
  scheduler::AuthorityView view(k);
  std::vector<projection::LocalRunnable> runnables = orchestration::collect_local_runnables(view);
  if (runnables.empty()) return;
  // Ordered by source rank, then id, then kind, so the trace does not depend on collection order.
  // stable_sort keeps any remaining ties as collected.
  std::stable_sort(runnables.begin(), runnables.end(),
                   [](const projection::LocalRunnable& a, const projection::LocalRunnable& b) {
                     if (a.source_rank != b.source_rank) return a.source_rank < b.source_rank;
                     if (a.id != b.id) return a.id < b.id;
                     return a.kind < b.kind;
                   });
  k.note(obs::LocalRunnableTrace{k.turn, std::move(runnables)});
}

// Wakes every timer waiter whose deadline is at or before now. All due deadlines are gathered
// before any waking, e.g. deadlines 3, 5 and 9 at now 5 fire 3 and 5.
void fire_due_timers(SemanticKernel& k, std::uint64_t now) {
  auto& deadlines = k.tasks.waiters.deadline_map;
  std::vector<std::uint64_t> due;
  for (auto it = deadlines.begin(); it != deadlines.end() && it->first <= now; ++it) due.push_back(it->first);
  bool woke = false;
  for (std::uint64_t at : due)
    if (!k.tasks.wake_waiters(scheduler::WaitKey{scheduler::WaitKey::Kind::Timer, {}, at}).empty()) woke = true;
  // One trace covers every timer fired in this call, and none is noted when no waiter woke.
  if (woke) record_local_runnable_trace(k);
}

}  // namespace kernel::driver
