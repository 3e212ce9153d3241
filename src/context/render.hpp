// Prompt rendering: the system and knowledge texts, the state turn (task-state block,
// queued notices, progress digest) and the history chosen newest first within the input
// budget, with one selection per history message and the overflow report.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "context/manager.hpp"
#include "context/measure.hpp"

namespace kernel::context {

enum class OverflowKind : std::uint8_t { FixedContext = 0, ProtectedTail = 1, None = 2 };

struct BudgetOverflow {
  OverflowKind kind = OverflowKind::None;
  std::uint32_t required_tokens = 0;
  std::uint32_t max_tokens = 0;
  bool operator==(const BudgetOverflow&) const = default;
};

struct HistorySelection {
  std::string_view reason;  // one of the fixed reason texts
  ContextSelectionAction action = ContextSelectionAction::Omit;
  bool operator==(const HistorySelection&) const = default;
};

// One turn of a rendered prompt: the history element itself when rendering left it as it
// is, else the copy rendering made of it, with the forms later stages write of that
// message (kept with the history element, so a later step writes none of them again).
struct RenderedTurn {
  std::shared_ptr<const CoreMessage> message;
  std::shared_ptr<MessageForms> forms;  // never null
  const CoreMessage& operator*() const { return *message; }
  const CoreMessage* operator->() const { return message.get(); }
  bool operator==(const RenderedTurn& o) const { return message == o.message || *message == *o.message; }
};

struct RenderedPrompt {
  std::string system_text;
  std::string system_stable;
  std::string system_knowledge;
  std::optional<CoreMessage> state_turn;
  std::vector<RenderedTurn> turns;
  std::optional<std::uint64_t> frozen_prefix_len;
  BudgetOverflow overflow;
  std::vector<HistorySelection> selections;  // one per history message
  std::uint32_t projected_tokens = 0;
  bool operator==(const RenderedPrompt&) const = default;
};

// A half-open range of history positions.
struct HistoryUnit {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool operator==(const HistoryUnit&) const = default;
};

inline constexpr std::string_view kNarrationCollapsed =
    "[earlier narration collapsed; tool call(s) preserved below — current progress is in the TASK STATE block]";
inline constexpr std::string_view kContextResumed = "[context resumed]";

std::string render_task_state_block(const ContextManager& manager);
// Renders within `input_budget`; never changes the manager's value (it remembers the
// render, and the forms of the messages it wrote, for the next call).
RenderedPrompt render_prompt(const ContextManager& manager, std::uint32_t input_budget);
// The first 160 bytes of a tool output and a notice naming read_result; an output that
// already ends with that notice for the same call id is returned unchanged.
std::string truncate_with_read_result_notice(std::string_view output, std::string_view call_id);
// The history turn grouping, oldest first.
std::vector<HistoryUnit> segment_history_units(const CowList<CoreMessage>& messages);

}  // namespace kernel::context
