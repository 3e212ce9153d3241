/*
 * Tests the durable types. Decode tables for DurableSource and DurableContent give canonical
 * outputs or refusal texts. Further tests cover the bare block-list decoder and writer,
 * DurableSource::validate, and random round trips with generators that cover all sources and
 * blocks. Hostile-input seeds must be refused without crashing.
 */
#include "types/durable.hpp"

#include <gtest/gtest.h>

#include "types/test_support.hpp"

namespace kernel::types {
namespace {

using testing::Row;

// Sources decode whatever the key order and accept an integer kind, where 2 is file_id. The
// affinity may be positional too. Unknown keys are refused, and so are duplicates, including a
// duplicate tag. A negative tag is a type error, not an out-of-range index.
TEST(DurableSource, DecodesFromContent) {
  // Too many positional values give the generic "expected N elements in sequence". Too few name
  // the struct, for example "struct variant DurableSource::Object with 3 elements".
  testing::check_content<DurableSource>({
      {R"({"url":"u","kind":"url"})", R"({"kind":"url","url":"u"})"},
      {R"({"kind":"base64","data":"QQ=="})", R"({"kind":"base64","data":"QQ=="})"},
      {R"({"kind":2,"id":"f","affinity":{"provider_id":"p","endpoint_id":"e"}})",
       R"({"kind":"file_id","id":"f","affinity":{"provider_id":"p","endpoint_id":"e"}})"},
      {R"({"kind":"file_id","id":"f","affinity":["p","e"]})",
       R"({"kind":"file_id","id":"f","affinity":{"provider_id":"p","endpoint_id":"e"}})"},
      {R"(["object","h","o","r"])", R"({"kind":"object","handle":"h","owner":"o","payload_ref":"r"})"},
      // refusals
      {R"({"kind":"url","url":"u","data":"d"})", "!unknown field `data`, expected `url`"},
      {R"({"kind":"url"})", "!missing field `url`"},
      {R"({"kind":"url","url":null})", "!invalid type: null, expected a string"},
      {R"({"kind":"url","url":"a","url":"b"})", "!duplicate field `url`"},
      {R"({"kind":"url","kind":"url","url":"a"})", "!duplicate field `kind`"},
      {R"({"url":"a"})", "!missing field `kind`"},
      {R"({"kind":4,"url":"a"})", "!invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {R"({"kind":"URL","url":"a"})", "!unknown variant `URL`, expected one of `url`, `base64`, `file_id`, `object`"},
      {R"({"kind":-1,"url":"a"})", "!invalid type: integer `-1`, expected variant identifier"},
      {R"([])", "!missing field `kind`"},
      {R"(["object","h","o"])", "!invalid length 2, expected struct variant DurableSource::Object with 3 elements"},
      {R"(["url","a","b"])", "!invalid length 2, expected 1 element in sequence"},
      {R"(["file_id","f",["p","e"],"x"])", "!invalid length 3, expected 2 elements in sequence"},
      {R"(["file_id"])", "!invalid length 0, expected struct variant DurableSource::FileId with 2 elements"},
      {R"(["base64"])", "!invalid length 0, expected struct variant DurableSource::Base64 with 1 element"},
      {R"({"kind":"file_id","id":"f","affinity":{"provider_id":"p","endpoint_id":"e","x":1}})",
       "!unknown field `x`, expected `provider_id` or `endpoint_id`"},
      {R"({"kind":"file_id","id":"f","affinity":["p","e","x"]})", "!invalid length 3, expected 2 elements in sequence"},
      {R"({"kind":"file_id","id":"f","affinity":["p"]})", "!invalid length 1, expected struct EndpointAffinity with 2 elements"},
      {R"({"kind":"file_id","id":"f","affinity":"p"})", "!invalid type: string \"p\", expected struct EndpointAffinity"},
      {R"("url")", "!invalid type: string \"url\", expected internally tagged enum DurableSource"},
  });
}

// [[]] is the positional form of DurableContent: its one field is an empty block list.
// provider_options can be any JSON value, even 7, and is held as a tree. The duplicate "z" keeps
// its last value, keys come out sorted, and 2.0 keeps its point. Decoding accepts an empty
// media_type because validation is separate.
TEST(DurableContent, DecodesFromContent) {
  // A media block takes at most three positional values, so a fourth is refused. A float tag such
  // as 1.0 is a type error, not an index.
  testing::check_content<DurableContent>({
      {R"({"blocks":[]})", R"({"blocks":[]})"},
      {R"([[]])", R"({"blocks":[]})"},
      {R"({"blocks":[{"type":"image","source":{"kind":"url","url":"u"}}]})",
       R"({"blocks":[{"type":"image","source":{"kind":"url","url":"u"}}]})"},
      {R"({"blocks":[{"source":["url","u"],"media_type":null,"provider_options":null,"type":"audio"}]})",
       R"({"blocks":[{"type":"audio","source":{"kind":"url","url":"u"}}]})"},
      {R"({"blocks":[{"type":4,"source":["url","u"],"media_type":"","provider_options":{"z":1,"a":[2.0,0.0,-3,"s"],"z":true}}]})",
       R"({"blocks":[{"type":"file","source":{"kind":"url","url":"u"},"media_type":"","provider_options":{"a":[2.0,0.0,-3,"s"],"z":true}}]})"},
      {R"({"blocks":[["text","hi"],["image",["base64","QQ=="]],["video",["url","v"],"video/mp4",7]]})",
       R"({"blocks":[{"type":"text","text":"hi"},{"type":"image","source":{"kind":"base64","data":"QQ=="}},{"type":"video","source":{"kind":"url","url":"v"},"media_type":"video/mp4","provider_options":7}]})"},
      // refusals
      {R"([])", "!invalid length 0, expected struct DurableContent with 1 element"},
      {R"([[],[]])", "!invalid length 2, expected 1 element in sequence"},
      {R"({"blocks":[],"extra":1})", "!unknown field `extra`, expected `blocks`"},
      {R"({"blocks":null})", "!invalid type: null, expected a sequence"},
      {R"({})", "!missing field `blocks`"},
      {R"({"blocks":[],"blocks":[]})", "!duplicate field `blocks`"},
      {R"("x")", "!invalid type: string \"x\", expected struct DurableContent"},
      {R"({"blocks":[{"type":"text","text":"a","media_type":"m"}]})", "!unknown field `media_type`, expected `text`"},
      {R"({"blocks":[{"type":"image","source":["url","u"],"text":"a"}]})",
       "!unknown field `text`, expected one of `source`, `media_type`, `provider_options`"},
      {R"({"blocks":[{"type":"image","source":["url","u"],"media_type":null,"media_type":"m"}]})",
       "!duplicate field `media_type`"},
      {R"({"blocks":[{"text":"a"}]})", "!missing field `type`"},
      {R"({"blocks":[{"type":"movie"}]})",
       "!unknown variant `movie`, expected one of `text`, `image`, `audio`, `video`, `file`"},
      {R"({"blocks":[{"type":5}]})", "!invalid value: integer `5`, expected variant index 0 <= i < 5"},
      {R"({"blocks":[{"type":1.0}]})", "!invalid type: floating point `1.0`, expected variant identifier"},
      {R"({"blocks":[["image"]]})", "!invalid length 0, expected struct variant DurableContentBlock::Image with 3 elements"},
      {R"({"blocks":[["file"]]})", "!invalid length 0, expected struct variant DurableContentBlock::File with 3 elements"},
      {R"({"blocks":[["image",["url","u"],null,null,null]]})", "!invalid length 4, expected 3 elements in sequence"},
      {R"({"blocks":[["text"]]})", "!invalid length 0, expected struct variant DurableContentBlock::Text with 1 element"},
      {R"({"blocks":[["text","a","b"]]})", "!invalid length 2, expected 1 element in sequence"},
      {R"({"blocks":[{"type":"image"}]})", "!missing field `source`"},
      {R"({"blocks":[{"type":"image","source":["url","u"],"media_type":3}]})", "!invalid type: integer `3`, expected a string"},
      {R"({"blocks":[7]})", "!invalid type: integer `7`, expected internally tagged enum DurableContentBlock"},
  });
}

TEST(DurableContent, BlockListDecoderAndWriter) {
  json::Arena a;
  auto n = json::parse(R"([{"type":"text","text":"a/\u00e9\n"}])", a, json::Form::Content);
  ASSERT_TRUE(n.ok());
  auto blocks = DurableContentBlock::from_content(n.value());
  ASSERT_TRUE(blocks.ok());
  std::string out = "prefix:";
  DurableContent::write_json(blocks.value(), out);
  EXPECT_EQ(out, "prefix:{\"blocks\":[{\"type\":\"text\",\"text\":\"a/\xC3\xA9\\n\"}]}");
  // A default-constructed node is null, so the bare block-list decoder refuses it.
  json::Node null_node;
  EXPECT_EQ(DurableContentBlock::from_content(null_node).error().text(), "invalid type: null, expected a sequence");
}

// Builds an image block with no provider options, so only the source and media type affect
// validation.
DurableContentBlock image_with(DurableSource s, std::optional<std::string> media_type = std::nullopt) {
  return DurableContentBlock{DurableContentBlock::Image{std::move(s), std::move(media_type), std::nullopt}};
}

// A URL of " " passes, because only emptiness is checked. "QR==" passes even with nonzero spare
// bits. "ab+/AB9=" shows that a single '=' is allowed. The last case shows that File blocks get
// the same media-type check as images.
TEST(DurableSource, Validate) {
  using S = DurableSource;
  struct Case {
    DurableContentBlock block;
    std::string_view want;  // "" passes
  };
  const Case cases[] = {
      {DurableContentBlock{DurableContentBlock::Text{""}}, ""},
      {image_with(S{S::Url{""}}), "content URL must be a non-empty string"},
      {image_with(S{S::Url{" "}}), ""},
      {image_with(S{S::FileId{"", {"", ""}}}), "content file id must be a non-empty string"},
      {image_with(S{S::FileId{"f", {"", "e"}}}), "content file affinity provider_id must be a non-empty string"},
      {image_with(S{S::FileId{"f", {"p", ""}}}), "content file affinity endpoint_id must be a non-empty string"},
      {image_with(S{S::Object{"", "", ""}}), "content object handle must be a non-empty string"},
      {image_with(S{S::Object{"h", "", "r"}}), "content object owner must be a non-empty string"},
      {image_with(S{S::Object{"h", "o", ""}}), "content object payload_ref must be a non-empty string"},
      {image_with(S{S::Base64{""}}), "content base64 data must be a non-empty string"},
      {image_with(S{S::Base64{"QQ=="}}), ""},
      {image_with(S{S::Base64{"QUJD"}}), ""},
      {image_with(S{S::Base64{"QR=="}}), ""},
      {image_with(S{S::Base64{"ab+/AB9="}}), ""},
      {image_with(S{S::Base64{"QUJ"}}), "content base64 data is not valid base64"},
      {image_with(S{S::Base64{"Q==="}}), "content base64 data is not valid base64"},
      {image_with(S{S::Base64{"===="}}), "content base64 data is not valid base64"},
      {image_with(S{S::Base64{"Q=JD"}}), "content base64 data is not valid base64"},
      {image_with(S{S::Base64{"QU-D"}}), "content base64 data is not valid base64"},
      {image_with(S{S::Base64{"QU_D"}}), "content base64 data is not valid base64"},
      {image_with(S{S::Base64{"QU D"}}), "content base64 data is not valid base64"},
      {image_with(S{S::Url{"u"}}, ""), "content media_type must be a non-empty string"},
      {image_with(S{S::Url{"u"}}, "image/png"), ""},
      {image_with(S{S::Url{""}}, ""), "content URL must be a non-empty string"},
      {DurableContentBlock{DurableContentBlock::File{S{S::Url{"u"}}, std::string(""), std::nullopt}},
       "content media_type must be a non-empty string"},
  };
  for (const Case& c : cases) {
    auto r = DurableSource::validate(c.block);
    // A passing case is compared as the empty string, which matches the table's convention. A
    // failure message includes the block's JSON.
    EXPECT_EQ(r.ok() ? std::string() : r.error().text(), c.want) << json::write_json(c.block);
    if (!r.ok()) {
      // Validation errors never carry a position, unlike decoding errors.
      EXPECT_FALSE(r.error().located());
    }
  }
}

// Covers all four source kinds, FileId among them, unlike the ContentPart generator.
DurableSource any_source(testing::Gen& g) {
  switch (g.below(4)) {
    case 0: return {DurableSource::Url{g.text()}};
    case 1: return {DurableSource::Base64{g.text()}};
    case 2: return {DurableSource::FileId{g.text(), {g.text(), g.text()}}};
    default: return {DurableSource::Object{g.text(), g.text(), g.text()}};
  }
}

// The options come from fixed documents. They include keys out of order, nested null, negative
// numbers, 0.0 and 1e300, which test sorting and float writing. value() relies on each document
// parsing.
json::Json any_options(testing::Gen& g) {
  static const char* docs[] = {R"({"detail":"high"})", "[1,-2,3.5,0.0,1e300]", "\"s\"", "true", R"({"b":{"a":[null]},"a":2})"};
  return json::parse_json(docs[g.below(std::size(docs))]).value();
}

}  // namespace

// Defined outside the anonymous namespace, so the declaration in content_test.cpp links to it.
// Each optional string and option is filled on its own coin flip.
DurableContentBlock any_block(testing::Gen& g) {
  auto opt = [&]() { return g.coin() ? std::optional<std::string>(g.text()) : std::nullopt; };
  auto options = [&]() { return g.coin() ? std::optional<json::Json>(any_options(g)) : std::nullopt; };
  switch (g.below(5)) {
    case 0: return {DurableContentBlock::Text{g.text()}};
    case 1: return {DurableContentBlock::Image{any_source(g), opt(), options()}};
    case 2: return {DurableContentBlock::Audio{any_source(g), opt(), options()}};
    case 3: return {DurableContentBlock::Video{any_source(g), opt(), options()}};
    default: return {DurableContentBlock::File{any_source(g), opt(), options()}};
  }
}

namespace {

// Each of 200 iterations round-trips content with zero to three random blocks, then one random
// source on its own.
TEST(DurableContent, RoundTrip) {
  testing::Gen g;
  for (int i = 0; i < 200; ++i) {
    DurableContent c;
    for (std::uint64_t k = g.below(4); k > 0; --k) c.blocks.push_back(any_block(g));
    testing::round_trip(c, json::Path::Content);
    testing::round_trip(any_source(g), json::Path::Content);
  }
}

// One seed mixes a text block with an image whose source is a positional FileId and whose options
// are nested. A second seed is a positional Object source.
TEST(DurableContent, HostileInputsAreRefusedNotCrashes) {
  testing::survives_hostile<DurableContent>(
      R"({"blocks":[{"type":"text","text":"a"},{"type":"image","source":{"kind":"file_id","id":"f","affinity":["p","e"]},"media_type":"m","provider_options":{"a":[1,2.5,{"b":null}]}}]})");
  testing::survives_hostile<DurableSource>(R"(["object","h","o","r"])");
}

}  // namespace
}  // namespace kernel::types
