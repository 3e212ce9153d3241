/*
 * Describes ContentPart to the json layer as a tagged union held in member v. Its type member
 * selects one of four variant records: text, image, audio or tool_result. Each variant skips
 * unknown members. The optional parts of Image and ToolResult fall back to defaults and are left
 * out of the canonical form. Parts are read one at a time through from_content, and a list of
 * parts is written by write_json.
 */
#include "types/content.hpp"

namespace kernel::types {

using json::field;
using json::Unknown;

const json::RecordMeta& describe(json::Tag<ContentPart::Text>) {
  static const json::RecordMeta m = json::record<ContentPart::Text>(
      "Text", Unknown::Skip, {field<&ContentPart::Text::text>("text")}, {"struct variant ContentPart::Text"});
  return m;
}

const json::RecordMeta& describe(json::Tag<ContentPart::Image>) {
  using I = ContentPart::Image;
  static const json::RecordMeta m = json::record<I>(
      "Image", Unknown::Skip,
      {field<&I::source>("source"), field<&I::media_type>("media_type").defaulted().omit_in_canonical(),
       field<&I::detail>("detail").defaulted().omit_in_canonical()},
      {"struct variant ContentPart::Image"});
  return m;
}

const json::RecordMeta& describe(json::Tag<ContentPart::Audio>) {
  using A = ContentPart::Audio;
  // Audio has no defaulted member, so source and media_type must both be present, unlike on Image.
  static const json::RecordMeta m = json::record<A>(
      "Audio", Unknown::Skip, {field<&A::source>("source"), field<&A::media_type>("media_type")},
      {"struct variant ContentPart::Audio"});
  return m;
}

const json::RecordMeta& describe(json::Tag<ContentPart::ToolResult>) {
  using T = ContentPart::ToolResult;
  static const json::RecordMeta m = json::record<T>(
      "ToolResult", Unknown::Skip,
      {field<&T::call_id>("call_id"), field<&T::output>("output"), field<&T::is_error>("is_error"),
       field<&T::durable_content>("durable_content").defaulted().omit_in_canonical()},
      {"struct variant ContentPart::ToolResult"});
  return m;
}

const json::TaggedMeta& describe(json::Tag<ContentPart>) {
  static const json::TaggedMeta m =
      json::tagged<&ContentPart::v>("ContentPart", "type", {"text", "image", "audio", "tool_result"});
  return m;
}

json::Res<ContentPart> ContentPart::from_content(const json::Node& n) { return json::from_content<ContentPart>(n); }

void ContentPart::write_json(const std::vector<ContentPart>& parts, std::string& out) {
  // Writes the whole list of parts as one JSON array into out.
  json::Writer w{out, false};
  json::write(parts, w);
}

}  // namespace kernel::types
