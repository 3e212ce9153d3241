/*
 * Tests CoreMessage decoding with a table. Each input is parsed to a value tree, decoded through
 * CoreMessage::from_value and reduced to one string: the written form, "none" for null, or "!" and
 * the refusal. Other tests cover the named role, tool-call and content decoders, the positioned
 * refusal when decoding straight from text, round trips of 300 generated messages, and truncated
 * or mutated inputs that must be refused rather than crash.
 */
#include "types/message.hpp"

#include <gtest/gtest.h>

#include "types/test_support.hpp"

namespace kernel::types {

ContentPart any_part(testing::Gen& g);  // content_test.cpp

namespace {

// Parse failure, refusal, null and success each become one comparable string, so a single row
// checks either an accepted form or an exact refusal.
std::string message_outcome(std::string_view text) {
  auto n = json::parse_json(text);
  if (!n.ok()) return "unparsable";
  auto r = CoreMessage::from_value(n.value().root());
  if (!r.ok()) return "!" + r.error().text();
  return r.value() ? json::write_json(*r.value()) : "none";
}

constexpr std::string_view kUntagged = "!data did not match any variant of untagged enum Content";

TEST(CoreMessage, DecodesFromValue) {
  struct Case {
    std::string_view in, out;
  };
  // The rows show that arrays decode by field position, unknown members such as token_count and
  // note are skipped, a role may also be a one-key map whose value is null, the written form drops
  // an empty tool_calls, and argument object keys are written in sorted order.
  const Case cases[] = {
      {"null", "none"},
      {R"({"role":"user","content":"hi"})", R"({"role":"user","content":"hi"})"},
      {R"({"tool_calls":[],"content":"","role":{"tool":null},"token_count":5})", R"({"role":"tool","content":""})"},
      {R"(["assistant",[]])", R"({"role":"assistant","content":[]})"},
      {R"(["user",[["text","a"]],[["c1","f",{"b":1,"a":[2.0,0.0]}]]])",
       R"({"role":"user","content":[{"type":"text","text":"a"}],"tool_calls":[{"id":"c1","name":"f","arguments":{"a":[2.0,0.0],"b":1}}]})"},
      {R"({"role":"assistant","content":"x","tool_calls":[{"id":"","name":"n","arguments":null,"note":1}]})",
       R"({"role":"assistant","content":"x","tool_calls":[{"id":"","name":"n","arguments":null}]})"},
      // refusals
      {R"(["user"])", "!invalid length 1, expected struct CoreMessage with 3 elements"},
      {R"(["user","a",[],1])", "!invalid length 4, expected fewer elements in array"},
      {R"("user")", "!invalid type: string \"user\", expected struct CoreMessage"},
      {R"({"content":"hi"})", "!missing field `role`"},
      {R"({"role":"user"})", "!missing field `content`"},
      {R"({"role":"user","content":null})", kUntagged},
      {R"({"role":"user","content":3})", kUntagged},
      {R"({"role":"user","content":{"type":"text","text":"a"}})", kUntagged},
      {R"({"role":"user","content":[{"type":"text"}]})", kUntagged},
      {R"({"role":"User","content":"a"})", "!unknown variant `User`, expected one of `system`, `user`, `assistant`, `tool`"},
      {R"({"role":{"tool":1},"content":"a"})", "!invalid type: integer `1`, expected unit"},
      {R"({"role":{"tool":{}},"content":"a"})", "!invalid type: map, expected unit"},
      {R"({"role":{},"content":"a"})", "!invalid value: map, expected map with a single key"},
      {R"({"role":{"tool":null,"user":null},"content":"a"})", "!invalid value: map, expected map with a single key"},
      {R"({"role":null,"content":"a"})", "!invalid type: null, expected string or map"},
      {R"({"role":"user","content":"a","tool_calls":null})", "!invalid type: null, expected a sequence"},
      {R"({"role":"user","content":"a","tool_calls":[{"id":"i","name":"n"}]})", "!missing field `arguments`"},
      {R"({"role":"user","content":"a","tool_calls":[{"arguments":1}]})", "!missing field `id`"},
      {R"({"role":"user","content":"a","tool_calls":[["i","n"]]})", "!invalid length 2, expected struct ToolCall with 3 elements"},
      {R"({"role":"user","content":"a","tool_calls":[["i","n",1,2]]})", "!invalid length 4, expected fewer elements in array"},
      {R"({"role":"user","content":"a","tool_calls":[1]})", "!invalid type: integer `1`, expected struct ToolCall"},
      {R"({"role":"user","content":"a","tool_calls":[{"id":1,"name":"n","arguments":1}]})",
       "!invalid type: integer `1`, expected a string"},
  };
  // The input is streamed after a failed comparison, so the failing row names itself.
  for (const Case& c : cases) EXPECT_EQ(message_outcome(c.in), c.out) << c.in;
}

TEST(CoreMessage, NamedDecoders) {
  EXPECT_EQ(*message_role_from_str("assistant"), MessageRole::Assistant);
  EXPECT_EQ(message_role_from_str("tools").error().text(),
            "unknown variant `tools`, expected one of `system`, `user`, `assistant`, `tool`");
  auto n = json::parse_json(R"("x")");
  EXPECT_EQ(ToolCall::from_value(n.value().root()).error().text(), "invalid type: string \"x\", expected a sequence");
  // The same string node is refused as a tool-call list but accepted as text content.
  EXPECT_TRUE(Content::from_value(n.value().root()).value().is_text());
  auto role = json::from_value<MessageRole>(n.value().root());
  EXPECT_EQ(role.error().text(), "unknown variant `x`, expected one of `system`, `user`, `assistant`, `tool`");
}

// Decoding straight from text adds a line and column to the untagged refusal, which the value-tree
// rows above do not carry.
TEST(CoreMessage, TextPathPositionsTheUntaggedRefusal) {
  auto r = json::from_json<CoreMessage>(R"({"role":"user","content":[1]})");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "data did not match any variant of untagged enum Content at line 1 column 28");
}

// Builds a random message: one of the four roles, text or zero to two parts, and zero to two tool
// calls whose arguments come from a fixed set of JSON texts that includes null, an integral float
// and a nested object.
CoreMessage any_message(testing::Gen& g) {
  static const char* args[] = {"null", R"({"q":"x","n":[1,-1,2.5]})", "[]", "3.0", "\"s\""};
  CoreMessage m;
  // below(4) yields 0 to 3, exactly the four enumerator values.
  m.role = static_cast<MessageRole>(g.below(4));
  if (g.coin()) {
    m.content.v = g.text();
  } else {
    std::vector<ContentPart> parts;
    for (std::uint64_t k = g.below(3); k > 0; --k) parts.push_back(any_part(g));
    m.content.v = std::move(parts);
  }
  for (std::uint64_t k = g.below(3); k > 0; --k)
    m.tool_calls.push_back(ToolCall{g.text(), g.text(), json::parse_json(args[g.below(std::size(args))]).value()});
  return m;
}

TEST(CoreMessage, RoundTrip) {
  testing::Gen g;
  for (int i = 0; i < 300; ++i) {
    CoreMessage m = any_message(g);
    // Each message is checked on the tree and content decode paths; round_trip also decodes from
    // the text itself on each call.
    testing::round_trip(m, json::Path::Tree);
    testing::round_trip(m, json::Path::Content);
  }
}

TEST(CoreMessage, HostileInputsAreRefusedNotCrashes) {
  // The document mixes object and array forms of parts and tool calls, so truncations and byte
  // changes reach both forms in each decoder.
  testing::survives_hostile<CoreMessage>(
      R"({"role":"assistant","content":[{"type":"text","text":"a"},["image",["url","u"],null,"high"]],"tool_calls":[["c","f",{"a":[1,{"b":null}]}]]})");
}

}  // namespace
}  // namespace kernel::types
