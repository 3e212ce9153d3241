/*
 * Defines the JSON metadata that lets the generic decoder and writer handle durable sources,
 * blocks and content. Each describe builds its metadata once, in a function-local static. Every
 * record here refuses unknown keys. Sources are tagged by "kind" and blocks by "type", with tag
 * names listed in variant order so an integer tag selects by index. Decoding accepts empty
 * strings. DurableSource::validate is a separate later check for emptiness and Base64 shape.
 */
#include "types/durable.hpp"

#include <string_view>

namespace kernel::types {

using json::field;
using json::Unknown;

const json::RecordMeta& describe(json::Tag<EndpointAffinity>) {
  static const json::RecordMeta m = json::record<EndpointAffinity>(
      "EndpointAffinity", Unknown::Refuse,
      {field<&EndpointAffinity::provider_id>("provider_id"), field<&EndpointAffinity::endpoint_id>("endpoint_id")});
  return m;
}

// The last argument is the name used in length errors, as in "expected struct variant
// DurableSource::Url with 1 element".
const json::RecordMeta& describe(json::Tag<DurableSource::Url>) {
  static const json::RecordMeta m = json::record<DurableSource::Url>(
      "Url", Unknown::Refuse, {field<&DurableSource::Url::url>("url")}, {"struct variant DurableSource::Url"});
  return m;
}

const json::RecordMeta& describe(json::Tag<DurableSource::Base64>) {
  static const json::RecordMeta m = json::record<DurableSource::Base64>(
      "Base64", Unknown::Refuse, {field<&DurableSource::Base64::data>("data")}, {"struct variant DurableSource::Base64"});
  return m;
}

const json::RecordMeta& describe(json::Tag<DurableSource::FileId>) {
  static const json::RecordMeta m = json::record<DurableSource::FileId>(
      "FileId", Unknown::Refuse,
      {field<&DurableSource::FileId::id>("id"), field<&DurableSource::FileId::affinity>("affinity")},
      {"struct variant DurableSource::FileId"});
  return m;
}

const json::RecordMeta& describe(json::Tag<DurableSource::Object>) {
  static const json::RecordMeta m = json::record<DurableSource::Object>(
      "Object", Unknown::Refuse,
      {field<&DurableSource::Object::handle>("handle"), field<&DurableSource::Object::owner>("owner"),
       field<&DurableSource::Object::payload_ref>("payload_ref")},
      {"struct variant DurableSource::Object"});
  return m;
}

// The names follow the variant's alternative order, so "kind":2 decodes as file_id. Reordering
// either list changes which tag selects which alternative.
const json::TaggedMeta& describe(json::Tag<DurableSource>) {
  static const json::TaggedMeta m =
      json::tagged<&DurableSource::v>("DurableSource", "kind", {"url", "base64", "file_id", "object"});
  return m;
}

const json::RecordMeta& describe(json::Tag<DurableContentBlock::Text>) {
  static const json::RecordMeta m = json::record<DurableContentBlock::Text>(
      "Text", Unknown::Refuse, {field<&DurableContentBlock::Text::text>("text")},
      {"struct variant DurableContentBlock::Text"});
  return m;
}

namespace {

// Absent media type and options are left out of both written forms.
template <int K>
json::RecordMeta media_record(std::string_view expecting) {
  using B = MediaBlock<K>;
  // defaulted lets a missing or null media_type or provider_options decode as nullopt. All four
  // media kinds share the record name "MediaBlock"; only the expecting text tells them apart in
  // errors.
  return json::record<B>("MediaBlock", Unknown::Refuse,
                         {field<&B::source>("source"),
                          field<&B::media_type>("media_type").defaulted().omit_in_canonical(),
                          field<&B::provider_options>("provider_options").defaulted().omit_in_canonical()},
                         {expecting});
}

}  // namespace

const json::RecordMeta& describe(json::Tag<DurableContentBlock::Image>) {
  static const json::RecordMeta m = media_record<1>("struct variant DurableContentBlock::Image");
  return m;
}
const json::RecordMeta& describe(json::Tag<DurableContentBlock::Audio>) {
  static const json::RecordMeta m = media_record<2>("struct variant DurableContentBlock::Audio");
  return m;
}
const json::RecordMeta& describe(json::Tag<DurableContentBlock::Video>) {
  static const json::RecordMeta m = media_record<3>("struct variant DurableContentBlock::Video");
  return m;
}
const json::RecordMeta& describe(json::Tag<DurableContentBlock::File>) {
  static const json::RecordMeta m = media_record<4>("struct variant DurableContentBlock::File");
  return m;
}

// Index 0 is text and 1 to 4 are the media blocks, so "type":4 decodes as file.
const json::TaggedMeta& describe(json::Tag<DurableContentBlock>) {
  static const json::TaggedMeta m = json::tagged<&DurableContentBlock::v>(
      "DurableContentBlock", "type", {"text", "image", "audio", "video", "file"});
  return m;
}

const json::RecordMeta& describe(json::Tag<DurableContent>) {
  static const json::RecordMeta m =
      json::record<DurableContent>("DurableContent", Unknown::Refuse, {field<&DurableContent::blocks>("blocks")});
  return m;
}

// Takes a bare array of blocks without the {"blocks":...} wrapper. A null node is refused with
// "expected a sequence".
json::Res<std::vector<DurableContentBlock>> DurableContentBlock::from_content(const json::Node& n) {
  return json::from_content<std::vector<DurableContentBlock>>(n);
}

json::Res<DurableContent> DurableContent::from_content(const json::Node& n) {
  return json::from_content<DurableContent>(n);
}

// The wrapper is written by hand around the block array and appended after whatever out already
// holds.
void DurableContent::write_json(const std::vector<DurableContentBlock>& blocks, std::string& out) {
  out += "{\"blocks\":";
  json::Writer w{out, false};
  json::write(blocks, w);
  out += '}';
}

// ---- validation ----

namespace {

// Only the standard alphabet is accepted; the URL-safe '-' and '_' fail.
bool is_base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Syntax only: length a multiple of 4, at most two '=' at the end, the standard
// alphabet before them. Nothing is decoded and the spare bits are not examined.
bool base64_shape_ok(std::string_view data) {
  // A length that is not a multiple of four fails, so "QUJ" with three characters is refused.
  if (data.size() % 4 != 0) return false;
  std::size_t pad = 0;
  while (pad < data.size() && data[data.size() - 1 - pad] == '=') ++pad;
  // Three or more trailing '=' fail, so both "Q===" and "====" are refused.
  if (pad > 2) return false;
  // Only characters before the trailing padding are scanned, so an '=' in the middle fails, as in
  // "Q=JD". Spare bits are not checked, so "QR==" passes.
  for (std::size_t i = 0; i + pad < data.size(); ++i)
    if (!is_base64_char(data[i])) return false;
  return true;
}

// An empty success means the value is non-empty. The error text puts the label before " must be a
// non-empty string".
json::Res<void> non_empty(std::string_view value, std::string_view label) {
  if (!value.empty()) return {};
  return json::fail(json::Error::custom(std::string(label) + " must be a non-empty string"));
}

// Fields are checked in declaration order and the first empty one is reported. Base64 data is
// checked for emptiness before its shape.
json::Res<void> validate_source(const DurableSource& s) {
  if (const auto* u = std::get_if<DurableSource::Url>(&s.v)) return non_empty(u->url, "content URL");
  if (const auto* b = std::get_if<DurableSource::Base64>(&s.v)) {
    KTRY_VOID(non_empty(b->data, "content base64 data"));
    if (!base64_shape_ok(b->data)) return json::fail(json::Error::custom("content base64 data is not valid base64"));
    return {};
  }
  if (const auto* f = std::get_if<DurableSource::FileId>(&s.v)) {
    KTRY_VOID(non_empty(f->id, "content file id"));
    KTRY_VOID(non_empty(f->affinity.provider_id, "content file affinity provider_id"));
    return non_empty(f->affinity.endpoint_id, "content file affinity endpoint_id");
  }
  // Object is the only alternative left once the three cases above have returned.
  const auto& o = std::get<DurableSource::Object>(s.v);
  KTRY_VOID(non_empty(o.handle, "content object handle"));
  KTRY_VOID(non_empty(o.owner, "content object owner"));
  return non_empty(o.payload_ref, "content object payload_ref");
}

}  // namespace

// A text block always passes, even when empty. A media block checks its source first, then its
// media type. A present but empty media type fails; an absent one passes.
json::Res<void> DurableSource::validate(const DurableContentBlock& block) {
  return std::visit(
      [](const auto& b) -> json::Res<void> {
        if constexpr (std::is_same_v<std::decay_t<decltype(b)>, DurableContentBlock::Text>) {
          return {};
        } else {
          KTRY_VOID(validate_source(b.source));
          // Because the source is checked first, a URL "" with media type "" reports the URL.
          if (b.media_type) return non_empty(*b.media_type, "content media_type");
          return {};
        }
      },
      block.v);
}

}  // namespace kernel::types
