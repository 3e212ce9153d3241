// Local IPC between the tasks of one operation: mailboxes, channels with a fixed
// subscriber list, and registered objects. Messages point to payload handles; delivery
// is bounded (capacity per queue, a 256-id duplicate window) and every refusal is an
// answer to the calling task. Restored state is untrusted in size and shape, so every
// operation here stays O(n log n) in what it holds.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "context/records.hpp"
#include "scheduler/tasks.hpp"

namespace kernel::scheduler {

enum class IpcError : std::uint8_t {
  UnknownCaller = 0,
  CallerTerminal = 1,
  UnknownRecipient = 2,
  SubscribersImmutable = 3,
  NotSubscriber = 4,
  CapacityFull = 5,
  TtlExpired = 6,
  ObjectConflict = 7,
};
std::string_view ipc_error_text(IpcError e);

enum class DeliveryResult : std::uint8_t { Accepted = 0, Duplicate = 1, Full = 2, Expired = 3 };

// Accepted (true) or duplicate (false).
using IpcStatus = base::Result<bool, IpcError>;

// The duplicate window: 256 ids in acceptance order.
inline constexpr std::size_t kSeenWindow = 256;
void remember_seen_id(std::set<std::string>& seen, std::deque<std::string>& seen_order, std::string id);
void repair_seen_window(std::set<std::string>& seen, std::deque<std::string>& seen_order);

bool message_expired(const MailboxMessage& m, std::uint32_t turn);

DeliveryResult mailbox_deliver(Mailbox& mailbox, MailboxMessage message, std::uint32_t turn);
void mailbox_drop_expired(Mailbox& mailbox, std::uint32_t turn);
DeliveryResult channel_publish(Channel& channel, MailboxMessage message, std::uint32_t turn);

// Sets `from`, creates the channel on first use, checks the subscriber list and
// publishes; an accepted message wakes the channel's waiters.
IpcStatus publish_channel(TaskTable& table, std::string_view caller, const std::string& channel_id,
                          const std::vector<std::string>& subscribers, MailboxMessage message, std::uint32_t turn);
// Registers an object owned by the caller; an equal descriptor already there is a success.
base::Result<void, IpcError> register_object(TaskTable& table, std::string_view caller, ObjectDescriptor descriptor);

// A refusal answered to the calling task: its kind and message.
struct IpcRefusal {
  std::string kind;  // "local_ipc"
  std::string message;
  bool operator==(const IpcRefusal&) const = default;
};
IpcRefusal ipc_refusal(IpcError e);

// The handle named by its handle id text or its number in decimal, else the refusal
// "payload handle {} is not reachable by this operation".
base::Result<const context::ContextHandle*, IpcRefusal> resolve_ipc_payload_handle(
    const std::vector<context::ContextHandle>& handles, std::string_view requested);

// The descriptor of a payload handle: owned by the caller, version 1, no payload_ref,
// digest, size and residency from the handle, no preview (handles carry none).
ObjectDescriptor object_descriptor_for_handle(std::string_view caller, const context::ContextHandle& handle);

// The compact JSON array of the messages ("[]" for none).
std::string encode_mailbox_messages(const std::vector<MailboxMessage>& messages);
// {"status":"accepted"} or {"status":"duplicate"}.
std::string ipc_status_result(bool accepted);

}  // namespace kernel::scheduler
