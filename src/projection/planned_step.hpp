// The planned step: the output of one kernel step, what it observed and either the
// effects the host must now execute or the operation's terminal. Its JSON text is what
// the host reads back; its canonical bytes are what the journal record's step digest is
// taken over, so equal steps always give identical bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "effects/effect.hpp"
#include "json/decode.hpp"
#include "projection/observation.hpp"
#include "projection/terminal.hpp"
#include "wire/errors.hpp"

namespace kernel::projection {

enum class RootKind : std::uint8_t { Agent = 0, Workflow = 1 };

struct AgentTurnFocus {
  std::string task_id;
  bool operator==(const AgentTurnFocus&) const = default;
};

struct WorkflowControllerFocus {
  std::string workflow_id;
  std::optional<std::string> parent_task_id;  // left out of both forms when absent
  bool operator==(const WorkflowControllerFocus&) const = default;
};

// Tag "kind": "agent_turn" | "workflow_controller".
struct ExecutionFocus {
  std::variant<AgentTurnFocus, WorkflowControllerFocus> v;
  bool operator==(const ExecutionFocus&) const = default;
};

struct EffectsDisposition {
  std::vector<effects::KernelEffect> effects;  // left out when empty
  bool operator==(const EffectsDisposition&) const = default;
};

struct TerminalDisposition {
  KernelTerminal terminal;
  bool operator==(const TerminalDisposition&) const = default;
};

// Tag "kind": "effects" | "terminal". A step carries effects or a terminal, never both.
struct StepDisposition {
  std::variant<EffectsDisposition, TerminalDisposition> v;
  bool operator==(const StepDisposition&) const = default;
};

struct PlannedStep {
  std::optional<RootKind> root_kind;               // left out when absent
  std::optional<ExecutionFocus> focus;             // left out when absent
  std::vector<KernelObservation> observations;     // left out when empty
  StepDisposition disposition;
  bool operator==(const PlannedStep&) const = default;

  // Reads a planned step's JSON text: an object with the four members or an array of
  // four elements in that order.
  static json::Res<PlannedStep> deserialize(std::string_view text);
};

// The JSON text the host receives (members in declaration order). With `splices`, the
// writers that copy kept buffers whole log them there; `room` is the length to reserve for
// the text at once.
std::string planned_step_json(const PlannedStep& step, json::SpliceLog* splices = nullptr, std::size_t room = 0);
// The canonical bytes the step digest is taken over; a refusal of the canonical writer
// is a not-canonical chain error.
base::Result<std::string, wire::ChainError> planned_step_canonical_bytes(const PlannedStep& step);

const json::UnitsMeta& describe(json::Tag<RootKind>);
const json::RecordMeta& describe(json::Tag<AgentTurnFocus>);
const json::RecordMeta& describe(json::Tag<WorkflowControllerFocus>);
const json::TaggedMeta& describe(json::Tag<ExecutionFocus>);
const json::RecordMeta& describe(json::Tag<EffectsDisposition>);
const json::RecordMeta& describe(json::Tag<TerminalDisposition>);
const json::TaggedMeta& describe(json::Tag<StepDisposition>);
const json::RecordMeta& describe(json::Tag<PlannedStep>);

}  // namespace kernel::projection
