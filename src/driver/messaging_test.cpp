/*
 * Exercises the driver's local messaging syscalls, the quarantine gate of execute_syscall, the
 * runnable trace, due timers and the object descriptor JSON against a small semantic kernel. Each
 * test builds a Fixture whose kernel holds root, the children "b" and "c" and one tool-result
 * handle, then calls the detail:: syscall functions directly. describe flattens each
 * SyscallOutcome to "" on success or "operation|message" on refusal, so the expectations read as
 * plain strings. Refusal cases also compare the whole task table with a snapshot, so a refused
 * request that left any partial state fails.
 */
#include <gtest/gtest.h>

#include "driver/driver.hpp"
#include "driver/internal.hpp"
#include "orchestration/run.hpp"

namespace kernel::driver {
namespace {

using scheduler::MailboxMessage;

// Builds a checked wire type from text through B::make and calls value() on the result, so every
// text passed here must be valid for that type, even when the kernel is expected to refuse it
// later.
template <class B>
B brand(std::string_view text) {
  return B(B::make(text).value());
}

// The configuration each fixture's kernel is built from: ten turns, and 100000 tokens for both the
// total and the context budget.
config::ResolvedOperationConfig small_config() {
  config::ResolvedOperationConfig c;
  c.execution_policy.max_turns = 10;
  c.execution_policy.max_total_tokens = 100000;
  c.execution_policy.max_context_tokens = 100000;
  return c;
}

// A Driver whose kernel holds the root, a child "b", a third task "c" and one tool-result
// handle "h1" (numeric id 0 or whatever the manager gives it).
struct Fixture {
  Driver d;
  scheduler::SemanticKernel& k;
  std::uint32_t handle = 0;

  // d is declared before k, so make() has already filled d.semantic_kernel when k binds to it; the
  // tasks are added afterwards as children of root.
  Fixture() : d(make()), k(*d.semantic_kernel) {
    for (const char* name : {"b", "c"}) {
      scheduler::TaskControlBlock t;
      t.task_id = name;
      t.parent_task_id = "root";
      k.tasks.insert_task(std::move(t));
    }
    k.context.put_handle("h1", context::HandleResidency{}, 1, context::HandleKind::ToolResult);
    // The numeric id is read back from the newest handle instead of being assumed, because the
    // context manager assigns it.
    handle = k.context.handles.back().handle_id;
  }
  // Only the semantic kernel is set; every other Driver field keeps its default.
  static Driver make() {
    Driver d;
    d.semantic_kernel = scheduler::SemanticKernel::from_config(small_config());
    return d;
  }

  // By default this sends handle h1 from the caller to b with kind "note" and no TTL; each test
  // overrides only the argument it needs to provoke one refusal.
  control::SendMessageRequest send(std::string id, std::string to = "b", std::optional<std::uint32_t> ttl = {},
                                   std::string payload = "h1") {
    return control::SendMessageRequest{std::move(id), brand<wire::TaskId>(to), "note", brand<wire::HandleId>(payload),
                                       ttl};
  }
  // Subscribers keep the order given, so tests can check that the kernel treats another order of
  // the same set as the same channel.
  control::PublishChannelRequest publish(std::string id, std::vector<std::string> subs, std::string channel = "ch") {
    control::PublishChannelRequest r;
    r.channel_id = std::move(channel);
    r.message_id = std::move(id);
    for (auto& s : subs) r.subscribers.push_back(brand<wire::TaskId>(s));
    r.message_kind = "note";
    r.payload_handle = brand<wire::HandleId>("h1");
    return r;
  }
};

// "" for a completed outcome (its text in `text`), else "operation|message".
std::string describe(const SyscallOutcome& o, std::string* text = nullptr) {
  // A Failed outcome is reported under the operation name "failed", keeping it apart from every
  // refusal.
  if (const auto* r = std::get_if<SyscallOutcome::Refused>(&o.v)) return r->operation + "|" + r->message;
  if (const auto* f = std::get_if<SyscallOutcome::Failed>(&o.v)) return "failed|" + f->error.message;
  // Only the Completed arm is left at this point; a completion with no text reads as empty.
  if (text) *text = std::get<SyscallOutcome::Completed>(o.v).text.value_or("");
  return "";
}

// Each case runs on a fresh Fixture. A success must queue exactly one message in b's mailbox and
// make root the owner of h1's object; a refusal must leave the task table equal to its snapshot.
TEST(SendMessage, ShapeHandleAndDeliveryRefusals) {
  struct Case {
    std::string id;
    std::string to;
    std::optional<std::uint32_t> ttl;
    std::string payload;
    std::string want;
  };
  // The body that a successful send returns as its text.
  const std::string ok = "{\"status\":\"accepted\"}";
  const std::vector<Case> cases = {
      {std::string(256, 'm'), "b", {}, "h1", ""},
      {std::string(257, 'm'), "b", {}, "h1", "local_ipc|message_id and message_kind must contain 1..=256 bytes"},
      {"", "b", {}, "h1", "local_ipc|message_id and message_kind must contain 1..=256 bytes"},
      {"m1", "b", {}, "nope", "local_ipc|payload handle nope is not reachable by this operation"},
      {"m1", "ghost", {}, "h1", "local_ipc|unknown recipient"},
      // A TTL of 0 expires on arrival.
      {"m1", "b", 0u, "h1", "local_ipc|message TTL already expired"},
  };
  // The 256- and 257-byte ids show that 256 is the last accepted length, and the empty id shows
  // the lower bound of 1.
  for (const auto& c : cases) {
    Fixture f;
    // The whole task table is copied, so any change to a task, mailbox, channel or object after a
    // refusal fails the comparison.
    const auto before = f.k.tasks;
    std::string text;
    EXPECT_EQ(describe(detail::send_message(f.d, "root", f.send(c.id, c.to, c.ttl, c.payload)), &text), c.want) << c.id;
    if (c.want.empty()) {
      EXPECT_EQ(text, ok);
      EXPECT_EQ(f.k.tasks.find("b")->mailbox.queue.size(), 1u);
      // Sending registers the handle's object in the task table with the sender as its owner.
      EXPECT_EQ(f.k.tasks.objects.at(f.handle).owner, "root");
    } else {
      EXPECT_EQ(f.k.tasks, before) << c.id;
    }
  }
}

// Covers TTL overflow, a resend of an id already accepted, a handle named by its number, and
// refused callers.
TEST(SendMessage, DuplicatesTtlSaturationAndHandleByNumber) {
  Fixture f;
  f.k.turn = 3;
  // At turn 3 a TTL of 4294967295, the largest uint32 value, would overflow the expiry; the next
  // line shows it saturates at that maximum instead of wrapping.
  EXPECT_EQ(describe(detail::send_message(f.d, "root", f.send("m1", "b", 4294967295u))), "");
  EXPECT_EQ(f.k.tasks.find("b")->mailbox.queue.front().expires_at, std::optional<std::uint32_t>(4294967295u));
  std::string text;
  // Resending id "m1" completes with a "duplicate" status rather than a refusal, and the mailbox
  // still holds one message.
  EXPECT_EQ(describe(detail::send_message(f.d, "root", f.send("m1", "b")), &text), "");
  EXPECT_EQ(text, "{\"status\":\"duplicate\"}");
  EXPECT_EQ(f.k.tasks.find("b")->mailbox.queue.size(), 1u);
  // The decimal text of the numeric id reaches the same handle.
  EXPECT_EQ(describe(detail::send_message(f.d, "root", f.send("m2", "b", {}, std::to_string(f.handle)))), "");
  // The message records the handle's numeric id whichever spelling of the handle the request used.
  EXPECT_EQ(f.k.tasks.find("b")->mailbox.queue.back().payload_handle, f.handle);
  // A task that finished may not send (checked after the handle is shared).
  Fixture g;
  // done_with moves c into a terminal lifecycle, so c is still a known task but may no longer
  // send.
  g.k.tasks.find("c")->lifecycle = types::done_with(types::TerminationReason::Completed);
  EXPECT_EQ(describe(detail::send_message(g.d, "c", g.send("m3"))), "local_ipc|caller is terminal");
  // A caller missing from the task table gets its own refusal, distinct from the terminal one.
  EXPECT_EQ(describe(detail::send_message(g.d, "ghost", g.send("m3"))), "local_ipc|unknown caller");
}

// Capacity is checked for mailboxes and channels alike, and a refused send or publish queues
// nothing.
TEST(SendMessage, AFullMailboxOrChannelRefusesAndQueuesNothing) {
  Fixture f;
  // With capacity 1 the first send fills b's mailbox and the second is refused.
  f.k.tasks.find("b")->mailbox.capacity = 1;
  EXPECT_EQ(describe(detail::send_message(f.d, "root", f.send("m1"))), "");
  EXPECT_EQ(describe(detail::send_message(f.d, "root", f.send("m2"))), "local_ipc|IPC capacity is full");
  EXPECT_EQ(f.k.tasks.find("b")->mailbox.queue.size(), 1u);
  // The first publish creates channel "ch" with whatever capacity the kernel gives it; lowering it
  // to 1 afterwards makes the channel full with one buffered message.
  EXPECT_EQ(describe(detail::publish_channel(f.d, "root", f.publish("p1", {"b"}))), "");
  f.k.tasks.channels.at("ch").capacity = 1;
  EXPECT_EQ(describe(detail::publish_channel(f.d, "root", f.publish("p2", {"b"}))), "local_ipc|IPC capacity is full");
  EXPECT_EQ(f.k.tasks.channels.at("ch").buffer.size(), 1u);
}

// A handle's object belongs to whoever first sent it, so another task reusing it is refused.
TEST(SendMessage, AnotherOwnersDescriptorConflicts) {
  Fixture f;
  // After this send root owns h1's object; b sending the same handle names that object id under
  // another owner, so the send conflicts and c's mailbox stays empty.
  EXPECT_EQ(describe(detail::send_message(f.d, "root", f.send("m1"))), "");
  EXPECT_EQ(describe(detail::send_message(f.d, "b", f.send("m2", "c"))),
            "local_ipc|object id already names a different descriptor");
  EXPECT_EQ(f.k.tasks.find("c")->mailbox.queue.size(), 0u);
}

// Covers subscriber-set rules, per-subscriber cursors, and how buffered messages are freed once
// every subscriber has read them.
TEST(Channels, SortedSubscribersCursorsAndReads) {
  Fixture f;
  // The subscribers are given as c then b; the next publish lists them as b then c and still
  // targets the same channel.
  EXPECT_EQ(describe(detail::publish_channel(f.d, "root", f.publish("m1", {"c", "b"}))), "");
  // The same list in another order names the same channel; another list is refused.
  EXPECT_EQ(describe(detail::publish_channel(f.d, "root", f.publish("m2", {"b", "c"}))), "");
  // A duplicated subscriber is refused by the request check under "publish_channel", while a
  // changed set is refused under "local_ipc".
  EXPECT_EQ(describe(detail::publish_channel(f.d, "root", f.publish("m3", {"b", "root"}))),
            "local_ipc|channel subscriber set is immutable");
  EXPECT_EQ(describe(detail::publish_channel(f.d, "root", f.publish("m3", {"b", "b"}))),
            "publish_channel|channel subscribers must be unique");
  EXPECT_EQ(describe(detail::publish_channel(f.d, "root", f.publish("m3", {}))),
            "publish_channel|channel_id and subscribers must be non-empty");
  // Publishing to a new channel "other" with an unknown subscriber is refused as an unknown
  // recipient.
  EXPECT_EQ(describe(detail::publish_channel(f.d, "root", f.publish("m3", {"b", "ghost"}, "other"))),
            "local_ipc|unknown recipient");
  // The publisher is no subscriber: it cannot read.
  EXPECT_EQ(describe(detail::receive_channel(f.d, "root", {"ch"})), "local_ipc|caller is not a channel subscriber");
  // Reading a channel that does not exist gets the same refusal as reading one the caller does not
  // subscribe to.
  EXPECT_EQ(describe(detail::receive_channel(f.d, "b", {"missing"})), "local_ipc|caller is not a channel subscriber");

  std::string text;
  EXPECT_EQ(describe(detail::receive_channel(f.d, "b", {"ch"}), &text), "");
  EXPECT_NE(text.find("\"id\":\"m1\""), std::string::npos);
  EXPECT_NE(text.find("\"id\":\"m2\""), std::string::npos);
  // ch is a reference into the kernel's channel table, so the checks below see the changes made by
  // later reads.
  const scheduler::Channel& ch = f.k.tasks.channels.at("ch");
  // A message stays buffered until every subscriber has read it; b has read both messages but c
  // has not.
  EXPECT_EQ(ch.buffer.size(), 2u);  // c has not read yet
  EXPECT_EQ(describe(detail::receive_channel(f.d, "b", {"ch"}), &text), "");
  // b's cursor is already past both messages, so a second read returns an empty list.
  EXPECT_EQ(text, "[]");
  EXPECT_EQ(describe(detail::receive_channel(f.d, "c", {"ch"}), &text), "");
  EXPECT_NE(text.find("\"id\":\"m2\""), std::string::npos);
  // Once c has read, no subscriber still needs the messages, the buffer empties, and every cursor
  // is set back to 0.
  EXPECT_TRUE(ch.buffer.empty());
  for (const auto& [name, cursor] : ch.cursors) EXPECT_EQ(cursor, 0u) << name;
}

// Calls channel_receive directly on a hand-built channel; the last MailboxMessage field is the
// expiry, absent for m1 and 5 for m2.
TEST(ChannelReceive, ExpiredCopiesAreDroppedOnRead) {
  scheduler::Channel ch;
  ch.subscribers = {"a", "b"};
  MailboxMessage live{"m1", "x", "ch", "k", 0, scheduler::MessagePriority::Normal, 0, std::nullopt};
  MailboxMessage old{"m2", "x", "ch", "k", 0, scheduler::MessagePriority::Normal, 0, 5u};
  ch.buffer = {live, old};
  // A reader that is not a subscriber gets nothing and changes nothing.
  EXPECT_TRUE(channel_receive(ch, "z", 9).empty());
  // Read at time 5, m2 with expiry 5 counts as expired and is left out, while m1 is returned.
  auto got = channel_receive(ch, "a", 5);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, "m1");
  // Both copies stay buffered because b has not read yet, and a's cursor moves past both, the
  // expired one included.
  EXPECT_EQ(ch.buffer.size(), 2u);
  EXPECT_EQ(ch.cursors.at("a"), 2u);
  // b reads at time 4, before m2's expiry, so it receives both; then every subscriber has read and
  // the buffer empties.
  EXPECT_EQ(channel_receive(ch, "b", 4).size(), 2u);
  EXPECT_TRUE(ch.buffer.empty());
}

// The mailbox is raised to 100 so that all 70 sends fit; the limit must lie between 1 and 64, and
// one receive takes the oldest messages first.
TEST(ReceiveMailbox, LimitBoundsAndOrder) {
  Fixture f;
  f.k.tasks.find("b")->mailbox.capacity = 100;
  for (int i = 0; i < 70; ++i) ASSERT_EQ(describe(detail::send_message(f.d, "root", f.send("m" + std::to_string(i)))), "");
  EXPECT_EQ(describe(detail::receive_mailbox(f.d, "b", {0})), "receive_mailbox|limit must be between 1 and 64");
  EXPECT_EQ(describe(detail::receive_mailbox(f.d, "b", {65})), "receive_mailbox|limit must be between 1 and 64");
  EXPECT_EQ(describe(detail::receive_mailbox(f.d, "ghost", {1})), "local_ipc|unknown caller");
  std::string text;
  // Taking 64 of 70 messages leaves 6 queued.
  EXPECT_EQ(describe(detail::receive_mailbox(f.d, "b", {64}), &text), "");
  EXPECT_EQ(f.k.tasks.find("b")->mailbox.queue.size(), 6u);
  // rfind with position 0 is a prefix test: the first message returned is m0, the oldest one sent.
  EXPECT_EQ(text.rfind("[{\"id\":\"m0\",\"from\":\"root\",\"to\":\"b\",\"kind\":\"note\",\"payload_handle\":", 0), 0u);
}

// The owner reads its object without any capability; any other caller needs a capability whose
// resource pattern, "read" action and lease all allow the read.
TEST(ReadObject, OwnerCapabilityPatternsAndLeases) {
  Fixture f;
  ASSERT_EQ(describe(detail::send_message(f.d, "root", f.send("m1"))), "");
  const std::string id = std::to_string(f.handle);
  const std::string missing = "read_object|object 99 is not registered";
  const std::string denied = "read_object|caller b has no read capability for object " + id;
  // Builds one capability; a lease is attached only when an expiry turn is given.
  auto cap = [](std::string resource, std::set<std::string> actions, std::optional<std::uint32_t> expires) {
    types::Capability c;
    c.id = "c";
    c.resource = std::move(resource);
    c.actions = std::move(actions);
    if (expires) {
      c.lease = types::Lease{};
      c.lease->expires_at_turn = expires;
    }
    return c;
  };
  struct Case {
    std::vector<types::Capability> caps;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {{}, false},
      {{cap("*", {"read"}, {})}, true},
      {{cap("object:root/*", {"read"}, {})}, true},
      {{cap("object:root/" + id, {"read"}, {})}, true},
      {{cap("object:other/*", {"read"}, {})}, false},
      {{cap("*", {"write"}, {})}, false},
      {{cap("*", {"read"}, 5u)}, true},   // turn 4 is below the expiry
      {{cap("*", {"read"}, 4u)}, false},  // expired at turn 4
  };
  // Lease expiries are compared with turn 4: an expiry of 5 still allows the read, while an expiry
  // of 4 has lapsed.
  f.k.turn = 4;
  // An id the task table does not hold is refused before any capability check.
  EXPECT_EQ(describe(detail::read_object(f.d, "b", {99})), missing);
  std::string text;
  // root owns the object, so it reads without any capability.
  EXPECT_EQ(describe(detail::read_object(f.d, "root", {f.handle}), &text), "");
  EXPECT_EQ(text, "{\"id\":" + id +
                      ",\"kind\":\"tool_result\",\"owner\":\"root\",\"digest\":\"\",\"size\":0,\"residency\":\"resident\","
                      "\"payload_ref\":null,\"version\":1}");
  for (const auto& c : cases) {
    // Only b's capabilities change between cases; the object stays owned by root.
    f.k.tasks.find("b")->capabilities = c.caps;
    EXPECT_EQ(describe(detail::read_object(f.d, "b", {f.handle})), c.allowed ? "" : denied);
  }
}

// Checks both kind spellings (a custom kind as an object, a named kind as a string) and two
// residency shapes.
TEST(ObjectDescriptorJson, ResidenciesCustomKindAndPreview) {
  scheduler::ObjectDescriptor o;
  o.kind = scheduler::ObjectKindTag::Custom;
  o.custom_kind = "sub_agent_join";
  o.id = 7;
  o.owner = "t";
  o.digest = "sha256:x";
  o.size = 12;
  o.residency.v = context::HandleResidency::External{"ref", "sha256:x", 12};
  o.payload_ref = "ref";
  o.version = 2;
  o.preview = "pre";
  EXPECT_EQ(object_descriptor_json(o),
            "{\"id\":7,\"kind\":{\"custom\":\"sub_agent_join\"},\"owner\":\"t\",\"digest\":\"sha256:x\",\"size\":12,"
            "\"residency\":{\"external\":{\"payload_ref\":\"ref\",\"digest\":\"sha256:x\",\"original_size\":12}},"
            "\"payload_ref\":\"ref\",\"version\":2,\"preview\":\"pre\"}");
  // With preview cleared its key disappears from the JSON, whereas a cleared payload_ref is still
  // written as null.
  o.residency.v = context::HandleResidency::PagedOut{"r2", "d2"};
  o.kind = scheduler::ObjectKindTag::WorkflowOutput;
  o.preview.reset();
  o.payload_ref.reset();
  EXPECT_EQ(object_descriptor_json(o),
            "{\"id\":7,\"kind\":\"workflow_output\",\"owner\":\"t\",\"digest\":\"sha256:x\",\"size\":12,"
            "\"residency\":{\"paged_out\":{\"payload_ref\":\"r2\",\"digest\":\"d2\"}},\"payload_ref\":null,\"version\":2}");
}

// ---- the quarantine gate ----

TEST(QuarantineGate, RefusesTheWideningFamiliesOfAQuarantinedNode) {
  // Builds a one-node workflow, marks its node quarantined and places b in flight on it, so b is
  // the quarantined caller and c stays trusted.
  Fixture f;
  control::WorkflowNode n;
  n.node_id = brand<wire::NodeId>("a");
  n.task.goal = "x";
  auto states = orchestration::WorkflowRun::from_spec({n});
  ASSERT_TRUE(states.ok());
  auto run = orchestration::WorkflowRun::create(std::move(states).value());
  ASSERT_TRUE(run.ok());
  f.k.workflow = std::move(run).value();
  // Node 0 is the only node; mapping "b" to 0 in in_flight makes b the task running the
  // quarantined node.
  f.k.workflow->node_states.mut(0).trust = orchestration::NodeTrust::Quarantined;
  f.k.workflow->in_flight["b"] = 0;

  const config::ResolvedOperationConfig config = small_config();
  input::NormalizedInput in;
  in.operation_id = brand<wire::OperationId>("op");
  in.input_id = brand<wire::InputId>("i");
  // The context carries only the operation and input ids, the config and a sequence of 1; no
  // effect is pending.
  const TransitionContext ctx{in, config, {}, 1, std::nullopt, nullptr};
  // Each causation says the syscall came from a child attempt of the named task.
  auto causation = [](std::string task) {
    return effects::SyscallCausation{
        effects::ChildAttemptCausation{brand<wire::TaskId>(task), brand<wire::AttemptId>("op:a:1"), 0}};
  };
  struct Case {
    control::SyscallRequest request;
    std::string family;  // "" passes the gate
  };
  const std::vector<Case> cases = {
      {{control::SubmitWorkflowRequest{}}, "workflow"},
      {{control::AppendWorkflowNodesRequest{}}, "workflow"},
      {{control::ActivateSkillRequest{"s", {}}}, "capability"},
      {{control::RequestMemoryWriteRequest{}}, "memory"},
      {{control::RequestMemoryQueryRequest{}}, "memory"},
      {{f.send("m1", "c")}, "ipc"},
      {{f.publish("m1", {"c"})}, "ipc"},
      {{control::UpdateTaskRequest{}}, ""},
      {{control::ReceiveMailboxRequest{}}, ""},
      {{control::ReceiveChannelRequest{"ch"}}, ""},
      {{control::ReadObjectRequest{99}}, ""},
      {{control::PageInRequest{brand<wire::HandleId>("zz")}}, ""},
  };
  for (const auto& c : cases) {
    // Each case starts its effect sequence at 0, and the trusted call below reuses it.
    std::uint32_t seq = 0;
    const std::string got = describe(execute_syscall(f.d, ctx, causation("b"), c.request, seq));
    const std::string gate = c.family + "|quarantine: task b is quarantined and may not widen its authority through a " +
                             c.family + " syscall";
    // An empty family means the gate lets the request through; the request may still fail for
    // other reasons, so the test only checks that the refusal does not mention quarantine.
    if (c.family.empty())
      EXPECT_EQ(got.find("quarantine"), std::string::npos) << c.request.kind_name();
    else
      EXPECT_EQ(got, gate) << c.request.kind_name();
    // A trusted caller is never stopped by the gate.
    const std::string trusted = describe(execute_syscall(f.d, ctx, causation("c"), c.request, seq));
    EXPECT_EQ(trusted.find("quarantine"), std::string::npos) << c.request.kind_name();
  }
}

// ---- runnable trace and timers ----

TEST(LocalRunnableTrace, SortedByRankThenIdAndOnlyWhenSomethingIsReady) {
  // The trace is noted only when at least one task is Ready, and its entries are sorted by rank
  // and then by id.
  Fixture f;
  for (auto* t : {f.k.tasks.find("b"), f.k.tasks.find("c")}) t->lifecycle = scheduler::TaskLifecycle::Suspended;
  // Both children are Suspended, so nothing is runnable and no note is written.
  record_local_runnable_trace(f.k);
  EXPECT_TRUE(f.k.notes.empty());
  // The tasks are made Ready in the order c, b; the trace must still list b before c.
  for (const char* name : {"c", "b"}) {
    auto* t = f.k.tasks.find(name);
    t->process = scheduler::ChildProcess{};
    t->lifecycle = scheduler::TaskLifecycle::Ready;
  }
  f.k.turn = 2;
  record_local_runnable_trace(f.k);
  ASSERT_EQ(f.k.notes.size(), 1u);
  const auto& trace = std::get<projection::obs::LocalRunnableTrace>(f.k.notes[0].v);
  // The trace records the turn current when it was taken.
  EXPECT_EQ(trace.turn, 2u);
  ASSERT_EQ(trace.runnable.size(), 2u);
  EXPECT_EQ(trace.runnable[0].id, "b");
  EXPECT_EQ(trace.runnable[1].id, "c");
}

// Runs twice, with the clock one millisecond before and exactly at the timer's 100 ms deadline.
TEST(DueTimers, ADeadlineEqualToNowFiresAndOneLaterDoesNot) {
  for (std::uint64_t now : {99u, 100u}) {
    Fixture f;
    auto* t = f.k.tasks.find("b");
    t->process = scheduler::ChildProcess{};
    t->lifecycle = scheduler::TaskLifecycle::Suspended;
    scheduler::WaitCondition timer;
    timer.kind = scheduler::WaitCondition::Kind::Timer;
    timer.deadline_ms = 100;
    t->wait_set = scheduler::WaitSet{{timer}, {}, scheduler::WaitMode::Any};
    // Indexing registers b's wait conditions with the task table, which is where fire_due_timers
    // looks for due timers.
    f.k.tasks.index_wait_set("b", t->wait_set->conditions);
    fire_due_timers(f.k, now);
    // A deadline fires when now reaches it: at 100 b becomes Ready and one note is written, at 99
    // b stays Suspended with no note.
    const bool fired = now >= 100;
    EXPECT_EQ(f.k.tasks.find("b")->lifecycle,
              fired ? scheduler::TaskLifecycle::Ready : scheduler::TaskLifecycle::Suspended);
    EXPECT_EQ(f.k.notes.size(), fired ? 1u : 0u);
  }
}

}  // namespace
}  // namespace kernel::driver
