// Round trips over a generated variety of effect outcomes and external events, and
// hostile input (truncations, mutations, deep nesting, huge numbers) through their
// decoders on every path: each gives a value or a refusal, never a crash.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "effects/outcome.hpp"
#include "json/write.hpp"
#include "signals/event.hpp"
#include "types/test_support.hpp"

namespace kernel::effects {
namespace {

using types::testing::Gen;
using types::testing::round_trip;
using types::testing::survives_hostile;
using types::testing::via_content;

// Writes s as a quoted JSON string literal through write_json_string, so generated ids and texts
// need no escaping by hand.
std::string q(std::string_view s) {
  std::string out;
  json::write_json_string(s, out);
  return out;
}

// Returns the element at the index that g.below gives for the list's size.
std::string pick(Gen& g, std::initializer_list<std::string_view> xs) { return std::string(xs.begin()[g.below(xs.size())]); }

// Ids include spaces, colons and escaped non-ASCII bytes, so identifiers are not limited to simple
// tokens.
std::string id(Gen& g) { return q(pick(g, {"e1", "call-7", "\xC3\xA9t\xC3\xA9", "x y", "op:step:3"})); }
// 64-bit values travel as quoted strings. The samples include 9007199254740993, one past 2^53 and
// so not exact in a double, and 18446744073709551615, the unsigned 64-bit maximum.
std::string u64(Gen& g) { return q(pick(g, {"0", "7", "9007199254740993", "18446744073709551615"})); }
std::string text(Gen& g) { return q(g.text()); }
// Scores are bare JSON numbers, or null, covering a negative value and an exponent form.
std::string score(Gen& g) { return pick(g, {"0.5", "-3", "1e-7", "2", "null"}); }

std::string failure_kind(Gen& g) {
  return q(pick(g, {"transport_exhausted", "protocol_error", "storage_unavailable", "permission_denied",
                    "resource_exhausted", "unknown"}));
}

// A coin toss picks the inline shape, with optional durable content and a random is_error, or the
// external shape with a payload reference, digest and size.
std::string tool_result(Gen& g) {
  if (g.coin())
    return R"({"kind":"inline","call_id":)" + id(g) + R"(,"result":{"output":)" + text(g) +
           (g.coin() ? R"(,"durable_content":{"blocks":[{"type":"text","text":)" + text(g) + "}]}" : "") +
           R"(,"is_error":)" + (g.coin() ? "true" : "false") + R"(,"disposition":"fatal"}})";
  return R"({"kind":"external","call_id":)" + id(g) + R"(,"payload_ref":)" + id(g) + R"(,"digest":)" + id(g) +
         R"(,"original_size":)" + u64(g) + R"(,"preview":)" + text(g) + R"(,"disposition":"recoverable"})";
}

// Every optional member is added on its own coin toss, so runs cover messages with and without
// tool calls, call id and tokens.
std::string message(Gen& g) {
  std::string m = R"({"role":)" + q(pick(g, {"system", "user", "assistant", "tool"})) + R"(,"content":)" + text(g);
  if (g.coin()) {
    // The arguments samples include null, a string, an empty array, a nested object with unsorted
    // keys, and 12345678901234567890, which is above the signed 64-bit maximum.
    m += R"(,"tool_calls":[{"call_id":)" + id(g) + R"(,"name":)" + text(g) + R"(,"arguments":)" +
         pick(g, {"null", "{\"b\":[1,-2,0.5],\"a\":{}}", "\"s\"", "[]", "12345678901234567890"}) + "}]";
  }
  if (g.coin()) m += R"(,"tool_call_id":)" + id(g);
  // tokens sits at 4294967295, the largest value a u32 field accepts.
  if (g.coin()) m += R"(,"tokens":4294967295)";
  return m + "}";
}

std::string success(Gen& g) {
  // g.below(10) picks one of ten success kinds; the default branch covers the tenth,
  // milestone_evaluated.
  switch (g.below(10)) {
    case 0:
      if (g.coin()) return R"({"kind":"provider","outcome":{"kind":"context_overflow","observed_input_tokens":12}})";
      return R"({"kind":"provider","outcome":{"kind":"completed","message":)" + message(g) +
             R"(,"observed_output_tokens":3,"stop_reason":"tool_use"}})";
    case 1: return R"({"kind":"tools","results":[)" + tool_result(g) + "," + tool_result(g) +
                   R"(],"measurements":[{"call_id":)" + text(g) + R"(,"tokens":9}]})";
    case 2: return R"({"kind":"approval","approved_call_ids":[)" + id(g) + R"(],"denied_call_ids":[]})";
    case 3:
      return R"({"kind":"tasks_spawned","attempts":[{"task_id":)" + id(g) + R"(,"attempt_id":)" + id(g) +
             (g.coin() ? R"(,"outcome":{"status":"started"}}]})"
                       : R"(,"outcome":{"status":"failed","failure":{"kind":)" + failure_kind(g) + R"(,"message":)" + text(g) + "}}}]}");
    case 4:
      return R"({"kind":"tasks_preempted","attempts":[{"task_id":)" + id(g) + R"(,"attempt_id":)" + id(g) +
             R"(,"outcome":{"status":)" + q(pick(g, {"preempted", "already_finished"})) + "}}]}";
    case 5:
      return R"({"kind":"memory_persisted","receipt":{"binding_id":)" + id(g) + R"(,"record_ref":)" + id(g) +
             R"(,"digest":)" + id(g) + "}}";
    case 6:
      return R"({"kind":"memory_queried","recalls":[{"record_ref":)" + id(g) + R"(,"name":)" + text(g) +
             R"(,"kind":"feedback","content":)" + text(g) + R"(,"score":)" + score(g) + R"(,"recall_count":)" + u64(g) +
             R"(,"pinned":true}]})";
    case 7:
      return R"({"kind":"page_out_archived","receipt":{"handle_id":)" + id(g) + R"(,"payload_ref":)" + id(g) +
             R"(,"digest":)" + id(g) + R"(,"original_size":)" + u64(g) + "}}";
    case 8:
      return R"({"kind":"payload_loaded","handle_id":)" + id(g) + R"(,"payload":{"content":)" + text(g) +
             R"(,"digest":)" + id(g) + R"(,"original_size":)" + u64(g) + "}}";
    default:
      return R"({"kind":"milestone_evaluated","result":{"phase_id":)" + text(g) + R"(,"passed":false,"failed_criteria":[)" +
             text(g) + R"(],"score":)" + score(g) + R"(,"notes":)" + text(g) + "}}";
  }
}

std::string resolve_effect(Gen& g) {
  // Of the four values g.below(4) can give, only zero yields a failure, with retryable added on a
  // further coin toss; the other three yield a success.
  std::string outcome = g.below(4) == 0
                            ? R"({"status":"failed","failure":{"kind":)" + failure_kind(g) + R"(,"message":)" + text(g) +
                                  (g.coin() ? R"(,"retryable":true)" : "") + "}}"
                            : R"({"status":"succeeded","result":)" + success(g) + "}";
  return R"({"effect_id":)" + id(g) + R"(,"outcome":)" + outcome + "}";
}

// A coin toss chooses between a deliver_signal event, with each optional signal member added on
// its own toss, and a child_completed event whose result has optional members and which carries
// one parent request.
std::string external_event(Gen& g) {
  if (g.coin()) {
    // attempt ranges over 0, 1 and the u32 maximum.
    std::string s = R"({"kind":"deliver_signal","delivery_id":)" + id(g) + R"(,"attempt":)" +
                    pick(g, {"0", "1", "4294967295"}) + R"(,"signal":{"signal_id":)" + id(g);
    if (g.coin()) s += R"(,"source":)" + q(pick(g, {"cron", "gateway", "heartbeat", "custom"}));
    if (g.coin()) s += R"(,"target":{"kind":"task","task_id":)" + id(g) + "}";
    if (g.coin()) s += R"(,"urgency":)" + q(pick(g, {"low", "normal", "high", "critical"}));
    if (g.coin()) s += R"(,"payload":{"z":[true,null,-1.5],"a":)" + text(g) + "}";
    if (g.coin()) s += R"(,"source_timestamp_ms":)" + u64(g);
    if (g.coin()) s += R"(,"dedupe_key":)" + text(g);
    if (g.coin()) s += R"(,"escalate_after_ms":)" + u64(g);
    return s + "}}";
  }
  std::string r = R"({"status":)" + q(pick(g, {"completed", "failed", "cancelled"}));
  if (g.coin()) r += R"(,"output":)" + text(g);
  if (g.coin()) r += R"(,"error":)" + text(g);
  if (g.coin()) r += R"(,"usage":{"input_tokens":)" + u64(g) + R"(,"turns":7})";
  if (g.coin()) r += R"(,"score":)" + pick(g, {"0.25", "-1", "3"});
  return R"({"kind":"child_completed","task_id":)" + id(g) + R"(,"attempt_id":)" + id(g) + R"(,"result":)" + r +
         R"(},"parent_requests":[{"kind":"receive_mailbox","limit":2}]})";
}

// Every generated document must decode, and round_trip then checks the decoded value on the
// content path. A failure prints the document and the decoder's error.
TEST(EffectRobustness, RoundTripsOfGeneratedOutcomesAndEvents) {
  Gen g;
  for (int i = 0; i < 300; ++i) {
    const std::string doc = resolve_effect(g);
    auto v = via_content<ResolveEffect>(doc);
    ASSERT_TRUE(v.ok()) << doc << " -> " << v.error().text();
    round_trip(v.value(), json::Path::Content);
  }
  for (int i = 0; i < 200; ++i) {
    const std::string doc = external_event(g);
    auto v = via_content<signals::ExternalEvent>(doc);
    ASSERT_TRUE(v.ok()) << doc << " -> " << v.error().text();
    round_trip(v.value(), json::Path::Content);
  }
}

// Twelve documents per decoder. The event is wrapped as the event member so that the
// DeliverExternalEvent decoder is exercised as well.
TEST(EffectRobustness, HostileInputNeverCrashes) {
  Gen g;
  for (int i = 0; i < 12; ++i) {
    survives_hostile<ResolveEffect>(resolve_effect(g));
    survives_hostile<signals::DeliverExternalEvent>(R"({"event":)" + external_event(g) + "}");
  }
  // A million levels inside a payload: the reader's nesting bound refuses it first.
  const std::string deep = std::string(1000000, '[') + std::string(1000000, ']');
  // Each of the two documents must be refused by both content decoders and by json::from_json,
  // whether or not it matches the decoder's shape.
  for (const std::string& doc :
       {R"({"kind":"deliver_signal","delivery_id":"d","attempt":1,"signal":{"signal_id":"s","payload":)" + deep + "}}",
        R"({"effect_id":"e","outcome":{"status":"succeeded","result":{"kind":"provider","outcome":{"kind":"completed",)"
        R"("message":{"role":"assistant","content":"","tool_calls":[{"call_id":"c","name":"n","arguments":)" + deep + "}]}}}}}"}) {
    EXPECT_FALSE(via_content<signals::ExternalEvent>(doc).ok());
    EXPECT_FALSE(via_content<ResolveEffect>(doc).ok());
    EXPECT_FALSE(json::from_json<ResolveEffect>(doc).ok());
  }
  // Huge numbers where counts and scores stand.
  for (std::string_view n : {"1e400", "-1e400", "123456789012345678901234567890", "-9223372036854775809", "1e308"}) {
    // Positional form of a succeeded milestone_evaluated result, with the candidate number in the
    // score slot after phase_id, passed and failed_criteria.
    const std::string doc = R"({"effect_id":"e","outcome":["succeeded",["milestone_evaluated",["p",true,[],)" +
                            std::string(n) + "]]]}";
    auto r = via_content<ResolveEffect>(doc);
    // Acceptance is allowed here, but only with a finite decoded score, so no value may turn into
    // an infinity.
    if (r.ok()) {
      const auto& s = std::get<EffectSucceeded>(r->outcome.v).result.v;
      EXPECT_TRUE(std::isfinite(*std::get<MilestoneEvaluatedSuccess>(s).result.score));
    }
    // A token count in a measurement must refuse every one of these values: integers beyond the
    // 64-bit ranges, such as one below the signed minimum, and numbers written with an exponent.
    auto counts = via_content<ToolsSuccess>(R"({"results":[],"measurements":[["c",)" + std::string(n) + "]]}");
    EXPECT_FALSE(counts.ok());
  }
}

}  // namespace
}  // namespace kernel::effects
