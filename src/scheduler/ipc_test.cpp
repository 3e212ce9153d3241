/*
 * Exercises the IPC delivery rules using two small builders. msg makes a message from a to b with
 * payload handle 7 and timestamp equal to turn, and table_of makes a TaskTable of running tasks.
 * The tests cover mailbox capacity, expiry and the 256-id window, and the repair of oversized
 * restored state. They also cover channel publish checks with cursor remapping, plus object
 * registration, handle resolution and JSON encoding.
 */
#include "scheduler/ipc.hpp"

#include <gtest/gtest.h>

namespace kernel::scheduler {
namespace {

MailboxMessage msg(std::string id, std::optional<std::uint32_t> expires = std::nullopt, std::uint32_t turn = 0) {
  MailboxMessage m;
  m.id = std::move(id);
  m.from = "a";
  m.to = "b";
  m.kind = "note";
  m.payload_handle = 7;
  m.timestamp = turn;
  m.expires_at = expires;
  return m;
}

TaskTable table_of(std::vector<std::string> names) {
  TaskTable t;
  for (auto& n : names) {
    TaskControlBlock b;
    b.task_id = std::move(n);
    b.lifecycle = TaskLifecycle::Running;
    t.insert_task(std::move(b));
  }
  return t;
}

TEST(Mailbox, CapacityExpiryAndDuplicates) {
  Mailbox box;
  // 63 plain messages plus one expiring at turn 2 fill the default capacity, which these
  // assertions show to be 64.
  for (int i = 0; i < 63; ++i) ASSERT_EQ(mailbox_deliver(box, msg("m" + std::to_string(i)), 0), DeliveryResult::Accepted);
  ASSERT_EQ(mailbox_deliver(box, msg("short", 2), 0), DeliveryResult::Accepted);
  // At turn 1 the short-lived message is still live, so the queue stays full.
  EXPECT_EQ(mailbox_deliver(box, msg("x"), 1), DeliveryResult::Full);
  EXPECT_EQ(ipc_error_text(IpcError::CapacityFull), "IPC capacity is full");
  // Once the short-lived message expires, the next delivery drops it and is accepted.
  EXPECT_EQ(mailbox_deliver(box, msg("x"), 2), DeliveryResult::Accepted);
  EXPECT_EQ(box.queue.size(), 64u);
  // A ttl of 0 expires at its own turn.
  EXPECT_EQ(mailbox_deliver(box, msg("now", 5), 5), DeliveryResult::Expired);
  // m0 is still in the window, so it is reported as a duplicate even though the queue is full
  // again.
  EXPECT_EQ(mailbox_deliver(box, msg("m0"), 2), DeliveryResult::Duplicate);

  // An id leaves the window after 256 newer ids.
  Mailbox wide;
  wide.capacity = 1000;
  ASSERT_EQ(mailbox_deliver(wide, msg("first"), 0), DeliveryResult::Accepted);
  // first plus 255 more ids fill the window exactly, so first is still remembered.
  for (int i = 0; i < 255; ++i) ASSERT_EQ(mailbox_deliver(wide, msg("n" + std::to_string(i)), 0), DeliveryResult::Accepted);
  EXPECT_EQ(mailbox_deliver(wide, msg("first"), 0), DeliveryResult::Duplicate);
  // This 257th id evicts first from the window, so first is accepted again below.
  ASSERT_EQ(mailbox_deliver(wide, msg("n255"), 0), DeliveryResult::Accepted);
  EXPECT_EQ(mailbox_deliver(wide, msg("first"), 0), DeliveryResult::Accepted);
}

TEST(Mailbox, HostileRestoredState) {
  // 100,000 remembered ids with an order list that names only a few (and some unknown):
  // the repair keeps the window's bound and stays fast.
  Mailbox box;
  for (int i = 0; i < 100000; ++i) box.seen.insert("s" + std::to_string(i));
  box.seen_order = {"s5", "ghost"};
  // Delivery repairs the window first: the 99,999 unlisted ids are appended and the front is
  // trimmed until 256 remain, then new is added and the oldest is trimmed again.
  EXPECT_EQ(mailbox_deliver(box, msg("new"), 0), DeliveryResult::Accepted);
  EXPECT_LE(box.seen_order.size(), kSeenWindow);
  EXPECT_LE(box.seen.size(), kSeenWindow + 1);
  // A queue over its capacity answers full.
  Mailbox over;
  over.capacity = 1;
  over.queue = {msg("a"), msg("b")};
  // Two queued messages against capacity 1 answer Full because the check is >=.
  EXPECT_EQ(mailbox_deliver(over, msg("c"), 0), DeliveryResult::Full);

  // A channel with cursors of non-subscribers and over capacity.
  Channel ch;
  ch.capacity = 1;
  ch.subscribers = {"a"};
  ch.buffer = {msg("old", 1), msg("keep"), msg("also")};
  ch.cursors = {{"a", 2}, {"stranger", 99}};
  // At turn 3 old has expired and kept_before is 0,0,1,2. So a's cursor 2 becomes 1, and the
  // stranger's 99 is clamped to 3 and becomes 2. The two remaining messages still exceed capacity
  // 1.
  EXPECT_EQ(channel_publish(ch, msg("z"), 3), DeliveryResult::Full);
  EXPECT_EQ(ch.buffer.size(), 2u);
  EXPECT_EQ(ch.cursors.at("a"), 1u);
  EXPECT_EQ(ch.cursors.at("stranger"), 2u);
}

TEST(Channel, PublishRules) {
  TaskTable t = table_of({"a", "b", "c"});
  EXPECT_EQ(publish_channel(t, "a", "news", {"b", "c"}, msg("1"), 0).value(), true);
  EXPECT_EQ(t.channels.at("news").buffer.back().from, "a");
  // The same id again on the same channel is a duplicate, reported as the value false.
  EXPECT_EQ(publish_channel(t, "a", "news", {"b", "c"}, msg("1"), 0).value(), false);
  // The same subscribers in another order count as a different list.
  EXPECT_EQ(publish_channel(t, "a", "news", {"c", "b"}, msg("2"), 0).error(), IpcError::SubscribersImmutable);
  EXPECT_EQ(publish_channel(t, "a", "other", {"b", "zed"}, msg("3"), 0).error(), IpcError::UnknownRecipient);
  // The unknown recipient was refused before the channel could be created.
  EXPECT_EQ(t.channels.count("other"), 0u);
  EXPECT_EQ(publish_channel(t, "nobody", "news", {"b", "c"}, msg("4"), 0).error(), IpcError::UnknownCaller);
  // A refused first publish still creates the channel.
  EXPECT_EQ(publish_channel(t, "a", "late", {"b"}, msg("5", 0), 0).error(), IpcError::TtlExpired);
  EXPECT_EQ(t.channels.count("late"), 1u);
  // Marking c done makes it terminal, so it can no longer publish.
  t.find("c")->lifecycle = types::done_with(types::TerminationReason::Completed);
  EXPECT_EQ(publish_channel(t, "c", "news", {"b", "c"}, msg("6"), 0).error(), IpcError::CallerTerminal);
  // Expiry shifts the cursors.
  Channel ch;
  ch.buffer = {msg("x", 1), msg("y"), msg("z", 1), msg("w")};
  ch.cursors = {{"b", 3}, {"c", 1}};
  // At turn 1 x and z expire, leaving y and w, so cursor 3 maps to 1 and cursor 1 maps to 0; v is
  // then accepted.
  EXPECT_EQ(channel_publish(ch, msg("v"), 1), DeliveryResult::Accepted);
  EXPECT_EQ(ch.cursors.at("b"), 1u);
  EXPECT_EQ(ch.cursors.at("c"), 0u);
}

TEST(Objects, RegisterResolveAndEncode) {
  TaskTable t = table_of({"a"});
  context::ContextHandle h;
  h.source = "call-1";
  h.handle_id = 7;
  h.residency.v = context::HandleResidency::External{"ref", "sha256:ab", 12};
  // The external residency gives the descriptor size 12 and its digest, while payload_ref stays
  // empty.
  ObjectDescriptor d = object_descriptor_for_handle("a", h);
  EXPECT_EQ(d.version, 1u);
  EXPECT_EQ(d.size, 12u);
  EXPECT_FALSE(d.payload_ref.has_value());
  EXPECT_TRUE(register_object(t, "a", d).ok());
  // An equal descriptor registers again without error.
  EXPECT_TRUE(register_object(t, "a", d).ok());
  ObjectDescriptor changed = d;
  changed.size = 13;
  EXPECT_EQ(register_object(t, "a", changed).error(), IpcError::ObjectConflict);
  EXPECT_EQ(ipc_refusal(IpcError::ObjectConflict).message, "object id already names a different descriptor");

  const std::vector<context::ContextHandle> handles = {h};
  EXPECT_EQ(resolve_ipc_payload_handle(handles, "7").value(), &handles[0]);
  EXPECT_EQ(resolve_ipc_payload_handle(handles, "call-1").value(), &handles[0]);
  // Resolution compares exact text, so a leading zero misses.
  auto miss = resolve_ipc_payload_handle(handles, "07");
  ASSERT_FALSE(miss.ok());
  EXPECT_EQ(miss.error().message, "payload handle 07 is not reachable by this operation");
  EXPECT_EQ(miss.error().kind, "local_ipc");

  EXPECT_EQ(encode_mailbox_messages({}), "[]");
  // No expires_at key appears, and the default priority encodes as normal.
  EXPECT_EQ(encode_mailbox_messages({msg("i", std::nullopt, 3)}),
            "[{\"id\":\"i\",\"from\":\"a\",\"to\":\"b\",\"kind\":\"note\",\"payload_handle\":7,\"priority\":\"normal\","
            "\"timestamp\":3}]");
  EXPECT_EQ(ipc_status_result(false), "{\"status\":\"duplicate\"}");
}

}  // namespace
}  // namespace kernel::scheduler
