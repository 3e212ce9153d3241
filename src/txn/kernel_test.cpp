#include "txn/kernel.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kernel::txn {
namespace {

std::string envelope(int n, const std::string& payload) {
  return R"({"operation_id":"op","input_id":"i)" + std::to_string(n) + R"(","observed_at_ms":")" + std::to_string(n) +
         R"(","input":)" + payload + "}";
}

std::string configure(const std::string& tail_bounds) {
  return envelope(1, R"({"kind":"configure_operation","config":{"host_effect_support":{"supported":["call_provider"]},)"
                     R"("recovery_policy":{"tail_bounds":)" +
                         tail_bounds + "}}}");
}

const std::string kStart = envelope(2, R"({"kind":"start_operation","entry":{"kind":"agent","task":{"goal":"g"}},"initial_context":{}})");

std::string update(int n, const std::string& directive) {
  return envelope(n, R"({"kind":"host_control","command":{"kind":"update_task","update":{"directives":[")" + directive +
                         R"("]}}})");
}

// Prepares and commits, returning the record's byte count.
std::size_t commit(CanonicalKernel& k, const std::string& input) {
  auto p = k.prepare(input);
  EXPECT_EQ(p.status, PrepareOutcome::Status::Prepared) << (p.fault ? p.fault->message : "");
  auto c = k.commit(*p.prepare_token, *p.record_digest);
  EXPECT_TRUE(c.ok());
  return p.record_bytes->size();
}

// Everything but the prepare counter, which never rewinds.
void expect_same_state(const CanonicalKernel& k, const CanonicalKernel& before) {
  EXPECT_TRUE(k.driver() == before.driver());
  KernelLedger ledger = k.ledger();
  ledger.prepare_count = before.ledger().prepare_count;
  EXPECT_TRUE(ledger == before.ledger());
}

const std::string kWideBounds =
    R"({"soft_records":"512","hard_records":"2048","soft_bytes":"4194304","hard_bytes":"16777216"})";

// The restore point is taken anew for each step: a step that is aborted or refused after
// planning goes back to the state committed just before it, not to an older one, even
// when other steps were committed, refused or aborted in between.
TEST(RestorePoint, AbortAndLateRefusalReturnToTheLastCommittedState) {
  CanonicalKernel k;
  commit(k, configure(kWideBounds));
  commit(k, kStart);
  commit(k, update(3, "first"));
  const CanonicalKernel before = k;

  // Aborted; a prepare refused while the candidate is outstanding does not move the
  // restore point.
  auto p = k.prepare(update(4, "second"));
  ASSERT_EQ(p.status, PrepareOutcome::Status::Prepared);
  EXPECT_FALSE(k.driver() == before.driver());
  EXPECT_EQ(k.prepare(update(5, "third")).fault->code, wire::KernelErrorCode::TransactionConflict);
  ASSERT_TRUE(k.abort(*p.prepare_token).ok());
  expect_same_state(k, before);

  // Aborted again after a refused input, then the same input committed: the state moves on.
  auto q = k.prepare(update(4, "second"));
  ASSERT_TRUE(k.abort(*q.prepare_token).ok());
  expect_same_state(k, before);
  commit(k, update(4, "second"));
  const CanonicalKernel after = k;
  auto r = k.prepare(update(5, "third"));
  ASSERT_TRUE(k.abort(*r.prepare_token).ok());
  expect_same_state(k, after);
}

// Between steps the restore point is a copy of the Driver; a state put in place by a
// restore replaces that copy too, so an abort returns to the restored state.
TEST(RestorePoint, AbortAfterAStateWasReplacedReturnsToTheReplacedState) {
  CanonicalKernel k;
  commit(k, configure(kWideBounds));
  commit(k, kStart);
  commit(k, update(3, "first"));
  CanonicalKernel other;
  commit(other, configure(kWideBounds));
  commit(other, kStart);
  commit(other, update(3, "elsewhere"));
  ASSERT_FALSE(k.driver() == other.driver());

  k.replace_state(other.ledger(), other.driver());
  const CanonicalKernel before = k;
  auto p = k.prepare(update(4, "second"));
  ASSERT_EQ(p.status, PrepareOutcome::Status::Prepared) << (p.fault ? p.fault->message : "");
  ASSERT_TRUE(k.abort(*p.prepare_token).ok());
  expect_same_state(k, before);
  EXPECT_TRUE(k.driver() == other.driver());
}

TEST(RestorePoint, RefusalAfterPlanningChangesNothing) {
  // Measure the records, then bound the tail's bytes so the fourth record no longer fits:
  // it is refused only after the step was planned. The third is long enough for the bound
  // to be one the configuration admits.
  const std::string first(70000, 'f');
  std::size_t bytes = 0;
  {
    CanonicalKernel probe;
    bytes += commit(probe, configure(kWideBounds));
    bytes += commit(probe, kStart);
    bytes += commit(probe, update(3, first));
  }
  // The configure record grows with the bound's digits; leave room for that.
  const std::string hard = std::to_string(bytes + 40);
  CanonicalKernel k;
  commit(k, configure(R"({"soft_records":"512","hard_records":"2048","soft_bytes":")" + hard +
                      R"(","hard_bytes":")" + hard + R"("})"));
  commit(k, kStart);
  commit(k, update(3, first));
  const CanonicalKernel before = k;
  auto p = k.prepare(update(4, "second"));
  ASSERT_EQ(p.status, PrepareOutcome::Status::Rejected);
  EXPECT_EQ(p.fault->code, wire::KernelErrorCode::CheckpointRequired) << p.fault->message;
  EXPECT_TRUE(k == before);
}

}  // namespace
}  // namespace kernel::txn
