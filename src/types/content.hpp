// Content parts: the pieces of a message's structured content (text, image, audio, or
// the result of one tool call).
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "json/decode.hpp"
#include "types/durable.hpp"

namespace kernel::types {

struct ContentPart {
  struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
  };
  struct Image {
    DurableSource source;
    std::optional<std::string> media_type;
    std::optional<std::string> detail;  // free text; "high" and "low" weigh differently downstream
    bool operator==(const Image&) const = default;
  };
  struct Audio {
    DurableSource source;
    std::string media_type;  // required here, unlike on an image
    bool operator==(const Audio&) const = default;
  };
  struct ToolResult {
    std::string call_id;
    std::string output;
    bool is_error = false;
    std::optional<DurableContent> durable_content;
    bool operator==(const ToolResult&) const = default;
  };
  std::variant<Text, Image, Audio, ToolResult> v;

  bool operator==(const ContentPart&) const = default;

  static json::Res<ContentPart> from_content(const json::Node& n);
  // Appends the compact JSON array of the parts.
  static void write_json(const std::vector<ContentPart>& parts, std::string& out);
};

const json::RecordMeta& describe(json::Tag<ContentPart::Text>);
const json::RecordMeta& describe(json::Tag<ContentPart::Image>);
const json::RecordMeta& describe(json::Tag<ContentPart::Audio>);
const json::RecordMeta& describe(json::Tag<ContentPart::ToolResult>);
const json::TaggedMeta& describe(json::Tag<ContentPart>);

}  // namespace kernel::types
