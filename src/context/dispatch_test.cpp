// Context dispatch: the records read from request text and from buffered content, the
// derivation with its checks in their order, the digests and the two bridges.
#include "context/dispatch.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "base/sha256.hpp"
#include "context/snapshot.hpp"
#include "types/test_support.hpp"

namespace kernel::context {
namespace {

using types::testing::check_content;
using types::testing::outcome;

// Builds a well-formed digest text from one repeated hex character, so D('a') is "sha256:"
// followed by 64 'a'. The rows below show that upper-case hex reads back lower-case, so D('A') on
// input is written as D('a').
std::string D(char c) { return "sha256:" + std::string(64, c); }
// Wraps text in quotes without escaping anything. It is only used on texts that hold no quote or
// backslash, such as the D digests and plain ids.
std::string Q(const std::string& s) { return "\"" + s + "\""; }
// Computes the real digest of the given bytes in the same "sha256:" hex form. Expected digests can
// then be derived from the bytes the code under test hashes, not written out by hand.
std::string sha(std::string_view bytes) { return "sha256:" + base::sha256_hex(bytes); }

// Reads a T from request text and renders the result through `outcome`. A success gives the
// written form; a refusal gives "!" followed by the reader's message and its position.
template <class T>
std::string via_text(std::string_view text) {
  return outcome(json::from_json<T>(text));
}

// One reading case: the input text and the exact outcome expected from `via_text`.
struct TextRow {
  std::string in;
  std::string out;  // the written form, or "!" and the refusal with its position
};

// Runs each row and prints the input text with any mismatch, so a failing row in a long table can
// be found.
template <class T>
void check_text(const std::vector<TextRow>& rows) {
  for (const TextRow& r : rows) EXPECT_EQ(via_text<T>(r.in), r.out) << "text: " << r.in;
}

// A ContextState text with every list empty, in the writer's key order. The
// StateSelectionsAndBoundaryText test reads a positional state and expects exactly this text back.
// Decoding does not recompute `digest`, so the placeholder D('b') reads as given.
const std::string kState = R"({"schema":"context/v1","generation":1,"system":[],"knowledge":[],"history":[],"state":[],"task_state":")" +
                           D('a') + R"(","signals":[],"digest":")" + D('b') + "\"}";

// A ContextCandidate object with every member except `cache_prefix`. `last` is appended just
// before the closing brace, so a caller can add, repeat or misspell a member. With "" the member
// is absent, and the CandidateText rows show that this reads the same as `"cache_prefix":null`.
std::string candidate_with(std::string_view last) {
  return R"({"schema":"context/v1","operation_id":"op","step_id":"op:step:1","input_sequence":1,"state":)" + kState +
         R"(,"runtime_inputs":")" + D('c') + R"(","policy_digest":")" + D('d') + R"(","rendered_snapshot":")" + D('e') +
         R"(","selections":[],"input_budget_tokens":1,"projected_tokens":2,"pressure_ppm":3)" + std::string(last) + "}";
}

// The positional form of a candidate made from the first `n` of the 14 listed values. 13 is the
// full record, 12 is one short, and 14 adds one extra "null". `n` must not exceed 14, or the loop
// indexes past `items`.
std::string candidate_array(int n) {
  const std::vector<std::string> items = {Q("context/v1"), Q("op"), Q("op:step:1"), "1", kState, Q(D('c')), Q(D('d')),
                                          Q(D('e')), "[]", "1", "2", "3", "null", "null"};
  std::string out = "[";
  for (int i = 0; i < n; ++i) out += (i ? "," : "") + items[static_cast<std::size_t>(i)];
  return out + "]";
}

// Prompt measurements are accepted as an object with keys in any order, or as a 4-element array.
// The source and confidence may each take their alternate shapes. Every accepted shape writes the
// same text, with the fingerprint lower-cased.
TEST(ContextDispatchRecords, PromptMeasurementText) {
  // Upper-case hex in the fingerprint is accepted and held lower-case, as the first row's expected
  // text shows.
  const std::string fp_upper = "sha256:" + std::string(64, 'A');
  // The one written form expected from every accepted row: camel-case keys in declared order, with
  // confidence as a plain string.
  const std::string written = R"({"requestFingerprint":")" + D('a') + R"(","inputTokens":1200,"source":{"kind":"host_provided"},"confidence":"exact"})";
  check_text<ContextPromptMeasurement>({
      {R"({"requestFingerprint":")" + fp_upper + R"(","inputTokens":1200,"source":{"kind":"host_provided"},"confidence":"exact"})",
       written},
      {R"([")" + D('a') + R"(",1200,["host_provided"],{"exact":null}])", written},
      {R"({"confidence":"exact","source":{"kind":"host_provided"},"inputTokens":1200,"requestFingerprint":")" + D('a') + "\"}",
       written},
      {R"([")" + D('a') + R"(",1,{"kind":"heuristic"}])",
       "!invalid length 3, expected struct ContextPromptMeasurement with 4 elements at line 1 column 98"},
      {R"({"input_tokens":1})",
       "!unknown field `input_tokens`, expected one of `requestFingerprint`, `inputTokens`, `source`, `confidence` at line 1 column 15"},
      {R"({"requestFingerprint":"sha256:abc"})", "!invalid content digest: sha256:abc at line 1 column 34"},
      {R"({"inputTokens":-1})", "!invalid value: integer `-1`, expected u64 at line 1 column 17"},
      {R"({"inputTokens":1.5})", "!invalid type: floating point `1.5`, expected u64 at line 1 column 18"},
      {R"({"inputTokens":18446744073709551615,"inputTokens":1})", "!duplicate field `inputTokens` at line 1 column 49"},
      {R"({"inputTokens":1})", "!missing field `requestFingerprint` at line 1 column 17"},
      {R"(null)", "!invalid type: null, expected struct ContextPromptMeasurement at line 1 column 4"},
      {"", "!EOF while parsing a value at line 1 column 0"},
  });
}

// MeasurementSource is tagged by `kind`. Fields the variant does not have, such as `model` on
// native or `provider` on heuristic, are dropped without a refusal. The array form puts the tag
// first and the variant's fields after it, each variant with an exact count.
TEST(ContextDispatchRecords, MeasurementSourceAndConfidenceText) {
  check_text<MeasurementSource>({
      {R"({"provider":"p","kind":"native"})", R"({"kind":"native","provider":"p"})"},
      {R"({"kind":"native","provider":"p","model":"m"})", R"({"kind":"native","provider":"p"})"},
      {R"(["local_exact","cl100k_base"])", R"({"kind":"local_exact","tokenizer":"cl100k_base"})"},
      {R"({"kind":"heuristic","provider":"p"})", R"({"kind":"heuristic"})"},
      {R"({"kind":"native"})", "!missing field `provider` at line 1 column 17"},
      {R"({"kind":"native","provider":"a","provider":"b"})", "!duplicate field `provider` at line 1 column 47"},
      {R"(["native"])", "!invalid length 0, expected struct variant MeasurementSource::Native with 1 element at line 1 column 10"},
      {R"(["native","a","b"])", "!invalid length 2, expected 1 element in sequence at line 1 column 18"},
      {R"(["heuristic",1])", "!invalid length 1, expected 0 elements in sequence at line 1 column 15"},
      {R"({"kind":"estimated"})",
       "!unknown variant `estimated`, expected one of `native`, `local_exact`, `postflight`, `heuristic`, `host_provided` at line 1 column 19"},
      {R"({"kind":1})", "!invalid type: integer `1`, expected variant identifier at line 1 column 9"},
      {R"({"kind":"heuristic","kind":"heuristic"})", "!duplicate field `kind` at line 1 column 26"},
      {R"({})", "!missing field `kind` at line 1 column 2"},
      {R"([])", "!missing field `kind` at line 1 column 2"},
      {R"("native")", "!invalid type: string \"native\", expected internally tagged enum MeasurementSource at line 1 column 8"},
  });
  // Confidence reads from a bare string or from a one-key map whose value is null. A map with two
  // keys, a non-null value or a number is refused.
  check_text<MeasurementConfidence>({
      {R"("low_confidence")", R"("low_confidence")"},
      {R"({"exact":null})", R"("exact")"},
      {R"("medium")", "!unknown variant `medium`, expected one of `exact`, `high_confidence`, `low_confidence` at line 1 column 8"},
      {R"({"exact":null,"high_confidence":null})", "!expected value at line 1 column 14"},
      {R"({"exact":{}})", "!invalid type: map, expected unit at line 1 column 9"},
      {R"(1)", "!expected value at line 1 column 1"},
  });
}

// Candidates read from an object, with `cache_prefix` optional, or from a 13-element array. The
// rows pin how each fault is named: a wrong count, a duplicate or unknown key, an integer out of
// u32 or u64 range, and a malformed digest.
TEST(ContextDispatchRecords, CandidateText) {
  const std::string ok = candidate_with(R"(,"cache_prefix":null)");
  // The reference text: the candidate read with `cache_prefix` null and written back. Each
  // accepted row must reproduce it.
  const std::string written = json::write_json(json::from_json<ContextCandidate>(ok).value());
  check_text<ContextCandidate>({
      {candidate_with(""), written},
      {candidate_array(13), written},
      {candidate_array(12), "!invalid length 12, expected struct ContextCandidate with 13 elements at line 1 column 537"},
      {candidate_array(14), "!trailing characters at line 1 column 542"},
      {"{}", "!missing field `schema` at line 1 column 2"},
      {R"({"cache_prefix":null})", "!missing field `schema` at line 1 column 21"},
      {candidate_with(R"(,"cache_prefix":null,"cache_prefix":null)"), "!duplicate field `cache_prefix` at line 1 column 752"},
      {candidate_with(R"(,"Schema":"x")"),
       "!unknown field `Schema`, expected one of `schema`, `operation_id`, `step_id`, `input_sequence`, `state`, "
       "`runtime_inputs`, `policy_digest`, `rendered_snapshot`, `selections`, `input_budget_tokens`, `projected_tokens`, "
       "`pressure_ppm`, `cache_prefix` at line 1 column 726"},
      {R"({"input_sequence":"5"})", "!invalid type: string \"5\", expected u64 at line 1 column 21"},
      {R"({"input_sequence":5.0})", "!invalid type: floating point `5.0`, expected u64 at line 1 column 21"},
      {R"({"input_sequence":-1})", "!invalid value: integer `-1`, expected u64 at line 1 column 20"},
      {R"({"projected_tokens":4294967296})", "!invalid value: integer `4294967296`, expected u32 at line 1 column 30"},
      {R"({"policy_digest":"SHA256:)" + std::string(64, 'a') + "\"}",
       "!invalid content digest: SHA256:" + std::string(64, 'a') + " at line 1 column 90"},
      {R"({"policy_digest":")" + D('a') + " \"}", "!invalid content digest: " + D('a') + "  at line 1 column 91"},
      {"5", "!invalid type: integer `5`, expected struct ContextCandidate at line 1 column 1"},
  });
  // Upper-case hex digits are held lower-case; what the decoders leave to the checks decodes.
  auto c = json::from_json<ContextCandidate>(R"({"schema":"v9","operation_id":"","step_id":"","input_sequence":1,"state":)" +
                                            kState + R"(,"runtime_inputs":"sha256:)" + std::string(64, 'C') +
                                            R"(","policy_digest":")" + D('d') + R"(","rendered_snapshot":")" + D('e') +
                                            R"(","selections":[],"input_budget_tokens":1,"projected_tokens":2,"pressure_ppm":2000000})");
  // This candidate has schema "v9", empty ids and a pressure of two million. It still decodes,
  // because those rules belong to the checks; the "pressure above one million" case below is
  // refused only by `verify_context_execution`.
  ASSERT_TRUE(c.ok()) << c.error().text();
  // The runtime inputs digest was given with 64 upper-case 'C' and is held as D('c').
  EXPECT_EQ(c.value().runtime_inputs, D('c'));
  EXPECT_EQ(c.value().pressure_ppm, 2000000u);
}

// Covers entry refs, states, selections and the optional boundary. Each reads positionally and as
// an object. Enum members accept either a bare string or a one-key map with a null value.
TEST(ContextDispatchRecords, StateSelectionsAndBoundaryText) {
  // One history entry in object form, used to build a state text whose `history` key appears
  // twice.
  const std::string entry = R"({"entry_id":"e","content_digest":")" + D('a') + R"(","source":"history","ordinal":0})";
  // The ordinal is a u32: 4294967295 is accepted and 4294967296 is refused. The unit variant
  // `history` written as a map must carry null; `{}` is refused on this path.
  check_text<ContextEntryRef>({
      {R"(["e",")" + D('A') + R"(",{"history":null},4294967295])",
       R"({"entry_id":"e","content_digest":")" + D('a') + R"(","source":"history","ordinal":4294967295})"},
      {R"(["e",")" + D('a') + R"(","signals",0])",
       "!unknown variant `signals`, expected one of `system`, `knowledge`, `history`, `state`, `signal` at line 1 column 88"},
      {R"(["e",")" + D('a') + R"(",{"history":{}},0])", "!invalid type: map, expected unit at line 1 column 90"},
      {R"(["e",")" + D('a') + R"(",{},0])", "!expected value at line 1 column 81"},
      {R"(["e",")" + D('a') + R"(",{"history":null,"state":null},0])", "!expected value at line 1 column 95"},
      {R"(["e",")" + D('a') + R"(",5,0])", "!expected value at line 1 column 80"},
      {R"(["e",")" + D('a') + R"(","state",4294967296])", "!invalid value: integer `4294967296`, expected u32 at line 1 column 97"},
      {R"(["e",")" + D('a') + R"(","state",-1])", "!invalid value: integer `-1`, expected u32 at line 1 column 89"},
      {R"(["e",")" + D('a') + R"(","state"])", "!invalid length 3, expected struct ContextEntryRef with 4 elements at line 1 column 87"},
      {R"(["e",")" + D('a') + R"(","state",0,1])", "!trailing characters at line 1 column 89"},
  });
  // A 9-element positional state writes exactly `kState`. A generation of 2^64 no longer parses as
  // an integer and is reported as a floating point value outside u64.
  check_text<ContextState>({
      {R"(["context/v1",1,[],[],[],[],")" + D('a') + R"(",[],")" + D('b') + "\"]", kState},
      {R"(["context/v1",1,[],[],[],[],")" + D('a') + R"(",[]])",
       "!invalid length 8, expected struct ContextState with 9 elements at line 1 column 105"},
      {R"({"history":[)" + entry + "],\"history\":[]}", "!duplicate field `history` at line 1 column 161"},
      {R"({"history":null})", "!invalid type: null, expected a sequence at line 1 column 15"},
      {R"({"signals":["x"]})", "!invalid content digest: x at line 1 column 15"},
      {R"({"generation":18446744073709551616})", "!invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column 34"},
  });
  // Selections accept empty ids and reasons at decode time. The action follows the same string or
  // one-key-map rule as entry sources, and exactly 3 positional elements are required.
  check_text<ContextSelection>({
      {R"(["","include",""])", R"({"entry_id":"","action":"include","reason":""})"},
      {R"({"reason":"r","action":{"page_out":null},"entry_id":"e"})", R"({"entry_id":"e","action":"page_out","reason":"r"})"},
      {R"(["e","include"])", "!invalid length 2, expected struct ContextSelection with 3 elements at line 1 column 15"},
      {R"(["e","include","r","x"])", "!trailing characters at line 1 column 19"},
      {R"(["e","Include","r"])",
       "!unknown variant `Include`, expected one of `include`, `excerpt`, `collapse`, `page_out`, `omit` at line 1 column 14"},
      {R"(["e",{"page_out":{}},"r"])", "!invalid type: map, expected unit at line 1 column 17"},
      {R"(["e",{"omit":null,"include":null},"r"])", "!expected value at line 1 column 18"},
      {R"({"entry_id":"e","reason":"r","reason":"r"})", "!duplicate field `reason` at line 1 column 37"},
      {R"({"entry_id":"e","Action":"omit"})",
       "!unknown field `Action`, expected one of `entry_id`, `action`, `reason` at line 1 column 24"},
  });
  // An absent boundary reads and writes as null. A present one needs both `digest` and `entries`;
  // the digest is lower-cased and `entries` is a u32.
  check_text<std::optional<CachePrefixBoundary>>({
      {"null", "null"},
      {R"([")" + D('A') + R"(",4294967295])", R"({"digest":")" + D('a') + R"(","entries":4294967295})"},
      {R"([")" + D('a') + R"("])", "!invalid length 1, expected struct CachePrefixBoundary with 2 elements at line 1 column 75"},
      {R"({"digest":")" + D('a') + R"("})", "!missing field `entries` at line 1 column 84"},
      {"{}", "!missing field `digest` at line 1 column 2"},
      {R"({"entries":3.0})", "!invalid type: floating point `3.0`, expected u32 at line 1 column 14"},
      {R"({"entries":1,"size":1})", "!unknown field `size`, expected `digest` or `entries` at line 1 column 19"},
      {"5", "!invalid type: integer `5`, expected struct CachePrefixBoundary at line 1 column 1"},
  });
}

// A provider effect reads from an object or an array. The rows show that a 2-element array,
// candidate plus an empty context, is accepted and writes no `tools` member, while a 1-element
// array is refused.
TEST(ContextDispatchRecords, ProviderPayloadText) {
  check_text<effects::CallProviderEffect>({
      {"[" + candidate_with("") + ",[]]", R"({"context_candidate":)" +
                                             json::write_json(json::from_json<ContextCandidate>(candidate_with("")).value()) +
                                             R"(,"context":{}})"},
      {"[" + candidate_with("") + "]", "!invalid length 1, expected struct CallProviderEffect with 3 elements at line 1 column 720"},
      {R"({"kind":"call_provider"})",
       "!unknown field `kind`, expected one of `context_candidate`, `context`, `tools` at line 1 column 7"},
      {"true", "!invalid type: boolean `true`, expected struct CallProviderEffect at line 1 column 4"},
  });
  // Rendered contexts keep only the members that are present. A null `state_turn` is dropped,
  // while `frozen_prefix_len` 0 is kept, since 0 differs from absent. Each turn is a
  // ProviderMessage whose positional form is role, content, tool calls, tool call id, is_error and
  // tokens.
  check_text<RenderedContext>({
      {"[]", "{}"},
      {R"(["s"])", R"({"system_stable":"s"})"},
      {R"({"state_turn":null,"frozen_prefix_len":0})", R"({"frozen_prefix_len":0})"},
      {R"(["s","k",[],null,null,1])", "!trailing characters at line 1 column 22"},
      {R"(["s","k",[],null,null,])", "!trailing comma at line 1 column 23"},
      {R"({"turns":null})", "!invalid type: null, expected a sequence at line 1 column 13"},
      {R"({"turns":[["user"]]})", "!invalid length 1, expected struct ProviderMessage with 6 elements at line 1 column 18"},
      {R"({"turns":[{"role":"user","content":"c","name":"n"}]})",
       "!unknown field `name`, expected one of `role`, `content`, `tool_calls`, `tool_call_id`, `is_error`, `tokens` at line 1 column 45"},
      {R"({"turns":[["User","c"]]})",
       "!unknown variant `User`, expected one of `system`, `user`, `assistant`, `tool` at line 1 column 17"},
      {R"({"turns":[[{"assistant":null},"c",[],null,false,null]]})", R"({"turns":[{"role":"assistant","content":"c"}]})"},
      {R"({"turns":[["user","c",[],null,null]]})", "!invalid type: null, expected a boolean at line 1 column 34"},
      {R"({"turns":[["user","c",[],null,false,-1]]})", "!invalid value: integer `-1`, expected u32 at line 1 column 38"},
      {R"({"turns":[["user","c",null]]})", "!invalid type: null, expected a sequence at line 1 column 26"},
      {R"({"turns":[["tool","c",[],null,null]]})", "!invalid type: null, expected a boolean at line 1 column 34"},
      {R"({"turns":[{"role":"tool","content":"c","tool_call_id":null,"tool_call_id":null}]})",
       "!duplicate field `tool_call_id` at line 1 column 73"},
  });
  // The call id rule of a tool call, on the text path.
  const std::vector<std::pair<std::string, std::string>> ids = {
      {"null", "wire scalar rejected: call id must be a branded string, got null"},
      {"7", "wire scalar rejected: call id must be a branded string, got the number integer `7`"},
      {"7.5", "invalid type: floating point `7.5`, expected a non-empty call id string"},
      {R"("")", "wire scalar rejected: call id must not be empty"},
      {Q(std::string(257, 'x')), "wire scalar rejected: call id is 257 bytes; the bound is 256"},
      {R"("a\tb")", "wire scalar rejected: call id must not contain control characters"},
  };
  // Each call id is placed in the first position of one tool call of an assistant turn. Only the
  // "!" and the message are compared, so whatever position text follows does not matter. An id of
  // 257 bytes exceeds the 256-byte bound.
  for (const auto& [id, text] : ids) {
    std::string in = R"({"turns":[["assistant","c",[[)" + id + R"(,"n"]]]]})";
    std::string got = via_text<RenderedContext>(in);
    EXPECT_EQ(got.substr(0, text.size() + 1), "!" + text) << in;
  }
  // Tool schemas read positionally with 1 to 3 elements, or as objects. An empty name is accepted
  // at decode time.
  check_text<std::vector<config::ToolSchema>>({
      {R"([["t"],["u","d"],{"name":""}])", R"([{"name":"t"},{"name":"u","description":"d"},{"name":""}])"},
      {R"([[]])", "!invalid length 0, expected struct ToolSchema with 3 elements at line 1 column 3"},
      {R"([["t","d",null,1]])", "!trailing characters at line 1 column 15"},
      {R"(null)", "!invalid type: null, expected a sequence at line 1 column 4"},
  });
}

// Execution inputs and plans read from objects or positional arrays. Only `cache_prefix` may be
// left out of an input object, while both positional forms need their full element count.
TEST(ContextDispatchRecords, PlanAndInputText) {
  // Only the seven digest members are set, so that writing and reading succeed. The ids stay
  // empty, the sequence stays 0 and there is no boundary.
  ContextExecutionInput in;
  for (std::string* d : {&in.input_digest, &in.state_digest, &in.policy_digest, &in.plan_digest, &in.rendered_snapshot,
                         &in.prompt_measurement, &in.provider_route})
    *d = D('a');
  // The last 21 characters of the written input are exactly `,"cache_prefix":null}`, so an absent
  // boundary is written as null, not left out.
  const std::string in_text = json::write_json(in);
  EXPECT_EQ(in_text.substr(in_text.size() - 21), R"(,"cache_prefix":null})");
  // Builds the first 11 members positionally in declared order. The comma is added once the text
  // holds more than the opening bracket.
  std::string in_array = "[";
  for (std::string_view v : {Q("context/v1"), Q(D('a')), Q(""), Q(""), std::string("0"), Q(D('a')), Q(D('a')),
                             Q(D('a')), Q(D('a')), Q(D('a')), Q(D('a'))})
    in_array += std::string(in_array.size() > 1 ? "," : "") + std::string(v);
  // Dropping the boundary member from the object still reads to the same input. The positional
  // form needs all 12 elements, so 11 are refused.
  check_text<ContextExecutionInput>({
      {in_text.substr(0, in_text.size() - 21) + "}", in_text},
      {in_array + ",null]", in_text},
      {in_array + "]", "!invalid length 11, expected struct ContextExecutionInput with 12 elements at line 1 column 540"},
      {R"({"cache_prefix":null,"cache_prefix":null})", "!duplicate field `cache_prefix` at line 1 column 35"},
      {R"({"schema":"","plan_digest":")" + D('a') + R"(","Schema":""})",
       "!unknown field `Schema`, expected one of `schema`, `input_digest`, `operation_id`, `step_id`, `input_sequence`, "
       "`state_digest`, `policy_digest`, `plan_digest`, `rendered_snapshot`, `prompt_measurement`, `provider_route`, "
       "`cache_prefix` at line 1 column 109"},
      {R"({"schema":""})", "!missing field `input_digest` at line 1 column 13"},
      {R"({"input_sequence":5e0})", "!invalid type: floating point `5.0`, expected u64 at line 1 column 21"},
  });
  // A plan whose digest members are all D('b') and whose measurement list repeats one value. The
  // round trip shows that decoding keeps both copies.
  ContextPlan plan;
  plan.plan_id = plan.state_digest = plan.runtime_inputs = plan.policy_digest = plan.provider_profile_digest = D('b');
  plan.measurement_fingerprints = {D('c'), D('c')};
  const std::string plan_text = json::write_json(plan);
  std::string plan_array = "[";
  {
    // Re-reads the written plan and copies each member's value in declared order into a positional
    // array. This relies on every listed key being present in the written text.
    auto tree = json::parse_json(plan_text).value();
    for (std::string_view k : {"schema", "plan_id", "operation_id", "step_id", "state_digest", "state_generation",
                               "runtime_inputs", "policy_digest", "provider_profile_digest", "measurement_fingerprints",
                               "selections", "input_budget_tokens", "projected_tokens", "pressure_ppm", "cache_prefix"}) {
      if (plan_array.size() > 1) plan_array += ',';
      json::write_compact(*tree.root().find(k), plan_array);
    }
  }
  // A 16th positional value is refused as trailing characters. A pressure of two million passes
  // decoding, while `projected_tokens` above u32 does not.
  check_text<ContextPlan>({
      {plan_text, plan_text},
      {plan_array + "]", plan_text},
      {plan_array + ",1]", "!trailing characters at line 1 column " + std::to_string(plan_array.size() + 1)},
      {R"({"measurement_fingerprints":null})", "!invalid type: null, expected a sequence at line 1 column 32"},
      {R"({"pressure_ppm":2000000,"projected_tokens":4294967296})",
       "!invalid value: integer `4294967296`, expected u32 at line 1 column 53"},
  });
}

// An entry's id and digest and a selection's id and reason are shared texts: they read
// and write as the strings they hold, with a string's refusals, on the text path and the
// buffered path (which names the position only of faults in the bytes themselves).
TEST(ContextDispatchRecords, SharedTextMembersReadAsStrings) {
  // One reading case shared by both paths. `position` is appended on the text path; `in_the_bytes`
  // marks faults inside the string's own bytes, such as bad escapes, which the buffered path also
  // positions.
  struct SharedRow {
    std::string in;
    std::string out;
    std::string position;  // of the refusal, on the text path
    bool in_the_bytes = false;
  };
  const std::string d = Q(D('a'));
  const std::vector<SharedRow> entries = {
      {R"(["q\"\\\u00e9\ud83d\ude00\n",")" + D('B') + R"(","state",1])",
       R"({"entry_id":"q\"\\é😀\n","content_digest":")" + D('b') + R"(","source":"state","ordinal":1})", ""},
      {R"(["",)" + d + R"(,"state",0])", R"({"entry_id":"","content_digest":")" + D('a') + R"(","source":"state","ordinal":0})",
       ""},
      {R"([5,)" + d + R"(,"state",0])", "!invalid type: integer `5`, expected a string", " at line 1 column 2"},
      {R"([null,)" + d + R"(,"state",0])", "!invalid type: null, expected a string", " at line 1 column 5"},
      {R"(["\ud800",)" + d + R"(,"state",0])", "!unexpected end of hex escape", " at line 1 column 9", true},
      {R"(["e","sha256:ab","state",0])", "!invalid content digest: sha256:ab", " at line 1 column 16"},
      {R"(["e",7,"state",0])", "!invalid type: integer `7`, expected a string", " at line 1 column 6"},
      {R"(["e","","state",0])", "!invalid content digest: ", " at line 1 column 7"},
      {R"({"content_digest":)" + d + R"(,"source":"state","ordinal":0})", "!missing field `entry_id`", " at line 1 column 121"},
      {R"({"entry_id":"e","source":"state","ordinal":0})", "!missing field `content_digest`", " at line 1 column 45"},
  };
  const std::vector<SharedRow> selections = {
      {R"(["\u0065","omit","r\t\u0001"])", R"({"entry_id":"e","action":"omit","reason":"r\t\u0001"})", ""},
      {R"([1,"omit","r"])", "!invalid type: integer `1`, expected a string", " at line 1 column 2"},
      {R"(["e","omit",false])", "!invalid type: boolean `false`, expected a string", " at line 1 column 17"},
      {R"(["e","omit","\udc00"])", "!lone leading surrogate in hex escape", " at line 1 column 19", true},
      {R"({"entry_id":"e","action":"omit"})", "!missing field `reason`", " at line 1 column 32"},
  };
  // The same input goes through the text reader and the buffered reader. Their messages must
  // match, except that the buffered one carries a position only for faults in the string bytes.
  for (const SharedRow& r : entries) {
    EXPECT_EQ(via_text<ContextEntryRef>(r.in), r.out + r.position) << r.in;
    EXPECT_EQ(outcome(types::testing::via_content<ContextEntryRef>(r.in)), r.out + (r.in_the_bytes ? r.position : ""))
        << r.in;
  }
  for (const SharedRow& r : selections) {
    EXPECT_EQ(via_text<ContextSelection>(r.in), r.out + r.position) << r.in;
    EXPECT_EQ(outcome(types::testing::via_content<ContextSelection>(r.in)), r.out + (r.in_the_bytes ? r.position : ""))
        << r.in;
  }
}

// The buffered reader words extra positional elements as "invalid length N, expected M elements in
// sequence", where the text reader says "trailing characters", and it gives no positions. It also
// accepts `{}` as a unit variant value, which the text path refuses.
TEST(ContextDispatchRecords, BufferedPathDiffers) {
  check_content<ContextCandidate>({
      {candidate_array(14), "!invalid length 14, expected 13 elements in sequence"},
      {candidate_array(12), "!invalid length 12, expected struct ContextCandidate with 13 elements"},
  });
  check_content<ContextState>({
      {R"(["context/v1",1,[],[],[],[],")" + D('a') + R"(",[],")" + D('b') + "\",1]",
       "!invalid length 10, expected 9 elements in sequence"},
      {R"({"signals":["sha256:x"]})", "!invalid content digest: sha256:x"},
  });
  const std::string e = R"(["e",")" + D('a') + "\",";
  check_content<ContextEntryRef>({
      {e + R"({"history":{}},0])", R"({"entry_id":"e","content_digest":")" + D('a') + R"(","source":"history","ordinal":0})"},
      {e + R"({},0])", "!invalid value: map, expected map with a single key"},
      {e + R"(5,0])", "!invalid type: integer `5`, expected string or map"},
      {e + R"({"history":1},0])", "!invalid type: integer `1`, expected unit"},
      {e + R"("state",0,1])", "!invalid length 5, expected 4 elements in sequence"},
  });
  check_content<ContextSelection>({
      {R"(["e",{"page_out":{}},"r"])", R"({"entry_id":"e","action":"page_out","reason":"r"})"},
      {R"(["e",{"omit":null,"include":null},"r"])", "!invalid value: map, expected map with a single key"},
      {R"(["e","omit","r",1])", "!invalid length 4, expected 3 elements in sequence"},
  });
  check_content<CachePrefixBoundary>({
      {R"([")" + D('a') + R"(",1,1])", "!invalid length 3, expected 2 elements in sequence"},
  });
  check_content<RenderedContext>({
      {R"(["s","k",[],null,null,1])", "!invalid length 6, expected 5 elements in sequence"},
  });
}

// ---- the derivation and the check ----

effects::ProviderMessage message(types::MessageRole role, std::string content) {
  // A message with only role and content set; every other member keeps its default.
  effects::ProviderMessage m;
  m.role = role;
  m.content = std::move(content);
  return m;
}

// An entry ref whose content digest is D(digest), for building states with distinct, readable
// digests.
ContextEntryRef entry(std::string id, char digest, ContextEntrySource source, std::uint32_t ordinal) {
  return ContextEntryRef{std::move(id), D(digest), source, ordinal};
}

// Recomputes what the kernel seals when it builds a candidate: the state digest, the
// rendered snapshot and the cache prefix boundary.
void seal(ContextDispatchRequest& r) {
  // The effect reaches the candidate only through a const reference, so the test casts the
  // constness away to reseal the candidate in place.
  ContextCandidate& c = const_cast<ContextCandidate&>(*r.effect.context_candidate);
  // The state digest is recomputed from the current lists, so any edit made before `seal` leaves
  // the candidate consistent.
  c.state.digest = context_state_record(c.state).value();
  const RenderedContext& rc = *r.effect.context;
  // The rendered snapshot is the digest of the provider projection of the rendered context
  // together with the effect's tools.
  c.rendered_snapshot = sha(provider_projection_value(rc, r.effect.tools).value());
  // A boundary is built only when a frozen length is set and does not exceed the turn count. With
  // 2 turns, a length of 1 covers the first turn with entries 1, a length of 0 covers no turns
  // with entries 0, and a length of 3 leaves no boundary at all.
  c.cache_prefix.reset();
  if (rc.frozen_prefix_len && *rc.frozen_prefix_len <= rc.turns.size()) {
    auto bytes = cache_prefix_projection(rc.system_stable, rc.system_knowledge,
                                         std::span(rc.turns.data(), *rc.frozen_prefix_len));
    c.cache_prefix = CachePrefixBoundary{sha(bytes.value()), *rc.frozen_prefix_len};
  }
}

// Builds a request that the check accepts. It has one system entry, two history entries and one
// state entry, each selected with Include. The two turns have the first frozen, there is one tool,
// a non-empty route object and a fingerprint equal to the measurement's.
ContextDispatchRequest valid_request() {
  RenderedContext rc;
  rc.system_stable = "stable";
  rc.system_knowledge = "knowledge";
  rc.turns = {base::Shared<effects::ProviderMessage>(message(types::MessageRole::User, "hi")),
              base::Shared<effects::ProviderMessage>(message(types::MessageRole::Assistant, "yo"))};
  // One of the two turns is frozen, so `seal` gives the candidate a boundary with entries 1.
  rc.frozen_prefix_len = 1;
  ContextCandidate c;
  c.operation_id = "op";
  c.step_id = "op:step:1";
  c.input_sequence = 1;
  c.state.generation = 4;
  c.state.system = {entry("system:0", '1', ContextEntrySource::System, 0)};
  c.state.history = {entry("history:0", '2', ContextEntrySource::History, 0),
                     entry("history:1", '3', ContextEntrySource::History, 1)};
  c.state.state = {entry("state:task_state", '4', ContextEntrySource::State, 0)};
  c.state.task_state = D('4');
  c.runtime_inputs = D('5');
  c.policy_digest = D('6');
  // Adds one Include selection per entry in system, history and state order, so every selection
  // names an entry that exists in state.
  for (const auto* list : {&c.state.system, &c.state.history, &c.state.state})
    for (const auto& e : *list) c.selections.push_back(ContextSelection{e.entry_id, ContextSelectionAction::Include, "r"});
  c.input_budget_tokens = 1000;
  c.projected_tokens = 10;
  // 10000 parts per million lies within the one-million ceiling that the check enforces.
  c.pressure_ppm = 10000;
  ContextDispatchRequest r;
  r.effect.context_candidate = base::Shared<ContextCandidate>(std::move(c));
  r.effect.context = base::Shared<RenderedContext>(std::move(rc));
  r.effect.tools = {config::ToolSchema{"t", "d", {}}};
  // The check compares this fingerprint with the measurement's own; the "fingerprint differs" case
  // refuses when they are unequal.
  r.request_fingerprint = D('f');
  r.provider_route = json::parse_json(R"({"model":"m"})").value();
  r.prompt_measurement = ContextPromptMeasurement{D('f'), 100, MeasurementSource{MeasurementSource::Native{"p"}},
                                                  MeasurementConfidence::Exact};
  // Sealing comes last, after every member that enters the digests has been set.
  seal(r);
  return r;
}

// Mutable views of the effect's candidate and rendered context, for the cases that alter them
// after sealing.
ContextCandidate& cand(ContextDispatchRequest& r) { return const_cast<ContextCandidate&>(*r.effect.context_candidate); }
RenderedContext& rend(ContextDispatchRequest& r) { return const_cast<RenderedContext&>(*r.effect.context); }

// Collapses the check's result into "ok" or its displayed message, so each case compares one
// string.
std::string check_outcome(const ContextDispatchRequest& r) {
  auto p = verify_context_execution(r);
  return p.ok() ? "ok" : p.error().display();
}

// Where a case alters two things, the expected message names the step that runs first. The
// projection comes before the fingerprint, the fingerprint before the boundary, the boundary
// before the route's form, and the route's form before the measurement's range. The candidate
// schema and duplicate ids come before the state digest, and the state digest before unknown
// selections.
TEST(ContextExecutionCheck, FailuresInStepOrder) {
  const ContextDispatchRequest base = valid_request();
  // The snapshot and state digest of the untouched request appear on the "expected" side of
  // mismatch messages.
  const std::string snapshot = base.effect.context_candidate->rendered_snapshot;
  const std::string state_digest = base.effect.context_candidate->state.digest;
  ASSERT_EQ(check_outcome(base), "ok");
  // 2^53, the first integer past the range that the canonical writer accepts, and the wording it
  // uses for that refusal.
  const std::string big = "9007199254740992";
  const std::string range = " exceeds the cross-language exact-integer range (±9007199254740991); logical u64 travels as a decimal string";
  struct Case {
    std::string name;
    std::function<void(ContextDispatchRequest&)> alter;
    std::string out;
  };
  // Each case starts from a fresh valid request. An empty `out` means that the expected text
  // depends on the altered request and is computed in the loop below.
  const std::vector<Case> cases = {
      {"tools differ (and the fingerprint too)",
       [](auto& r) { r.effect.tools.clear(); r.request_fingerprint = D('0'); },
       "context provider projection digest mismatch: expected " + snapshot + ", got " +
           sha(provider_projection_value(*base.effect.context, {}).value())},
      {"rendered text differs", [](auto& r) { rend(r).system_stable = "other"; }, ""},
      {"fingerprint differs (and the prefix is out of range)",
       [](auto& r) { r.request_fingerprint = D('0'); rend(r).frozen_prefix_len = 3; seal(r); },
       "context execution input field mismatch: measurement request fingerprint"},
      {"prefix past the turns (and an empty route)",
       [](auto& r) { rend(r).frozen_prefix_len = 3; seal(r); r.provider_route = json::parse_json("{}").value(); },
       "context execution input field mismatch: cache prefix boundary"},
      {"prefix equal to the turns", [](auto& r) { rend(r).frozen_prefix_len = 2; seal(r); }, "ok"},
      {"prefix of no turns", [](auto& r) { rend(r).frozen_prefix_len = 0; seal(r); }, "ok"},
      {"no frozen prefix but a boundary",
       [](auto& r) { auto keep = cand(r).cache_prefix; rend(r).frozen_prefix_len.reset(); seal(r); cand(r).cache_prefix = keep; },
       "context execution input field mismatch: cache_prefix"},
      {"boundary of another length",
       [](auto& r) { cand(r).cache_prefix->entries = 2; }, "context execution input field mismatch: cache_prefix"},
      {"boundary of another digest",
       [](auto& r) { cand(r).cache_prefix->digest = D('0'); }, "context execution input field mismatch: cache_prefix"},
      {"frozen prefix without a boundary",
       [](auto& r) { cand(r).cache_prefix.reset(); }, "context execution input field mismatch: cache_prefix"},
      {"no prefix at all", [](auto& r) { rend(r).frozen_prefix_len.reset(); seal(r); }, "ok"},
      {"route an empty object (and tokens past the digest range)",
       [](auto& r) { r.provider_route = json::parse_json("{}").value(); r.prompt_measurement.input_tokens = 1ull << 53; },
       "context execution input field mismatch: provider_route"},
      {"route an array", [](auto& r) { r.provider_route = json::parse_json("[1]").value(); },
       "context execution input field mismatch: provider_route"},
      {"route a string", [](auto& r) { r.provider_route = json::parse_json(R"("route")").value(); },
       "context execution input field mismatch: provider_route"},
      {"route null", [](auto& r) { r.provider_route = json::Json(); }, "context execution input field mismatch: provider_route"},
      {"tokens past the digest range (and a huge route integer)",
       [](auto& r) {
         // Both values exceed 9007199254740991, yet the message names 2^53, so the measurement is
         // serialized before the route.
         r.prompt_measurement.input_tokens = 1ull << 53;
         r.provider_route = json::parse_json(R"({"n":9007199254740993})").value();
       },
       "context canonical value could not be serialized: kernel record rejected: integer " + big + range},
      {"route integer past the digest range",
       [](auto& r) { r.provider_route = json::parse_json(R"({"n":9007199254740992})").value(); },
       "context canonical value could not be serialized: kernel record rejected: integer " + big + range},
      {"candidate schema (and a bad state digest)",
       [](auto& r) { cand(r).schema = "context/v2"; cand(r).state.digest = D('0'); }, "unsupported context schema: context/v2"},
      {"generation past the digest range",
       [](auto& r) { cand(r).state.generation = 1ull << 53; },
       "context canonical value could not be serialized: kernel record rejected: integer " + big + range},
      {"state schema", [](auto& r) { cand(r).state.schema = "s"; seal(r); }, "unsupported context schema: s"},
      {"entry id in two lists (and a stale state digest)",
       [](auto& r) { cand(r).state.history[1].entry_id = "system:0"; },
       "duplicate context entry or selection: system:0"},
      {"stale state digest (and an unknown selection)",
       [](auto& r) { cand(r).state.history.pop_back(); cand(r).selections.push_back({"ghost", ContextSelectionAction::Omit, ""}); },
       ""},
      {"unknown selections, first reported",
       [](auto& r) {
         // With two selections naming missing entries, only the first in list order, ghost, is
         // reported.
         cand(r).selections.push_back({"ghost", ContextSelectionAction::Omit, ""});
         cand(r).selections.push_back({"ghost2", ContextSelectionAction::Omit, ""});
       },
       "context plan references an entry that is not in state: ghost"},
      {"empty operation id", [](auto& r) { cand(r).operation_id.clear(); },
       "context execution input field mismatch: plan identity or pressure"},
      {"empty step id", [](auto& r) { cand(r).step_id.clear(); },
       "context execution input field mismatch: plan identity or pressure"},
      {"pressure above one million", [](auto& r) { cand(r).pressure_ppm = 1'000'001; },
       "context execution input field mismatch: plan identity or pressure"},
      {"pressure of one million", [](auto& r) { cand(r).pressure_ppm = 1'000'000; }, "ok"},
      {"selection twice (and empty)", [](auto& r) { cand(r).selections.push_back(cand(r).selections[0]); },
       "duplicate context entry or selection: system:0"},
      {"no selections", [](auto& r) { cand(r).selections.clear(); }, "ok"},
  };
  for (const Case& c : cases) {
    ContextDispatchRequest r = valid_request();
    c.alter(r);
    std::string want = c.out;
    // Editing the rendered text changes the projection, so the "got" digest is computed from the
    // altered context.
    if (c.name == "rendered text differs") {
      want = "context provider projection digest mismatch: expected " + snapshot + ", got " +
             sha(provider_projection_value(*r.effect.context, r.effect.tools).value());
    } else if (c.name.starts_with("stale state digest")) {
      want = "context state digest mismatch: expected " + context_state_record(r.effect.context_candidate->state).value() +
             ", got " + state_digest;
    }
    EXPECT_EQ(check_outcome(r), want) << c.name;
  }
}

// Runs the plan and input checks on their own against a prepared request, changing one or two
// members at a time to find which mismatch is reported first.
TEST(ContextExecutionCheck, PlanAndInputChecksInOrder) {
  const ContextDispatchRequest r = valid_request();
  // The preparation of the valid request supplies a plan and an input that both checks accept.
  const ContextDispatchPreparation p = verify_context_execution(r).value();
  const ContextState& state = r.effect.context_candidate->state;
  auto plan_outcome = [&](const ContextPlan& plan) {
    auto res = check_plan_against_state(plan, state);
    return res.ok() ? std::string("ok") : res.error().display();
  };
  auto input_outcome = [&](const ContextExecutionInput& in, const ContextPlan& plan) {
    auto res = check_execution_input(in, plan);
    return res.ok() ? std::string("ok") : res.error().display();
  };
  EXPECT_EQ(plan_outcome(p.plan), "ok");
  EXPECT_EQ(input_outcome(p.execution_input, p.plan), "ok");

  ContextPlan plan = p.plan;
  // The state is given a consistent digest for generation 8 while the plan still holds the old
  // state digest. The report names the generation, so the generation is compared before the state
  // digest.
  plan.state_generation = 7;
  ContextState s8 = state;
  s8.generation = 8;
  s8.digest = context_state_record(s8).value();
  auto gen = check_plan_against_state(plan, s8);
  EXPECT_EQ(gen.error().display(), "context plan state generation mismatch: expected 8, got 7");
  plan = p.plan;
  plan.state_digest = D('0');
  EXPECT_EQ(plan_outcome(plan), "context plan state digest mismatch: expected " + state.digest + ", got " + D('0'));
  plan = p.plan;
  plan.plan_id = D('0');
  EXPECT_EQ(plan_outcome(plan), "context plan digest mismatch: expected " + p.plan.plan_id + ", got " + D('0'));
  // With both a wrong id and a wrong schema, the schema is reported, so it is checked before the
  // digest.
  plan.schema = "x";
  EXPECT_EQ(plan_outcome(plan), "unsupported context schema: x");

  // The identifying member never enters its own digest.
  plan = p.plan;
  plan.plan_id = D('0');
  // Recomputing the digest of a plan whose `plan_id` was overwritten still gives the original id.
  EXPECT_EQ(context_plan_digest(plan).value(), p.plan.plan_id);

  struct Case {
    std::string name;
    std::function<void(ContextExecutionInput&)> alter;
    std::string out;
  };
  const std::string wrong = D('0');
  // Cases in the input check's order: schema, route, measurement, operation, step, state, policy,
  // boundary, plan digest, and its own digest last.
  const std::vector<Case> cases = {
      {"schema (and route)", [&](auto& in) { in.schema = "v"; in.provider_route = wrong; }, "unsupported context schema: v"},
      {"route (and measurement)", [&](auto& in) { in.provider_route = wrong; in.prompt_measurement = wrong; },
       "context execution input field mismatch: provider_route"},
      {"measurement (and operation)", [&](auto& in) { in.prompt_measurement = wrong; in.operation_id = "x"; },
       "context execution input field mismatch: prompt_measurement"},
      {"operation (and step)", [&](auto& in) { in.operation_id = "x"; in.step_id = "x"; },
       "context execution input field mismatch: operation_id"},
      {"step (and state)", [&](auto& in) { in.step_id = "x"; in.state_digest = wrong; },
       "context execution input field mismatch: step_id"},
      {"state (and policy)", [&](auto& in) { in.state_digest = wrong; in.policy_digest = wrong; },
       "context execution input field mismatch: state_digest"},
      {"policy (and prefix)", [&](auto& in) { in.policy_digest = wrong; in.cache_prefix.reset(); },
       "context execution input field mismatch: policy_digest"},
      {"prefix (and plan digest)", [&](auto& in) { in.cache_prefix->entries = 9; in.plan_digest = wrong; },
       "context execution input field mismatch: cache_prefix"},
      {"plan digest (and own digest)", [&](auto& in) { in.plan_digest = wrong; in.input_digest = wrong; },
       "context input plan digest mismatch: expected " + p.plan.plan_id + ", got " + wrong},
      {"own digest", [&](auto& in) { in.input_digest = wrong; },
       "context execution input digest mismatch: expected " + p.execution_input.input_digest + ", got " + wrong},
      {"sequence", [&](auto& in) { in.input_sequence = 2; }, ""},
  };
  for (const Case& c : cases) {
    ContextExecutionInput in = p.execution_input;
    c.alter(in);
    std::string want = c.out;
    // An empty `out` expects the digest mismatch, with the altered input's recomputed digest as
    // "expected" and the recorded digest as "got".
    if (want.empty())
      want = "context execution input digest mismatch: expected " + execution_input_digest(in).value() + ", got " +
             p.execution_input.input_digest;
    EXPECT_EQ(input_outcome(in, p.plan), want) << c.name;
  }
  // The input check runs the plan check first.
  ContextPlan bad = p.plan;
  // The plan alone is at fault here, yet the input check reports it, because the input check runs
  // the plan check first.
  bad.pressure_ppm = 2'000'000;
  EXPECT_EQ(input_outcome(p.execution_input, bad), "context execution input field mismatch: plan identity or pressure");
}

TEST(ContextExecutionCheck, PreparationHoldsTheDerivedDigests) {
  const ContextDispatchRequest r = valid_request();
  const ContextDispatchPreparation p = verify_context_execution(r).value();
  // The measurement's digest, which the derivation puts in the plan's fingerprint list, in the
  // input and in the binding.
  const std::string m = prompt_measurement_digest(r.prompt_measurement).value();
  // For this route, the canonical text equals the compact text `{"model":"m"}`, so its digest is
  // computed directly from those bytes.
  const std::string route = sha(R"({"model":"m"})");
  // The list holds exactly one fingerprint, the measurement digest, not the request fingerprint
  // itself.
  EXPECT_EQ(p.plan.measurement_fingerprints, std::vector<std::string>{m});
  EXPECT_EQ(p.execution_input.prompt_measurement, m);
  EXPECT_EQ(p.binding.prompt_measurement.str(), m);
  EXPECT_EQ(p.plan.provider_profile_digest, route);
  EXPECT_EQ(p.execution_input.provider_route, route);
  EXPECT_EQ(p.binding.provider_route.str(), route);
  // The binding's boundary digest is the plan's boundary digest, present here because the valid
  // request freezes one turn.
  EXPECT_EQ(p.binding.cache_prefix->str(), p.plan.cache_prefix->digest);
  EXPECT_EQ(p.binding.execution_input.str(), p.execution_input.input_digest);
  EXPECT_EQ(p.binding.context_plan.str(), p.plan.plan_id);
  // The measurement digest: canonical JSON, keys in byte order, the source's tag among its fields.
  EXPECT_EQ(m, sha(R"({"confidence":"exact","inputTokens":100,"requestFingerprint":")" + D('f') +
                   R"(","source":{"kind":"native","provider":"p"}})"));
  // Deterministic: the same request twice gives the same bytes.
  EXPECT_EQ(verify_context_execution(r).value().write_json(), p.write_json());
  // Written then read back, a preparation keeps its digest.
  auto back = json::from_json<ContextDispatchPreparation>(p.write_json());
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(dispatch_preparation_digest(back.value()).value(), dispatch_preparation_digest(p).value());
}

TEST(ContextExecutionCheck, WithoutPrefixTheBindingLeavesItOut) {
  ContextDispatchRequest r = valid_request();
  // Dropping the frozen length and resealing leaves the candidate without a boundary, so the
  // request still passes the check.
  rend(r).frozen_prefix_len.reset();
  seal(r);
  const ContextDispatchPreparation p = verify_context_execution(r).value();
  const std::string text = p.write_json();
  // The binding leaves out `cache_prefix`, while the input and the plan write it as null. Both
  // null forms are found in the text.
  EXPECT_FALSE(p.binding.cache_prefix.has_value());
  EXPECT_NE(text.find(R"("provider_route":")" + p.execution_input.provider_route + R"(","cache_prefix":null})"),
            std::string::npos);
  // Searches from "binding" up to the next closing brace, which is enough here because the
  // binding's members are flat digest strings.
  const std::size_t b = text.find("\"binding\":");
  EXPECT_EQ(text.substr(b, text.find('}', b) - b).find("cache_prefix"), std::string::npos);
  EXPECT_NE(text.find(R"("pressure_ppm":10000,"cache_prefix":null})"), std::string::npos);
}

TEST(ContextDispatchBridges, PrepareThenVerify) {
  const ContextDispatchRequest r = valid_request();
  // The bridge request is built as text from the written effect and measurement, so the bridge
  // reads exactly what a host would send.
  const std::string effect = json::write_json(r.effect);
  const std::string measurement = json::write_json(r.prompt_measurement);
  const std::string request = R"({"effect":)" + effect + R"(,"request_fingerprint":")" + D('f') +
                              R"(","provider_route":{"model":"m"},"prompt_measurement":)" + measurement + "}";
  auto prepared = prepare_context_dispatch(request);
  ASSERT_TRUE(prepared.ok()) << prepared.error();
  // The prepare bridge answers the written preparation of the same request, byte for byte.
  EXPECT_EQ(prepared.value(), verify_context_execution(r).value().write_json());
  // The verify bridge accepts both the object and the positional request form and answers "true"
  // for either.
  EXPECT_EQ(verify_context_dispatch(R"({"effect":)" + effect + R"(,"preparation":)" + prepared.value() + "}").value(), "true");
  EXPECT_EQ(verify_context_dispatch("[" + effect + "," + prepared.value() + "]").value(), "true");

  struct Case {
    std::string in;
    std::string out;
  };
  // Reader refusals keep their positions. In the positional row, the column E+76 is the closing
  // bracket, made of 1 for "[", the effect's E characters, 1 for the comma, 73 for the quoted
  // 71-character digest and 1 for "]".
  const std::vector<Case> refusals = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{}", "missing field `effect` at line 1 column 2"},
      {"[" + effect + R"(,")" + D('f') + "\"]",
       "invalid length 2, expected struct ContextDispatchRequest with 4 elements at line 1 column " +
           std::to_string(effect.size() + 76)},
      {R"({"request_fingerprint":"sha256:abc"})", "invalid content digest: sha256:abc at line 1 column 35"},
      {R"({"kind":"call_provider"})",
       "unknown field `kind`, expected one of `effect`, `request_fingerprint`, `provider_route`, `prompt_measurement` at line 1 column 7"},
      {R"({"provider_route":)" + std::string(200, '['), "recursion limit exceeded at line 1 column 145"},
      {request + " x", "trailing characters at line 1 column " + std::to_string(request.size() + 2)},
  };
  // Each malformed request is refused before any check runs, with the reader's message exactly.
  for (const Case& c : refusals) EXPECT_EQ(prepare_context_dispatch(c.in).error(), c.out) << c.in;
  EXPECT_EQ(verify_context_dispatch("true").error(), "invalid type: boolean `true`, expected struct Request at line 1 column 4");
  EXPECT_EQ(verify_context_dispatch("[" + effect + "]").error(),
            "invalid length 1, expected struct Request with 2 elements at line 1 column " + std::to_string(effect.size() + 2));
  // The column effect.size()+11 falls just past the object's closing brace, after the 10
  // characters of `{"effect":` and the effect.
  EXPECT_EQ(verify_context_dispatch(R"({"effect":)" + effect + "}").error(),
            "missing field `preparation` at line 1 column " + std::to_string(effect.size() + 11));
  EXPECT_EQ(verify_context_dispatch(R"({"preparation":1,"x":1})").error(),
            "invalid type: integer `1`, expected struct ContextDispatchPreparation at line 1 column 16");
  EXPECT_EQ(verify_context_dispatch(R"({"x":1})").error(), "unknown field `x`, expected `effect` or `preparation` at line 1 column 4");
  // Dropped members of the evidence count toward the nesting limit too.
  const std::string deep = std::string(130, '[') + std::string(130, ']');
  // Drops the preparation's closing brace to append a "note" member before it. The result is only
  // searched for the message, since the position depends on the preparation's length.
  const std::string noted = prepared.value().substr(0, prepared.value().size() - 1) + R"(,"note":)" + deep + "}";
  EXPECT_NE(verify_context_dispatch(R"({"effect":)" + effect + R"(,"preparation":)" + noted + "}").error().find(
                "recursion limit exceeded"),
            std::string::npos);
}

}  // namespace
}  // namespace kernel::context
