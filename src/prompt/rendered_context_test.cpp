// The rendered context of a provider call, read from buffered content and written back.
#include "prompt/rendered_context.hpp"

#include <gtest/gtest.h>

#include "json/splice.hpp"
#include "types/test_support.hpp"

namespace kernel::context {
namespace {

using types::testing::check_content;

// Each pair is an input and its expected written form, or an expected refusal. The array form
// reads the members by position, so six elements against five members is refused. Null reads as
// absent for the two options, but a string, the turn list or a number given as null is refused.
TEST(RenderedContext, FormsDefaultsAndRefusals) {
  check_content<RenderedContext>({
      {"{}", "{}"},
      {"[]", "{}"},
      {R"(["s"])", R"({"system_stable":"s"})"},
      {R"({"state_turn":null,"frozen_prefix_len":null})", "{}"},
      {R"({"frozen_prefix_len":0})", R"({"frozen_prefix_len":0})"},
      {R"({"frozen_prefix_len":9,"turns":[]})", R"({"frozen_prefix_len":9})"},
      {R"(["s","k",[["user","hi"]],["system","state"],1])",
       R"({"system_stable":"s","system_knowledge":"k","turns":[{"role":"user","content":"hi"}],"state_turn":{"role":"system","content":"state"},"frozen_prefix_len":1})"},
      {R"(["s","k",[],null,null,1])", "!invalid length 6, expected 5 elements in sequence"},
      {R"({"turns":null})", "!invalid type: null, expected a sequence"},
      {R"({"system_stable":null})", "!invalid type: null, expected a string"},
      {R"({"frozen_prefix_len":4294967296})", "!invalid value: integer `4294967296`, expected u32"},
      {R"({"frozen_prefix_len":1.0})", "!invalid type: floating point `1.0`, expected u32"},
      {R"({"turns":[{"role":"user"}]})", "!missing field `content`"},
      {R"({"state_turn":null,"state_turn":null})", "!duplicate field `state_turn`"},
      {R"({"system":""})",
       "!unknown field `system`, expected one of `system_stable`, `system_knowledge`, `turns`, `state_turn`, `frozen_prefix_len`"},
      {"5", "!invalid type: integer `5`, expected struct RenderedContext"},
  });
}

// The canonical writer leaves out empty texts and absent options but keeps an option set to 0. Its
// keys come out sorted, so frozen_prefix_len comes before system_knowledge even though the record
// declares them the other way round.
TEST(RenderedContext, CanonicalFormLeavesOutWhatCarriesNothing) {
  RenderedContext r;
  EXPECT_EQ(json::canonical_bytes(r).value(), "{}");
  r.frozen_prefix_len = 0;
  r.system_knowledge = "k";
  EXPECT_EQ(json::canonical_bytes(r).value(), R"({"frozen_prefix_len":0,"system_knowledge":"k"})");
}


// ---- kept turn forms ----

effects::ProviderMessage message_of(std::string_view text) {
  // A text that fails to decode is reported with its error and gives a default message, so the
  // failing case still runs to its own checks.
  auto m = json::from_json<effects::ProviderMessage>(text);
  EXPECT_TRUE(m.ok()) << text << ": " << (m.ok() ? std::string() : m.error().text());
  return m.ok() ? std::move(m).value() : effects::ProviderMessage{};
}

// Levels alternate between arrays and objects, starting with an array. For example, 3 gives
// [{"k":[1]}]: one container per level, around the scalar 1.
std::string nested_arguments(int levels) {
  std::string s;
  for (int i = 0; i < levels; ++i) s += i % 2 ? R"({"k":)" : "[";
  s += "1";
  for (int i = levels - 1; i >= 0; --i) s += i % 2 ? "}" : "]";
  return s;
}

// The context written by the plain writer and with each turn's kept forms, at every level
// from the root to past the canonical nesting bound: the same text, the same refusal.
void expect_kept_forms_write_as_plain(const RenderedContext& kept, const RenderedContext& plain) {
  // First, the compact texts must match. Then both contexts are written with the sorted canonical
  // writer starting at each level from 1 to two past kMaxCanonicalDepth. This drives write_turns'
  // canonical_at check on both sides of the bound, where the kept bytes must give way to the plain
  // writer's refusal.
  EXPECT_EQ(json::write_json(kept), json::write_json(plain));
  for (std::uint64_t depth = 1; depth <= json::kMaxCanonicalDepth + 2; ++depth) {
    std::string a, b;
    json::Writer wa{a, true}, wb{b, true};
    wa.sorted = wb.sorted = true;
    wa.depth = wb.depth = depth;
    json::write(kept, wa);
    json::write(plain, wb);
    SCOPED_TRACE("level " + std::to_string(depth));
    // Either both writers refuse or neither does; refusals must carry the same message, and
    // successes the same bytes.
    ASSERT_EQ(wa.refusal.has_value(), wb.refusal.has_value());
    if (wa.refusal)
      EXPECT_EQ(wa.refusal->message, wb.refusal->message);
    else
      EXPECT_EQ(a, b);
  }
}

TEST(RenderedContext, KeptTurnFormsWriteWhatTheWriterWrites) {
  // Inside the message, the tool-call arguments start at the fourth level, so these forms span 67
  // levels. TurnSpanTheMessagesLevels checks the same count.
  const std::string deep = nested_arguments(63);  // the deepest arguments a tool call holds
  // The cases cover escapes and non-ASCII content, sorted and unsorted object keys with float and
  // exponent numbers, empty content and empty arguments, tool-result fields, deep arguments, and a
  // wide integer.
  const std::string cases[] = {
      R"({"role":"user","content":"hi"})",
      R"({"role":"user","content":""})",
      R"({"role":"user","content":"q\"b\\c\n\u0001\u007f é 😀 </script>"})",
      R"({"role":"assistant","content":"calling","tool_calls":[{"call_id":"c1","name":"lookup","arguments":{"b":1.0,"a":[1,2.5,{"z":null}],"e":1e300}}]})",
      R"({"role":"assistant","content":"","tool_calls":[{"call_id":"c1","name":"a","arguments":{}},{"call_id":"c2","name":"b","arguments":[]}]})",
      R"({"role":"tool","content":"out \"x\"","tool_call_id":"c1","is_error":true,"tokens":7})",
      R"({"role":"assistant","content":"deep","tool_calls":[{"call_id":"c1","name":"lookup","arguments":)" + deep + "}]}",
      R"({"role":"assistant","content":"wide","tool_calls":[{"call_id":"c1","name":"lookup","arguments":{"n":9007199254740993}}]})",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    RenderedContext plain;
    plain.system_stable = "s";
    // The second turn is always a plain user message whose forms must exist (checked below). So
    // splicing happens in every case, even where make gives no forms for the first turn.
    plain.turns.emplace_back(message_of(text));
    plain.turns.emplace_back(message_of(R"({"role":"user","content":"next"})"));
    plain.frozen_prefix_len = 1;
    RenderedContext kept = plain;
    // The forms are made from kept's own turns, so of() finds the very message objects that
    // write_turns is handed.
    for (const auto& turn : kept.turns) kept.kept.list.push_back(TurnText::make(turn));
    ASSERT_NE(kept.kept.list[1], nullptr);
    expect_kept_forms_write_as_plain(kept, plain);
  }
}

// write_turns splices only when the list has one entry per turn and the entry was made from the
// very message object at that index. Otherwise it writes the turn, or the whole list, as the plain
// writer does.
TEST(RenderedContext, KeptFormsOfAnotherTurnAreNotSpliced) {
  RenderedContext plain;
  plain.turns.emplace_back(message_of(R"({"role":"user","content":"first"})"));
  plain.turns.emplace_back(message_of(R"({"role":"tool","content":"edited","tool_call_id":"c1"})"));
  const base::Shared<effects::ProviderMessage> before(message_of(R"({"role":"tool","content":"before","tool_call_id":"c1"})"));
  struct Case {
    const char* name;
    std::vector<std::shared_ptr<const TurnText>> list;
  };
  // The first two cases fail the identity check, the third fails the length check (so the whole
  // list is written plainly), and the fourth has no entry to splice.
  const Case cases[] = {
      // The entry of a message the turn no longer holds (an equal value in another element
      // would write the same; an edited one must not reuse the old bytes).
      {"edited turn", {TurnText::make(plain.turns[0]), TurnText::make(before)}},
      {"shifted entries", {TurnText::make(plain.turns[1]), TurnText::make(plain.turns[0])}},
      {"fewer entries than turns", {TurnText::make(plain.turns[0])}},
      {"an entry left empty", {nullptr, TurnText::make(plain.turns[1])}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RenderedContext kept = plain;
    kept.kept.list = c.list;
    // KeptTurnTexts always compares equal, so any kept list leaves the contexts equal.
    EXPECT_EQ(kept, plain);
    expect_kept_forms_write_as_plain(kept, plain);
  }
}

// deepest_level starts with the message object open and the content string at level 2, then skips
// over strings. In {"a":"]]"}, for example, the brackets inside the string do not change the
// count: the object is at 4 and its key and value at 5. A message that the canonical writer
// refuses gets no forms.
TEST(RenderedContext, TurnFormsSpanTheMessagesLevels) {
  struct Case {
    std::string text;
    bool kept;
    std::uint64_t levels;
  };
  const Case cases[] = {
      {R"({"role":"user","content":"[[[{"})", true, 2},
      {R"({"role":"assistant","content":"","tool_calls":[{"call_id":"c","name":"n","arguments":[]}]})", true, 4},
      {R"({"role":"assistant","content":"","tool_calls":[{"call_id":"c","name":"n","arguments":[[]]}]})", true, 5},
      {R"({"role":"assistant","content":"","tool_calls":[{"call_id":"c","name":"n","arguments":{"a":"]]"}}]})", true, 5},
      {R"({"role":"assistant","content":"","tool_calls":[{"call_id":"c","name":"n","arguments":)" + nested_arguments(63) +
           "}]}",
       true, 67},
      {R"({"role":"assistant","content":"","tool_calls":[{"call_id":"c","name":"n","arguments":[-9007199254740992]}]})",
       false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = TurnText::make(base::Shared<effects::ProviderMessage>(message_of(c.text)));
    ASSERT_EQ(t != nullptr, c.kept);
    if (t) {
      EXPECT_EQ(t->levels, c.levels);
    }
  }
}


// The compact writer logs each kept content it copies whole (those of at least the log's
// size) at the place it landed, held by the turn's kept forms; the text is the same as
// without a log, and the canonical writers log nothing.
TEST(RenderedContext, TheCompactWriterLogsTheContentsItSplices) {
  // Each 3000-byte content is longer than the log's 2048-byte minimum below, so only the short
  // first turn falls under it.
  const std::string long_output(3000, 'o');
  RenderedContext r;
  r.system_stable = "s";
  for (const std::string& text : std::vector<std::string>{
           R"({"role":"user","content":"short"})",
           R"({"role":"tool","content":")" + long_output + R"(","tool_call_id":"c1"})",
           R"({"role":"tool","content":"\"q\"\n)" + long_output + R"(\u0001","tool_call_id":"c2","is_error":true})",
           R"({"role":"assistant","content":")" + long_output + R"("})",
       })
    r.turns.emplace_back(message_of(text));
  // The state turn is long, but it is not one of the turns with kept forms, so it is written
  // normally and never logged.
  r.state_turn = message_of(R"({"role":"system","content":")" + long_output + R"("})");
  for (const auto& turn : r.turns) r.kept.list.push_back(TurnText::make(turn));
  r.kept.list[3] = nullptr;  // a turn written without kept forms is not logged
  const std::string plain = json::write_json(r);

  std::string text;
  // The first field is the minimum size that write_turns compares the content length against.
  json::SpliceLog log{2048, {}};
  json::Writer w{text, false};
  w.splices = &log;
  json::write(r, w);
  EXPECT_EQ(text, plain);
  // Only turns 1 and 2 qualify: turn 0 is short and turn 3 has no forms. Log entry i therefore
  // belongs to kept entry i + 1.
  ASSERT_EQ(log.list.size(), 2u);
  for (std::size_t i = 0; i < log.list.size(); ++i) {
    const json::Splice& s = log.list[i];
    const TurnText& t = *r.kept.list[i + 1];
    SCOPED_TRACE(i);
    // The splice holds the forms' canonical buffer as its owner and views its content in place,
    // not a copy of it.
    EXPECT_EQ(s.owner.get(), static_cast<const void*>(t.canonical.get()));
    EXPECT_EQ(s.bytes.data(), t.content().data());
    EXPECT_EQ(s.bytes.size(), t.content().size());
    // at is the offset in the output where the content string's bytes begin.
    ASSERT_LE(s.at + s.bytes.size(), text.size());
    EXPECT_EQ(text.substr(s.at, s.bytes.size()), s.bytes);
  }

  // Unsorted canonical writing falls back to json::write. Sorted writing appends whole canonical
  // bytes without logging. With a minimum of 0, any logging would show.
  for (const bool sorted : {false, true}) {
    std::string bytes;
    json::SpliceLog none{0, {}};
    json::Writer cw{bytes, true};
    cw.sorted = sorted;
    cw.splices = &none;
    json::write(r, cw);
    EXPECT_TRUE(none.list.empty()) << sorted;
  }
}

}  // namespace
}  // namespace kernel::context
