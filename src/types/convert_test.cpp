/*
 * Tests the content conversions with table cases. It checks flattening to InlineMessageBody or
 * nullopt, the JSON written for durable blocks, the tool-result envelope, and byte truncation on
 * UTF-8 character boundaries.
 */
#include "types/convert.hpp"

#include <gtest/gtest.h>

namespace kernel::types {
namespace {

using P = ContentPart;

Content parts(std::vector<ContentPart> v) { return Content{std::move(v)}; }
DurableSource url(std::string u) { return DurableSource{DurableSource::Url{std::move(u)}}; }

// The cases cover plain text, empty parts giving empty text, tool output joined in part order, and
// each refusal: two tool results, durable content, an image and audio.
TEST(InlineMessageBody, FlattensWhenItCan) {
  using B = InlineMessageBody;
  DurableContent dc{{DurableContentBlock{DurableContentBlock::Text{"t"}}}};
  struct Case {
    Content content;
    std::optional<B> want;
  };
  const Case cases[] = {
      {Content{std::string("plain")}, B{"plain", std::nullopt, false}},
      {parts({}), B{"", std::nullopt, false}},
      {parts({P{P::Text{"a"}}, P{P::ToolResult{"c1", "b", true, {}}}, P{P::Text{"c"}}}), B{"abc", "c1", true}},
      {parts({P{P::ToolResult{"c1", "b", false, {}}}, P{P::ToolResult{"c2", "d", false, {}}}}), std::nullopt},
      {parts({P{P::ToolResult{"c1", "b", false, dc}}}), std::nullopt},
      {parts({P{P::Text{"a"}}, P{P::Image{url("u"), {}, {}}}}), std::nullopt},
      {parts({P{P::Audio{url("u"), "audio/wav"}}}), std::nullopt},
  };
  // On a mismatch the content's JSON is added to the failure message.
  for (const Case& c : cases) EXPECT_EQ(InlineMessageBody::from_content(c.content), c.want) << json::write_json(c.content);
}

// Shows that an empty detail still yields provider_options {"detail":""}, and that a media type
// without a detail leaves provider_options out.
TEST(DurableContent, FromContentParts) {
  auto blocks = DurableContent::from_content_parts({P{P::Text{"x"}}, P{P::Image{url("u"), {}, std::string("high")}},
                                                    P{P::Image{url("v"), std::string("image/png"), {}}},
                                                    P{P::Image{url("w"), {}, std::string("")}}, P{P::Audio{url("a"), "audio/wav"}}});
  ASSERT_TRUE(blocks.ok());
  std::string out;
  DurableContent::write_json(blocks.value(), out);
  EXPECT_EQ(out,
            R"({"blocks":[{"type":"text","text":"x"},)"
            R"({"type":"image","source":{"kind":"url","url":"u"},"provider_options":{"detail":"high"}},)"
            R"({"type":"image","source":{"kind":"url","url":"v"},"media_type":"image/png"},)"
            R"({"type":"image","source":{"kind":"url","url":"w"},"provider_options":{"detail":""}},)"
            R"({"type":"audio","source":{"kind":"url","url":"a"},"media_type":"audio/wav"}]})");
  // A tool result is inserted at index 0, 1 and 2 among two text parts, so the refusal is checked
  // at the start, middle and end.
  for (std::size_t at : {0u, 1u, 2u}) {
    std::vector<ContentPart> ps(2, P{P::Text{"t"}});
    ps.insert(ps.begin() + static_cast<std::ptrdiff_t>(at), P{P::ToolResult{"c", "o", false, {}}});
    auto r = DurableContent::from_content_parts(ps);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), kEmbeddedToolResult);
  }
}

TEST(DurableToolResult, FromToolOutput) {
  DurableContent two{{DurableContentBlock{DurableContentBlock::Text{"a"}},
                      DurableContentBlock{DurableContentBlock::Image{url("u"), {}, {}}}}};
  // The output text "ignored" does not appear in the result, because the durable blocks take its
  // place.
  auto with = DurableToolResult::from_tool_output("c", "ignored", true, &two);
  EXPECT_EQ(with, (DurableToolResult{"c", true, two.blocks}));
  // An empty output still yields exactly one text block, holding the empty string.
  auto without = DurableToolResult::from_tool_output("c", "", false, nullptr);
  EXPECT_EQ(without, (DurableToolResult{"c", false, {DurableContentBlock{DurableContentBlock::Text{""}}}}));
}

TEST(TruncateUtf8, CutsOnCharacterBoundaries) {
  // A limit of 2 falls inside the two-byte character, so only "a" is kept. A limit of 3 keeps the
  // whole character.
  const std::string six = "a\xC3\xA9" "bcd";  // 'a', then a 2-byte character at bytes 1 and 2
  struct Case {
    std::string text;
    std::size_t max;
    std::string want;
  };
  const Case cases[] = {
      {six, 2, "a"},
      {six, 3, "a\xC3\xA9"},
      {six, 0, ""},
      {six, 100, six},
      {six, 6, six},
      {"\xF0\x9F\x98\x80", 3, ""},
      {"\xF0\x9F\x98\x80", 4, "\xF0\x9F\x98\x80"},
      {"", 5, ""},
  };
  // A four-byte character with a limit of 3 yields the empty string.
  for (const Case& c : cases) EXPECT_EQ(truncate_utf8(c.text, c.max), c.want) << c.text << " / " << c.max;
}

}  // namespace
}  // namespace kernel::types
