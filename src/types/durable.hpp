// Durable media content: where a media item's bytes live (`DurableSource`), and the
// provider-neutral blocks of multimodal content (`DurableContent`) that travel in tool
// results, journal records and checkpoints.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "json/decode.hpp"

namespace kernel::types {

struct EndpointAffinity {
  std::string provider_id;
  std::string endpoint_id;
  bool operator==(const EndpointAffinity&) const = default;
};

struct DurableContentBlock;
struct ContentPart;

struct DurableSource {
  struct Url {
    std::string url;
    bool operator==(const Url&) const = default;
  };
  struct Base64 {
    std::string data;  // standard Base64 text, checked syntactically by `validate`
    bool operator==(const Base64&) const = default;
  };
  struct FileId {
    std::string id;
    EndpointAffinity affinity;
    bool operator==(const FileId&) const = default;
  };
  struct Object {
    std::string handle;
    std::string owner;
    std::string payload_ref;
    bool operator==(const Object&) const = default;
  };
  std::variant<Url, Base64, FileId, Object> v;

  bool operator==(const DurableSource&) const = default;

  // Checks a block's source fields and media type for emptiness and Base64 data for its
  // alphabet and padding. The refusal carries no position.
  static json::Res<void> validate(const DurableContentBlock& block);
};

// The four media blocks share their fields; `K` only keeps their types apart.
template <int K>
struct MediaBlock {
  DurableSource source;
  std::optional<std::string> media_type;
  std::optional<json::Json> provider_options;  // held as a value tree: keys sorted, last wins
  bool operator==(const MediaBlock&) const = default;
};

struct DurableContentBlock {
  struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
  };
  using Image = MediaBlock<1>;
  using Audio = MediaBlock<2>;
  using Video = MediaBlock<3>;
  using File = MediaBlock<4>;
  std::variant<Text, Image, Audio, Video, File> v;

  bool operator==(const DurableContentBlock&) const = default;

  // A JSON array of blocks, from buffered content.
  static json::Res<std::vector<DurableContentBlock>> from_content(const json::Node& n);
};

struct DurableContent {
  std::vector<DurableContentBlock> blocks;
  bool operator==(const DurableContent&) const = default;

  static json::Res<DurableContent> from_content(const json::Node& n);
  // Appends {"blocks":[...]} in the compact form.
  static void write_json(const std::vector<DurableContentBlock>& blocks, std::string& out);
  // One block per part, in order; a tool-result part is refused (defined with the
  // other content conversions).
  static base::Result<std::vector<DurableContentBlock>, std::string> from_content_parts(
      const std::vector<ContentPart>& parts);
};

const json::RecordMeta& describe(json::Tag<EndpointAffinity>);
const json::RecordMeta& describe(json::Tag<DurableSource::Url>);
const json::RecordMeta& describe(json::Tag<DurableSource::Base64>);
const json::RecordMeta& describe(json::Tag<DurableSource::FileId>);
const json::RecordMeta& describe(json::Tag<DurableSource::Object>);
const json::TaggedMeta& describe(json::Tag<DurableSource>);
const json::RecordMeta& describe(json::Tag<DurableContentBlock::Text>);
const json::RecordMeta& describe(json::Tag<DurableContentBlock::Image>);
const json::RecordMeta& describe(json::Tag<DurableContentBlock::Audio>);
const json::RecordMeta& describe(json::Tag<DurableContentBlock::Video>);
const json::RecordMeta& describe(json::Tag<DurableContentBlock::File>);
const json::TaggedMeta& describe(json::Tag<DurableContentBlock>);
const json::RecordMeta& describe(json::Tag<DurableContent>);

}  // namespace kernel::types
