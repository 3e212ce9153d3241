/*
 * Checks the message measurement and JSON-form functions against fixed expectations. It covers
 * token estimates for each content kind, how stable a fingerprint is and its frozen byte layout,
 * and the neutral and object JSON shapes under each handle residency. It also covers the
 * measurement cache that is guarded by fingerprint, and the JSON round trip of measurement and
 * residency records. Small helpers build image and audio parts and write a Json value compactly,
 * so expected shapes are compared as strings. Each table-driven check streams its case name on
 * failure, so the failing row can be identified.
 */
#include "context/measure.hpp"

#include <gtest/gtest.h>

#include "base/sha256.hpp"
#include "context/test_support.hpp"
#include "json/write.hpp"

namespace kernel::context {
namespace {

using namespace testing;
using types::DurableContent;
using types::DurableContentBlock;
using types::DurableSource;

// Image part with a URL source and the given detail, and its middle field left empty, so estimates
// vary only with the detail string.
ContentPart image(std::optional<std::string> detail) {
  return ContentPart{ContentPart::Image{DurableSource{DurableSource::Url{"https://x/a.png"}}, std::nullopt, detail}};
}
// Audio part whose base64 payload is `len` copies of 'A'; the estimator counts audio by that
// length, so only the length matters.
ContentPart audio_b64(std::size_t len) {
  return ContentPart{ContentPart::Audio{DurableSource{DurableSource::Base64{std::string(len, 'A')}}, "audio/wav"}};
}

// Compact text of a Json value, so the expected forms below are compared byte for byte.
std::string compact(const json::Json& j) {
  std::string out;
  json::write_compact(j.root(), out);
  return out;
}

// The expected counts pin the estimator's arithmetic. An empty text part adds 1 beside the 85 of a
// low image (86), and ten-token text comes out at 11. Detail matching is case-sensitive, so "LOW"
// falls to the 255 default. Audio grows with base64 length in steps (100, 4267 and 6400 bytes give
// 1, 2 and 3), and audio from a URL source still counts 1.
TEST(Estimate, ByContentKind) {
  const struct {
    const char* name;
    CoreMessage message;
    std::uint32_t tokens;
  } cases[] = {
      {"empty text", user(""), 1},
      {"empty parts", parts_msg(MessageRole::User, {}), 0},
      {"empty text part and low image", parts_msg(MessageRole::User, {text_part(""), image("low")}), 86},
      {"high image", parts_msg(MessageRole::User, {image("high")}), 680},
      {"capital LOW is another detail", parts_msg(MessageRole::User, {image("LOW")}), 255},
      {"no detail", parts_msg(MessageRole::User, {image(std::nullopt)}), 255},
      {"audio 100 bytes", parts_msg(MessageRole::User, {audio_b64(100)}), 1},
      {"audio 4267 bytes", parts_msg(MessageRole::User, {audio_b64(4267)}), 2},
      {"audio 6400 bytes", parts_msg(MessageRole::User, {audio_b64(6400)}), 3},
      {"audio by url", parts_msg(MessageRole::User, {ContentPart{ContentPart::Audio{
                                                        DurableSource{DurableSource::Url{"u"}}, "audio/wav"}}}),
       1},
      {"ten-token text", user(tokens_text(10)), 11},
  };
  for (const auto& c : cases) EXPECT_EQ(estimate_message_tokens(*counter(), c.message), c.tokens) << c.name;
}

// Durable content on a tool result does not change its estimate: both messages count only the
// ten-token output (11), not the fifty-token block.
TEST(Estimate, ToolResultCountsOutputWithOrWithoutDurableContent) {
  CoreMessage plain = tool("c1", tokens_text(10));
  CoreMessage durable = plain;
  // Reaches into the message's part list (variant alternative 1) to attach durable content to its
  // first part, the tool result.
  std::get<ContentPart::ToolResult>(std::get<1>(durable.content.v)[0].v).durable_content =
      DurableContent{{DurableContentBlock{DurableContentBlock::Text{tokens_text(50)}}}};
  EXPECT_EQ(estimate_message_tokens(*counter(), plain), 11u);
  EXPECT_EQ(estimate_message_tokens(*counter(), durable), 11u);
}

// A plain-text message and a single text part give the same fingerprint, while the role enters the
// fingerprint, so the same text under another role differs.
TEST(Fingerprint, TextAndSingleTextPartAgree) {
  EXPECT_EQ(message_fingerprint(user("hello")), message_fingerprint(parts_msg(MessageRole::User, {text_part("hello")})));
  EXPECT_NE(message_fingerprint(user("hello")), message_fingerprint(assistant("hello")));
}

// The fingerprint layout is only ever read back by this code, so it is frozen here.
TEST(Fingerprint, GoldenLayout) {
  // The inputs hold non-ASCII text, quotes, a newline, a control byte, a float written with a
  // trailing zero, an exponent float and unsorted keys, so each writer rule shows in the expected
  // text.
  CoreMessage m = assistant_calls("héllo \"q\"\n\x01", {call("c1", "run", R"({"b":1.0,"a":[1e16,-3,"ü"]})")});
  std::string text;
  write_neutral_message(m, nullptr, NestedJson::Fingerprint, text, nullptr);
  EXPECT_EQ(text, "[\"assistant\",[{\"text\":\"héllo \\\"q\\\"\\n\\u0001\",\"type\":\"text\"}],"
                  "[{\"arguments\":{\"a\":[1e+16,-3,\"ü\"],\"b\":1.0},\"id\":\"c1\",\"name\":\"run\"}]]");
  // The fingerprint is exactly "sha256:" followed by the SHA-256 hex of that same text.
  EXPECT_EQ(message_fingerprint(m), "sha256:" + base::sha256_hex(text));
}

// append_json_string must produce the same bytes as json::write_json_string for every byte value
// and for a few edge strings. Both start from a nonempty buffer, which checks that they append
// rather than overwrite.
TEST(Fingerprint, StringWriterMatchesTheCanonicalEscapes) {
  std::string every;
  for (int c = 0; c < 256; ++c) every += static_cast<char>(c);
  for (const std::string& text : {every, std::string("plain"), std::string(""), std::string("ü \"q\" \\")}) {
    std::string mine = "x", theirs = "x";
    append_json_string(text, mine);
    json::write_json_string(text, theirs);
    EXPECT_EQ(mine, theirs);
  }
}

// Paging out the call's handle in the manager leaves the fingerprint alone, since it is computed
// without handle references, but the neutral form built with those handles switches to a payload
// reference.
TEST(Fingerprint, ResidencyDoesNotChangeIt) {
  ContextManager m = manager();
  CoreMessage t = tool("c1", "output");
  const std::string before = message_fingerprint(t);
  m.put_handle("c1", HandleResidency{HandleResidency::PagedOut{"ref", "sha256:00"}}, 5, HandleKind::ToolResult);
  EXPECT_EQ(message_fingerprint(t), before);
  // The neutral form with handles does change.
  EXPECT_NE(compact(neutral_message_value(t, m.handles)), compact(neutral_message_value(t, {})));
}

// Only the PagedOut and External residencies replace a tool output with a reference made of
// payload_ref and digest. Resident, Collapsed and no handle all keep the content inline, and
// durable content takes the place of the output in the neutral form.
TEST(NeutralForm, Shapes) {
  const std::vector<ContextHandle> none;
  std::vector<ContextHandle> paged{ContextHandle{"c1", 0, HandleResidency{HandleResidency::PagedOut{"p", "d"}}, 1,
                                                 HandleKind::ToolResult}};
  std::vector<ContextHandle> external{ContextHandle{
      "c1", 0, HandleResidency{HandleResidency::External{"p", "d", 9}}, 1, HandleKind::ToolResult}};
  std::vector<ContextHandle> resident{ContextHandle{"c1", 0, HandleResidency{}, 1, HandleKind::ToolResult}};
  std::vector<ContextHandle> collapsed{
      ContextHandle{"c1", 0, HandleResidency{HandleResidency::Collapsed{}}, 1, HandleKind::ToolResult}};
  CoreMessage durable = tool("c1", "out");
  std::get<ContentPart::ToolResult>(std::get<1>(durable.content.v)[0].v).durable_content =
      DurableContent{{DurableContentBlock{DurableContentBlock::Text{"blk"}}}};
  // Shared expected form for every case that keeps the tool output inline.
  const std::string content_form =
      R"(["tool",[{"call_id":"c1","content":{"blocks":[{"text":"out","type":"text"}]},"is_error":false,"type":"tool_result"}],[]])";
  const struct {
    const char* name;
    CoreMessage message;
    const std::vector<ContextHandle>* handles;
    const char* neutral;
  } cases[] = {
      {"user text", user("T"), &none, R"(["user",[{"text":"T","type":"text"}],[]])"},
      {"single text part", parts_msg(MessageRole::User, {text_part("T")}), &none,
       R"(["user",[{"text":"T","type":"text"}],[]])"},
      {"paged out", tool("c1", "out"), &paged,
       R"(["tool",[{"call_id":"c1","is_error":false,"reference":{"digest":"d","payload_ref":"p"},"type":"tool_result"}],[]])"},
      {"external", tool("c1", "out"), &external,
       R"(["tool",[{"call_id":"c1","is_error":false,"reference":{"digest":"d","payload_ref":"p"},"type":"tool_result"}],[]])"},
      {"resident", tool("c1", "out"), &resident, content_form.c_str()},
      {"collapsed", tool("c1", "out"), &collapsed, content_form.c_str()},
      {"no handles", tool("c1", "out"), &none, content_form.c_str()},
      {"durable content replaces the output", durable, &none,
       R"(["tool",[{"call_id":"c1","content":{"blocks":[{"text":"blk","type":"text"}]},"is_error":false,"type":"tool_result"}],[]])"},
      {"assistant without calls", assistant("a"), &none, R"(["assistant",[{"text":"a","type":"text"}],[]])"},
  };
  for (const auto& c : cases) EXPECT_EQ(compact(neutral_message_value(c.message, *c.handles)), c.neutral) << c.name;
}

// Unlike the neutral form, the object form keeps plain text as a string and keeps both the output
// and the durable content of a tool result. It also writes each source with a kind tag and adds
// tool_calls only for a message that has some.
TEST(ObjectForm, Shapes) {
  CoreMessage durable = tool("c1", "out");
  std::get<ContentPart::ToolResult>(std::get<1>(durable.content.v)[0].v).durable_content =
      DurableContent{{DurableContentBlock{DurableContentBlock::Text{"blk"}}}};
  const struct {
    const char* name;
    CoreMessage message;
    const char* object;
  } cases[] = {
      {"user text", user("T"), R"({"content":"T","role":"user"})"},
      {"single text part", parts_msg(MessageRole::User, {text_part("T")}),
       R"({"content":[{"text":"T","type":"text"}],"role":"user"})"},
      {"tool result keeps output and durable content", durable,
       R"({"content":[{"call_id":"c1","durable_content":{"blocks":[{"text":"blk","type":"text"}]},"is_error":false,"output":"out","type":"tool_result"}],"role":"tool"})"},
      {"bare image", parts_msg(MessageRole::User, {image(std::nullopt)}),
       R"({"content":[{"source":{"kind":"url","url":"https://x/a.png"},"type":"image"}],"role":"user"})"},
      {"audio", parts_msg(MessageRole::User, {audio_b64(4)}),
       R"({"content":[{"media_type":"audio/wav","source":{"data":"AAAA","kind":"base64"},"type":"audio"}],"role":"user"})"},
      {"tool calls", assistant_calls("x", {call("c1", "f", R"({"k":2})")}),
       R"({"content":"x","role":"assistant","tool_calls":[{"arguments":{"k":2},"id":"c1","name":"f"}]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(compact(message_object_value(c.message)), c.object) << c.name;
}

// A stored count is used only while its fingerprint matches. After the text is replaced,
// cached_message_tokens falls back to the estimate while recorded_message_tokens still returns
// 500. Appending also adds the 500 to the partition total.
TEST(Measurement, CachedLookupFollowsTheFingerprint) {
  MessagePartition p;
  append_measured_message(p, user("hello there"), 500);
  EXPECT_EQ(p.tokens, 500u);
  EXPECT_EQ(cached_message_tokens(p, 0, *counter()), 500u);
  CoreMessage edited = p.messages[0];
  edited.content.v = std::string("something else");
  // Setting the edited element back keeps the stored measurement but breaks its fingerprint match.
  p.messages.set(0, edited);
  EXPECT_EQ(cached_message_tokens(p, 0, *counter()), estimate_message_tokens(*counter(), edited));
  EXPECT_EQ(recorded_message_tokens(p, 0, *counter()), 500u);
  // An index past the messages gives 0 rather than an estimate.
  EXPECT_EQ(cached_message_tokens(p, 1, *counter()), 0u);
}

// set_message_measurement ignores an index past the messages, appends at an index past the
// measurements and replaces an existing one. It leaves the partition total unchanged in every
// case.
TEST(Measurement, SetMeasurementReplacesAppendsOrIgnores) {
  MessagePartition p;
  p.messages.push_back(user("a"));
  p.messages.push_back(user("b"));
  set_message_measurement(p, 5, 9);  // past the messages
  EXPECT_TRUE(p.measurements.empty());
  set_message_measurement(p, 0, 7);  // past the measurements: appended
  ASSERT_EQ(p.measurements.size(), 1u);
  EXPECT_EQ(p.measurements[0].tokens, 7u);
  set_message_measurement(p, 0, 8);
  EXPECT_EQ(p.measurements[0].tokens, 8u);
  EXPECT_EQ(p.tokens, 0u) << "the total is the caller's";
}

// A measurement list writes its fields in declaration order rather than sorted. Each residency
// round-trips through its JSON: unit variants as bare strings, struct variants as single-key
// objects.
TEST(Measurement, JsonForms) {
  MessagePartition p;
  append_measured_message(p, user("x"), 3);
  const std::string fp = message_fingerprint(user("x"));
  EXPECT_EQ(measurement_list_json(p.measurements),
            R"([{"fingerprint":")" + fp + R"(","tokens":3,"source":{"kind":"host_provided"},"confidence":"high_confidence"}])");
  const struct {
    HandleResidency r;
    const char* json;
  } cases[] = {
      {HandleResidency{}, R"("resident")"},
      {HandleResidency{HandleResidency::External{"p", "d", 12}},
       R"({"external":{"payload_ref":"p","digest":"d","original_size":12}})"},
      {HandleResidency{HandleResidency::PagedOut{"p", "d"}}, R"({"paged_out":{"payload_ref":"p","digest":"d"}})"},
      {HandleResidency{HandleResidency::Collapsed{}}, R"("collapsed")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(residency_json(c.r), c.json);
    // Decoding each written form must give back the same residency.
    auto back = json::from_json<HandleResidency>(c.json);
    ASSERT_TRUE(back.ok()) << c.json;
    EXPECT_EQ(back.value(), c.r);
  }
  // An unknown name and a map naming two variants are both refused.
  EXPECT_FALSE(json::from_json<HandleResidency>(R"("elsewhere")").ok());
  EXPECT_FALSE(json::from_json<HandleResidency>(R"({"external":{},"paged_out":{}})").ok());
  // A native source keeps its provider and writes back unchanged.
  auto src = json::from_json<MeasurementSource>(R"({"kind":"native","provider":"p"})");
  ASSERT_TRUE(src.ok());
  EXPECT_EQ(json::write_json(src.value()), R"({"kind":"native","provider":"p"})");
}

}  // namespace
}  // namespace kernel::context
