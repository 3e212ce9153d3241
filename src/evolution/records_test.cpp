/*
 * Checks how each evolution record decodes from JSON text, in object and array form, and what it
 * writes back. outcome reads one value with the reader setting a request uses, then finishes the
 * input, and renders either the compact written form or "!" and the refusal. msg strips the
 * position, so a table of rows can state exact messages. The last test rebuilds a context
 * binding's projection digest by hand, then checks the binding writer and each error message.
 */
#include "evolution/records.hpp"

#include <gtest/gtest.h>

#include <string>

#include "wire/digest.hpp"

namespace kernel::evolution {
namespace {

// Well-formed digests. UB has uppercase hex, and the rows show it decodes and is written back as
// B.
const std::string A = "sha256:" + std::string(64, 'a');
const std::string B = "sha256:" + std::string(64, 'b');
const std::string UB = "sha256:" + std::string(64, 'B');
// Wraps the text without escaping it, so it is only used on text that has no quotes or
// backslashes.
std::string q(const std::string& s) { return "\"" + s + "\""; }

// Decodes one T from text, rendered as its compact form or "!" and the refusal.
template <class T>
std::string outcome(const std::string& text) {
  json::Arena arena;
  json::Reader r(text, arena);
  // The same setting validate_evolution_request applies, so rows see what a request would see.
  r.limit_skipped(true);
  auto v = json::read_json<T>(r);
  if (v.ok()) {
    // Reached only after a value decodes. Text left after that value turns the row into a refusal
    // even though a value was read.
    auto end = r.finish();
    if (!end.ok()) return "!" + end.error().text();
    return json::write_json(v.value());
  }
  return "!" + v.error().text();
}

// Drops the " at line L column C" suffix, so rows state the message.
std::string msg(std::string s) {
  // rfind takes the last occurrence. A message that has no position comes back whole.
  auto at = s.rfind(" at line ");
  return at == std::string::npos ? s : s.substr(0, at);
}

struct Row {
  std::string in, out;  // out: the written form, or "!" and the message without position
};

template <class T>
void check(const std::vector<Row>& rows) {
  // The input is streamed on failure so a broken row can be found in the table.
  for (const Row& r : rows) EXPECT_EQ(msg(outcome<T>(r.in)), r.out) << r.in;
}

// Rows show that keys may come in any order and that unknown keys are dropped with their nested
// values. A kind may be a one-entry object with a null value. Variant and key names are matched by
// case. A repeated key is refused before its second value is typed. Digests are checked while
// decoding.
TEST(EvolutionRecords, ArtifactRefAndKinds) {
  std::string ref = "{\"kind\":\"toolset\",\"digest\":" + q(A) + "}";
  check<ArtifactRef>({
      {"[\"toolset\"," + q(A) + "]", ref},
      {"{\"digest\":" + q(UB) + ",\"kind\":{\"skill\":null},\"note\":[1,{\"x\":null}]}",
       "{\"kind\":\"skill\",\"digest\":" + q(B) + "}"},
      {"[\"toolset\"]", "!invalid length 1, expected struct ArtifactRef with 2 elements"},
      {"[\"toolset\"," + q(A) + ",1]", "!trailing characters"},
      {"[\"toolset\"," + q(A) + ",]", "!trailing comma"},
      {"{\"kind\":\"Skill\",\"digest\":" + q(A) + "}",
       "!unknown variant `Skill`, expected one of `runtime`, `skill`, `prompt`, `policy`, `toolset`, `bundle`"},
      {"{\"kind\":1}", "!expected value"},
      {"{\"kind\":{}}", "!expected value"},
      {"{\"kind\":{\"skill\":1}}", "!invalid type: integer `1`, expected unit"},
      {"{\"kind\":{\"skill\":null,\"x\":null}}", "!expected value"},
      {"{\"kind\":\"skill\",\"kind\":7}", "!duplicate field `kind`"},
      {"{\"kind\":\"skill\",\"Digest\":" + q(A) + "}", "!missing field `digest`"},
      {"\"skill\"", "!invalid type: string \"skill\", expected struct ArtifactRef"},
      {"{\"kind\":\"skill\",\"digest\":\"sha256:abc\"}", "!invalid content digest: sha256:abc"},
      {"{\"kind\":\"skill\",\"digest\":null}", "!invalid type: null, expected a string"},
  });
}

// Parents may repeat and scope may be empty. The 63-digit row shows that fields are checked in
// text order: the bad digest is reported, not the missing fields.
TEST(EvolutionRecords, ManifestAndVersion) {
  std::string m = "{\"kind\":\"skill\",\"payload_digest\":" + q(A) + ",\"parents\":[" + q(A) + "," + q(A) +
                  "],\"toolchain_digest\":" + q(B) + ",\"scope\":\"\"}";
  check<ArtifactManifest>({
      {m, m},
      {"[\"skill\"," + q(A) + ",[" + q(A) + "," + q(A) + "]," + q(B) + ",\"\"]", m},
      {"{\"kind\":\"skill\",\"payload_digest\":" + q(A) + ",\"toolchain_digest\":" + q(B) + "}",
       "!missing field `parents`"},
      {"{\"scope\":null}", "!invalid type: null, expected a string"},
      {"{\"scope\":\"x\",\"payload_digest\":\"sha256:" + std::string(63, 'a') + "\"}",
       "!invalid content digest: sha256:" + std::string(63, 'a')},
      {"{\"parents\":\"x\"}", "!invalid type: string \"x\", expected a sequence"},
  });
  // A nested manifest must itself be an object or an array. The array form of a version nests the
  // manifest's own object.
  check<ArtifactVersion>({
      {"{\"digest\":" + q(A) + ",\"manifest\":\"m\"}", "!invalid type: string \"m\", expected struct ArtifactManifest"},
      {"{\"Digest\":" + q(A) + ",\"manifest\":" + m + "}", "!missing field `digest`"},
      {"[" + q(A) + "," + m + "]", "{\"digest\":" + q(A) + ",\"manifest\":" + m + "}"},
  });
  // An empty artifact list and a repeated reference both decode; neither is refused at this stage.
  check<ArtifactSet>({
      {"{\"digest\":" + q(A) + ",\"artifacts\":[]}", "{\"digest\":" + q(A) + ",\"artifacts\":[]}"},
      {"[" + q(A) + ",[[\"skill\"," + q(B) + "],[\"skill\"," + q(B) + "]]]",
       "{\"digest\":" + q(A) + ",\"artifacts\":[{\"kind\":\"skill\",\"digest\":" + q(B) + "},{\"kind\":\"skill\",\"digest\":" +
           q(B) + "}]}"},
  });
}

TEST(EvolutionRecords, ProposalRunFactDecisionActivation) {
  // The seven-element proposal array without its closing bracket, so rows can drop the last
  // element or append an eighth.
  std::string p7 = "[" + q(A) + "," + q(A) + "," + q(A) + ",\"o\"," + q(A) + ",\"p\",[]";
  check<EvolutionProposal>({
      {p7 + "]", "{\"digest\":" + q(A) + ",\"base_artifact_set\":" + q(A) + ",\"candidate_artifact_set\":" + q(A) +
                     ",\"objective\":\"o\",\"change_manifest\":" + q(A) + ",\"proposer\":\"p\",\"constraints\":[]}"},
      {p7.substr(0, p7.rfind(',')) + "]", "!invalid length 6, expected struct EvolutionProposal with 7 elements"},
      {p7 + ",1]", "!trailing characters"},
      {"{\"digest\":" + q(A) + ",\"base_artifact_set\":" + q(A) + ",\"candidate_artifact_set\":" + q(A) +
           ",\"change_manifest\":" + q(A) + ",\"constraints\":[]}",
       "!missing field `objective`"},
      {"{\"objective\":null}", "!invalid type: null, expected a string"},
      {"{\"digest\":" + q(A) + ",\"digest\":5}", "!duplicate field `digest`"},
  });
  check<EvaluationRun>({
      {"[" + q(A) + "," + q(A) + "," + q(A) + "," + q(A) + "," + q(A) + "," + q(A) + ",[],[]]",
       "!invalid length 8, expected struct EvaluationRun with 9 elements"},
      {"{\"evaluator\":5}", "!invalid type: integer `5`, expected a string"},
  });
  // Booleans are strict: neither a string nor an integer stands in for one.
  check<EvaluationGate>({
      {"[\"g\",true,false]", "{\"name\":\"g\",\"required\":true,\"passed\":false}"},
      {"[\"g\",true,\"true\"]", "!invalid type: string \"true\", expected a boolean"},
      {"[\"g\",true,1]", "!invalid type: integer `1`, expected a boolean"},
      {"{\"name\":\"g\",\"required\":true,\"required\":true}", "!duplicate field `required`"},
      {"{\"name\":\"g\",\"required\":true,\"Passed\":true}", "!missing field `passed`"},
  });
  // Metric values are strings; a JSON number is refused rather than converted.
  check<EvaluationMetric>({
      {"[\"m\",\"0.5\",\"\"]", "!invalid length 3, expected struct EvaluationMetric with 4 elements"},
      {"[\"m\",0.5,\"\",true]", "!invalid type: floating point `0.5`, expected a string"},
      {"[\"m\",\"a\",\"b\",true,1]", "!trailing characters"},
  });
  // Every field is required even when later ones are present: gates alone do not excuse missing
  // metrics.
  check<EvaluationFact>({
      {"{\"digest\":" + q(A) + ",\"evaluation\":" + q(A) + ",\"gates\":[]}", "!missing field `metrics`"},
  });
  // An outcome given in tagged-object form is written back as its plain name. An empty fact list
  // decodes.
  check<PromotionDecision>({
      {"[" + q(A) + "," + q(A) + ",[" + q(B) + "," + q(B) + "]," + q(A) + ",{\"hold\":null}," + q(A) + "]",
       "{\"digest\":" + q(A) + ",\"proposal\":" + q(A) + ",\"evaluation_facts\":[" + q(B) + "," + q(B) + "],\"policy\":" +
           q(A) + ",\"outcome\":\"hold\",\"selected_artifact_set\":" + q(A) + "}"},
      {"[" + q(A) + "," + q(A) + ",[]," + q(A) + ",\"reject\"]",
       "!invalid length 5, expected struct PromotionDecision with 6 elements"},
      {"{\"digest\":" + q(A) + ",\"proposal\":" + q(A) + ",\"evaluation_facts\":[],\"policy\":" + q(A) +
           ",\"outcome\":\"reject\"}",
       "!missing field `selected_artifact_set`"},
      {"{\"outcome\":\"Promote\"}", "!unknown variant `Promote`, expected one of `promote`, `reject`, `hold`"},
      {"{\"outcome\":\"hold\",\"outcome\":\"x\"}", "!duplicate field `outcome`"},
  });
  // An empty operation id is accepted.
  check<ActivationBinding>({
      {"[" + q(A) + ",\"\"," + q(A) + "," + q(A) + "]",
       "{\"digest\":" + q(A) + ",\"operation_id\":\"\",\"artifact_set\":" + q(A) + ",\"promotion_decision\":" + q(A) + "}"},
      {"{\"artifact_set\":0}", "!invalid type: integer `0`, expected a string"},
      {"{\"artifact_set\":" + q(A) + "}", "!missing field `digest`"},
  });
}

// Builds an n-element binding array: digest A, then "op", then B in each later slot except index
// 9, the cache prefix, which gets q(last). For n = 10 and last = A that gives A, "op", seven B's,
// A. For n = 9 the prefix slot is never reached.
std::string binding_array(int n, const std::string& last = "") {
  std::string s = "[" + q(A) + ",\"op\"";
  for (int i = 2; i < n; ++i) s += "," + q(i == 9 ? last : B);
  return s + "]";
}

TEST(EvolutionRecords, BindingForms) {
  // The nine required members as an object prefix, left open so rows can append a cache_prefix
  // member or close it.
  std::string nine = "{\"digest\":" + q(A) + ",\"operation_id\":\"op\",\"execution_input\":" + q(B) +
                     ",\"context_state\":" + q(B) + ",\"context_policy\":" + q(B) + ",\"context_plan\":" + q(B) +
                     ",\"rendered_snapshot\":" + q(B) + ",\"prompt_measurement\":" + q(B) + ",\"provider_route\":" + q(B);
  std::string written = nine + "}";
  // An explicit null prefix, a nine-element array and a tenth element of null all decode to an
  // absent prefix, written without it. The short-array message counts all ten fields. A repeated
  // prefix is refused even when both values are null.
  check<EvaluationContextBinding>({
      {written, written},
      {nine + ",\"cache_prefix\":null}", written},
      {binding_array(9), written},
      {binding_array(10, A), nine + ",\"cache_prefix\":" + q(A) + "}"},
      {binding_array(10, "null").replace(binding_array(10, "null").rfind("\"null\""), 6, "null"), written},
      {binding_array(8), "!invalid length 8, expected struct EvaluationContextBinding with 10 elements"},
      {binding_array(10, A).insert(binding_array(10, A).size() - 1, ",1"), "!trailing characters"},
      {nine + ",\"cache_prefix\":nil}", "!expected ident"},
      {nine + ",\"cache_prefix\":nul", "!EOF while parsing a value"},
      {nine + ",\"cache_prefix\":null,\"cache_prefix\":null}", "!duplicate field `cache_prefix`"},
      {"{\"digest\":" + q(A) + "}", "!missing field `operation_id`"},
      {"{\"operation_id\":\"x\"}", "!missing field `digest`"},
      {written.substr(0, written.find(",\"provider_route\"")) + "}", "!missing field `provider_route`"},
      {"5", "!invalid type: integer `5`, expected struct EvaluationContextBinding"},
  });
}

TEST(EvolutionRecords, BindingDigestAndWriter) {
  EvaluationContextBinding b;
  // The quote checks that the projection escapes the operation id.
  b.operation_id = "op\"1";
  // Uppercase input; the expected projection writes it in lowercase.
  b.execution_input = ContentDigest::parse(UB).value();
  for (ContentDigest* d : {&b.context_state, &b.context_policy, &b.context_plan, &b.rendered_snapshot,
                           &b.prompt_measurement, &b.provider_route})
    *d = ContentDigest::parse(A).value();
  // b.digest is left default, and the builder ignores it anyway.
  EvaluationContextBinding built = evaluation_context_binding_digest(b);
  // The projection: nine members in field order, cache_prefix null, no whitespace.
  std::string projection = "{\"operation_id\":\"op\\\"1\",\"execution_input\":" + q(B);
  for (const char* k : {"context_state", "context_policy", "context_plan", "rendered_snapshot", "prompt_measurement",
                        "provider_route"})
    projection += std::string(",\"") + k + "\":" + q(A);
  // An absent cache prefix appears as null in the projection, unlike in the written form.
  projection += ",\"cache_prefix\":null}";
  EXPECT_EQ(built.digest.str(), wire::sha256_digest_string(projection));

  // The stored digest plays no part; a cache prefix does.
  EvaluationContextBinding other = built;
  // A wrong stored digest leaves the rebuilt digest unchanged, while adding a cache prefix changes
  // it.
  other.digest = ContentDigest::parse(B).value();
  EXPECT_EQ(evaluation_context_binding_digest(other).digest, built.digest);
  other.cache_prefix = ContentDigest::parse(A).value();
  EXPECT_NE(evaluation_context_binding_digest(other).digest, built.digest);

  std::string out;
  encode_context_binding(built, out);
  // The writer omits an absent prefix, escapes the id, and matches the generic writer byte for
  // byte.
  EXPECT_EQ(out.find("cache_prefix"), std::string::npos);
  EXPECT_NE(out.find("\"operation_id\":\"op\\\"1\""), std::string::npos);
  EXPECT_EQ(out, json::write_json(built));
  // Each message is a fixed text with the carried text appended.
  EXPECT_EQ(EvolutionError::invalid_digest("").message(), "invalid content digest: ");
  EXPECT_EQ(EvolutionError::serialization("x").message(), "canonical evolution object could not be serialized: x");
  EXPECT_EQ(EvolutionError::duplicate_artifact(built.digest).message(), "duplicate artifact reference: " + built.digest.str());
  EXPECT_EQ(EvolutionError::empty_artifact_set().message(), "artifact set must contain at least one artifact");
}

}  // namespace
}  // namespace kernel::evolution
