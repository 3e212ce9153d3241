// Published effects read back: the kind tag on the value-tree path (checkpoints) and on
// buffered content (planned steps), the ten payloads, and the `KernelEffect` envelope.
#include "effects/effect.hpp"

#include <gtest/gtest.h>

#include <string>

#include "json/write.hpp"
#include "types/test_support.hpp"

namespace kernel::effects {
namespace {

using types::testing::check_content;
using types::testing::check_tree;
using types::testing::outcome;
using types::testing::round_trip;
using types::testing::via_content;
using types::testing::via_tree;

// The canonical map form of a load_payload effect. Many rows expect it as their output.
const std::string kLoad = R"({"kind":"load_payload","handle_id":"h","payload_ref":"p"})";
// The "{}" is a slot that unknown_kind fills with the refused name. It is not JSON.
const std::string kAllKinds =
    "unknown variant `{}`, expected one of `call_provider`, `execute_tools`, `request_approval`, `spawn_tasks`, "
    "`preempt_tasks`, `persist_memory`, `query_memory`, `archive_page_out`, `load_payload`, `evaluate_milestone`";

// Expected refusal for a bad kind name, e.g. "nope" gives "!unknown variant `nope`, expected one
// of …". The leading "!" marks an error outcome in the rows.
std::string unknown_kind(std::string_view name) {
  std::string s = kAllKinds;
  return "!" + s.replace(s.find("{}"), 2, name);
}

// Positional array forms, with each digest text built by repeating one character 64 times.
// kCandidate embeds kState, so the provider samples need no map-form candidate.
const std::string kState = R"(["context/v1",0,[],[],[],[],"sha256:)" + std::string(64, 'a') + R"(",[],"sha256:)" +
                           std::string(64, 'd') + R"("])";
const std::string kCandidate = R"(["context/v1","op","op:step:1",1,)" + kState + R"(,"sha256:)" + std::string(64, '1') +
                               R"(","sha256:)" + std::string(64, '2') + R"(","sha256:)" + std::string(64, '3') +
                               R"(",[],100,50,0,null])";

// One sample per kind, in code order.
std::vector<std::string> samples() {
  // The causation uses the provider_tool tag. The generator also draws child_attempt.
  const std::string binding = R"({"binding_id":"b","capabilities":{"read":true,"write":true}})";
  const std::string causation = R"({"kind":"provider_tool","provider_effect_id":"e","call_id":"c","task_id":"t"})";
  // The index of each sample is its kind code, and the first test checks that.
  return {
      R"({"kind":"call_provider","context_candidate":)" + kCandidate + R"(,"context":{"turns":[["user","hi"]]}})",
      R"({"kind":"execute_tools","calls":[{"call_id":"c","name":"n","arguments":{"q":1}}]})",
      R"({"kind":"request_approval","requests":[{"call_id":"c","tool_name":"t"}]})",
      R"({"kind":"spawn_tasks","tasks":[{"task_id":"t","attempt_id":"a","launch_token":"l","node_id":"n","spec":{"goal":"g"}}],"budget":{"max_turns":2}})",
      R"({"kind":"preempt_tasks","attempts":[{"task_id":"t","attempt_id":"a"}],"reason":"r"})",
      R"({"kind":"persist_memory","binding":)" + binding +
          R"(,"memory":{"name":"n","kind":"user","content":"c","accepted_at_ms":"1","causation":)" + causation + "}}",
      R"({"kind":"query_memory","binding":)" + binding + R"(,"query":{"accepted_at_ms":"1","causation":)" + causation +
          R"(},"requested_k":3})",
      R"({"kind":"archive_page_out","handle_id":"h","payload":{"content":"c","digest":"d","original_size":"4"}})",
      kLoad,
      R"({"kind":"evaluate_milestone","request":{"contract_id":"k","phase_id":"p"}})",
  };
}

// For each kind, both decode paths must succeed, agree with each other, report the sample's index
// as kind(), and round-trip on both paths.
TEST(KernelEffectKinds, EveryKindOnBothPaths) {
  const auto docs = samples();
  for (std::size_t code = 0; code < docs.size(); ++code) {
    auto tree = via_tree<EffectKind>(docs[code]);
    ASSERT_TRUE(tree.ok()) << docs[code] << " -> " << tree.error().text();
    EXPECT_EQ(static_cast<std::size_t>(tree->kind()), code);
    auto content = via_content<EffectKind>(docs[code]);
    ASSERT_TRUE(content.ok()) << content.error().text();
    EXPECT_TRUE(content.value() == tree.value());
    round_trip(tree.value(), json::Path::Tree);
    round_trip(tree.value(), json::Path::Content);
  }
}

TEST(KernelEffectKinds, TagOnTheValueTree) {
  // Rows pair an input with either its canonical output or "!" plus the error. On the tree path
  // the tag must be a string, so 8 is refused here but accepted on content. An array whose first
  // element is the tag is accepted. Names match exactly: case, trailing space and the empty name
  // all get the unknown-variant refusal.
  check_tree<EffectKind>({
      {kLoad, kLoad},
      {R"(["load_payload","h","p"])", kLoad},
      {R"({"handle_id":"h","payload_ref":"p"})", "!missing field `kind`"},
      {"[]", "!missing field `kind`"},
      {R"({"kind":8,"handle_id":"h","payload_ref":"p"})", "!invalid type: integer `8`, expected variant identifier"},
      {R"([8,"h","p"])", "!invalid type: integer `8`, expected variant identifier"},
      {R"({"kind":"Load_payload"})", unknown_kind("Load_payload")},
      {R"({"kind":"load_payload "})", unknown_kind("load_payload ")},
      {R"({"kind":""})", unknown_kind("")},
      // The tag is judged before the payload, whatever the key order.
      {R"({"handle_id":5,"kind":"nope"})", unknown_kind("nope")},
      {R"("load_payload")", "!invalid type: string \"load_payload\", expected internally tagged enum EffectKind"},
      {"null", "!invalid type: null, expected internally tagged enum EffectKind"},
      {"true", "!invalid type: boolean `true`, expected internally tagged enum EffectKind"},
      {"12", "!invalid type: integer `12`, expected internally tagged enum EffectKind"},
      {R"({"kind":"evaluate_milestone"})", "!missing field `request`"},
      {R"({"kind":"load_payload","handle_id":"h","payload_ref":"p","x":1})",
       "!unknown field `x`, expected `handle_id` or `payload_ref`"},
      // Nested tags and unit maps are read from buffered content even here.
      {R"({"kind":"query_memory","binding":["b",{"read":true,"write":false}],"query":["",[{"user":{}}],"1",[1,"t","a",2]],"requested_k":0})",
       R"({"kind":"query_memory","binding":{"binding_id":"b","capabilities":{"read":true}},"query":{"kinds":["user"],"accepted_at_ms":"1","causation":{"kind":"child_attempt","task_id":"t","attempt_id":"a","request_seq":2}},"requested_k":0})"},
  });
}

// Here the tag may be a numeric code: 8 reads as load_payload, 10 is out of range, and -1 is
// refused as the wrong type. A repeated "kind" key is refused. requested_k must fit u32:
// 4294967296 is 2^32, one past the top, and 2.5 and -1 both fail.
TEST(KernelEffectKinds, TagOnBufferedContent) {
  check_content<EffectKind>({
      {R"({"kind":8,"handle_id":"h","payload_ref":"p"})", kLoad},
      {R"({"handle_id":"h","kind":"load_payload","payload_ref":"p"})", kLoad},
      {R"({"kind":10})", "!invalid value: integer `10`, expected variant index 0 <= i < 10"},
      {R"({"kind":-1})", "!invalid type: integer `-1`, expected variant identifier"},
      {R"({"kind":"load_payload","kind":"load_payload"})", "!duplicate field `kind`"},
      {R"({"kind":"Load_payload"})", unknown_kind("Load_payload")},
      {R"({"kind":"query_memory","binding":["b",{"read":true,"write":false}],"query":["",[],"1",[0,"e","c","t"]],"requested_k":4294967296})",
       "!invalid value: integer `4294967296`, expected u32"},
      {R"({"kind":"query_memory","requested_k":2.5})", "!invalid type: floating point `2.5`, expected u32"},
      {R"({"kind":"query_memory","requested_k":-1})", "!invalid value: integer `-1`, expected u32"},
  });
}

// With tools absent the payload decodes and tools is empty. The map and array forms of a call with
// one tool must give the same outcome.
TEST(KernelEffectKinds, ProviderCallPayload) {
  const std::string base = R"({"kind":"call_provider","context_candidate":)" + kCandidate;
  auto r = via_content<EffectKind>(base + R"(,"context":{}})");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(std::get<CallProviderEffect>(r->v).tools.empty());
  check_content<EffectKind>({
      {base + R"(,"context":{},"tools":null})", "!invalid type: null, expected a sequence"},
      {base + R"(,"context":{},"tools":[{"name":"t","description":"d","parameters":null}]})",
       outcome(via_content<EffectKind>(R"(["call_provider",)" + kCandidate + R"(,[],[["t","d",null]]])"))},
      {R"(["call_provider",)" + kCandidate + "]", "!invalid length 1, expected struct CallProviderEffect with 3 elements"},
      {base + R"(,"context":{},"extra":1})", "!unknown field `extra`, expected one of `context_candidate`, `context`, `tools`"},
      {base + R"(,"context":5})", "!invalid type: integer `5`, expected struct RenderedContext"},
      {R"({"kind":"call_provider","context_candidate":5,"context":{}})", "!invalid type: integer `5`, expected struct ContextCandidate"},
  });
  // Two elements are enough because the trailing tools element is defaulted. One element is too
  // few, as the row above shows.
  EXPECT_TRUE(via_content<EffectKind>(R"(["call_provider",)" + kCandidate + ",[]]").ok());
}

// Only exact wire names map to a kind. The empty name and a near miss give the full ten-name
// refusal.
TEST(KernelEffectKinds, KindFromStr) {
  EXPECT_EQ(EffectKind::kind_from_str("call_provider").value(), HostEffectKind::CallProvider);
  EXPECT_EQ(EffectKind::kind_from_str("evaluate_milestone").value(), HostEffectKind::EvaluateMilestone);
  EXPECT_EQ("!" + EffectKind::kind_from_str("").error().text(), unknown_kind(""));
  EXPECT_EQ("!" + EffectKind::kind_from_str("call_providers").error().text(), unknown_kind("call_providers"));
}

TEST(KernelEffectKinds, Envelope) {
  const std::string ok = R"({"effect_id":"e1","causation_input_id":"i1","effect":)" + kLoad + "}";
  // Rows hold views: the texts must live through the call, so both checks run in one.
  auto both = [](const std::vector<types::testing::Row>& rows) {
    check_tree<KernelEffect>(rows);
    check_content<KernelEffect>(rows);
  };
  // Missing fields are reported in record order, so "{}" names effect_id first. An integer id gets
  // the wire-scalar refusal, while a boolean or float gets invalid type. The 257-byte id fails
  // before the missing causation_input_id is noticed.
  both({
      {ok, ok},
      {R"(["e1","i1",["load_payload","h","p"]])", ok},
      {R"({"effect":)" + kLoad + R"(,"causation_input_id":"i1","effect_id":"e1"})", ok},
      {R"({"effect_id":"e1","causation_input_id":"i1","effect":)" + kLoad + R"(,"note":1})",
       "!unknown field `note`, expected one of `effect_id`, `causation_input_id`, `effect`"},
      {"{}", "!missing field `effect_id`"},
      {R"({"effect_id":"e1"})", "!missing field `causation_input_id`"},
      {R"(["e1","i1"])", "!invalid length 2, expected struct KernelEffect with 3 elements"},
      {R"({"effect_id":"e1","causation_input_id":7})",
       "!wire scalar rejected: input id must be a branded string, got the number integer `7`"},
      {R"({"effect_id":"e1","causation_input_id":-3})",
       "!wire scalar rejected: input id must be a branded string, got the number integer `-3`"},
      {R"({"effect_id":"e1","causation_input_id":null})", "!wire scalar rejected: input id must be a branded string, got null"},
      {R"({"effect_id":"e1","causation_input_id":true})", "!invalid type: boolean `true`, expected a non-empty input id string"},
      {R"({"effect_id":"e1","causation_input_id":1.5})", "!invalid type: floating point `1.5`, expected a non-empty input id string"},
      {"{\"effect_id\":\"" + std::string(257, 'e') + "\"}", "!wire scalar rejected: effect id is 257 bytes; the bound is 256"},
      {R"("e1")", "!invalid type: string \"e1\", expected struct KernelEffect"},
  });
  // A fourth element is refused on both paths, but each path words the length error its own way.
  check_tree<KernelEffect>({{R"(["e1","i1",["load_payload","h","p"],1])", "!invalid length 4, expected fewer elements in array"}});
  check_content<KernelEffect>({{R"(["e1","i1",["load_payload","h","p"],1])", "!invalid length 4, expected 3 elements in sequence"}});
  // Both parsed lists hold nodes in this one arena, and the nodes view the source text, so `two`
  // must outlive them.
  json::Arena arena;
  const std::string two = "[" + ok + R"(,["e2","i1",["evaluate_milestone",["k","p"]]]])";  // nodes view the text
  // The second element is in positional form, with a nested positional milestone request, to show
  // that list decoding accepts either form per element.
  auto list = json::parse(two, arena, json::Form::Content);
  auto effects = KernelEffect::list_from_content(list.value());
  ASSERT_TRUE(effects.ok()) << effects.error().text();
  ASSERT_EQ(effects->size(), 2u);
  EXPECT_EQ((*effects)[1].effect_id.str(), "e2");
  EXPECT_EQ((*effects)[1].effect.kind(), HostEffectKind::EvaluateMilestone);
  auto empty = json::parse("[]", arena, json::Form::Content);
  // An empty array gives an empty vector, not an error.
  EXPECT_TRUE(KernelEffect::list_from_content(empty.value())->empty());
  auto null = json::parse("null", arena, json::Form::Content);
  // Compared without "!", since this reads the error text directly rather than through outcome().
  EXPECT_EQ(KernelEffect::list_from_content(null.value()).error().text(), "invalid type: null, expected a sequence");
}

// JSON-quotes any text, escaping as needed, so drawn ids and texts can be spliced into the
// documents.
std::string q(std::string_view s) {
  std::string out;
  json::write_json_string(s, out);
  return out;
}

// A generated effect of any kind, ids and texts drawn from the generator.
std::string generated_effect(types::testing::Gen& g) {
  // The ids include a space and non-ASCII bytes to exercise quoting. The label rules accept both.
  static constexpr std::string_view kIds[] = {"e1", "op:effect:9", "\xC3\xA9", "a b"};
  // Unsigned 64-bit values are written as quoted decimal strings, the form the DecU64 fields read.
  static constexpr std::string_view kU64[] = {"0", "9007199254740993", "18446744073709551615"};
  // Each call draws again, so every field of one effect gets its own pick.
  auto id = [&] { return q(kIds[g.below(4)]); };
  auto text = [&] { return q(g.text()); };
  auto u64 = [&] { return q(kU64[g.below(3)]); };
  // The coin picks which of the two causation tags this memory effect carries.
  auto causation = [&] {
    return g.coin() ? R"({"kind":"provider_tool","provider_effect_id":)" + id() + R"(,"call_id":)" + id() + R"(,"task_id":)" + id() + "}"
                    : R"({"kind":"child_attempt","task_id":)" + id() + R"(,"attempt_id":)" + id() + R"(,"request_seq":7})";
  };
  // Drawn once per effect, so persist and query effects built in one call share this binding.
  const std::string binding = R"({"binding_id":)" + id() + R"(,"capabilities":{"read":true,"write":false}})";
  std::string effect;
  // The draw is the kind code. The default branch covers 9, evaluate_milestone.
  switch (g.below(10)) {
    case 0:
      effect = R"({"kind":"call_provider","context_candidate":)" + kCandidate + R"(,"context":{"system_stable":)" + text() +
               R"(,"turns":[{"role":"tool","content":)" + text() + R"(,"tool_call_id":)" + id() + R"(}],"frozen_prefix_len":1},"tools":[{"name":)" +
               text() + R"(,"description":)" + text() + R"(,"parameters":{"type":"object"}}]})";
      break;
    case 1: effect = R"({"kind":"execute_tools","calls":[{"call_id":)" + id() + R"(,"name":)" + text() + R"(,"arguments":[1,{"b":null}]}]})"; break;
    case 2:
      effect = R"({"kind":"request_approval","requests":[{"call_id":)" + id() + R"(,"tool_name":)" + text() + R"(,"reason":)" + text() + "}]}";
      break;
    case 3:
      effect = R"({"kind":"spawn_tasks","tasks":[{"task_id":)" + id() + R"(,"attempt_id":)" + id() + R"(,"launch_token":)" + id() +
               R"(,"node_id":)" + id() + R"(,"spec":{"goal":)" + text() + R"(}}],"budget":{"max_total_tokens":)" + u64() + "}}";
      break;
    case 4: effect = R"({"kind":"preempt_tasks","attempts":[{"task_id":)" + id() + R"(,"attempt_id":)" + id() + R"(}],"reason":)" + text() + "}"; break;
    case 5:
      effect = R"({"kind":"persist_memory","binding":)" + binding + R"(,"memory":{"name":)" + text() + R"(,"kind":"reference","content":)" +
               text() + R"(,"evidence_refs":[)" + text() + R"(],"accepted_at_ms":)" + u64() + R"(,"causation":)" + causation() + "}}";
      break;
    case 6:
      effect = R"({"kind":"query_memory","binding":)" + binding + R"(,"query":{"text":)" + text() +
               R"(,"kinds":["project","user"],"accepted_at_ms":)" + u64() + R"(,"causation":)" + causation() + R"(},"requested_k":5})";
      break;
    case 7:
      effect = R"({"kind":"archive_page_out","handle_id":)" + id() + R"(,"payload":{"content":)" + text() + R"(,"digest":)" + id() +
               R"(,"original_size":)" + u64() + R"(,"preview":)" + text() + "}}";
      break;
    case 8: effect = R"({"kind":"load_payload","handle_id":)" + id() + R"(,"payload_ref":)" + id() + "}"; break;
    default: effect = R"({"kind":"evaluate_milestone","request":{"contract_id":)" + text() + R"(,"phase_id":)" + text() + "}}";
  }
  // The effect document is nested unchanged under "effect" in a fresh envelope.
  return R"({"effect_id":)" + id() + R"(,"causation_input_id":)" + id() + R"(,"effect":)" + effect + "}";
}

TEST(KernelEffectKinds, RoundTripsOfGeneratedEffects) {
  types::testing::Gen g;
  // Over 300 draws, the tree and content decodes must be equal and the tree result must
  // round-trip.
  for (int i = 0; i < 300; ++i) {
    const std::string doc = generated_effect(g);
    auto tree = via_tree<KernelEffect>(doc);
    ASSERT_TRUE(tree.ok()) << doc << " -> " << tree.error().text();
    auto content = via_content<KernelEffect>(doc);
    ASSERT_TRUE(content.ok()) << content.error().text();
    EXPECT_TRUE(tree.value() == content.value()) << doc;
    round_trip(tree.value(), json::Path::Tree);
  }
}

TEST(KernelEffectKinds, HostileInputNeverCrashes) {
  for (const std::string& doc : samples()) {
    // Each sample is wrapped in a valid envelope before it goes to survives_hostile, so every
    // kind's payload is covered.
    types::testing::survives_hostile<KernelEffect>(R"({"effect_id":"e","causation_input_id":"i","effect":)" + doc + "}");
  }
}

}  // namespace
}  // namespace kernel::effects
