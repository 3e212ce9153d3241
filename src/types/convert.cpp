/*
 * Converts live message content into stored forms. from_content flattens content into an
 * InlineMessageBody when it holds only text and at most one plain tool result. from_content_parts
 * maps each part to a durable block and moves an image's detail into provider options.
 * from_tool_output builds the durable tool-result envelope, and truncate_utf8 returns an owned
 * copy of the base prefix helper.
 */
#include "types/convert.hpp"

#include "base/utf8.hpp"

namespace kernel::types {

// Plain string content is copied as is. Parts are concatenated in order, so Text "a", ToolResult
// output "b", Text "c" gives "abc" with that tool's call id and error flag.
std::optional<InlineMessageBody> InlineMessageBody::from_content(const Content& content) {
  InlineMessageBody body;
  if (const auto* text = std::get_if<std::string>(&content.v)) {
    body.text = *text;
    return body;
  }
  for (const ContentPart& part : std::get<std::vector<ContentPart>>(content.v)) {
    if (const auto* t = std::get_if<ContentPart::Text>(&part.v)) {
      body.text += t->text;
    } else if (const auto* r = std::get_if<ContentPart::ToolResult>(&part.v)) {
      // A second tool result, or one with durable content, ends the flattening. The body has one
      // call id slot and no place for blocks.
      if (body.tool_call_id || r->durable_content) return std::nullopt;
      body.tool_call_id = r->call_id;
      body.text += r->output;
      body.is_error = r->is_error;
    } else {
      return std::nullopt;
    }
  }
  return body;
}

DurableToolResult DurableToolResult::from_tool_output(std::string_view call_id, std::string_view output, bool is_error,
                                                      const DurableContent* durable_content) {
  // When durable content is given, the output text is not used at all.
  DurableToolResult r{std::string(call_id), is_error, {}};
  if (durable_content)
    r.blocks = durable_content->blocks;
  else
    r.blocks.push_back(DurableContentBlock{DurableContentBlock::Text{std::string(output)}});
  return r;
}

namespace {

// An image's detail travels as the provider option {"detail": ...}.
json::Json detail_option(std::string_view detail) {
  json::Builder b;
  json::Member m{"detail", b.str(detail)};
  json::Node root = b.map({&m, 1});
  return std::move(b).finish(root);
}

}  // namespace

base::Result<std::vector<DurableContentBlock>, std::string> DurableContent::from_content_parts(
    const std::vector<ContentPart>& parts) {
  std::vector<DurableContentBlock> blocks;
  blocks.reserve(parts.size());
  for (const ContentPart& part : parts) {
    if (const auto* t = std::get_if<ContentPart::Text>(&part.v)) {
      blocks.push_back({DurableContentBlock::Text{t->text}});
    } else if (const auto* i = std::get_if<ContentPart::Image>(&part.v)) {
      std::optional<json::Json> options;
      // Only an absent detail skips the option; an empty detail still becomes {"detail":""}.
      if (i->detail) options = detail_option(*i->detail);
      blocks.push_back({DurableContentBlock::Image{i->source, i->media_type, std::move(options)}});
    } else if (const auto* a = std::get_if<ContentPart::Audio>(&part.v)) {
      // Audio has no detail, so its provider options stay empty.
      blocks.push_back({DurableContentBlock::Audio{a->source, a->media_type, std::nullopt}});
    } else {
      // The first tool result fails the whole conversion, and any blocks already built are
      // dropped.
      return base::err(std::string(kEmbeddedToolResult));
    }
  }
  return blocks;
}

std::string truncate_utf8(std::string_view text, std::size_t max_bytes) {
  return std::string(base::truncate_utf8_prefix(text, max_bytes));
}

const json::RecordMeta& describe(json::Tag<DurableToolResult>) {
  using R = DurableToolResult;
  // With Refuse, any key other than the three listed fails decoding.
  static const json::RecordMeta m = json::record<R>(
      "DurableToolResult", json::Unknown::Refuse,
      {json::field<&R::call_id>("call_id"), json::field<&R::is_error>("is_error"), json::field<&R::blocks>("blocks")});
  return m;
}

}  // namespace kernel::types
