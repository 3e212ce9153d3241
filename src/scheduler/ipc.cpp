/*
 * Implements the bounded delivery rules for local IPC and the JSON answered to tasks. Mailboxes
 * and channels follow one pattern: repair the duplicate window, purge expired messages, then check
 * expiry, duplicate id and capacity, in that order, before accepting. publish_channel and
 * register_object first check the caller against the TaskTable, then wake waiters keyed on the
 * channel or object after a change. Payload handles are resolved from the operation's handles and
 * turned into object descriptors, and results are encoded by hand as compact JSON.
 */
#include "scheduler/ipc.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "json/write.hpp"

namespace kernel::scheduler {

std::string_view ipc_error_text(IpcError e) {
  static constexpr std::string_view kTexts[] = {
      "unknown caller",
      "caller is terminal",
      "unknown recipient",
      "channel subscriber set is immutable",
      "caller is not a channel subscriber",
      "IPC capacity is full",
      "message TTL already expired",
      "object id already names a different descriptor",
  };
  // The text is picked by the enum's numeric value, so the array must keep the order of IpcError's
  // values 0 through 7.
  return kTexts[static_cast<std::size_t>(e)];
}

// Only the order is recorded here; the caller inserts the id into seen itself. Once more than
// kSeenWindow ids are listed, the oldest leave both structures, so the 257th acceptance evicts the
// first.
void remember_seen_id(std::set<std::string>& seen, std::deque<std::string>& seen_order, std::string id) {
  seen_order.push_back(std::move(id));
  while (seen_order.size() > kSeenWindow) {
    seen.erase(seen_order.front());
    seen_order.pop_front();
  }
}

void repair_seen_window(std::set<std::string>& seen, std::deque<std::string>& seen_order) {
  // Repair runs only when the order list is shorter than the set, as restored state can be.
  // Missing ids are appended in the set's sorted order, then the trim below evicts from the front.
  // Listed ids absent from seen just age out, since erasing them is a no-op.
  if (seen_order.size() < seen.size()) {
    // One pass over the sorted set with a membership set of the order: O(n log n).
    const std::set<std::string_view> listed(seen_order.begin(), seen_order.end());
    std::vector<std::string> missing;
    for (const auto& id : seen)
      if (listed.count(id) == 0) missing.push_back(id);
    for (auto& id : missing) seen_order.push_back(std::move(id));
  }
  while (seen_order.size() > kSeenWindow) {
    seen.erase(seen_order.front());
    seen_order.pop_front();
  }
}

// A message without expires_at never expires, and one whose expires_at equals the current turn is
// already expired.
bool message_expired(const MailboxMessage& m, std::uint32_t turn) { return m.expires_at && turn >= *m.expires_at; }

void mailbox_drop_expired(Mailbox& mailbox, std::uint32_t turn) {
  std::erase_if(mailbox.queue, [&](const MailboxMessage& m) { return message_expired(m, turn); });
}

DeliveryResult mailbox_deliver(Mailbox& mailbox, MailboxMessage message, std::uint32_t turn) {
  repair_seen_window(mailbox.seen, mailbox.seen_order);
  mailbox_drop_expired(mailbox, turn);
  // Expiry is checked before the duplicate test, and a duplicate is reported even when the queue
  // is full. A queue restored above capacity answers Full because the test is >=.
  if (message_expired(message, turn)) return DeliveryResult::Expired;
  if (mailbox.seen.count(message.id) > 0) return DeliveryResult::Duplicate;
  if (mailbox.queue.size() >= mailbox.capacity) return DeliveryResult::Full;
  // The id is remembered only on acceptance, so a message refused as Full or Expired can be sent
  // again under the same id.
  mailbox.seen.insert(message.id);
  remember_seen_id(mailbox.seen, mailbox.seen_order, message.id);
  mailbox.queue.push_back(std::move(message));
  return DeliveryResult::Accepted;
}

DeliveryResult channel_publish(Channel& channel, MailboxMessage message, std::uint32_t turn) {
  repair_seen_window(channel.seen, channel.seen_order);
  if (!channel.buffer.empty()) {
    // kept_before[i]: how many of the first i messages survive.
    std::vector<std::uint64_t> kept_before(channel.buffer.size() + 1, 0);
    for (std::size_t i = 0; i < channel.buffer.size(); ++i)
      kept_before[i + 1] = kept_before[i] + (message_expired(channel.buffer[i], turn) ? 0 : 1);
    if (kept_before.back() != channel.buffer.size()) {
      for (auto& [name, cursor] : channel.cursors)
        cursor = kept_before[static_cast<std::size_t>(std::min<std::uint64_t>(cursor, channel.buffer.size()))];
      std::erase_if(channel.buffer, [&](const MailboxMessage& m) { return message_expired(m, turn); });
    }
  }
  if (message_expired(message, turn)) return DeliveryResult::Expired;
  if (channel.seen.count(message.id) > 0) return DeliveryResult::Duplicate;
  if (channel.buffer.size() >= channel.capacity) return DeliveryResult::Full;
  channel.seen.insert(message.id);
  remember_seen_id(channel.seen, channel.seen_order, message.id);
  channel.buffer.push_back(std::move(message));
  return DeliveryResult::Accepted;
}

IpcStatus publish_channel(TaskTable& table, std::string_view caller, const std::string& channel_id,
                          const std::vector<std::string>& subscribers, MailboxMessage message, std::uint32_t turn) {
  const TaskControlBlock* from = table.find(caller);
  if (from == nullptr) return base::err(IpcError::UnknownCaller);
  if (!from->live()) return base::err(IpcError::CallerTerminal);
  for (const auto& s : subscribers)
    if (table.find(s) == nullptr) return base::err(IpcError::UnknownRecipient);
  message.from = std::string(caller);
  // The caller and every subscriber are checked before the channel is created, so an unknown
  // recipient leaves no channel behind. Once the channel exists, a later refusal such as
  // TtlExpired still leaves it in place.
  auto [it, created] = table.channels.try_emplace(channel_id);
  if (created) it->second.subscribers = subscribers;
  Channel& channel = it->second;
  // Vector equality is order-sensitive, so the same names in another order are refused.
  if (channel.subscribers != subscribers) return base::err(IpcError::SubscribersImmutable);
  switch (channel_publish(channel, std::move(message), turn)) {
    case DeliveryResult::Full:
      return base::err(IpcError::CapacityFull);
    case DeliveryResult::Expired:
      return base::err(IpcError::TtlExpired);
    case DeliveryResult::Duplicate:
      // A duplicate counts as success with the value false and wakes no waiters.
      return false;
    case DeliveryResult::Accepted:
      break;
  }
  table.wake_waiters(WaitKey{WaitKey::Kind::Channel, channel_id, 0});
  return true;
}

base::Result<void, IpcError> register_object(TaskTable& table, std::string_view caller, ObjectDescriptor descriptor) {
  const TaskControlBlock* owner = table.find(caller);
  if (owner == nullptr) return base::err(IpcError::UnknownCaller);
  if (!owner->live()) return base::err(IpcError::CallerTerminal);
  // A descriptor owned by another task is refused with UnknownCaller.
  if (descriptor.owner != caller) return base::err(IpcError::UnknownCaller);
  if (auto it = table.objects.find(descriptor.id); it != table.objects.end()) {
    // Re-registering an equal descriptor succeeds without waking waiters again.
    if (it->second == descriptor) return {};
    return base::err(IpcError::ObjectConflict);
  }
  // The wake key is built before descriptor is moved into the table.
  const std::string key = "object:" + descriptor.owner + "/" + std::to_string(descriptor.id);
  table.objects.emplace(descriptor.id, std::move(descriptor));
  table.wake_waiters(WaitKey{WaitKey::Kind::Resource, key, 0});
  return {};
}

IpcRefusal ipc_refusal(IpcError e) { return IpcRefusal{"local_ipc", std::string(ipc_error_text(e))}; }

base::Result<const context::ContextHandle*, IpcRefusal> resolve_ipc_payload_handle(
    const std::vector<context::ContextHandle>& handles, std::string_view requested) {
  for (const auto& h : handles)
    if ((h.source && *h.source == requested) || std::to_string(h.handle_id) == requested) return &h;
  return base::err(IpcRefusal{"local_ipc", "payload handle " + std::string(requested) +
                                               " is not reachable by this operation"});
}

ObjectDescriptor object_descriptor_for_handle(std::string_view caller, const context::ContextHandle& handle) {
  ObjectDescriptor d;
  switch (handle.kind) {
    case context::HandleKind::ToolResult:
      d.kind = ObjectKindTag::ToolResult;
      break;
    case context::HandleKind::MemoryPage:
      d.kind = ObjectKindTag::Memory;
      break;
    case context::HandleKind::KnowledgeEntry:
      d.kind = ObjectKindTag::Knowledge;
      break;
    case context::HandleKind::SubAgentJoin:
      d.kind = ObjectKindTag::Custom;
      d.custom_kind = "sub_agent_join";
      break;
  }
  d.id = handle.handle_id;
  d.owner = std::string(caller);
  // Only an external residency supplies both digest and size; a paged-out one supplies just a
  // digest, and other residencies leave both at their defaults.
  if (const auto* e = std::get_if<context::HandleResidency::External>(&handle.residency.v)) {
    d.digest = e->digest;
    d.size = e->original_size;
  } else if (const auto* p = std::get_if<context::HandleResidency::PagedOut>(&handle.residency.v)) {
    d.digest = p->digest;
  }
  d.residency = handle.residency;
  d.version = 1;
  return d;
}

std::string encode_mailbox_messages(const std::vector<MailboxMessage>& messages) {
  std::string out = "[";
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const MailboxMessage& m = messages[i];
    if (i) out += ',';
    out += "{\"id\":";
    json::write_json_string(m.id, out);
    out += ",\"from\":";
    json::write_json_string(m.from, out);
    out += ",\"to\":";
    json::write_json_string(m.to, out);
    out += ",\"kind\":";
    json::write_json_string(m.kind, out);
    out += ",\"payload_handle\":" + std::to_string(m.payload_handle);
    out += ",\"priority\":\"";
    // The priority is written as its unit name inside quotes.
    out += json::unit_name(m.priority);
    out += "\",\"timestamp\":" + std::to_string(m.timestamp);
    // expires_at is written only when set, so a message without one carries no such key.
    if (m.expires_at) out += ",\"expires_at\":" + std::to_string(*m.expires_at);
    out += '}';
  }
  out += ']';
  return out;
}

std::string ipc_status_result(bool accepted) {
  return accepted ? "{\"status\":\"accepted\"}" : "{\"status\":\"duplicate\"}";
}

}  // namespace kernel::scheduler
