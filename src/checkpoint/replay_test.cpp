#include "checkpoint/replay.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kernel::checkpoint {
namespace {

using wire::ChainError;
using wire::Digest;
using wire::KernelRecord;

KernelRecord record(std::string op, std::uint64_t step, std::optional<Digest> previous, std::string input = "x") {
  return wire::seal_record(*wire::OperationId::make(op), *wire::InputId::make("in-" + std::to_string(step)), step,
                           std::move(previous), std::move(input), Digest::of_bytes("step"))
      .record;
}

std::string outcome(const KernelRecord& r, const KernelRecord* predecessor) {
  auto c = check_record_link(r, predecessor);
  if (c.ok()) return "ok";
  return std::string(wire::chain_error_kind_name(c.error().kind)) + ": " + c.error().message;
}

// The chain rules for a record that names a predecessor, in the order they are checked.
TEST(RecordLink, SuccessorRules) {
  const KernelRecord p3 = record("op", 3, Digest::of_bytes("p2"));
  const KernelRecord other = record("other", 3, Digest::of_bytes("p2"));
  const KernelRecord top = record("op", UINT64_MAX, Digest::of_bytes("p"));
  const Digest wrong = Digest::of_bytes("elsewhere");
  struct Case {
    const char* name;
    KernelRecord r;
    const KernelRecord* predecessor;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"follows", record("op", 4, p3.record_digest), &p3, "ok"},
      {"no head", record("op", 4, p3.record_digest), nullptr,
       "ChainBroken: record op step 4 expects head " + p3.record_digest.str() + ", but the operation has no head"},
      // The operation rule comes before the digest rule.
      {"other operation", record("op", 4, wrong), &other, "ChainBroken: record belongs to operation op, its predecessor to other"},
      {"wrong head", record("op", 4, wrong), &p3,
       "ChainBroken: record op step 4 expects head " + wrong.str() + ", but the head is " + p3.record_digest.str()},
      {"skips a step", record("op", 5, p3.record_digest), &p3, "ChainBroken: record op is step 5, but its predecessor is step 3"},
      {"repeats a step", record("op", 3, p3.record_digest), &p3, "ChainBroken: record op is step 3, but its predecessor is step 3"},
      {"after the last step", record("op", 0, top.record_digest), &top,
       "ChainBroken: record op is step 0, but its predecessor is step 18446744073709551615"},
      {"genesis after a head", record("op", 0, std::nullopt), &p3,
       "ChainBroken: record op step 0 claims to be a genesis, but the operation head is " + p3.record_digest.str()},
      {"genesis not at step 0", record("op", 2, std::nullopt), nullptr, "ChainBroken: a genesis record is step 0, got step 2"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.r, c.predecessor), c.expected) << c.name;
}

// The record's own digests are checked before any chain rule.
TEST(RecordLink, SelfCheckFirst) {
  const KernelRecord p3 = record("op", 3, Digest::of_bytes("p2"));
  KernelRecord r = record("op", 9, Digest::of_bytes("elsewhere"));
  r.canonical_input = "y";
  EXPECT_EQ(outcome(r, &p3).rfind("DigestMismatch: record op step 9: canonical input hashes to", 0), 0u)
      << outcome(r, &p3);
  // A genesis whose stored input is not a host input does not decode.
  EXPECT_EQ(outcome(record("op", 0, std::nullopt, "[]"), nullptr).rfind("NotCanonical: canonical input does not decode", 0),
            0u);
}

}  // namespace
}  // namespace kernel::checkpoint
