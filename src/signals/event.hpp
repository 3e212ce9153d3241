// External events: what a `deliver_external_event` input carries. An event is a signal
// delivery (one logical signal addressed to the operation or to one of its tasks) or the
// completion of a child task's attempt. Decoding checks the JSON form only; that a
// delivery's attempt is at least 1 and that a task target names a live task are the
// driver's checks when it applies the event.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "control/syscall.hpp"
#include "json/decode.hpp"
#include "signals/signal.hpp"
#include "wire/branded.hpp"
#include "wire/numeric.hpp"

namespace kernel::signals {

// ---- signal delivery ----

struct OperationTarget {
  bool operator==(const OperationTarget&) const = default;
};
struct TaskTarget {
  wire::TaskId task_id;
  bool operator==(const TaskTarget&) const = default;
};
// Tag "kind": "operation" | "task".
struct SignalTarget {
  std::variant<OperationTarget, TaskTarget> v;
  bool operator==(const SignalTarget&) const = default;
};

struct LogicalSignal {
  wire::SignalId signal_id;
  std::optional<SignalSource> source;    // none: the driver takes custom
  SignalTarget target;                   // the operation when absent; null is refused
  std::optional<SignalUrgency> urgency;  // none: the driver takes normal
  wire::BoundedJson payload;             // JSON null when absent
  std::optional<std::uint64_t> source_timestamp_ms;
  std::optional<std::string> dedupe_key;
  std::optional<std::uint64_t> escalate_after_ms;
  bool operator==(const LogicalSignal&) const = default;
};

struct DeliverSignal {
  wire::DeliveryId delivery_id;
  std::uint32_t attempt = 0;  // counted from 1; 0 decodes and the driver refuses it
  LogicalSignal signal;
  bool operator==(const DeliverSignal&) const = default;
};

// ---- child completion ----

enum class ChildStatus : std::uint8_t { Completed = 0, Failed = 1, Cancelled = 2 };

struct UsageFacts {
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::optional<std::uint64_t> total_tokens;
  std::optional<std::uint32_t> turns;
  bool operator==(const UsageFacts&) const = default;
};

struct ChildResult {
  ChildStatus status = ChildStatus::Completed;
  std::optional<std::string> output;
  std::optional<std::string> error;
  std::optional<UsageFacts> usage;
  std::optional<double> score;
  bool operator==(const ChildResult&) const = default;
};

struct ChildCompleted {
  wire::TaskId task_id;
  wire::AttemptId attempt_id;
  ChildResult result;
  std::vector<control::SyscallRequest> parent_requests;  // in the order given
  bool operator==(const ChildCompleted&) const = default;
};

// ---- the event ----

// Tag "kind": "deliver_signal" | "child_completed".
struct ExternalEvent {
  std::variant<DeliverSignal, ChildCompleted> v;
  bool operator==(const ExternalEvent&) const = default;

  static json::Res<ExternalEvent> from_content(const json::Node& n);
};

// The payload of a `deliver_external_event` input.
struct DeliverExternalEvent {
  ExternalEvent event;
  bool operator==(const DeliverExternalEvent&) const = default;

  static json::Res<DeliverExternalEvent> from_content(const json::Node& n);
};

// The strict wire forms of the signal enumerations: the exact name, or a one-member
// object naming it. (The router's lenient reading of host words is separate.)
const json::RecordMeta& describe(json::Tag<OperationTarget>);
const json::RecordMeta& describe(json::Tag<TaskTarget>);
const json::TaggedMeta& describe(json::Tag<SignalTarget>);
const json::RecordMeta& describe(json::Tag<LogicalSignal>);
const json::RecordMeta& describe(json::Tag<DeliverSignal>);
const json::UnitsMeta& describe(json::Tag<ChildStatus>);
const json::RecordMeta& describe(json::Tag<UsageFacts>);
const json::RecordMeta& describe(json::Tag<ChildResult>);
const json::RecordMeta& describe(json::Tag<ChildCompleted>);
const json::TaggedMeta& describe(json::Tag<ExternalEvent>);
const json::RecordMeta& describe(json::Tag<DeliverExternalEvent>);

// The status a name gives, or "unknown variant `{}`, expected one of `completed`, `failed`, `cancelled`".
json::Res<ChildStatus> child_status_from_str(std::string_view name);
// A JSON array of syscall requests, each read by the syscall-request decoder.
json::Res<std::vector<control::SyscallRequest>> parent_requests_from_content(const json::Node& n);

}  // namespace kernel::signals
