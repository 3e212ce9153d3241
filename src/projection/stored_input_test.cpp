// The stored input's canonical bytes: each row is a stored input in any JSON layout and
// the bytes the journal must hold for it. Reading those bytes back gives the same input
// and the same bytes (the replay property).
#include <gtest/gtest.h>

#include "input/normalized.hpp"

namespace kernel::projection {
namespace {

// `in` is a stored input in any JSON layout, and `canon` holds the exact bytes expected for it.
struct Row {
  std::string_view in;
  std::string_view canon;
};

// Writes the envelope keys unsorted, with the payload last. `observed_at_ms` defaults to the
// decimal string "5".
std::string envelope(std::string_view payload, std::string_view at = "\"5\"") {
  return std::string(R"({"operation_id":"op","input_id":"in","observed_at_ms":)") + std::string(at) +
         R"(,"input":)" + std::string(payload) + "}";
}

// For each row, the input is decoded and re-encoded, and the result must equal `canon`. Those
// bytes must then decode to an equal input and re-encode to the same bytes. An ASSERT failure
// stops the test at the first bad row.
void check(const std::vector<Row>& rows) {
  for (const Row& r : rows) {
    auto v = input::NormalizedInput::from_canonical_bytes(r.in);
    ASSERT_TRUE(v.ok()) << r.in << ": " << v.error().message;
    auto bytes = v.value().canonical_bytes();
    ASSERT_TRUE(bytes.ok()) << r.in;
    EXPECT_EQ(bytes.value(), r.canon) << r.in;
    auto back = input::NormalizedInput::from_canonical_bytes(bytes.value());
    ASSERT_TRUE(back.ok()) << bytes.value() << ": " << back.error().message;
    EXPECT_EQ(back.value(), v.value());
    EXPECT_EQ(back.value().canonical_bytes().value(), bytes.value());
  }
}

constexpr std::string_view kHead = R"({"input":)";
// Writes the same fields with the keys in sorted byte order (input, input_id, observed_at_ms,
// operation_id), which is the layout each row's `canon` expects.
std::string stored(std::string_view payload, std::string_view at = "\"5\"") {
  return std::string(kHead) + std::string(payload) + R"(,"input_id":"in","observed_at_ms":)" + std::string(at) +
         R"(,"operation_id":"op"})";
}

TEST(StoredInput, StartPayloads) {
  // The first two rows both map to this, because empty initial_context lists are dropped from the
  // stored form.
  const std::string dyn = stored(R"({"entry":{"kind":"dynamic_workflow"},"initial_context":{},"kind":"start_operation"})");
  // The stored form drops the empty criteria, is_error false and empty tool_calls. It keeps
  // is_error true, tokens and tool_call_id.
  const std::string agent = stored(R"({"entry":{"kind":"agent","task":{"goal":"g"}},"initial_context":{"messages":[{"content":"c","role":"user"},{"content":"r","is_error":true,"role":"tool","tokens":4,"tool_call_id":"c1"}]},"kind":"start_operation"})");
  // The last two rows show that a workflow spec with an empty name and no nodes is stored as {}.
  // They also show that observed_at_ms of "0" and of the largest u64 both survive as decimal
  // strings.
  check({
      {envelope(R"({"kind":"start_operation","entry":{"kind":"dynamic_workflow"},"initial_context":{"messages":[],"knowledge":[],"capabilities":[],"requested_capabilities":[]}})"), dyn},
      {envelope(R"({"kind":"start_operation","entry":{"kind":"dynamic_workflow"},"initial_context":{}})", "\"5\""), dyn},
      {envelope(R"({"kind":"start_operation","entry":{"kind":"agent","task":{"goal":"g","criteria":[]}},"initial_context":{"messages":[{"role":"user","content":"c","is_error":false,"tool_calls":[]},{"role":"tool","content":"r","is_error":true,"tokens":4,"tool_call_id":"c1"}]}})"),
       agent},
      {envelope(R"({"kind":"start_operation","entry":{"kind":"workflow","spec":{"name":"","nodes":[]}},"initial_context":{}})", "\"0\""),
       stored(R"({"entry":{"kind":"workflow","spec":{}},"initial_context":{},"kind":"start_operation"})", "\"0\"")},
      {envelope(R"({"kind":"start_operation","entry":{"kind":"dynamic_workflow"},"initial_context":{}})", "\"18446744073709551615\""),
       stored(R"({"entry":{"kind":"dynamic_workflow"},"initial_context":{},"kind":"start_operation"})", "\"18446744073709551615\"")},
  });
}

TEST(StoredInput, ExternalEvents) {
  // A null signal payload is dropped, and a missing target is stored as {"kind":"operation"}.
  // Payload object keys are sorted ("a" before "b"), and an empty parent_requests list is dropped.
  // A receive_mailbox request with no limit is stored with limit 16.
  check({
      {envelope(R"({"kind":"deliver_external_event","event":{"kind":"deliver_signal","delivery_id":"d","attempt":1,"signal":{"signal_id":"s","payload":null}}})"),
       stored(R"({"event":{"attempt":1,"delivery_id":"d","kind":"deliver_signal","signal":{"signal_id":"s","target":{"kind":"operation"}}},"kind":"deliver_external_event"})")},
      {envelope(R"({"kind":"deliver_external_event","event":{"kind":"deliver_signal","delivery_id":"d","attempt":2,"signal":{"signal_id":"s","source":"cron","target":{"kind":"task","task_id":"t"},"urgency":"high","payload":{"b":[1.5],"a":1},"source_timestamp_ms":"0","dedupe_key":"k","escalate_after_ms":"9"}}})"),
       stored(R"({"event":{"attempt":2,"delivery_id":"d","kind":"deliver_signal","signal":{"dedupe_key":"k","escalate_after_ms":"9","payload":{"a":1,"b":[1.5]},"signal_id":"s","source":"cron","source_timestamp_ms":"0","target":{"kind":"task","task_id":"t"},"urgency":"high"}},"kind":"deliver_external_event"})")},
      {envelope(R"({"kind":"deliver_external_event","event":{"kind":"child_completed","task_id":"t","attempt_id":"a","result":{"status":"failed","usage":{}},"parent_requests":[]}})"),
       stored(R"({"event":{"attempt_id":"a","kind":"child_completed","result":{"status":"failed","usage":{}},"task_id":"t"},"kind":"deliver_external_event"})")},
      // An integral score is stored as an integer and reads back as the same float.
      {envelope(R"({"kind":"deliver_external_event","event":{"kind":"child_completed","task_id":"t","attempt_id":"a","result":{"status":"completed","output":"o","score":2.0,"usage":{"turns":1,"total_tokens":"3"}},"parent_requests":[{"kind":"receive_mailbox"}]}})"),
       stored(R"({"event":{"attempt_id":"a","kind":"child_completed","parent_requests":[{"kind":"receive_mailbox","limit":16}],"result":{"output":"o","score":2,"status":"completed","usage":{"total_tokens":"3","turns":1}},"task_id":"t"},"kind":"deliver_external_event"})")},
  });
}

TEST(StoredInput, Resolutions) {
  // A failure with an empty message is stored with no message key.
  check({
      {envelope(R"({"kind":"resolve_effect","effect_id":"e","outcome":{"status":"failed","failure":{"kind":"unknown","message":""}}})"),
       stored(R"({"effect_id":"e","kind":"resolve_effect","outcome":{"failure":{"kind":"unknown"},"status":"failed"}})")},
  });
}

}  // namespace
}  // namespace kernel::projection
