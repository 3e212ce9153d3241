#include "signals/queue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace kernel::signals {
namespace {

using D = SignalDisposition;
using U = SignalUrgency;
constexpr LifecycleCode kDone = lifecycle::kDone;

struct Sig {
  RuntimeSignal s;
  std::uint64_t arrival_seq = 0;  // what an owner gives ingest beside the signal
  explicit Sig(std::string id, U u = U::Normal, std::uint64_t ts = 0)
      : s(RuntimeSignal::with_id(std::move(id), SignalSource::Custom, SignalType::Event, u, "summary")) {
    s.timestamp_ms = ts;
  }
  Sig& dedupe(std::string k) { s.dedupe_key = std::move(k); return *this; }
  Sig& coalesce(std::string k) { s.coalesce_key = std::move(k); return *this; }
  Sig& deadline(std::uint64_t d) { s.deadline_ms = d; return *this; }
  Sig& count(std::uint32_t c) { s.coalesced_count = c; return *this; }
  Sig& seq(std::uint64_t n) { arrival_seq = n; return *this; }
  operator RuntimeSignal() const { return s; }  // NOLINT
};

// Ingests as an owner that gives each signal its arrival_seq does.
SignalIngestOutcome ingest_seq(SignalQueue& q, const Sig& s, LifecycleCode code, std::uint64_t now) {
  return q.ingest(s.s, now, s.arrival_seq, [code](U) { return code; });
}

std::vector<std::string> pop_ids(SignalQueue& q) {
  std::vector<std::string> ids;
  while (auto e = q.pop()) ids.push_back(e->signal.id);
  return ids;
}

std::vector<std::string> storage_ids(const SignalQueue& q) {
  std::vector<std::string> ids;
  for (const auto& e : q.entries()) ids.push_back(e.signal.id);
  return ids;
}

std::vector<std::string> summaries(const std::vector<QueuedSignal>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.signal.summary);
  return out;
}

std::vector<std::string> keys(const SignalQueue& q) { return {q.remembered_keys().begin(), q.remembered_keys().end()}; }

TEST(SignalNames, RoundTripAndEscalation) {
  for (std::uint8_t i = 0; i < 4; ++i) {
    EXPECT_EQ(source_from_name(name(static_cast<SignalSource>(i))), static_cast<SignalSource>(i));
    EXPECT_EQ(urgency_from_name(name(static_cast<U>(i))), static_cast<U>(i));
  }
  for (std::uint8_t i = 0; i < 3; ++i) EXPECT_EQ(type_from_name(name(static_cast<SignalType>(i))), static_cast<SignalType>(i));
  EXPECT_EQ(name(D::InterruptNow), "interrupt_now");
  EXPECT_EQ(urgency_from_name("High"), std::nullopt);
  EXPECT_EQ(source_from_name("cron "), std::nullopt);
  EXPECT_EQ(escalated(U::Low), U::Normal);
  EXPECT_EQ(escalated(U::High), U::Critical);
  EXPECT_EQ(escalated(U::Critical), U::Critical);
  const RuntimeSignal a = RuntimeSignal::create(SignalSource::Heartbeat, SignalType::Alert, U::High, "x");
  EXPECT_EQ(a.id.size(), 36u);
  EXPECT_TRUE(a.payload->is_null());
  EXPECT_EQ(a.coalesced_count, 1u);
  EXPECT_NE(RuntimeSignal::create(SignalSource::Cron, SignalType::Job, U::Low, "x").id, a.id);
}

TEST(SignalQueue, DispositionByUrgencyAndLifecycle) {
  const struct {
    U urgency;
    LifecycleCode code;
    D want;
  } rows[] = {
      {U::Low, lifecycle::kReady, D::Observe},          {U::Low, lifecycle::kRunning, D::Observe},
      {U::Low, lifecycle::kPendingLaunch, D::Observe},  {U::Normal, lifecycle::kReady, D::Run},
      {U::Normal, lifecycle::kRunning, D::Queue},       {U::Normal, lifecycle::kSuspended, D::Queue},
      {U::Normal, lifecycle::kPendingLaunch, D::Queue}, {U::Normal, lifecycle::kStarting, D::Queue},
      {U::High, lifecycle::kReady, D::Run},             {U::High, lifecycle::kRunning, D::Interrupt},
      {U::High, lifecycle::kSuspended, D::Interrupt},   {U::High, lifecycle::kPendingLaunch, D::Run},
      {U::High, lifecycle::kStarting, D::Run},          {U::Critical, lifecycle::kReady, D::Run},
      {U::Critical, lifecycle::kRunning, D::InterruptNow}, {U::Critical, lifecycle::kSuspended, D::InterruptNow},
      {U::Critical, lifecycle::kStarting, D::Run},      {U::Low, 0, D::Queue},
      {U::Critical, 5, D::Queue},                       {U::Normal, lifecycle::kLastDone, D::Queue},
  };
  for (const auto& r : rows) {
    SignalQueue q(4, std::nullopt, false);
    const auto out = q.ingest(Sig("a", r.urgency).dedupe("k"), r.code, 0);
    EXPECT_EQ(out.disposition, r.want) << int(r.urgency) << " " << int(r.code);
    EXPECT_EQ(q.depth(), r.want == D::Queue ? 1u : 0u);
    // Every passed-on or held signal has its key remembered.
    EXPECT_TRUE(q.remembers("k"));
    EXPECT_TRUE(out.expired.empty());
    EXPECT_FALSE(out.displaced);
  }
  SignalQueue q(4, std::nullopt, false);
  EXPECT_THROW(q.ingest(Sig("a"), 14, 0), base::InvariantFailure);
}

TEST(SignalQueue, EmptyQueue) {
  SignalQueue q(4, 10, true);
  EXPECT_FALSE(q.pop());
  EXPECT_EQ(q.depth(), 0u);
  const auto out = q.ingest(Sig("a", U::Low), lifecycle::kRunning, 100);
  EXPECT_EQ(out.disposition, D::Observe);
  EXPECT_TRUE(out.expired.empty());
}

TEST(SignalQueue, ReleaseOrderAndTies) {
  const struct {
    const char* name;
    std::vector<Sig> in;
    std::vector<std::string> want;
  } rows[] = {
      {"priority first", {Sig("n", U::Normal, 1), Sig("c", U::Critical, 9), Sig("l", U::Low, 0), Sig("h", U::High, 5)}, {"c", "h", "n", "l"}},
      {"earlier arrival", {Sig("a", U::High, 10), Sig("b", U::High, 5)}, {"b", "a"}},
      {"greater id", {Sig("a", U::High, 7), Sig("b", U::High, 7), Sig("ab", U::High, 7)}, {"b", "ab", "a"}},
      {"earlier input at one arrival",
       {Sig("zeta", U::Normal, 7).seq(1), Sig("alpha", U::Normal, 7).seq(2), Sig("mid", U::Normal, 7).seq(3)},
       {"zeta", "alpha", "mid"}},
      {"arrival before input", {Sig("b", U::Normal, 9).seq(1), Sig("a", U::Normal, 5).seq(2)}, {"a", "b"}},
      {"priority before input", {Sig("n", U::Normal, 7).seq(1), Sig("h", U::High, 7).seq(2)}, {"h", "n"}},
      {"greater id at one input", {Sig("a", U::Low, 7).seq(4), Sig("b", U::Low, 7).seq(4)}, {"b", "a"}},
      {"bytes unsigned", {Sig("z", U::Low, 1), Sig("\xc3\xa9", U::Low, 1)}, {"\xc3\xa9", "z"}},
      // Arrivals from 2^62 - 1 up compare in full, and priority still comes first.
      {"arrivals past 2^62",
       {Sig("max", U::Normal, UINT64_MAX), Sig("top", U::Normal, (std::uint64_t{1} << 62) - 1),
        Sig("cap", U::Normal, std::uint64_t{1} << 62), Sig("z", U::Normal, UINT64_MAX), Sig("h", U::High, UINT64_MAX),
        Sig("early", U::Normal, (std::uint64_t{1} << 62) - 2)},
       {"h", "early", "top", "cap", "z", "max"}},
  };
  for (const auto& r : rows) {
    SignalQueue q(16, std::nullopt, false);
    for (const Sig& s : r.in) EXPECT_EQ(ingest_seq(q, s, kDone, 0).disposition, D::Queue) << r.name;
    EXPECT_EQ(pop_ids(q), r.want) << r.name;
  }
}

TEST(SignalQueue, PopMovesTheHoleToTheBottom) {
  // Seven entries equal in queue order (same priority, arrival and id), told apart by
  // their summaries. Pushed in order they stay in order.
  SignalQueue q(16, std::nullopt, false);
  for (int i = 0; i < 7; ++i) {
    Sig s("same", U::Normal, 4);
    s.s.summary = "s" + std::to_string(i);
    q.push(QueuedSignal::restored(s, {}, false));
  }
  ASSERT_EQ(q.pop()->signal.summary, "s0");
  // The hole takes the right child at every tie (s2, then s5, the only child of s2) and the
  // last entry, s6, does not move up past an equal parent.
  std::vector<std::string> got;
  for (const auto& e : q.entries()) got.push_back(e.signal.summary);
  EXPECT_EQ(got, (std::vector<std::string>{"s2", "s1", "s5", "s3", "s4", "s6"}));
}

TEST(SignalQueue, DedupeMemory) {
  SignalQueue q(4, 10, false);
  EXPECT_EQ(q.ingest(Sig("a", U::Normal, 1).dedupe("k"), kDone, 1).disposition, D::Queue);
  EXPECT_EQ(q.ingest(Sig("a2", U::Critical, 1).dedupe("k"), lifecycle::kRunning, 1).disposition, D::Ignore);
  q.pop();
  EXPECT_EQ(q.ingest(Sig("a3").dedupe("k"), kDone, 2).disposition, D::Ignore) << "popping keeps the key";
  q.clear_dedupe();
  EXPECT_EQ(q.ingest(Sig("a4", U::Normal, 5).dedupe("k"), kDone, 5).disposition, D::Queue);
  // Expiry forgets the expired entry's keys (and the key is then accepted again).
  const auto out = q.ingest(Sig("b", U::Low).dedupe("k"), lifecycle::kReady, 15);
  EXPECT_EQ(out.expired, std::vector<std::string>{"a4"});
  EXPECT_EQ(out.disposition, D::Observe);

  // The 257th key evicts the oldest.
  SignalQueue m(0, std::nullopt, false);
  for (int i = 0; i < 257; ++i) m.ingest(Sig("s", U::Low).dedupe("k" + std::to_string(i)), lifecycle::kReady, 0);
  EXPECT_EQ(m.remembered_keys().size(), kDedupeCapacity);
  EXPECT_EQ(m.remembered_keys().front(), "k1");
  EXPECT_EQ(m.ingest(Sig("s", U::Low).dedupe("k0"), lifecycle::kReady, 0).disposition, D::Observe);
  EXPECT_EQ(m.ingest(Sig("s", U::Low).dedupe("k2"), lifecycle::kReady, 0).disposition, D::Ignore);

  // A dropped signal's key is not remembered: once there is room it queues.
  SignalQueue f(1, std::nullopt, false);
  f.ingest(Sig("x", U::High), kDone, 0);
  EXPECT_EQ(f.ingest(Sig("y", U::Normal).dedupe("d"), kDone, 0).disposition, D::Dropped);
  EXPECT_FALSE(f.remembers("d"));
  f.pop();
  EXPECT_EQ(f.ingest(Sig("y", U::Normal).dedupe("d"), kDone, 0).disposition, D::Queue);
}

TEST(SignalQueue, CoalescingMergesEvenWhenFull) {
  SignalQueue q(1, std::nullopt, false);
  ASSERT_EQ(q.ingest(Sig("first", U::Low, 3).coalesce("c").dedupe("k1").deadline(50).count(0), kDone, 0).disposition, D::Queue);
  const auto out = q.ingest(Sig("second", U::High, 9).coalesce("c").dedupe("k2").deadline(40).count(2), kDone, 0);
  EXPECT_EQ(out.disposition, D::Queue);
  EXPECT_FALSE(out.displaced);
  EXPECT_EQ(q.depth(), 1u);
  // A third without a deadline and with an already listed key.
  q.ingest(Sig("third", U::Normal, 1).coalesce("c").count(4294967295u), kDone, 0);
  EXPECT_TRUE(q.remembers("k1"));
  EXPECT_TRUE(q.remembers("k2"));
  const QueuedSignal e = *q.pop();
  EXPECT_EQ(e.signal.id, "first");
  EXPECT_EQ(e.signal.summary, "summary");
  EXPECT_EQ(e.signal.timestamp_ms, 3u);
  EXPECT_EQ(e.arrival_ms, 3u);
  EXPECT_EQ(e.signal.urgency, U::High);
  EXPECT_EQ(e.priority, U::High);
  EXPECT_EQ(e.signal.coalesced_count, 4294967295u) << "saturates";
  EXPECT_EQ(e.signal.deadline_ms, 40u);
  EXPECT_EQ(e.dedupe_keys, (std::vector<std::string>{"k1", "k2"}));

  // An entry without a deadline takes the newcomer's; a merge that raises the urgency
  // moves the entry up.
  SignalQueue r(4, std::nullopt, false);
  r.ingest(Sig("h", U::High, 1), kDone, 0);
  r.ingest(Sig("l", U::Low, 2).coalesce("c"), kDone, 0);
  r.ingest(Sig("x", U::Critical, 3).coalesce("c").deadline(7), kDone, 0);
  const QueuedSignal top = *r.pop();
  EXPECT_EQ(top.signal.id, "l");
  EXPECT_EQ(top.signal.deadline_ms, 7u);
  EXPECT_EQ(top.signal.coalesced_count, 2u);

  // With queue_max 0 a coalesce key does not help.
  SignalQueue z(0, std::nullopt, false);
  EXPECT_EQ(z.ingest(Sig("a", U::Critical).coalesce("c"), kDone, 0).disposition, D::Dropped);
  EXPECT_EQ(z.ingest(Sig("a", U::Critical).coalesce("c"), lifecycle::kRunning, 0).disposition, D::InterruptNow);
}

// A merged entry lists each key once however long its list grows: keys the memory has
// forgotten (past its capacity, or after clear_dedupe) come back and are not listed twice,
// whether the entry was built by merges or brought back from a checkpoint.
TEST(SignalQueue, LongKeyListsHoldEachKeyOnce) {
  const auto key = [](int i) { return "k" + std::to_string(i); };
  std::vector<std::string> expected;
  SignalQueue q(1, std::nullopt, false);
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(q.ingest(Sig("s" + std::to_string(i)).coalesce("c").dedupe(key(i)), kDone, 0).disposition, D::Queue);
    expected.push_back(key(i));
  }
  EXPECT_FALSE(q.remembers(key(0))) << "the memory holds the last 256 keys";
  for (int i : {0, 3, 20, 299}) q.ingest(Sig("again" + std::to_string(i)).coalesce("c").dedupe(key(i)), kDone, 0);
  q.clear_dedupe();
  q.ingest(Sig("late").coalesce("c").dedupe(key(150)), kDone, 0);
  q.ingest(Sig("fresh").coalesce("c").dedupe("new"), kDone, 0);
  expected.push_back("new");
  ASSERT_EQ(q.entries().size(), 1u);
  EXPECT_EQ(q.entries()[0].dedupe_keys, expected);
  EXPECT_EQ(q.entries()[0].signal.coalesced_count, 305u) << "k299, still remembered, is ignored; the rest merge";

  for (std::size_t n : {3u, 16u, 40u}) {
    std::vector<std::string> listed(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(n));
    QueuedSignal e = QueuedSignal::restored(Sig("r").coalesce("c"), listed, false);
    e.add_dedupe_key(listed.front());
    e.add_dedupe_key(listed.back());
    e.add_dedupe_key("other");
    listed.push_back("other");
    EXPECT_EQ(e.dedupe_keys, listed) << n;
    EXPECT_TRUE(e == QueuedSignal::restored(Sig("r").coalesce("c"), listed, false)) << "the key set is not part of the value";
  }
}

TEST(SignalQueue, MergeAppliesToEveryEntryWithTheSameId) {
  SignalQueue q(4, std::nullopt, false);
  q.ingest(Sig("dup", U::Low, 1).coalesce("c"), kDone, 0);
  q.ingest(Sig("dup", U::Low, 2), kDone, 0);
  q.ingest(Sig("other", U::Normal, 0), kDone, 0);
  q.ingest(Sig("new", U::High, 5).coalesce("c"), kDone, 0);
  EXPECT_EQ(q.depth(), 3u);
  const auto a = *q.pop();
  const auto b = *q.pop();
  EXPECT_EQ(a.signal.id, "dup");
  EXPECT_EQ(b.signal.id, "dup");
  EXPECT_EQ(a.signal.coalesced_count, 2u);
  EXPECT_EQ(b.signal.coalesced_count, 2u);
  EXPECT_EQ(q.pop()->signal.id, "other");
}

TEST(SignalQueue, ExpiryByTtl) {
  SignalQueue q(8, 10, false);
  q.ingest(Sig("never", U::Low, 0), kDone, 0);
  q.ingest(Sig("a", U::Low, 5), kDone, 5);
  q.ingest(Sig("b", U::Critical, 6), kDone, 6);
  q.ingest(Sig("c", U::Normal, 20), kDone, 7);
  EXPECT_EQ(q.expire_and_escalate(14), std::vector<std::string>{});
  // Storage order decides the order of expired ids: b (root) before a.
  EXPECT_EQ(storage_ids(q), (std::vector<std::string>{"b", "c", "never", "a"}));
  EXPECT_EQ(q.expire_and_escalate(16), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(pop_ids(q), (std::vector<std::string>{"c", "never"}));

  // An owner that gives an arrival_seq stamps its signals: one that arrived at 0 expires
  // like any other. Without one, arrival 0 never expires.
  SignalQueue stamped(8, 10, false);
  ingest_seq(stamped, Sig("s", U::Low, 0).seq(2), kDone, 0);
  stamped.ingest(Sig("never", U::Low, 0), kDone, 0);
  EXPECT_EQ(stamped.expire_and_escalate(9), std::vector<std::string>{});
  EXPECT_EQ(stamped.expire_and_escalate(10), std::vector<std::string>{"s"});
  EXPECT_EQ(pop_ids(stamped), std::vector<std::string>{"never"});

  SignalQueue zero(8, 0, false);
  zero.ingest(Sig("t", U::Low, 7), kDone, 0);
  EXPECT_EQ(zero.ingest(Sig("u", U::Low, 0), kDone, 6).expired, std::vector<std::string>{});
  EXPECT_EQ(zero.ingest(Sig("v", U::Low, 0), kDone, 7).expired, std::vector<std::string>{"t"});

  SignalQueue sat(8, UINT64_MAX, false);
  sat.ingest(Sig("s", U::Low, 2), kDone, 0);
  EXPECT_EQ(sat.expire_and_escalate(UINT64_MAX - 1), std::vector<std::string>{});
  EXPECT_EQ(sat.expire_and_escalate(UINT64_MAX), std::vector<std::string>{"s"});

  SignalQueue none(8, std::nullopt, false);
  none.ingest(Sig("s", U::Low, 2), kDone, 0);
  EXPECT_EQ(none.expire_and_escalate(UINT64_MAX), std::vector<std::string>{});
}

TEST(SignalQueue, DeadlineEscalation) {
  SignalQueue q(8, std::nullopt, true);
  // Incoming: a normal signal past its deadline arrives as high.
  EXPECT_EQ(q.ingest(Sig("i", U::Normal).deadline(5), lifecycle::kRunning, 5).disposition, D::Interrupt);
  EXPECT_EQ(q.ingest(Sig("j", U::Normal).deadline(6), lifecycle::kRunning, 5).disposition, D::Queue);
  // Held and marked on arrival: later passes do not raise it again.
  EXPECT_EQ(q.ingest(Sig("h", U::Low, 1).deadline(3), kDone, 4).disposition, D::Queue);
  q.ingest(Sig("c", U::Critical, 2).deadline(9), kDone, 4);
  q.expire_and_escalate(100);
  std::vector<std::pair<std::string, U>> got;
  std::vector<bool> marks;
  while (auto e = q.pop()) {
    got.emplace_back(e->signal.id, e->signal.urgency);
    EXPECT_EQ(e->priority, e->signal.urgency);
    marks.push_back(e->deadline_escalated);
  }
  EXPECT_EQ(got, (std::vector<std::pair<std::string, U>>{{"c", U::Critical}, {"j", U::High}, {"h", U::Normal}}));
  EXPECT_EQ(marks, (std::vector<bool>{true, true, true}));

  SignalQueue off(8, std::nullopt, false);
  EXPECT_EQ(off.ingest(Sig("i", U::Normal).deadline(5), lifecycle::kRunning, 50).disposition, D::Queue);
  off.expire_and_escalate(100);
  EXPECT_EQ(off.pop()->signal.urgency, U::Normal);
}

// An owner whose task's lifecycle depends on the signal is asked once, with the urgency the
// signal is routed with (after its deadline's escalation), and not at all for a repeat;
// answering the lifecycle the plain ingest is given routes it alike.
TEST(SignalQueue, LifecycleIsAskedWithTheRoutedUrgency) {
  for (const bool escalation : {false, true})
    for (const U urgency : {U::Low, U::Normal, U::High, U::Critical})
      for (const std::optional<std::uint64_t> deadline : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{5},
                                                          std::optional<std::uint64_t>{6}})
        for (const bool repeat : {false, true}) {
          SignalQueue q(8, std::nullopt, escalation);
          q.ingest(Sig("seen", U::Low).dedupe("k"), lifecycle::kRunning, 5);
          SignalQueue plain = q;
          Sig s("s", urgency);
          if (deadline) s.deadline(*deadline);
          if (repeat) s.dedupe("k");
          std::vector<U> asked;
          const auto got = q.ingest(s, 5, 0, [&](U u) {
            asked.push_back(u);
            return lifecycle::kRunning;
          });
          const auto want = plain.ingest(s, lifecycle::kRunning, 5);
          const std::string row = std::to_string(escalation) + " " + std::to_string(static_cast<int>(urgency)) + " " +
                                  std::to_string(deadline.value_or(0)) + " " + std::to_string(repeat);
          EXPECT_EQ(got.disposition, want.disposition) << row;
          EXPECT_TRUE(q == plain) << row;
          const bool raised = escalation && deadline && *deadline <= 5;
          EXPECT_EQ(asked, repeat ? std::vector<U>{} : std::vector<U>{raised ? escalated(urgency) : urgency}) << row;
        }
}

// The owner is asked after the queue expired what ran out: a key that an entry expiring at
// this very call held is forgotten first, so the signal is no repeat; within the time to
// live it is one.
TEST(SignalQueue, AKeyWhoseEntryExpiresNowIsNoRepeat) {
  const struct {
    std::uint64_t now;
    std::vector<std::string> expired;
    std::vector<U> asked;
    D want;
  } rows[] = {
      {109, {}, {}, D::Ignore},
      {110, {"held"}, {U::Critical}, D::InterruptNow},
  };
  for (const auto& r : rows) {
    SignalQueue q(8, 10, false);
    ingest_seq(q, Sig("held", U::Normal, 100).dedupe("k").seq(3), kDone, 100);
    std::vector<U> asked;
    const auto out = q.ingest(Sig("c", U::Critical, r.now).dedupe("k"), r.now, 4, [&](U u) {
      asked.push_back(u);
      return lifecycle::kRunning;
    });
    EXPECT_EQ(out.expired, r.expired) << r.now;
    EXPECT_EQ(asked, r.asked) << r.now;
    EXPECT_EQ(out.disposition, r.want) << r.now;
  }
}

TEST(SignalQueue, Displacement) {
  const struct {
    const char* name;
    std::uint64_t max;
    std::vector<Sig> held;
    Sig in;
    D want;
    std::optional<std::string> displaced;
  } rows[] = {
      {"equal urgency is not enough", 2, {Sig("a", U::Normal, 1), Sig("b", U::Normal, 2)}, Sig("c", U::Normal, 0), D::Dropped, std::nullopt},
      {"latest arrival goes", 2, {Sig("a", U::Normal, 1), Sig("b", U::Normal, 2)}, Sig("c", U::High, 9), D::Queue, "b"},
      {"lowest priority goes", 3, {Sig("a", U::Low, 1), Sig("b", U::Normal, 9), Sig("c", U::Low, 0)}, Sig("d", U::Normal, 0), D::Queue, "a"},
      {"greater id at equal arrival", 3, {Sig("a", U::Low, 1), Sig("c", U::Low, 1), Sig("b", U::Low, 1)}, Sig("d", U::High, 0), D::Queue, "c"},
      {"later input at equal arrival", 3,
       {Sig("a", U::Low, 1).seq(2), Sig("c", U::Low, 1).seq(1), Sig("b", U::Low, 1).seq(3)}, Sig("d", U::High, 0), D::Queue, "b"},
      {"later arrival before input", 2, {Sig("a", U::Low, 2).seq(1), Sig("b", U::Low, 1).seq(5)}, Sig("d", U::High, 0), D::Queue, "a"},
      {"zero capacity", 0, {}, Sig("d", U::Critical, 0), D::Dropped, std::nullopt},
  };
  for (const auto& r : rows) {
    SignalQueue q(r.max, std::nullopt, false);
    for (const Sig& s : r.held) ASSERT_EQ(ingest_seq(q, s, kDone, 0).disposition, D::Queue) << r.name;
    const auto out = q.ingest(r.in, kDone, 0);
    EXPECT_EQ(out.disposition, r.want) << r.name;
    EXPECT_EQ(out.displaced, r.displaced) << r.name;
    EXPECT_EQ(q.depth(), r.held.size()) << r.name;
  }
}

TEST(SignalQueue, DisplacementForgetsBeforeRemembering) {
  SignalQueue q(1, std::nullopt, false);
  q.ingest(Sig("a", U::Low, 1).dedupe("ka"), kDone, 0);
  auto out = q.ingest(Sig("b", U::High, 2).dedupe("ka"), kDone, 0);
  EXPECT_EQ(out.disposition, D::Ignore);
  out = q.ingest(Sig("b", U::High, 2).dedupe("kb"), kDone, 0);
  EXPECT_EQ(out.displaced, "a");
  EXPECT_EQ(keys(q), std::vector<std::string>{"kb"});
  // The displaced signal sent again is not ignored (here it is dropped: the queue is full).
  EXPECT_EQ(q.ingest(Sig("a", U::Low, 1).dedupe("ka"), kDone, 0).disposition, D::Dropped);

  // The displaced entry keeps the incoming key when the incoming key is the displaced one's.
  SignalQueue s(1, std::nullopt, false);
  s.clear_dedupe();
  s.ingest(Sig("x", U::Low, 1).dedupe("k"), kDone, 0);
  s.clear_dedupe();
  out = s.ingest(Sig("y", U::High, 1).dedupe("k"), kDone, 0);
  EXPECT_EQ(out.displaced, "x");
  EXPECT_TRUE(s.remembers("k"));

  // Every entry with the candidate's id leaves, and the keys of each are forgotten.
  SignalQueue d(3, std::nullopt, false);
  d.ingest(Sig("dup", U::Low, 4).dedupe("k1"), kDone, 0);
  d.ingest(Sig("dup", U::Low, 1).dedupe("k2"), kDone, 0);
  d.ingest(Sig("z", U::Normal, 0).dedupe("kz"), kDone, 0);
  out = d.ingest(Sig("n", U::Normal, 9), kDone, 0);
  EXPECT_EQ(out.displaced, "dup");
  EXPECT_EQ(keys(d), std::vector<std::string>{"kz"});
  EXPECT_EQ(pop_ids(d), (std::vector<std::string>{"z", "n"}));
}

TEST(SignalQueue, CaptureAndRestore) {
  SignalQueue q(8, 100, true);
  q.ingest(Sig("a", U::Low, 3).dedupe("ka"), kDone, 0);
  q.ingest(Sig("b", U::High, 1).dedupe("kb"), kDone, 0);
  q.ingest(Sig("c", U::High, 1).coalesce("cc").deadline(2), kDone, 5);
  q.ingest(Sig("d", U::Low, 3).coalesce("cc").dedupe("kd"), kDone, 5);
  q.ingest(Sig("e", U::Low).dedupe("ke"), lifecycle::kReady, 5);
  const auto before = storage_ids(q);
  const auto captured = q.entries_in_release_order();
  EXPECT_EQ(storage_ids(q), before) << "capture leaves the queue alone";
  std::vector<std::string> order;
  for (const auto& e : captured) order.push_back(e.signal.id);
  EXPECT_EQ(order, (std::vector<std::string>{"c", "b", "a"}));
  EXPECT_EQ(captured[0].dedupe_keys, std::vector<std::string>{"kd"});
  EXPECT_TRUE(captured[0].deadline_escalated);
  EXPECT_EQ(keys(q), (std::vector<std::string>{"ka", "kb", "kd", "ke"}));

  SignalQueue r(8, 100, true);
  std::vector<QueuedSignal> entries;
  for (const auto& e : captured) entries.push_back(QueuedSignal::restored(e.signal, e.dedupe_keys, e.deadline_escalated));
  ASSERT_TRUE(r.restore(entries, keys(q)).ok());
  EXPECT_TRUE(r.capture().storage_order.empty()) << "pushed in release order, each entry sits at its own index";
  EXPECT_EQ(keys(r), keys(q));
  const auto again = r.entries_in_release_order();
  ASSERT_EQ(again.size(), captured.size());
  for (std::size_t i = 0; i < again.size(); ++i) {
    EXPECT_EQ(again[i].signal.id, captured[i].signal.id);
    EXPECT_EQ(again[i].priority, captured[i].priority);
    EXPECT_EQ(again[i].dedupe_keys, captured[i].dedupe_keys);
  }
  EXPECT_EQ(r.ingest(Sig("z").dedupe("ke"), kDone, 0).disposition, D::Ignore);
  // The restored entry still takes merges by its coalesce key.
  EXPECT_EQ(r.ingest(Sig("y", U::Critical).coalesce("cc"), kDone, 0).disposition, D::Queue);
  EXPECT_EQ(r.depth(), 3u);
  EXPECT_EQ(r.pop()->signal.coalesced_count, 3u);
}

TEST(SignalQueue, RestoreRefusals) {
  auto entry = [](std::string id, std::optional<std::string> primary, std::vector<std::string> ks) {
    RuntimeSignal s = RuntimeSignal::with_id(std::move(id), SignalSource::Cron, SignalType::Job, U::Normal, "s");
    s.dedupe_key = std::move(primary);
    return QueuedSignal::restored(std::move(s), std::move(ks), false);
  };
  std::vector<std::string> many;
  for (int i = 0; i < 257; ++i) many.push_back(std::to_string(i));
  const struct {
    const char* name;
    std::vector<QueuedSignal> entries;
    std::vector<std::string> keys;
    const char* want;
    std::vector<std::uint32_t> order = {};
    std::vector<std::uint32_t> places = {};
  } rows[] = {
      {"too many keys", {}, many, "checkpoint carries 257 signal dedupe keys for capacity 256"},
      {"repeated key", {}, {"a", "b", "a"}, "checkpoint carries duplicate signal dedupe key a"},
      {"primary missing", {entry("s1", "p", {"q"})}, {"p", "q"}, "queued signal s1 omits its primary dedupe key p"},
      {"primary, no keys", {entry("s1", "p", {})}, {"p"}, "queued signal s1 omits its primary dedupe key p"},
      {"too many entries", {entry("a", {}, {}), entry("b", {}, {}), entry("c", {}, {})}, {}, "checkpoint carries 3 queued signals for capacity 2"},
      {"heap order too short", {entry("b", {}, {}), entry("a", {}, {})}, {},
       "checkpoint orders 1 signal heap places for 2 queued signals", {0}},
      {"heap order past the entries", {entry("b", {}, {}), entry("a", {}, {})}, {},
       "checkpoint's signal heap order names queued signal 2, which it does not carry", {0, 2}},
      {"heap order names one twice", {entry("b", {}, {}), entry("a", {}, {})}, {},
       "checkpoint's signal heap order names queued signal 1 twice", {1, 1}},
      {"heap order not a heap", {entry("b", {}, {}), entry("a", {}, {})}, {},
       "checkpoint's signal heap order is not a heap: queued signal b comes before a at its parent place", {1, 0}},
      {"places too few", {entry("a", {}, {}), entry("a", {}, {})}, {},
       "checkpoint places 1 restored signals for 2 queued signals", {}, {2}},
      {"heap order not a heap by the places", {entry("a", {}, {}), entry("a", {}, {})}, {},
       "checkpoint's signal heap order is not a heap: queued signal a comes before a at its parent place", {0, 1},
       {2, 1}},
  };
  for (const auto& r : rows) {
    SignalQueue q(2, std::nullopt, false);
    q.ingest(Sig("held", U::Normal).dedupe("old"), kDone, 0);
    const auto res = q.restore(r.entries, r.keys, r.order, r.places);
    ASSERT_FALSE(res.ok()) << r.name;
    EXPECT_EQ(res.error(), r.want) << r.name;
    EXPECT_EQ(storage_ids(q), std::vector<std::string>{"held"}) << r.name;
    EXPECT_EQ(keys(q), std::vector<std::string>{"old"}) << r.name;
  }
  // Committed keys that no entry claims are accepted.
  SignalQueue q(2, std::nullopt, false);
  EXPECT_TRUE(q.restore({entry("a", "p", {"p"})}, {"free", "p"}).ok());
  EXPECT_EQ(keys(q), (std::vector<std::string>{"free", "p"}));
}

// What the live queue can hold restores: a key no longer remembered, a key two entries
// share, one key twice in an entry, two entries with one id. Entries keep their order.
TEST(SignalQueue, RestoreAcceptsLiveQueueContent) {
  auto entry = [](std::string id, std::optional<std::string> primary, std::vector<std::string> ks) {
    RuntimeSignal s = RuntimeSignal::with_id(std::move(id), SignalSource::Cron, SignalType::Job, U::Normal, "s");
    s.dedupe_key = std::move(primary);
    return QueuedSignal::restored(std::move(s), std::move(ks), false);
  };
  const struct {
    const char* name;
    std::vector<QueuedSignal> entries;
    std::vector<std::string> keys;
  } rows[] = {
      {"key not remembered", {entry("s1", std::nullopt, {"x"})}, {"p"}},
      {"key shared", {entry("s1", "p", {"p"}), entry("s2", std::nullopt, {"p"})}, {"p"}},
      {"key twice in one entry", {entry("s1", std::nullopt, {"p", "p"})}, {"p"}},
      {"one id twice", {entry("a", {}, {}), entry("a", {}, {})}, {}},
  };
  for (const auto& r : rows) {
    SignalQueue q(4, std::nullopt, false);
    ASSERT_TRUE(q.restore(r.entries, r.keys).ok()) << r.name;
    EXPECT_EQ(q.depth(), r.entries.size()) << r.name;
    EXPECT_EQ(keys(q), r.keys) << r.name;
  }
  // The live queue reaches a key held twice: remembered, held, forgotten by clear_dedupe,
  // admitted again. Its content restores and keeps both entries.
  SignalQueue live(8, std::nullopt, false);
  live.ingest(Sig("a", U::Normal).dedupe("k"), kDone, 0);
  live.clear_dedupe();
  live.ingest(Sig("b", U::Normal).dedupe("k"), kDone, 0);
  ASSERT_EQ(live.depth(), 2u);
  std::vector<QueuedSignal> entries;
  for (const auto& e : live.entries_in_release_order())
    entries.push_back(QueuedSignal::restored(e.signal, e.dedupe_keys, e.deadline_escalated));
  SignalQueue back(8, std::nullopt, false);
  ASSERT_TRUE(back.restore(entries, keys(live)).ok());
  EXPECT_EQ(back.entries_in_release_order(), live.entries_in_release_order());
}

// Entries equal in every ordering field (one id and urgency, no arrival: what a checkpoint of
// the kernel before arrivals were carried holds) leave in the order the checkpoint gives,
// equal or not, and the capture gives them back in it with no heap order.
TEST(SignalQueue, RestoredEntriesThatTieLeaveInTheGivenOrder) {
  auto entry = [](std::string id, std::string summary, std::optional<std::string> key = std::nullopt) {
    RuntimeSignal s = RuntimeSignal::with_id(std::move(id), SignalSource::Custom, SignalType::Event, U::Normal,
                                             std::move(summary));
    std::vector<std::string> keys;
    if (key) keys.push_back(*key);
    s.dedupe_key = std::move(key);
    return QueuedSignal::restored(std::move(s), std::move(keys), false);
  };
  const struct {
    const char* name;
    std::vector<QueuedSignal> entries;
  } rows[] = {
      {"equal", {entry("x", "x"), entry("x", "x"), entry("x", "x"), entry("m", "m"), entry("a", "a")}},
      {"differing payloads", {entry("z", "z"), entry("x", "x1"), entry("x", "x2"), entry("m", "m"), entry("a", "a")}},
      {"one with a dedupe key", {entry("z", "z"), entry("x", "x1", "k"), entry("x", "x2"), entry("a", "a")}},
      {"three of six", {entry("z", "z"), entry("s", "s1"), entry("s", "s2"), entry("s", "s3"), entry("b", "b"),
                        entry("a", "a")}},
  };
  for (const auto& r : rows) {
    SignalQueue q(8, 10, false);
    ASSERT_TRUE(q.restore(r.entries, {}).ok()) << r.name;
    const SignalQueue::Captured again = q.capture();
    EXPECT_EQ(summaries(again.entries), summaries(r.entries)) << r.name;
    EXPECT_TRUE(again.storage_order.empty()) << r.name;
    // Restored without an arrival, they never expire; beside a more urgent newcomer they
    // keep their order.
    EXPECT_EQ(q.expire_and_escalate(1000), std::vector<std::string>{}) << r.name;
    ingest_seq(q, Sig("new", U::High, 5).seq(9), kDone, 5);
    std::vector<std::string> popped;
    while (auto e = q.pop()) popped.push_back(e->signal.summary);
    std::vector<std::string> want{"summary"};
    for (const auto& s : summaries(r.entries)) want.push_back(s);
    EXPECT_EQ(popped, want) << r.name;
  }
}

// Two restored entries of one id and urgency, the later deadline listed first, beside one
// taken in live: an escalation that raises the second alone lists it first, and the capture
// then carries their places, so a queue restored from it releases them as the live one does
// once both are raised and tie again. While the list gives their order, the capture carries
// nothing. A queue restored before the pass numbers every entry, the live one holds the one
// it took in at 0: their captures are one all the same.
TEST(SignalQueue, RestoredEntriesKeepTheirOrderThroughEscalationAndCapture) {
  auto entry = [](std::string summary, std::uint64_t deadline) {
    RuntimeSignal s =
        RuntimeSignal::with_id("a", SignalSource::Custom, SignalType::Event, U::Normal, std::move(summary));
    s.deadline_ms = deadline;
    return QueuedSignal::restored(std::move(s), {}, false);
  };
  auto restored_from = [](const SignalQueue::Captured& c) {
    SignalQueue q(8, std::nullopt, true);
    EXPECT_TRUE(q.restore(c.entries, {}, c.storage_order, c.restored_places).ok());
    return q;
  };
  auto same = [](const SignalQueue::Captured& a, const SignalQueue::Captured& b) {
    return a.entries == b.entries && a.storage_order == b.storage_order && a.restored_places == b.restored_places;
  };
  const struct {
    const char* name;
    std::uint64_t at;
    std::vector<std::string> listed;
    std::vector<std::uint32_t> places;
  } rows[] = {
      {"before either deadline", 100, {"one", "two", "summary"}, {}},
      {"past the earlier deadline", 130, {"two", "one", "summary"}, {2, 1, 1}},
      {"past both", 160, {"one", "two", "summary"}, {}},
  };
  for (const auto& r : rows) {
    SignalQueue live(8, std::nullopt, true);
    ASSERT_TRUE(live.restore({entry("one", 150), entry("two", 121)}, {}).ok()) << r.name;
    ASSERT_EQ(ingest_seq(live, Sig("n", U::Normal, 90).seq(5), kDone, 90).disposition, D::Queue) << r.name;
    SignalQueue early = restored_from(live.capture());
    live.expire_and_escalate(r.at);
    early.expire_and_escalate(r.at);
    const SignalQueue::Captured c = live.capture();
    EXPECT_EQ(summaries(c.entries), r.listed) << r.name;
    EXPECT_EQ(c.restored_places, r.places) << r.name;
    EXPECT_TRUE(same(early.capture(), c)) << r.name;
    SignalQueue back = restored_from(c);
    EXPECT_TRUE(same(back.capture(), c)) << r.name;
    for (SignalQueue* q : {&live, &early, &back}) {
      q->expire_and_escalate(200);
      EXPECT_EQ(summaries(q->entries_in_release_order()), (std::vector<std::string>{"one", "two", "summary"}))
          << r.name;
    }
  }
}

// ---- differential check against a literal model: full rebuilds, every step as written ----

struct Model {
  std::uint64_t max;
  std::optional<std::uint64_t> ttl;
  bool esc;
  std::vector<QueuedSignal> heap;
  std::vector<std::string> order;  // remembered keys, oldest first

  void push(QueuedSignal e) {
    heap.push_back(std::move(e));
    std::size_t i = heap.size() - 1;
    while (i > 0 && comes_before(heap[i], heap[(i - 1) / 2])) {
      std::swap(heap[i], heap[(i - 1) / 2]);
      i = (i - 1) / 2;
    }
  }
  std::optional<QueuedSignal> pop() {
    if (heap.empty()) return std::nullopt;
    QueuedSignal top = heap[0];
    QueuedSignal last = heap.back();
    heap.pop_back();
    if (heap.empty()) return top;
    std::size_t hole = 0;
    while (2 * hole + 1 < heap.size()) {
      std::size_t l = 2 * hole + 1, r = l + 1;
      std::size_t c = r < heap.size() && !comes_before(heap[l], heap[r]) ? r : l;
      heap[hole] = heap[c];
      hole = c;
    }
    heap[hole] = last;
    while (hole > 0 && comes_before(heap[hole], heap[(hole - 1) / 2])) {
      std::swap(heap[hole], heap[(hole - 1) / 2]);
      hole = (hole - 1) / 2;
    }
    return top;
  }
  void rebuild() {
    auto old = heap;
    heap.clear();
    for (auto& e : old) push(e);
  }
  bool seen(const std::string& k) const { return std::find(order.begin(), order.end(), k) != order.end(); }
  void remember(const std::string& k) {
    if (order.size() == 256) order.erase(order.begin());
    order.push_back(k);
  }
  void forget(const std::string& k) { std::erase(order, k); }
  std::vector<std::string> expire(std::uint64_t now) {
    std::vector<QueuedSignal> gone;
    if (ttl) {
      auto old = heap;
      heap.clear();
      for (auto& e : old) {
        std::uint64_t lim = e.arrival_ms > UINT64_MAX - *ttl ? UINT64_MAX : e.arrival_ms + *ttl;
        // Neither an arrival nor an arrival_seq: never expires.
        if ((e.arrival_ms != 0 || e.arrival_seq != 0) && now >= lim) gone.push_back(e); else push(e);
      }
    }
    if (esc) {
      auto old = heap;
      heap.clear();
      for (auto& e : old) {
        if (e.signal.deadline_ms && now >= *e.signal.deadline_ms && !e.deadline_escalated) {
          e.signal.urgency = escalated(e.signal.urgency);
          e.priority = e.signal.urgency;
          e.deadline_escalated = true;
        }
        push(e);
      }
    }
    std::vector<std::string> ids;
    for (auto& e : gone) {
      for (auto& k : e.dedupe_keys) forget(k);
      ids.push_back(e.signal.id);
    }
    return ids;
  }
  SignalIngestOutcome ingest(RuntimeSignal s, LifecycleCode code, std::uint64_t now, std::uint64_t seq = 0) {
    SignalIngestOutcome out;
    out.expired = expire(now);
    if (s.dedupe_key && seen(*s.dedupe_key)) return out;
    bool mark = false;
    if (esc && s.deadline_ms && now >= *s.deadline_ms) { s.urgency = escalated(s.urgency); mark = true; }
    if (code >= 9) {
      std::optional<D> d;
      if (s.urgency == U::Low) d = D::Observe;
      else if (code == 11) d = D::Run;
      else if (s.urgency == U::High) d = (code >= 12) ? D::Interrupt : D::Run;
      else if (s.urgency == U::Critical) d = (code >= 12) ? D::InterruptNow : D::Run;
      if (d) {
        if (s.dedupe_key) remember(*s.dedupe_key);
        out.disposition = *d;
        return out;
      }
    }
    std::vector<QueuedSignal> displaced;  // every entry with the displaced id
    QueuedSignal fresh;
    fresh.signal = s;
    if (s.dedupe_key) fresh.dedupe_keys.push_back(*s.dedupe_key);
    fresh.arrival_ms = s.timestamp_ms;
    fresh.arrival_seq = seq;
    fresh.deadline_escalated = mark;
    fresh.priority = s.urgency;
    std::optional<std::size_t> found;
    if (s.coalesce_key && !heap.empty()) {
      for (std::size_t i = 0; i < heap.size() && !found; ++i) if (heap[i].signal.coalesce_key == s.coalesce_key) found = i;
    }
    if (found) {
      const std::string id = heap[*found].signal.id;
      for (auto& e : heap) {
        if (e.signal.id != id) continue;
        std::uint64_t sum = std::uint64_t{std::max(1u, e.signal.coalesced_count)} + std::max(1u, s.coalesced_count);
        e.signal.coalesced_count = static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, UINT32_MAX));
        e.signal.urgency = std::max(e.signal.urgency, s.urgency);
        e.priority = e.signal.urgency;
        if (e.signal.deadline_ms && s.deadline_ms) e.signal.deadline_ms = std::min(*e.signal.deadline_ms, *s.deadline_ms);
        else if (!e.signal.deadline_ms) e.signal.deadline_ms = s.deadline_ms;
        e.deadline_escalated = e.deadline_escalated || mark;
        if (s.dedupe_key && std::find(e.dedupe_keys.begin(), e.dedupe_keys.end(), *s.dedupe_key) == e.dedupe_keys.end())
          e.dedupe_keys.push_back(*s.dedupe_key);
      }
      rebuild();
    } else if (heap.size() < max) {
      push(fresh);
    } else {
      if (heap.empty()) { out.disposition = D::Dropped; return out; }
      U m = U::Critical;
      for (auto& e : heap) m = std::min(m, e.priority);
      if (s.urgency <= m) { out.disposition = D::Dropped; return out; }
      std::optional<std::size_t> c;
      for (std::size_t i = 0; i < heap.size(); ++i) {
        if (heap[i].priority != m) continue;
        const QueuedSignal& e = heap[i];
        if (!c || e.arrival_ms > heap[*c].arrival_ms ||
            (e.arrival_ms == heap[*c].arrival_ms &&
             (e.arrival_seq > heap[*c].arrival_seq ||
              (e.arrival_seq == heap[*c].arrival_seq && e.signal.id >= heap[*c].signal.id))))
          c = i;
      }
      const std::string id = heap[*c].signal.id;
      auto old = heap;
      heap.clear();
      for (auto& e : old) {
        if (e.signal.id == id) displaced.push_back(e); else push(e);
      }
      push(fresh);
      out.displaced = id;
    }
    out.disposition = D::Queue;
    for (auto& e : displaced)
      for (auto& k : e.dedupe_keys) forget(k);
    if (s.dedupe_key) remember(*s.dedupe_key);
    return out;
  }
};

// The shape of one run of random traffic: queue bounds, how many ids and coalesce keys the
// signals draw from, how long each round runs and how often the queue is popped.
struct Traffic {
  std::uint64_t seed;
  int rounds;
  int steps;
  std::uint64_t max_bound;  // queue_max is drawn below it
  std::uint64_t ids;
  std::uint64_t coalesce_keys;
  std::uint64_t ttl_bound;  // the time-to-live, when there is one, is drawn below it
  bool pops;                // else the draw that pops ingests
  bool direct_pushes;       // entries also come in ready-made, as a restore or adoption brings them
};

void run_against_model(const Traffic& t) {
  std::mt19937_64 rng(t.seed);
  auto pick = [&](std::uint64_t n) { return static_cast<std::uint64_t>(rng() % n); };
  for (int round = 0; round < t.rounds; ++round) {
    const std::uint64_t max = pick(t.max_bound);
    const std::optional<std::uint64_t> ttl = pick(3) == 0 ? std::nullopt : std::optional<std::uint64_t>(pick(t.ttl_bound));
    const bool esc = pick(2) == 1;
    SignalQueue q(max, ttl, esc);
    Model m{max, ttl, esc, {}, {}};
    std::uint64_t now = 0;
    for (int step = 0; step < t.steps; ++step) {
      const std::uint64_t op = pick(10);
      if (op < 7 || (op == 8 && !t.pops)) {
        Sig s("id" + std::to_string(pick(t.ids)), static_cast<U>(pick(4)), pick(4) == 0 ? 0 : now - pick(std::min<std::uint64_t>(now + 1, 20)));
        if (pick(2)) s.dedupe("k" + std::to_string(pick(300)));
        if (pick(3) == 0) s.coalesce("c" + std::to_string(pick(t.coalesce_keys)));
        if (pick(3) == 0) s.deadline(now + pick(30) - 10 + (now < 10 ? 10 : 0));
        s.count(static_cast<std::uint32_t>(pick(3)));
        const LifecycleCode code = static_cast<LifecycleCode>(pick(3) == 0 ? pick(9) : 9 + pick(5));
        const std::uint64_t seq = pick(3) == 0 ? 0 : pick(4);  // ties on arrival and input alike
        const auto a = q.ingest(s, now, seq, [code](U) { return code; });
        const auto b = m.ingest(s, code, now, seq);
        ASSERT_EQ(a.disposition, b.disposition) << round << "/" << step;
        ASSERT_EQ(a.expired, b.expired) << round << "/" << step;
        ASSERT_EQ(a.displaced, b.displaced) << round << "/" << step;
      } else if (op == 7) {
        ASSERT_EQ(q.expire_and_escalate(now), m.expire(now)) << round << "/" << step;
      } else if (op == 8) {
        const auto a = q.pop();
        const auto b = m.pop();
        ASSERT_EQ(a.has_value(), b.has_value());
        if (a) {
          ASSERT_EQ(a->signal.id, b->signal.id);
          ASSERT_EQ(a->signal.coalesced_count, b->signal.coalesced_count);
          ASSERT_EQ(a->dedupe_keys, b->dedupe_keys);
        }
      } else if (const std::uint64_t r = pick(4); r == 0) {
        q.clear_dedupe();
        m.order.clear();
      } else if (t.direct_pushes && r == 1 && m.heap.size() < max) {
        // Several held entries may then share a coalesce key: the first in storage order wins.
        Sig s("id" + std::to_string(pick(t.ids)), static_cast<U>(pick(4)), now);
        s.coalesce("c" + std::to_string(pick(t.coalesce_keys)));
        if (pick(2)) s.deadline(now + pick(30));
        QueuedSignal e = QueuedSignal::restored(s, {}, false, pick(3));
        e.restored_place = static_cast<std::uint32_t>(pick(4));  // settles ties on everything else
        q.push(e);
        m.push(e);
      }
      ASSERT_EQ(q.entries().size(), m.heap.size());
      for (std::size_t i = 0; i < m.heap.size(); ++i) {
        ASSERT_EQ(q.entries()[i].signal.id, m.heap[i].signal.id) << round << "/" << step << " at " << i;
        ASSERT_EQ(q.entries()[i].priority, m.heap[i].priority);
        ASSERT_EQ(q.entries()[i].signal.deadline_ms, m.heap[i].signal.deadline_ms);
        ASSERT_EQ(q.entries()[i].deadline_escalated, m.heap[i].deadline_escalated);
      }
      ASSERT_EQ(keys(q), m.order) << round << "/" << step;
      now += pick(6);
    }
    // The release order, and a queue restored from it, agree with the model's.
    Model drained = m;
    std::vector<QueuedSignal> released;
    while (auto e = drained.pop()) released.push_back(*e);
    ASSERT_EQ(q.entries_in_release_order(), released) << round;
    SignalQueue back(max, ttl, esc);
    ASSERT_TRUE(back.restore(released, keys(q)).ok());
    Model rebuilt{max, ttl, esc, {}, m.order};
    for (const auto& e : released) rebuilt.push(e);
    ASSERT_EQ(back.entries().size(), rebuilt.heap.size());
    for (std::size_t i = 0; i < rebuilt.heap.size(); ++i) ASSERT_EQ(back.entries()[i], rebuilt.heap[i]) << round;
    // With its storage order the restored heap is the live one, place for place.
    SignalQueue exact(max, ttl, esc);
    const SignalQueue::Captured captured = q.capture();
    ASSERT_EQ(captured.entries, released) << round;
    ASSERT_TRUE(exact.restore(captured.entries, keys(q), captured.storage_order, captured.restored_places).ok())
        << round;
    ASSERT_TRUE(exact == q) << round;
    // And it goes on as the live one: past every deadline, entries that tie but for their
    // restored places leave in the same order.
    SignalQueue live = q;
    ASSERT_EQ(exact.expire_and_escalate(now + 1000), live.expire_and_escalate(now + 1000)) << round;
    ASSERT_EQ(exact.entries_in_release_order(), live.entries_in_release_order()) << round;
    ASSERT_TRUE(exact == live) << round;
  }
}

TEST(SignalQueue, MatchesTheLiteralModelOnRandomTraffic) {
  run_against_model({.seed = 20240611, .rounds = 300, .steps = 120, .max_bound = 7, .ids = 12, .coalesce_keys = 3,
                     .ttl_bound = 40, .pops = true, .direct_pushes = false});
}

// Long queues: many coalesce keys held at once, displacement deep in a full heap, entries
// tied on arrival, a few ids shared by several entries.
TEST(SignalQueue, MatchesTheLiteralModelOnLongQueues) {
  run_against_model({.seed = 7, .rounds = 40, .steps = 600, .max_bound = 150, .ids = 400, .coalesce_keys = 60,
                     .ttl_bound = 4000, .pops = false, .direct_pushes = true});
  run_against_model({.seed = 8, .rounds = 40, .steps = 600, .max_bound = 150, .ids = 60, .coalesce_keys = 200,
                     .ttl_bound = 4000, .pops = true, .direct_pushes = true});
}

// One entry taken out of a long heap, from every depth: the time-to-live takes the entries
// out one at a time in an order unrelated to their places (inner places, whose removal
// shifts a whole subtree's parents, as well as leaves), and a full queue of low entries
// displaced one at a time by normal ones takes them from the leaves. Storage order is
// compared with the literal model after every step.
TEST(SignalQueue, OneEntryTakenOutAnywhereMatchesTheLiteralModel) {
  constexpr std::uint64_t kN = 300;
  for (const std::uint64_t seed : {1u, 2u, 3u}) {
    std::mt19937_64 rng(seed);
    std::vector<std::uint64_t> arrivals(kN);
    for (std::uint64_t i = 0; i < kN; ++i) arrivals[i] = i + 1;
    std::shuffle(arrivals.begin(), arrivals.end(), rng);
    constexpr std::uint64_t kTtl = 1000;
    SignalQueue q(kN, kTtl, false);
    Model m{kN, kTtl, false, {}, {}};
    for (std::uint64_t i = 0; i < kN; ++i) {
      const QueuedSignal e =
          QueuedSignal::restored(Sig("e" + std::to_string(i), static_cast<U>(rng() % 4), arrivals[i]), {}, false);
      q.push(e);
      m.push(e);
    }
    for (std::uint64_t t = 1; t <= kN; ++t) {
      ASSERT_EQ(q.expire_and_escalate(t + kTtl), m.expire(t + kTtl)) << seed << " at " << t;
      ASSERT_EQ(storage_ids(q), [&] {
        std::vector<std::string> ids;
        for (const auto& e : m.heap) ids.push_back(e.signal.id);
        return ids;
      }()) << seed << " at " << t;
    }
  }
  SignalQueue q(kN, std::nullopt, false);
  Model m{kN, std::nullopt, false, {}, {}};
  for (std::uint64_t i = 0; i < 2 * kN; ++i) {
    const Sig s("s" + std::to_string(i), i < kN ? U::Low : U::Normal, i);
    const auto a = q.ingest(s, kDone, i);
    const auto b = m.ingest(s, kDone, i);
    ASSERT_EQ(a.disposition, b.disposition) << i;
    ASSERT_EQ(a.displaced, b.displaced) << i;
    ASSERT_EQ(q.entries().size(), m.heap.size());
    for (std::size_t j = 0; j < m.heap.size(); ++j) ASSERT_EQ(q.entries()[j].signal.id, m.heap[j].signal.id) << i;
  }
}

// Entries raised in place, one or many at a time, in a long heap: merges of more urgent
// signals into entries with distinct coalesce keys (a few ids held twice, so one merge
// raises two entries), and deadlines that pass for several entries at once. Storage order
// is compared with the literal model after every step.
TEST(SignalQueue, EntriesRaisedInPlaceMatchTheLiteralModel) {
  constexpr std::uint64_t kN = 300;
  auto same_storage = [](const SignalQueue& q, const Model& m) {
    std::vector<std::string> want;
    for (const auto& e : m.heap) want.push_back(e.signal.id);
    return storage_ids(q) == want;
  };
  for (const std::uint64_t seed : {1u, 2u}) {
    std::mt19937_64 rng(seed);
    SignalQueue q(kN, std::nullopt, true);
    Model m{kN, std::nullopt, true, {}, {}};
    for (std::uint64_t i = 0; i < kN; ++i) {
      Sig s("e" + std::to_string(i % 280), static_cast<U>(rng() % 2), 1 + rng() % 50);
      s.coalesce("c" + std::to_string(i));
      if (rng() % 2) s.deadline(100 + rng() % 200);
      const auto a = q.ingest(s, kDone, 0);
      ASSERT_EQ(a.disposition, m.ingest(s, kDone, 0).disposition) << seed << " push " << i;
      ASSERT_TRUE(same_storage(q, m)) << seed << " push " << i;
    }
    for (std::uint64_t i = 0; i < kN; ++i) {
      Sig s("m" + std::to_string(i), static_cast<U>(rng() % 4), 60);
      s.coalesce("c" + std::to_string(rng() % kN));
      const std::uint64_t now = 60 + i;  // deadlines from 100 on pass one or a few at a time
      const auto a = q.ingest(s, kDone, now);
      ASSERT_EQ(a.disposition, m.ingest(s, kDone, now).disposition) << seed << " merge " << i;
      ASSERT_TRUE(same_storage(q, m)) << seed << " merge " << i;
    }
  }
}

}  // namespace
}  // namespace kernel::signals
