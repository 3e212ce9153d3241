// Core messages: a role, the content (plain text or content parts) and the tool calls
// the speaker asks for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/decode.hpp"
#include "types/content.hpp"

namespace kernel::types {

enum class MessageRole : std::uint8_t { System = 0, User = 1, Assistant = 2, Tool = 3 };
const json::UnitsMeta& describe(json::Tag<MessageRole>);
json::Res<MessageRole> message_role_from_str(std::string_view name);

// Plain text or a list of parts; on the wire a JSON string or a JSON array, untagged.
struct Content {
  std::variant<std::string, std::vector<ContentPart>> v;

  bool operator==(const Content&) const = default;
  bool is_text() const { return std::holds_alternative<std::string>(v); }

  // Any refusal of the parts is replaced by the one untagged refusal.
  static json::Res<Content> from_value(const json::Node& n);
};

struct ToolCall {
  std::string id;
  std::string name;
  json::Json arguments;  // any JSON value, null included
  bool operator==(const ToolCall&) const = default;

  // The list a message's "tool_calls" member holds.
  static json::Res<std::vector<ToolCall>> from_value(const json::Node& n);
};

struct CoreMessage {
  MessageRole role = MessageRole::User;
  Content content;
  std::vector<ToolCall> tool_calls;
  bool operator==(const CoreMessage&) const = default;

  // Null is no message.
  static json::Res<std::optional<CoreMessage>> from_value(const json::Node& n);
};

const json::RecordMeta& describe(json::Tag<ToolCall>);
const json::RecordMeta& describe(json::Tag<CoreMessage>);

}  // namespace kernel::types

namespace kernel::json {
template <>
struct Codec<types::Content> {
  static Res<void> decode(Src& s, types::Content& v);
  static constexpr bool kCanonicalWrite = true;  // a string, or parts through the framework
  static void write(const types::Content& v, Writer& w);
};
}  // namespace kernel::json
