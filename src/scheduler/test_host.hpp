// Test support: a semantic kernel with a host that plays the driver's part (one drive per
// input with a fresh effect counter, the driver state kept between inputs), and builders
// of the messages and results a script feeds it.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "config/resolved.hpp"
#include "json/reader.hpp"
#include "scheduler/agent.hpp"

namespace kernel::scheduler::testing {

// The baseline configuration with every effect kind supported.
inline config::ResolvedOperationConfig full_support_config() {
  config::ResolvedOperationConfig c = config::baseline_config();
  for (int i = 0; i < 10; ++i) c.host_effect_support.supported.push_back(static_cast<wire::HostEffectKind>(i));
  return c;
}

template <class B>
B brand(std::string_view text) {
  return B(B::make(text).value());
}

struct Host {
  config::ResolvedOperationConfig config = full_support_config();
  SemanticKernel k = SemanticKernel::from_config(config);
  DriveState state;
  std::uint64_t step_seq = 0;
  std::string operation_id = "op-1";

  // One drive at the next step number, the counter starting at `seq`.
  base::Result<DriveOutcome, wire::KernelError> try_drive(KernelAction action, std::uint32_t& seq,
                                                          bool check_workflow_completion = false) {
    ++step_seq;
    input::NormalizedInput in;
    in.operation_id = brand<wire::OperationId>(operation_id);
    in.input_id = brand<wire::InputId>("in-" + std::to_string(step_seq));
    DriveContext ctx{in, config, step_seq, state, nullptr, nullptr};
    return drive_semantic_kernel(&k, ctx, std::move(action), check_workflow_completion, seq);
  }

  DriveOutcome drive(KernelAction action) {
    std::uint32_t seq = 0;
    auto r = try_drive(std::move(action), seq);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
    return std::move(r).value();
  }

  static const effects::KernelEffect& only_effect(const DriveOutcome& o) {
    const auto& list = std::get<std::vector<effects::KernelEffect>>(o.v);
    EXPECT_EQ(list.size(), 1u);
    return list.front();
  }
};

inline types::CoreMessage assistant(std::string text, std::vector<types::ToolCall> calls = {}) {
  types::CoreMessage m;
  m.role = types::MessageRole::Assistant;
  m.content.v = std::move(text);
  m.tool_calls = std::move(calls);
  return m;
}

inline types::ToolCall call(std::string id, std::string name, std::string_view arguments = "{\"q\":1}") {
  json::Arena a;
  return types::ToolCall{std::move(id), std::move(name), json::Json::copy_of(json::parse(arguments, a).value())};
}

inline ToolOutcome outcome(std::string call_id, std::string text, bool error = false) {
  ToolOutcome o;
  o.content.v = std::move(text);
  o.call_id = std::move(call_id);
  o.is_error = error;
  return o;
}

// The observations of type T the last step recorded.
template <class T>
std::vector<T> notes_of(const SemanticKernel& k) {
  std::vector<T> out;
  for (const auto& n : k.notes)
    if (const auto* o = std::get_if<T>(&n.v)) out.push_back(*o);
  return out;
}

}  // namespace kernel::scheduler::testing
