/*
 * Registers how message roles, tool calls and core messages are described to the json framework,
 * and writes the Content codec by hand. Roles decode as unit variants named by lowercase strings.
 * ToolCall and CoreMessage are records that skip unknown members, and CoreMessage's tool_calls may
 * be absent and is not written when it holds its default. Content carries no tag: a JSON string
 * becomes text, anything else is tried as a list of parts, and any failure of that attempt becomes
 * one fixed untagged-enum error.
 */
#include "types/message.hpp"

namespace kernel::types {

using json::field;
using json::Unknown;

const json::UnitsMeta& describe(json::Tag<MessageRole>) {
  // Names are matched exactly, so "User" or "tools" is refused with the unknown-variant error the
  // tests pin.
  static const json::UnitsMeta m = json::units<MessageRole>("MessageRole", {"system", "user", "assistant", "tool"});
  return m;
}

json::Res<MessageRole> message_role_from_str(std::string_view name) { return json::unit_from_str<MessageRole>(name); }

const json::RecordMeta& describe(json::Tag<ToolCall>) {
  static const json::RecordMeta m = json::record<ToolCall>(
      "ToolCall", Unknown::Skip,
      {field<&ToolCall::id>("id"), field<&ToolCall::name>("name"), field<&ToolCall::arguments>("arguments")});
  return m;
}

const json::RecordMeta& describe(json::Tag<CoreMessage>) {
  // An absent tool_calls decodes to an empty list, and an empty list is not written, so
  // {"role":"user","content":"hi"} round-trips byte for byte.
  static const json::RecordMeta m = json::record<CoreMessage>(
      "CoreMessage", Unknown::Skip,
      {field<&CoreMessage::role>("role"), field<&CoreMessage::content>("content"),
       field<&CoreMessage::tool_calls>("tool_calls").defaulted().omit_default()});
  return m;
}

json::Res<Content> Content::from_value(const json::Node& n) { return json::from_value<Content>(n); }

json::Res<std::vector<ToolCall>> ToolCall::from_value(const json::Node& n) {
  return json::from_value<std::vector<ToolCall>>(n);
}

json::Res<std::optional<CoreMessage>> CoreMessage::from_value(const json::Node& n) {
  return json::from_value<std::optional<CoreMessage>>(n);
}

}  // namespace kernel::types

namespace kernel::json {

namespace {

Error untagged_content() { return Error::custom("data did not match any variant of untagged enum Content"); }

// The parts alternative always reads buffered content, whatever the enclosing path.
Res<void> decode_parts(const Node& n, types::Content& v) {
  std::vector<types::ContentPart> parts;
  Src c = Src::content(n);
  // The parts decoder's own error is dropped, so null, a number, an object and a malformed part
  // all give the same untagged refusal.
  if (!decode(c, parts).ok()) return fail(untagged_content());
  v.v = std::move(parts);
  return {};
}

}  // namespace

Res<void> Codec<types::Content>::decode(Src& s, types::Content& v) {
  // On the text path the content value is first read whole as a node, so its kind can choose
  // between text and parts before any decoding begins.
  if (s.is_text()) {
    Reader& r = s.reader();
    KTRY(Node n, r.read(Form::Content));
    if (n.kind == Kind::Str) {
      v.v = std::string(n.str());
      return {};
    }
    return decode_parts(n, v);
  }
  const Node& n = s.node();
  if (n.kind == Kind::Str) {
    v.v = std::string(n.str());
    return {};
  }
  return decode_parts(n, v);
}

void Codec<types::Content>::write(const types::Content& v, Writer& w) {
  // Text is written straight as a JSON string; otherwise the variant must hold parts, and the
  // framework writes those.
  if (const auto* text = std::get_if<std::string>(&v.v))
    write_json_string(*text, w.out);
  else
    json::write(std::get<std::vector<types::ContentPart>>(v.v), w);
}

}  // namespace kernel::json
