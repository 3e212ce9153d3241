// Conversions from live message content to the forms checkpoints store: the inline
// body, durable blocks, durable tool results, and byte-bounded texts.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "types/content.hpp"
#include "types/durable.hpp"
#include "types/message.hpp"

namespace kernel::types {

struct InlineMessageBody {
  std::string text;  // text parts and the tool output, in part order
  std::optional<std::string> tool_call_id;
  bool is_error = false;
  bool operator==(const InlineMessageBody&) const = default;

  // None when the content holds media, durable content or more than one tool result.
  static std::optional<InlineMessageBody> from_content(const Content& content);
};

struct DurableToolResult {
  std::string call_id;
  bool is_error = false;
  std::vector<DurableContentBlock> blocks;
  bool operator==(const DurableToolResult&) const = default;

  // The durable content's blocks when given, otherwise one text block with the output.
  static DurableToolResult from_tool_output(std::string_view call_id, std::string_view output, bool is_error,
                                            const DurableContent* durable_content);
};

// The refusal of `DurableContent::from_content_parts` for a tool-result part.
inline constexpr std::string_view kEmbeddedToolResult =
    "a structured message cannot embed a tool result; durable tool results use their separate envelope";

// The longest prefix of at most `max_bytes` bytes that ends on a character boundary.
std::string truncate_utf8(std::string_view text, std::size_t max_bytes);

// {call_id, is_error, blocks}; unknown keys refused.
const json::RecordMeta& describe(json::Tag<DurableToolResult>);

}  // namespace kernel::types
