// Provider outcomes, messages and wire tool calls on buffered content.
#include "effects/provider.hpp"

#include <gtest/gtest.h>

#include <string>

#include "types/test_support.hpp"

namespace kernel::effects {
namespace {

using types::testing::check_content;
using types::testing::via_content;

// Wraps inner in the given number of brackets on each side: nested_arrays(3, "1") gives "[[[1]]]"
// and nested_arrays(2, "") gives "[[]]".
std::string nested_arrays(int levels, std::string_view inner) {
  return std::string(static_cast<std::size_t>(levels), '[') + std::string(inner) + std::string(static_cast<std::size_t>(levels), ']');
}

// Builds a flat array of n ones, e.g. numbers(3) is "[1,1,1]"; an n of 0 leaves "[]".
std::string numbers(int n) {
  std::string out = "[";
  // Only the first element goes in without a leading comma, since i is zero just then.
  for (int i = 0; i < n; ++i) out += i ? ",1" : "1";
  return out + "]";
}

// Each pair holds an input and either its expected canonical content form or, after a leading '!',
// the expected refusal text. The cases show several accepted forms: ProviderOutcome as a
// positional array led by the tag, kind given as the variant index, token counts up to the 32-bit
// maximum 4294967295, and stop_reason as a single-key map whose value is null or an empty object.
TEST(ProviderOutcome, CompletedAndOverflow) {
  // Canonical message text that both the object input and the positional ["assistant","hi"] input
  // must produce.
  const std::string msg = R"({"role":"assistant","content":"hi"})";
  check_content<ProviderOutcome>({
      {R"({"kind":"completed","message":{"role":"assistant","content":"hi"}})", R"({"kind":"completed","message":)" + msg + "}"},
      {R"(["completed",["assistant","hi"],10,20,"end_turn"])",
       R"({"kind":"completed","message":)" + msg + R"(,"observed_input_tokens":10,"observed_output_tokens":20,"stop_reason":"end_turn"})"},
      {R"({"kind":"context_overflow"})", R"({"kind":"context_overflow"})"},
      {R"({"kind":"context_overflow","observed_input_tokens":null})", R"({"kind":"context_overflow"})"},
      {R"(["context_overflow"])", R"({"kind":"context_overflow"})"},
      {R"({"kind":1,"observed_input_tokens":4294967295})", R"({"kind":"context_overflow","observed_input_tokens":4294967295})"},
      {R"({"kind":1,"observed_input_tokens":4294967296})", "!invalid value: integer `4294967296`, expected u32"},
      {R"({"kind":1,"observed_input_tokens":-1})", "!invalid value: integer `-1`, expected u32"},
      {R"({"kind":1,"observed_input_tokens":12.0})", "!invalid type: floating point `12.0`, expected u32"},
      {R"({"kind":1,"observed_output_tokens":1})", "!unknown field `observed_output_tokens`, expected `observed_input_tokens`"},
      {R"(["completed"])", "!invalid length 0, expected struct ProviderCompleted with 4 elements"},
      {R"({"kind":"completed"})", "!missing field `message`"},
      {R"({"kind":2})", "!invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {R"({"kind":"Completed"})", "!unknown variant `Completed`, expected `completed` or `context_overflow`"},
      {R"({"kind":true})", "!invalid type: boolean `true`, expected variant identifier"},
      {R"({"kind":"completed","kind":"completed"})", "!duplicate field `kind`"},
      {R"({"kind":"completed","message":{"role":"user","content":""},"extra":1})",
       "!unknown field `extra`, expected one of `message`, `observed_input_tokens`, `observed_output_tokens`, `stop_reason`"},
      {R"({"kind":"completed","message":{"role":"user","content":""},"stop_reason":{"tool_use":null}})",
       R"({"kind":"completed","message":{"role":"user","content":""},"stop_reason":"tool_use"})"},
      {R"({"kind":"completed","message":{"role":"user","content":""},"stop_reason":{"tool_use":{}}})",
       R"({"kind":"completed","message":{"role":"user","content":""},"stop_reason":"tool_use"})"},
      {R"({"kind":"completed","message":{"role":"user","content":""},"stop_reason":{"tool_use":1}})",
       "!invalid type: integer `1`, expected unit"},
      {R"({"kind":"completed","message":{"role":"user","content":""},"stop_reason":{}})",
       "!invalid value: map, expected map with a single key"},
      {R"({"kind":"completed","message":{"role":"user","content":""},"stop_reason":{"other":null,"end_turn":null}})",
       "!invalid value: map, expected map with a single key"},
      {R"({"kind":"completed","message":{"role":"user","content":""},"stop_reason":"halt"})",
       "!unknown variant `halt`, expected one of `end_turn`, `tool_use`, `max_tokens`, `stop_sequence`, `content_filter`, `other`"},
      {"\"completed\"", "!invalid type: string \"completed\", expected internally tagged enum ProviderOutcome"},
  });
}

// The positional form takes exactly six elements in member order, null optional members drop out
// of canonical output, and tool_call_id must be a non-empty string.
TEST(ProviderOutcome, Message) {
  check_content<ProviderMessage>({
      {R"(["tool","out",[],"c1",true,7])",
       R"({"role":"tool","content":"out","tool_call_id":"c1","is_error":true,"tokens":7})"},
      {R"({"role":"assistant","content":"","tool_call_id":null,"tokens":null})",
       R"({"role":"assistant","content":""})"},
      {R"({"role":null,"content":""})", "!invalid type: null, expected string or map"},
      {R"({"role":"Assistant","content":""})", "!unknown variant `Assistant`, expected one of `system`, `user`, `assistant`, `tool`"},
      {R"({"role":"user","content":[{"type":"text","text":"x"}]})", "!invalid type: sequence, expected a string"},
      {R"({"role":"user","content":"","tool_calls":null})", "!invalid type: null, expected a sequence"},
      {R"({"role":"user","content":"","is_error":null})", "!invalid type: null, expected a boolean"},
      {R"({"role":"user","content":"","tool_call_id":7})",
       "!wire scalar rejected: call id must be a branded string, got the number integer `7`"},
      {R"({"role":"user","content":"","tool_call_id":""})", "!wire scalar rejected: call id must not be empty"},
      {R"({"role":"user","content":"","tokens":4294967296})", "!invalid value: integer `4294967296`, expected u32"},
      {R"({})", "!missing field `role`"},
      {R"(["user"])", "!invalid length 1, expected struct ProviderMessage with 6 elements"},
      {R"(["user","",[],null,false,null,1])", "!invalid length 7, expected 6 elements in sequence"},
      {R"(["user","",null])", "!invalid type: null, expected a sequence"},
      {R"({"role":"user","content":"","name":"x"})",
       "!unknown field `name`, expected one of `role`, `content`, `tool_calls`, `tool_call_id`, `is_error`, `tokens`"},
  });
}

// Tool calls decode from objects or positional arrays, and their arguments value is bounded in
// both nesting depth and container width.
TEST(ProviderOutcome, WireToolCallsAndArgumentBounds) {
  // Expected canonical form when arguments is absent: the member is left out entirely.
  const std::string bare = R"({"role":"assistant","content":"","tool_calls":[{"call_id":"c","name":""}]})";
  // The third case shows that a repeated argument key keeps its last value and that keys come out
  // in byte order: {"b":1,"a":2,"b":3} becomes {"a":2,"b":3}.
  check_content<ProviderMessage>({
      {R"({"role":"assistant","content":"","tool_calls":[{"call_id":"c","name":""}]})", bare},
      {R"(["assistant","",[["c",""]]])", bare},
      {R"(["assistant","",[["c",""],["d","n",{"b":1,"a":2,"b":3}]]])",
       R"({"role":"assistant","content":"","tool_calls":[{"call_id":"c","name":""},{"call_id":"d","name":"n","arguments":{"a":2,"b":3}}]})"},
      {R"(["assistant","",[["c"]]])", "!invalid length 1, expected struct ToolCall with 3 elements"},
      {R"(["assistant","",[{}]])", "!missing field `call_id`"},
      {R"(["assistant","",[{"call_id":"","name":"n"}]])", "!wire scalar rejected: call id must not be empty"},
      {R"(["assistant","",[{"call_id":7,"name":"n"}]])",
       "!wire scalar rejected: call id must be a branded string, got the number integer `7`"},
      {R"(["assistant","",[{"call_id":null,"name":"n"}]])", "!wire scalar rejected: call id must be a branded string, got null"},
      {R"(["assistant","",[{"call_id":false,"name":"n"}]])", "!invalid type: boolean `false`, expected a non-empty call id string"},
      {R"(["assistant","",[{"call_id":"c","name":"n","x":1}]])", "!unknown field `x`, expected one of `call_id`, `name`, `arguments`"},
      {R"(["assistant","",[5]])", "!invalid type: integer `5`, expected struct ToolCall"},
  });
  // Decodes one WireToolCall whose arguments member is the given JSON text, so each bound below is
  // checked on the arguments alone.
  auto with_args = [](const std::string& args) {
    return via_content<WireToolCall>(R"({"call_id":"c","name":"n","arguments":)" + args + "}");
  };
  // 64 levels (the arguments value itself is level 1) with an empty innermost array decode.
  EXPECT_TRUE(with_args(nested_arrays(64, "")).ok());
  // Putting a scalar inside the 64th array adds a level, so the same depth that passed when empty
  // is refused.
  auto deep = with_args(nested_arrays(64, "1"));
  ASSERT_FALSE(deep.ok());
  // The depth refusal names the bound, not the depth that was reached.
  EXPECT_EQ(deep.error().text(), "wire scalar rejected: payload nests deeper than 64");
  // 65 empty arrays exceed the bound with no scalar at all.
  auto deeper = with_args(nested_arrays(65, ""));
  ASSERT_FALSE(deeper.ok());
  EXPECT_EQ(deeper.error().text(), "wire scalar rejected: payload nests deeper than 64");
  // A container may hold 1024 entries; 1025 ones is refused, and the message carries the count.
  EXPECT_TRUE(with_args(numbers(1024)).ok());
  auto wide = with_args(numbers(1025));
  ASSERT_FALSE(wide.ok());
  EXPECT_EQ(wide.error().text(), "wire scalar rejected: payload container has 1025 entries; the bound is 1024");
  // The entry bound counts distinct keys: a repeated key keeps an object at 1,024.
  std::string obj = "{";
  // Keys k0 to k1023 give 1024 distinct members; then k0 appears once more with a new value,
  // making 1025 members in the text.
  for (int i = 0; i < 1024; ++i) obj += "\"k" + std::to_string(i) + "\":1,";
  obj += "\"k0\":2}";
  auto dup = with_args(obj);
  ASSERT_TRUE(dup.ok()) << dup.error().text();
  // The root keeps 1024 entries, so the repeated key replaced k0's value instead of adding a
  // member.
  EXPECT_EQ(dup->arguments.root().len, 1024u);
}

}  // namespace
}  // namespace kernel::effects
