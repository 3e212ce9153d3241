// Test fixture: real journals written by a kernel driven through prepare and commit.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "effects/effect.hpp"
#include "txn/kernel.hpp"
#include "wire/record.hpp"

namespace kernel::verify::testing_journal {

// Drives one operation "op"; each payload is sent as input "in-{n}". `next` may read the
// kernel to build the payload of the following input.
class Driven {
 public:
  bool send(const std::string& payload) {
    const int n = static_cast<int>(records.size());
    const std::string envelope = R"({"operation_id":"op","input_id":"in-)" + std::to_string(n) +
                                 R"(","observed_at_ms":")" + std::to_string(1000 + n) + R"(","input":)" + payload + "}";
    txn::PrepareOutcome p = kernel.prepare(envelope);
    EXPECT_EQ(p.status, txn::PrepareOutcome::Status::Prepared) << (p.fault ? p.fault->write_json() : "");
    if (p.status != txn::PrepareOutcome::Status::Prepared) return false;
    EXPECT_TRUE(kernel.commit(*p.prepare_token, *p.record_digest).ok());
    bytes.push_back(*p.record_bytes);
    auto decoded = wire::RecordProjection::decode(*p.record_bytes);
    EXPECT_TRUE(decoded.ok());
    records.push_back(decoded.value());
    return true;
  }
  const effects::KernelEffect* pending() const {
    const auto& pending = kernel.ledger().pending_effects;
    return pending.empty() ? nullptr : &pending.begin()->second;
  }

  txn::CanonicalKernel kernel;
  std::vector<wire::KernelRecord> records;
  std::vector<std::string> bytes;
};

// Configure, start an agent, the model's final answer: three records.
inline Driven agent_operation() {
  Driven d;
  d.send(R"({"kind":"configure_operation","config":{"host_effect_support":{"supported":["call_provider"]}}})");
  d.send(R"({"kind":"start_operation","entry":{"kind":"agent","task":{"goal":"Say hello."}},"initial_context":{}})");
  if (const effects::KernelEffect* e = d.pending())
    d.send(R"({"kind":"resolve_effect","effect_id":")" + e->effect_id.str() +
           R"(","outcome":{"status":"succeeded","result":{"kind":"provider","outcome":{"kind":"completed",)"
           R"("message":{"role":"assistant","content":"Hello."},"stop_reason":"end_turn"}}}})");
  return d;
}
inline std::vector<wire::KernelRecord> agent_journal() { return agent_operation().records; }

// Configure and start a one-node workflow, whose spawn is pending: two records. (The
// kernel does not apply a tasks_spawned outcome yet.)
inline Driven workflow_operation() {
  Driven d;
  d.send(R"({"kind":"configure_operation","config":{"host_effect_support":{"supported":["call_provider","spawn_tasks"]}}})");
  d.send(R"({"kind":"start_operation","entry":{"kind":"workflow","spec":{"name":"w","nodes":[{"node_id":"a","task":{"goal":"do a"}}]}},"initial_context":{}})");
  return d;
}
inline std::vector<wire::KernelRecord> workflow_journal() { return workflow_operation().records; }

}  // namespace kernel::verify::testing_journal
