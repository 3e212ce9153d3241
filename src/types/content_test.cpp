/*
 * Tests how ContentPart decodes and writes. Table rows pair an input with its canonical output, or
 * with a '!'-prefixed refusal text. Further tests cover the list writer, a randomized round trip
 * and hostile inputs. The generators any_source_for_part and any_part sit outside the anonymous
 * namespace. any_part takes its durable blocks from any_block.
 */
#include "types/content.hpp"

#include <gtest/gtest.h>

#include "types/test_support.hpp"

namespace kernel::types {

// There is no header for this declaration, so it must match the definition's signature exactly or
// linking fails.
DurableContentBlock any_block(testing::Gen& g);  // durable_test.cpp

namespace {

// Parts decode from the object form and from the positional array form. The tag can be a name or
// an integer index, so 3 selects tool_result. Unknown keys at the part level are dropped, as
// "extra" is. Null optionals are left out of the canonical output.
TEST(ContentPart, DecodesFromContent) {
  // Positional arrays may leave off trailing defaulted fields: ["tool_result","c1","out",true]
  // passes with three values. A refusal still reports "with 4 elements" when too few required
  // values are given.
  testing::check_content<ContentPart>({
      {R"({"type":"text","text":"hi","extra":{"x":[1]}})", R"({"type":"text","text":"hi"})"},
      {R"(["text","a/\u00e9\n\u007f"])", "{\"type\":\"text\",\"text\":\"a/\xC3\xA9\\n\x7f\"}"},
      {R"(["tool_result","c1","out",true])", R"({"type":"tool_result","call_id":"c1","output":"out","is_error":true})"},
      {R"({"type":3,"call_id":"c","output":"","is_error":false,"durable_content":null})",
       R"({"type":"tool_result","call_id":"c","output":"","is_error":false})"},
      {R"({"type":"tool_result","call_id":"c","output":"o","is_error":false,"durable_content":{"blocks":[["text","t"]]}})",
       R"({"type":"tool_result","call_id":"c","output":"o","is_error":false,"durable_content":{"blocks":[{"type":"text","text":"t"}]}})"},
      {R"({"type":"image","source":{"kind":"url","url":"u"},"media_type":null})",
       R"({"type":"image","source":{"kind":"url","url":"u"}})"},
      {R"({"detail":"high","media_type":"image/png","source":["url","u"],"type":"image"})",
       R"({"type":"image","source":{"kind":"url","url":"u"},"media_type":"image/png","detail":"high"})"},
      {R"(["audio",["base64","QQ=="],""])", R"({"type":"audio","source":{"kind":"base64","data":"QQ=="},"media_type":""})"},
      // refusals
      {R"({"type":4,"text":"a"})", "!invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {R"({"type":"Text","text":"a"})", "!unknown variant `Text`, expected one of `text`, `image`, `audio`, `tool_result`"},
      {R"({"type":null})", "!invalid type: null, expected variant identifier"},
      {R"({"text":"a"})", "!missing field `type`"},
      {R"([])", "!missing field `type`"},
      {R"({"type":"text","type":"text","text":"a"})", "!duplicate field `type`"},
      {R"({"type":"audio","source":["url","u"]})", "!missing field `media_type`"},
      {R"({"type":"tool_result","call_id":"c","output":"o","is_error":"false"})",
       "!invalid type: string \"false\", expected a boolean"},
      {R"({"type":"tool_result","call_id":"c","output":"o","is_error":0})", "!invalid type: integer `0`, expected a boolean"},
      {R"({"type":"tool_result","call_id":"c","output":"o"})", "!missing field `is_error`"},
      {R"({"type":"tool_result","is_error":true})", "!missing field `call_id`"},
      {R"({"type":"tool_result","call_id":"c","output":"o","is_error":true,"durable_content":null,"durable_content":null})",
       "!duplicate field `durable_content`"},
      {R"(["text","a","b"])", "!invalid length 2, expected 1 element in sequence"},
      {R"(["image"])", "!invalid length 0, expected struct variant ContentPart::Image with 3 elements"},
      {R"(["audio",["url","u"]])", "!invalid length 1, expected struct variant ContentPart::Audio with 2 elements"},
      {R"(["tool_result","c","o"])", "!invalid length 2, expected struct variant ContentPart::ToolResult with 4 elements"},
      {R"({"type":"text","text":null})", "!invalid type: null, expected a string"},
      {R"({"type":"image","source":null})", "!invalid type: null, expected internally tagged enum DurableSource"},
      {R"("text")", "!invalid type: string \"text\", expected internally tagged enum ContentPart"},
  });
}

// An empty list writes "[]". A ToolResult with no durable_content leaves that key out completely
// rather than writing null.
TEST(ContentPart, ListWriter) {
  std::string out;
  ContentPart::write_json({}, out);
  EXPECT_EQ(out, "[]");
  out.clear();
  ContentPart::write_json({ContentPart{ContentPart::Text{"a"}}, ContentPart{ContentPart::ToolResult{"c", "o", false, {}}}}, out);
  EXPECT_EQ(out, R"([{"type":"text","text":"a"},{"type":"tool_result","call_id":"c","output":"o","is_error":false}])");
}

}  // namespace

// Draws only Url, Base64 and Object sources, so FileId never occurs in the ContentPart round
// trips.
DurableSource any_source_for_part(testing::Gen& g) {
  switch (g.below(3)) {
    case 0: return {DurableSource::Url{g.text()}};
    case 1: return {DurableSource::Base64{g.text()}};
    default: return {DurableSource::Object{g.text(), g.text(), g.text()}};
  }
}

// The variant is chosen by g.below(4). Optional strings are filled on a coin flip. A ToolResult's
// durable content is present on a coin flip.
ContentPart any_part(testing::Gen& g) {
  auto opt = [&]() { return g.coin() ? std::optional<std::string>(g.text()) : std::nullopt; };
  switch (g.below(4)) {
    case 0: return {ContentPart::Text{g.text()}};
    case 1: return {ContentPart::Image{any_source_for_part(g), opt(), opt()}};
    case 2: return {ContentPart::Audio{any_source_for_part(g), g.text()}};
    default: {
      std::optional<DurableContent> dc;
      if (g.coin()) {
        dc.emplace();
        // Counting down from g.below(3) gives zero to two blocks. A present but empty
        // DurableContent is still different from nullopt when compared.
        for (std::uint64_t k = g.below(3); k > 0; --k) dc->blocks.push_back(any_block(g));
      }
      return {ContentPart::ToolResult{g.text(), g.text(), g.coin(), std::move(dc)}};
    }
  }
}

namespace {

// Each of 300 random parts must be written and decoded back, under the content path, to an equal
// value.
TEST(ContentPart, RoundTrip) {
  testing::Gen g;
  for (int i = 0; i < 300; ++i) testing::round_trip(any_part(g), json::Path::Content);
}

// The seed mixes an image with a detail in object form and a positional tool result carrying
// positional durable blocks.
TEST(ContentPart, HostileInputsAreRefusedNotCrashes) {
  testing::survives_hostile<std::vector<ContentPart>>(
      R"([{"type":"image","source":{"kind":"url","url":"u"},"detail":"low"},["tool_result","c","o",false,{"blocks":[["text","t"]]}]])");
}

}  // namespace
}  // namespace kernel::types
