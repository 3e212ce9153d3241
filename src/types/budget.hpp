// Resource budgets and scheduling factors a workflow node may request in its metadata,
// and the refusals of a node whose metadata entries do not decode.
#pragma once

#include <cstdint>
#include <optional>

#include "json/decode.hpp"
#include "wire/branded.hpp"
#include "wire/errors.hpp"

namespace kernel::types {

// Every limit is optional; an absent one states no value.
struct ResourceBudget {
  std::optional<std::uint64_t> tokens;
  std::optional<std::uint64_t> cost_microunits;
  std::optional<std::uint32_t> turns;
  std::optional<std::uint64_t> wall_ms;
  std::optional<std::uint32_t> child_tasks;
  std::optional<std::uint32_t> concurrent_children;
  std::optional<std::uint64_t> tool_calls;
  std::optional<std::uint64_t> memory_writes;
  std::optional<std::uint64_t> object_bytes;
  bool operator==(const ResourceBudget&) const = default;

  static json::Res<ResourceBudget> from_value(const json::Node& n);
};

struct SchedulingFactors {
  std::uint64_t deadline_urgency = 0;
  std::uint64_t process_priority = 0;
  std::uint64_t resource_pressure = 0;
  std::uint64_t budget_pressure = 0;
  bool operator==(const SchedulingFactors&) const = default;

  static json::Res<SchedulingFactors> from_value(const json::Node& n);
};

const json::RecordMeta& describe(json::Tag<ResourceBudget>);
const json::RecordMeta& describe(json::Tag<SchedulingFactors>);

// invalid_config: "workflow node NodeId(\"…\") metadata.<entry> is malformed: <error>".
wire::KernelError requested_capabilities_error(const wire::NodeId& node, const json::Error& e);
wire::KernelError requested_budget_error(const wire::NodeId& node, const json::Error& e);
wire::KernelError scheduling_factors_error(const wire::NodeId& node, const json::Error& e);

}  // namespace kernel::types
