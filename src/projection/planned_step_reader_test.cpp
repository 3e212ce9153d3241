// The planned-step reader over hand-written texts: the shapes it accepts, and each
// refusal with its exact text and position.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "projection/planned_step.hpp"

namespace kernel::projection {
namespace {

// "ok" or the refusal's text with its position.
std::string outcome(const std::string& text) {
  // Runs the reader once; text() carries the message with its "at line L column C" suffix, and the
  // rows below compare both in full.
  auto r = PlannedStep::deserialize(text);
  return r.ok() ? "ok" : r.error().text();
}

// One input text and the exact outcome string expected for it.
struct Row {
  std::string text;
  std::string expected;
};

// A mismatch is reported with the offending text, and the remaining rows are still checked.
void check(const std::vector<Row>& rows) {
  for (const Row& r : rows) EXPECT_EQ(outcome(r.text), r.expected) << r.text;
}

// The shortest disposition: an effects disposition whose list is left out and reads as empty.
const std::string kEffects = R"({"kind":"effects"})";
const std::string kLoad = R"({"kind":"load_payload","handle_id":"h","payload_ref":"p"})";
// Token counts are strings and turns a number, the shape the writer gives usage in terminal text.
const std::string kUsage = R"({"input_tokens":"1","output_tokens":"2","turns":3})";

// Each wrapper nests its argument in a step that holds only a disposition, so the refusal columns
// below sit behind fixed prefixes. The disposition value starts at column 16, an effects list at
// 44 and a terminal at 46.
std::string with_disposition(const std::string& disposition) { return R"({"disposition":)" + disposition + "}"; }
std::string with_effects(const std::string& list) { return with_disposition(R"({"kind":"effects","effects":)" + list + "}"); }
std::string with_effect(const std::string& effect) { return with_effects("[" + effect + "]"); }
std::string with_terminal(const std::string& terminal) {
  return with_disposition(R"({"kind":"terminal","terminal":)" + terminal + "}");
}

// Every text decodes, all to the same step (to `expected` when given).
void expect_same_step(const std::vector<std::string>& texts, const std::optional<PlannedStep>& expected = std::nullopt) {
  // The first text is decoded on its own to give the reference that every text, the first
  // included, is compared against.
  auto first = PlannedStep::deserialize(texts.front());
  ASSERT_TRUE(first.ok()) << texts.front() << ": " << first.error().text();
  if (expected) {
    EXPECT_EQ(first.value(), *expected) << texts.front();
  }
  // texts.front() is decoded again here and so matches itself; every other text must equal it.
  for (const std::string& text : texts) {
    auto r = PlannedStep::deserialize(text);
    ASSERT_TRUE(r.ok()) << text << ": " << r.error().text();
    EXPECT_EQ(r.value(), first.value()) << text;
  }
}

// The reader treats several shapes as the same step. These include an object or a four-element
// array, and a tagged value as an object with "kind" anywhere or as an array led by its tag. A
// unit may be its name or a one-entry map to null, absent optionals may be given as explicit
// nulls, and whitespace may surround the text.
TEST(PlannedStepReader, EquivalentShapes) {
  // Unknown members such as "note" are skipped even when nested or repeated, and ["effects"] reads
  // as an empty effects disposition with its defaulted list left off the array.
  expect_same_step({with_disposition(kEffects), R"([null, null, [], {"kind": "effects"}])", R"([null,null,[],["effects"]])",
                    " \t\n" + with_disposition(kEffects) + "\r\n ",
                    R"({"note":{"a":[1,{"b":null}]},"disposition":{"kind":"effects","effects":[]},"note":1})",
                    R"({"root_kind":null,"focus":null,"observations":[],"disposition":{"kind":"effects"}})"},
                   PlannedStep{});

  PlannedStep agent;
  agent.root_kind = RootKind::Agent;
  agent.focus = ExecutionFocus{AgentTurnFocus{"t-1"}};
  // In an object the focus tag may follow its members; in the array form the tag comes first and
  // the remaining elements follow field order.
  expect_same_step({R"({"root_kind":"agent","focus":{"task_id":"t-1","kind":"agent_turn"},"disposition":{"kind":"effects"}})",
                    R"({"disposition":["effects"],"focus":["agent_turn","t-1"],"root_kind":{"agent":null}})",
                    R"(["agent",{"kind":"agent_turn","task_id":"t-1"},[],{"effects":[],"kind":"effects"}])"},
                   agent);

  PlannedStep workflow;
  workflow.root_kind = RootKind::Workflow;
  workflow.focus = ExecutionFocus{WorkflowControllerFocus{"w", std::nullopt}};
  // The array form of the workflow focus gives its absent parent an explicit null in its place.
  expect_same_step({R"({"root_kind":{"workflow":null},"focus":["workflow_controller","w",null],"disposition":{"kind":"effects"}})",
                    R"({"root_kind":"workflow","focus":{"kind":"workflow_controller","workflow_id":"w"},"disposition":["effects"]})"},
                   workflow);

  // An effect's members in any order, its array form and its tag anywhere or as a code.
  expect_same_step({
      with_effect(R"({"effect_id":"e","causation_input_id":"i","effect":)" + kLoad + "}"),
      with_effect(R"({"effect":{"handle_id":"h","kind":"load_payload","payload_ref":"p"},"causation_input_id":"i","effect_id":"e"})"),
      with_effect(R"(["e","i",["load_payload","h","p"]])"),
      with_effect(R"(["e","i",{"kind":8,"handle_id":"h","payload_ref":"p"}])"),
  });

  // A cancelled terminal in its three shapes, and by its code.
  expect_same_step({
      with_terminal(R"({"kind":"cancelled","reason":"user","usage":)" + kUsage + "}"),
      with_terminal(R"({"reason":"user","usage":)" + kUsage + R"(,"kind":"cancelled"})"),
      with_terminal(R"(["cancelled","user",)" + kUsage + "]"),
      with_terminal(R"({"kind":2,"reason":{"user":null},"usage":)" + kUsage + "}"),
      with_disposition(R"(["terminal",["cancelled","user",)" + kUsage + "]]"),
  });
}

// Positions point at the last character read. "null" ends at column 4, a missing member or a wrong
// length is reported at the closing bracket or brace, and trailing text at top level is reported
// at column 36, its first non-blank character after the 34-character step and one space.
TEST(PlannedStepReader, TopLevelRefusals) {
  check({
      {"", "EOF while parsing a value at line 1 column 0"},
      {"null", "invalid type: null, expected struct PlannedStep at line 1 column 4"},
      {"5", "invalid type: integer `5`, expected struct PlannedStep at line 1 column 1"},
      {"\"x\"", "invalid type: string \"x\", expected struct PlannedStep at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"{}", "missing field `disposition` at line 1 column 2"},
      {with_disposition(kEffects) + " {}", "trailing characters at line 1 column 36"},
      {"[]", "invalid length 0, expected struct PlannedStep with 4 elements at line 1 column 2"},
      {"[null]", "invalid length 1, expected struct PlannedStep with 4 elements at line 1 column 6"},
      {"[null, null]", "invalid length 3, expected struct PlannedStep with 4 elements at line 1 column 12"},
      {"[null, null, []]", "invalid length 3, expected struct PlannedStep with 4 elements at line 1 column 16"},
      {R"([null,null,[],{"kind":"effects"},1])", "trailing characters at line 1 column 33"},
      {R"([null,null,[],{"kind":"effects"},])", "trailing comma at line 1 column 34"},
      {R"({"root_kind":"agent","root_kind":"agent","disposition":{"kind":"effects"}})",
       "duplicate field `root_kind` at line 1 column 32"},
      {R"({"root_kind":"agent","root_kind":[,"disposition":{"kind":"effects"}})",
       "duplicate field `root_kind` at line 1 column 32"},
      // A failure inside a member comes before the missing disposition.
      {R"({"observations":null})", "invalid type: null, expected a sequence at line 1 column 20"},
      {R"({"disposition":{"kind":"effects"},"disposition":{"kind":"effects"}})",
       "duplicate field `disposition` at line 1 column 47"},
  });
}

TEST(PlannedStepReader, RootKindAndFocusRefusals) {
  // Wraps one member before a valid disposition, so root_kind values start at column 14 and focus
  // values at column 10.
  auto step = [](const std::string& member) { return "{" + member + R"(,"disposition":{"kind":"effects"}})"; };
  // Unit names match only exactly and only by name, not by number. The map form holds one entry
  // whose value is null, so the comma after {"agent":null at column 27 is refused. The focus tag
  // must be a name, and its array form counts the elements after the tag: ["agent_turn"] has 0
  // against the 1 required and ends at column 23.
  check({
      {step(R"("root_kind":"Agent")"), "unknown variant `Agent`, expected `agent` or `workflow` at line 1 column 20"},
      {step(R"("root_kind":1)"), "expected value at line 1 column 14"},
      {step(R"("root_kind":nul)"), "expected ident at line 1 column 17"},
      {step(R"("root_kind":{"agent":1})"), "invalid type: integer `1`, expected unit at line 1 column 23"},
      {step(R"("root_kind":{"agent":null,"workflow":null})"), "expected value at line 1 column 27"},
      {step(R"("focus":"agent_turn")"),
       "invalid type: string \"agent_turn\", expected internally tagged enum ExecutionFocus at line 1 column 21"},
      {step(R"("focus":{})"), "missing field `kind` at line 1 column 11"},
      {step(R"("focus":[])"), "missing field `kind` at line 1 column 11"},
      {step(R"("focus":{"kind":0})"), "invalid type: integer `0`, expected variant identifier at line 1 column 18"},
      {step(R"("focus":{"kind":"agent"})"),
       "unknown variant `agent`, expected `agent_turn` or `workflow_controller` at line 1 column 24"},
      {step(R"("focus":{"kind":"agent_turn","kind":"agent_turn"})"), "duplicate field `kind` at line 1 column 36"},
      // The variant's own refusals stand just behind the focus value.
      {step(R"("focus":{"kind":"agent_turn"})"), "missing field `task_id` at line 1 column 30"},
      {step(R"("focus":{"kind":"agent_turn","task_id":"t","note":1})"),
       "unknown field `note`, expected `task_id` at line 1 column 53"},
      {step(R"("focus":["agent_turn"])"),
       "invalid length 0, expected struct AgentTurnFocus with 1 element at line 1 column 23"},
      {step(R"("focus":["agent_turn","t","u"])"), "invalid length 2, expected 1 element in sequence at line 1 column 31"},
      {step(R"("focus":["workflow_controller"])"),
       "invalid length 0, expected struct WorkflowControllerFocus with 2 elements at line 1 column 32"},
      {step(R"("focus":{"kind":"workflow_controller","workflow_id":"w","task_id":"t"})"),
       "unknown field `task_id`, expected `workflow_id` or `parent_task_id` at line 1 column 71"},
  });
}

// Every refusal inside the disposition is reported at the column of the disposition value's last
// character, not at the offending key. The duplicate "effects" key sits earlier, yet the error
// names column 59, where the 44-character value that starts at 16 ends.
TEST(PlannedStepReader, DispositionRefusals) {
  check({
      {with_disposition("null"), "invalid type: null, expected internally tagged enum StepDisposition at line 1 column 19"},
      {with_disposition(R"({"kind":"effect"})"), "unknown variant `effect`, expected `effects` or `terminal` at line 1 column 31"},
      {with_disposition(R"({"kind":"effects","effects":[],"note":1})"),
       "unknown field `note`, expected `effects` at line 1 column 55"},
      {with_disposition(R"({"kind":"effects","effects":[],"effects":[]})"),
       "duplicate field `effects` at line 1 column 59"},
      {with_disposition(R"({"kind":"terminal"})"), "missing field `terminal` at line 1 column 34"},
      {with_disposition(R"(["terminal"])"), "invalid length 0, expected struct TerminalDisposition with 1 element at line 1 column 27"},
      {with_disposition(R"(["effects",[],[]])"), "invalid length 2, expected 1 element in sequence at line 1 column 32"},
      {with_disposition(R"({"kind":"effects","effects":{}})"), "invalid type: map, expected a sequence at line 1 column 46"},
  });
}

TEST(PlannedStepReader, EffectRefusals) {
  // The two ids a valid effect needs; the rows append the effect member after them.
  const std::string ids = R"("effect_id":"e","causation_input_id":"i")";
  auto effect_with = [&](const std::string& members) { return outcome(with_effect("{" + members + "}")); };
  // Refusals from the buffered disposition carry the position just behind it, so the
  // message alone is compared here; the position rule is checked below.
  auto message = [](std::string text) {
    // rfind strips only the last position suffix, so a message that itself contains " at line "
    // keeps it; text with no suffix is returned whole.
    auto at = text.rfind(" at line ");
    return at == std::string::npos ? text : text.substr(0, at);
  };
  // Integer and null causation ids reach the branded-scalar check and get a wire-scalar message,
  // while booleans and floats are type errors. An empty id is refused for either id. Kind codes
  // are variant indexes 0 to 9 in the listed order, so 8 is load_payload, 10 is out of range and
  // -1 is a type error.
  const std::vector<Row> rows = {
      {R"("effect_id":"e","causation_input_id":"i","effect":)" + kLoad + R"(,"note":1)",
       "unknown field `note`, expected one of `effect_id`, `causation_input_id`, `effect`"},
      {"", "missing field `effect_id`"},
      {R"("effect_id":"e")", "missing field `causation_input_id`"},
      {ids, "missing field `effect`"},
      {R"("effect_id":"e","effect_id":"e")", "duplicate field `effect_id`"},
      {R"("effect_id":"e","causation_input_id":7,"effect":)" + kLoad, "wire scalar rejected: input id must be a branded string, got the number integer `7`"},
      {R"("effect_id":"e","causation_input_id":-3,"effect":)" + kLoad, "wire scalar rejected: input id must be a branded string, got the number integer `-3`"},
      {R"("effect_id":"e","causation_input_id":null,"effect":)" + kLoad, "wire scalar rejected: input id must be a branded string, got null"},
      {R"("effect_id":"e","causation_input_id":true,"effect":)" + kLoad, "invalid type: boolean `true`, expected a non-empty input id string"},
      {R"("effect_id":"e","causation_input_id":1.5,"effect":)" + kLoad, "invalid type: floating point `1.5`, expected a non-empty input id string"},
      {R"("effect_id":"e","causation_input_id":"","effect":)" + kLoad, "wire scalar rejected: input id must not be empty"},
      {R"("effect_id":"","causation_input_id":"i","effect":)" + kLoad, "wire scalar rejected: effect id must not be empty"},
      {ids + R"(,"effect":{"kind":10})", "invalid value: integer `10`, expected variant index 0 <= i < 10"},
      {ids + R"(,"effect":{"kind":-1})", "invalid type: integer `-1`, expected variant identifier"},
      {ids + R"(,"effect":{"kind":"Load_payload"})",
       "unknown variant `Load_payload`, expected one of `call_provider`, `execute_tools`, `request_approval`, `spawn_tasks`, "
       "`preempt_tasks`, `persist_memory`, `query_memory`, `archive_page_out`, `load_payload`, `evaluate_milestone`"},
      {ids + R"(,"effect":"load_payload")", "invalid type: string \"load_payload\", expected internally tagged enum EffectKind"},
      {ids + R"(,"effect":{})", "missing field `kind`"},
      {ids + R"(,"effect":[])", "missing field `kind`"},
      {ids + R"(,"effect":{"kind":"load_payload","kind":"load_payload"})", "duplicate field `kind`"},
      {ids + R"(,"effect":{"kind":"load_payload","handle_id":"h","payload_ref":"p","x":1})",
       "unknown field `x`, expected `handle_id` or `payload_ref`"},
  };
  for (const Row& r : rows) EXPECT_EQ(message(effect_with(r.text)), r.expected) << r.text;

  // These rows keep their positions, each at the disposition value's end: with_effects("null")
  // puts null at columns 44 to 47 and the disposition's closing brace at 48.
  check({
      {with_effects("null"), R"(invalid type: null, expected a sequence at line 1 column 48)"},
      {with_effects("[1]"), R"(invalid type: integer `1`, expected struct KernelEffect at line 1 column 47)"},
      {with_effect(R"(["e","i"])"), "invalid length 2, expected struct KernelEffect with 3 elements at line 1 column 55"},
      {with_effect(R"(["e","i",)" + kLoad + ",4]"),
       "invalid length 4, expected 3 elements in sequence at line 1 column 115"},
  });
}

// Terminal kind codes run 0 to 3, so 4 is out of range while 2, used above, is cancelled. Every
// column is again the disposition value's last character: null spans 46 to 49 and the brace stands
// at 50.
TEST(PlannedStepReader, TerminalRefusals) {
  check({
      {with_terminal("null"), "invalid type: null, expected internally tagged enum KernelTerminal at line 1 column 50"},
      {with_terminal("{}"), "missing field `kind` at line 1 column 48"},
      {with_terminal("[]"), "missing field `kind` at line 1 column 48"},
      {with_terminal(R"({"kind":"agent","kind":"agent"})"), "duplicate field `kind` at line 1 column 77"},
      {with_terminal(R"({"kind":"Agent"})"),
       "unknown variant `Agent`, expected one of `agent`, `workflow`, `cancelled`, `failed` at line 1 column 62"},
      {with_terminal(R"({"kind":4})"), "invalid value: integer `4`, expected variant index 0 <= i < 4 at line 1 column 56"},
      {with_terminal(R"({"kind":-1})"), "invalid type: integer `-1`, expected variant identifier at line 1 column 57"},
      {with_terminal(R"({"kind":"cancelled","reason":"user"})"), "missing field `usage` at line 1 column 82"},
      {with_terminal(R"(["cancelled","user"])"),
       "invalid length 1, expected struct CancelledTerminal with 2 elements at line 1 column 66"},
  });
}

// Nesting: a member that names no field is skipped at any depth; a buffered or decoded
// value keeps the reader's limit of 127 levels (the planned step itself being level 1).
TEST(PlannedStepReader, Nesting) {
  // Builds the given number of opening brackets followed by as many closing ones; a million levels
  // is far past the reader's limit.
  auto nested = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  // No depth limit applies while an unknown member is skipped, so the million-level note is read
  // past and the step decodes.
  const std::string deep_note = R"({"note":)" + nested(1000000) + R"(,"disposition":{"kind":"effects"}})";
  EXPECT_EQ(outcome(deep_note), "ok");
  // Level 1 is the planned step, 2 the focus, 3 its list of items... the task id's value
  // here is an array nested `levels` deep, standing at level 3.
  auto focus = [&](std::size_t levels) {
    return R"({"focus":{"kind":"agent_turn","task_id":)" + nested(levels) + R"(},"disposition":{"kind":"effects"}})";
  };
  // The innermost array stands at level 3 + levels - 1: 125 gives 127, within the limit, and 126
  // gives 128, one past it.
  EXPECT_EQ(outcome(focus(125)).substr(0, 12), "invalid type");  // read whole, then refused as no task id
  EXPECT_EQ(outcome(focus(126)).substr(0, 25), "recursion limit exceeded ");
}

}  // namespace
}  // namespace kernel::projection
