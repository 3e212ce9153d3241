// The canonical values the journal stores for records decoded from host input: each row
// is a host text, decoded by the record's own decoder, and the canonical bytes it must
// give. Decoding those bytes again gives an equal record (the replay property).
#include <gtest/gtest.h>

#include "control/host_command.hpp"
#include "control/syscall.hpp"
#include "effects/outcome.hpp"
#include "projection/digests.hpp"

namespace kernel::projection {
namespace {

// One table entry: a host text to decode and the exact canonical bytes its record must write. The
// comparison is byte for byte, so member order and spacing in canon matter.
struct Row {
  std::string_view in;
  std::string_view canon;
};

// Runs each row through decode, canonical writing and a second decode. Decode takes a parsed node
// and returns json::Res<T>, and T needs operator== for the replay check. ASSERT_TRUE returns from
// this void function, so the first row that fails to parse, decode or write stops the rows after
// it. EXPECT_EQ mismatches let the loop go on.
template <class T, class Decode>
void check(const std::vector<Row>& rows, Decode decode) {
  for (const Row& r : rows) {
    // A fresh arena for each row keeps one row's parse apart from the next; the reparse below
    // takes its own arena2.
    json::Arena arena;
    // The host text and the canonical bytes are both parsed with Form::Content, so the decoder
    // meets them in the same mode.
    auto n = json::parse(r.in, arena, json::Form::Content);
    ASSERT_TRUE(n.ok()) << r.in;
    json::Res<T> v = decode(n.value());
    // A decode refusal reports the row together with the error's text.
    ASSERT_TRUE(v.ok()) << r.in << ": " << v.error().text();
    // canonical_bytes can itself refuse a value; every row here must be writable.
    auto bytes = json::canonical_bytes(v.value());
    ASSERT_TRUE(bytes.ok()) << r.in;
    EXPECT_EQ(bytes.value(), r.canon) << r.in;
    // The stored bytes decode to the same record.
    json::Arena arena2;
    auto back_node = json::parse(bytes.value(), arena2, json::Form::Content);
    ASSERT_TRUE(back_node.ok());
    json::Res<T> back = decode(back_node.value());
    ASSERT_TRUE(back.ok()) << bytes.value() << ": " << back.error().text();
    // The record decoded from the canonical bytes must equal the one decoded from the host text.
    // So a member may be dropped from the canonical form only where decoding its absence restores
    // the same value (an empty list, a false flag, an empty message).
    EXPECT_EQ(back.value(), v.value()) << bytes.value();
  }
}

// Adapts the generic content decoder of EffectOutcome to the Decode shape that check and
// outcome_digest call.
json::Res<effects::EffectOutcome> outcome_of(const json::Node& n) { return json::from_content<effects::EffectOutcome>(n); }

TEST(CanonicalForm, EffectOutcomes) {
  // Outcome rows: members are sorted by name at every depth ("failure" before "status"). An empty
  // failure message, a false is_error, empty approval id lists, an empty measurements list, a
  // false pinned and a "0" recall_count are left out. A false retryable, an empty results list, an
  // empty preview and a true is_error stay. List order is kept ("b","a"), the u64 maximum stays a
  // decimal string, 2.0 is written 2, and null arguments vanish while a null inside an arguments
  // object stays.
  check<effects::EffectOutcome>(
      {
          {R"({"status":"failed","failure":{"kind":"unknown","message":""}})",
           R"({"failure":{"kind":"unknown"},"status":"failed"})"},
          {R"({"status":"failed","failure":{"kind":"protocol_error","retryable":false}})",
           R"({"failure":{"kind":"protocol_error","retryable":false},"status":"failed"})"},
          {R"({"status":"succeeded","result":{"kind":"approval","approved_call_ids":[],"denied_call_ids":[]}})",
           R"({"result":{"kind":"approval"},"status":"succeeded"})"},
          {R"({"status":"succeeded","result":{"kind":"approval","denied_call_ids":["b","a"]}})",
           R"({"result":{"denied_call_ids":["b","a"],"kind":"approval"},"status":"succeeded"})"},
          {R"({"status":"succeeded","result":{"kind":"tools","results":[],"measurements":[]}})",
           R"({"result":{"kind":"tools","results":[]},"status":"succeeded"})"},
          {R"({"status":"succeeded","result":{"kind":"tools","results":[
               {"kind":"inline","call_id":"c","result":{"output":"o","is_error":false,"disposition":"recoverable"}},
               {"kind":"external","call_id":"d","payload_ref":"p","digest":"x","original_size":"18446744073709551615","preview":"","disposition":"fatal","is_error":true}],
               "measurements":[{"call_id":"c","tokens":3}]}})",
           R"({"result":{"kind":"tools","measurements":[{"call_id":"c","tokens":3}],"results":[{"call_id":"c","kind":"inline","result":{"disposition":"recoverable","output":"o"}},{"call_id":"d","digest":"x","disposition":"fatal","is_error":true,"kind":"external","original_size":"18446744073709551615","payload_ref":"p","preview":""}]},"status":"succeeded"})"},
          {R"({"status":"succeeded","result":{"kind":"memory_queried","recalls":[
               {"record_ref":"r","name":"n","kind":"user","content":"c","recall_count":"0","pinned":false},
               {"record_ref":"s","name":"n","kind":"reference","content":"c","recall_count":"1","pinned":true,"score":2.0},
               {"record_ref":"t","name":"n","kind":"project","content":"c","score":0.25}]}})",
           R"({"result":{"kind":"memory_queried","recalls":[{"content":"c","kind":"user","name":"n","record_ref":"r"},{"content":"c","kind":"reference","name":"n","pinned":true,"recall_count":"1","record_ref":"s","score":2},{"content":"c","kind":"project","name":"n","record_ref":"t","score":0.25}]},"status":"succeeded"})"},
          {R"({"status":"succeeded","result":{"kind":"provider","outcome":{"kind":"completed","message":{"role":"assistant","content":"hi","tool_calls":[],"is_error":false}}}})",
           R"({"result":{"kind":"provider","outcome":{"kind":"completed","message":{"content":"hi","role":"assistant"}}},"status":"succeeded"})"},
          {R"({"status":"succeeded","result":{"kind":"provider","outcome":{"kind":"completed","stop_reason":"tool_use","message":{"role":"assistant","content":"","tool_calls":[{"call_id":"c","name":"f","arguments":{"b":1,"a":null}},{"call_id":"d","name":"g","arguments":null}]}}}})",
           R"({"result":{"kind":"provider","outcome":{"kind":"completed","message":{"content":"","role":"assistant","tool_calls":[{"arguments":{"a":null,"b":1},"call_id":"c","name":"f"},{"call_id":"d","name":"g"}]},"stop_reason":"tool_use"}},"status":"succeeded"})"},
          {R"({"status":"succeeded","result":{"kind":"tasks_spawned","attempts":[{"task_id":"t","attempt_id":"a","outcome":{"status":"started"}},{"task_id":"u","attempt_id":"b","outcome":{"status":"failed","failure":{"kind":"unknown","message":""}}}]}})",
           R"({"result":{"attempts":[{"attempt_id":"a","outcome":{"status":"started"},"task_id":"t"},{"attempt_id":"b","outcome":{"failure":{"kind":"unknown"},"status":"failed"},"task_id":"u"}],"kind":"tasks_spawned"},"status":"succeeded"})"},
          {R"({"status":"succeeded","result":{"kind":"milestone_evaluated","result":{"phase_id":"p","passed":true,"failed_criteria":[],"notes":""}}})",
           R"({"result":{"kind":"milestone_evaluated","result":{"passed":true,"phase_id":"p"}},"status":"succeeded"})"},
      },
      outcome_of);
}

// Decodes one host text as an outcome and returns effect_outcome_digest of it. It uses EXPECT_TRUE
// because ASSERT_TRUE can only return from a void function.
wire::Digest outcome_digest(std::string_view text) {
  json::Arena arena;
  auto n = json::parse(text, arena, json::Form::Content);
  auto o = outcome_of(n.value());
  EXPECT_TRUE(o.ok()) << text;
  auto d = effect_outcome_digest(o.value());
  EXPECT_TRUE(d.ok());
  return d.value();
}

TEST(OutcomeDigest, EqualExactlyWhenCanonicalValuesAreEqual) {
  const wire::Digest base = outcome_digest(R"({"status":"failed","failure":{"kind":"unknown"}})");
  // 71 characters: the 7 of "sha256:" and 64 for the 32-byte SHA-256 value, two characters per
  // byte.
  EXPECT_EQ(base.str().size(), 71u);
  EXPECT_EQ(base.str().substr(0, 7), "sha256:");
  // Reordered members, an empty message: the same digest.
  EXPECT_EQ(outcome_digest(R"({"failure":{"message":"","kind":"unknown"},"status":"failed"})"), base);
  // A false retryable is kept in the canonical value, as the EffectOutcomes rows show, so stating
  // it changes the digest, unlike an empty message.
  EXPECT_NE(outcome_digest(R"({"status":"failed","failure":{"kind":"unknown","retryable":false}})"), base);
  // A non-empty message is written, so it changes the digest.
  EXPECT_NE(outcome_digest(R"({"status":"failed","failure":{"kind":"unknown","message":"x"}})"), base);

  // A recall without pinned or recall_count. The next check shows that writing out false and "0",
  // in any member order, gives the same digest.
  const std::string_view recall = R"({"status":"succeeded","result":{"kind":"memory_queried","recalls":[{"record_ref":"r","name":"n","kind":"user","content":"c"}]}})";
  EXPECT_EQ(outcome_digest(R"({"status":"succeeded","result":{"kind":"memory_queried","recalls":[{"pinned":false,"recall_count":"0","content":"c","kind":"user","name":"n","record_ref":"r"}]}})"),
            outcome_digest(recall));
  // A false is_error and an empty measurements list are both left out of the canonical value, so
  // these two texts hash alike.
  EXPECT_EQ(outcome_digest(R"({"status":"succeeded","result":{"kind":"tools","results":[{"kind":"inline","call_id":"c","result":{"output":"o","is_error":false,"disposition":"fatal"}}]}})"),
            outcome_digest(R"({"status":"succeeded","result":{"kind":"tools","results":[{"kind":"inline","call_id":"c","result":{"output":"o","disposition":"fatal"}}],"measurements":[]}})"));
}

// Adapts HostCommand::deserialize to the Decode shape.
json::Res<control::HostCommand> command_of(const json::Node& n) { return control::HostCommand::deserialize(n); }

TEST(CanonicalForm, HostCommands) {
  // Command rows: members are sorted by name, so "kind" is not always first ("deadline_ms" and
  // "expected_revision" sort before it). Duplicate and unsorted call ids stay as given. Some empty
  // or zero members stay: the empty plan and update object, an empty progress, a zero
  // current_step, a "0" deadline, an empty tail_bounds, an empty nodes list and a false
  // hide_denied_tools. Others go: empty activate, deactivate, entries, rules, mount, upsert,
  // remove, criteria and depends_on lists, a null metadata and a false pinned.
  check<control::HostCommand>(
      {
          {R"({"kind":"cancel","reason":"user"})", R"({"kind":"cancel","reason":"user"})"},
          {R"({"kind":"cancel","reason":"deadline","pending_call_ids":["b","a","b"]})",
           R"({"kind":"cancel","pending_call_ids":["b","a","b"],"reason":"deadline"})"},
          {R"({"kind":"force_compact"})", R"({"kind":"force_compact"})"},
          {R"({"kind":"update_deadline"})", R"({"kind":"update_deadline"})"},
          {R"({"kind":"update_deadline","deadline_ms":"0"})", R"({"deadline_ms":"0","kind":"update_deadline"})"},
          {R"({"kind":"update_task","update":{"plan":[]}})", R"({"kind":"update_task","update":{"plan":[]}})"},
          {R"({"kind":"update_task","update":{}})", R"({"kind":"update_task","update":{}})"},
          {R"({"kind":"update_task","update":{"progress":"","current_step":0,"directives":["d"]}})",
           R"({"kind":"update_task","update":{"current_step":0,"directives":["d"],"progress":""}})"},
          {R"({"kind":"record_dynamic_workflow_replay","run_id":"r","sequence":2,"node_id":"n","prompt_fingerprint":"f","status":"s","replay":"x","result_digest":"d"})",
           R"({"kind":"record_dynamic_workflow_replay","node_id":"n","prompt_fingerprint":"f","replay":"x","result_digest":"d","run_id":"r","sequence":2,"status":"s"})"},
          {R"({"kind":"apply_policy_patch","expected_revision":"7","patch":{"kind":"tighten_resource_quota","max_spawn_depth":2}})",
           R"({"expected_revision":"7","kind":"apply_policy_patch","patch":{"kind":"tighten_resource_quota","max_spawn_depth":2}})"},
          {R"({"kind":"apply_policy_patch","expected_revision":"0","patch":{"kind":"replace_recovery_policy","policy":{"tail_bounds":{}}}})",
           R"({"expected_revision":"0","kind":"apply_policy_patch","patch":{"kind":"replace_recovery_policy","policy":{"tail_bounds":{}}}})"},
          {R"({"kind":"apply_policy_patch","expected_revision":"1","patch":{"kind":"replace_signal_policy","policy":{"queue_max":4}}})",
           R"({"expected_revision":"1","kind":"apply_policy_patch","patch":{"kind":"replace_signal_policy","policy":{"queue_max":4}}})"},
          {R"({"kind":"apply_policy_patch","expected_revision":"1","patch":{"kind":"replace_governance_policy","policy":{"rules":[],"hide_denied_tools":false}}})",
           R"({"expected_revision":"1","kind":"apply_policy_patch","patch":{"kind":"replace_governance_policy","policy":{"hide_denied_tools":false}}})"},
          {R"({"kind":"apply_skill_activation","activate":[],"deactivate":[]})", R"({"kind":"apply_skill_activation"})"},
          {R"({"kind":"apply_skill_activation","activate":[{"name":"s"}]})",
           R"({"activate":[{"name":"s"}],"kind":"apply_skill_activation"})"},
          {R"({"kind":"seed_knowledge","entries":[]})", R"({"kind":"seed_knowledge"})"},
          {R"({"kind":"seed_knowledge","entries":[{"content":"c","pinned":false},{"content":"d","pinned":true,"key":"k","tokens":3}]})",
           R"({"entries":[{"content":"c"},{"content":"d","key":"k","pinned":true,"tokens":3}],"kind":"seed_knowledge"})"},
          {R"({"kind":"append_workflow_nodes","nodes":[]})", R"({"kind":"append_workflow_nodes","nodes":[]})"},
          {R"({"kind":"append_workflow_nodes","nodes":[{"node_id":"n","task":{"goal":"g","criteria":[],"metadata":null},"depends_on":[]}],"plan":{"run_id":"r","sequence":1,"nodes":[{"node_id":"n","depends_on":[],"prompt_fingerprint":"f","replay":"x"}]}})",
           R"({"kind":"append_workflow_nodes","nodes":[{"node_id":"n","task":{"goal":"g"}}],"plan":{"nodes":[{"node_id":"n","prompt_fingerprint":"f","replay":"x"}],"run_id":"r","sequence":1}})"},
          {R"({"kind":"apply_capability_patch","patch":{"mount":[],"unmount":[{"kind":"tool","id":"t"}]}})",
           R"({"kind":"apply_capability_patch","patch":{"unmount":[{"id":"t","kind":"tool"}]}})"},
          {R"({"kind":"apply_knowledge_mutation","mutation":{"upsert":[],"remove":[]}})",
           R"({"kind":"apply_knowledge_mutation","mutation":{}})"},
          {R"({"kind":"admit_memory_write","record_id":"r","name":"n","content_bytes":5})",
           R"({"content_bytes":5,"kind":"admit_memory_write","name":"n","record_id":"r"})"},
      },
      command_of);
}

// Decodes a host text as a command and digests its CancelCommand alternative. std::get throws
// std::bad_variant_access when the decoded command holds another alternative.
wire::Digest cancel_digest(std::string_view text) {
  json::Arena arena;
  auto n = json::parse(text, arena, json::Form::Content);
  auto c = command_of(n.value());
  EXPECT_TRUE(c.ok()) << text;
  auto d = cancel_command_digest(std::get<control::CancelCommand>(c.value().v));
  EXPECT_TRUE(d.ok());
  return d.value();
}

TEST(CancelDigest, ReasonAndCallIdsInOrder) {
  // The digest input is {"reason":"user"}: no "kind".
  EXPECT_EQ(cancel_digest(R"({"kind":"cancel","reason":"user"})"), wire::Digest::of_bytes(R"({"reason":"user"})"));
  // An empty pending_call_ids list is left out of the digest input, so it hashes as if it were
  // absent.
  EXPECT_EQ(cancel_digest(R"({"kind":"cancel","reason":"user","pending_call_ids":[]})"),
            cancel_digest(R"({"kind":"cancel","reason":"user"})"));
  // Call ids are hashed in the given order, not sorted, so ["a","b"] and ["b","a"] differ.
  EXPECT_NE(cancel_digest(R"({"kind":"cancel","reason":"user","pending_call_ids":["a","b"]})"),
            cancel_digest(R"({"kind":"cancel","reason":"user","pending_call_ids":["b","a"]})"));
  // The reason is part of the digest input.
  EXPECT_NE(cancel_digest(R"({"kind":"cancel","reason":"user"})"), cancel_digest(R"({"kind":"cancel","reason":"deadline"})"));
}

// Adapts SyscallRequest::deserialize to the Decode shape.
json::Res<control::SyscallRequest> request_of(const json::Node& n) { return control::SyscallRequest::deserialize(n); }

TEST(CanonicalForm, SyscallRequests) {
  // Request rows: a missing receive_mailbox limit decodes to 16 and is written as 16, while an
  // explicit 0 stays 0, so the default is filled in rather than omitted. Left out: an empty spec
  // name and nodes, an empty query text and kinds, an empty description and evidence_refs, empty
  // allowed_kinds and a null metadata. Kept: a top-level empty nodes list, an empty
  // exposure_baseline, an empty loop_round object, a zero ttl_turns and duplicate subscribers.
  // Metadata keys are sorted ("a" before "z").
  check<control::SyscallRequest>(
      {
          {R"({"kind":"receive_mailbox"})", R"({"kind":"receive_mailbox","limit":16})"},
          {R"({"kind":"receive_mailbox","limit":0})", R"({"kind":"receive_mailbox","limit":0})"},
          {R"({"kind":"submit_workflow","spec":{"name":"","nodes":[]}})", R"({"kind":"submit_workflow","spec":{}})"},
          {R"({"kind":"append_workflow_nodes","nodes":[]})", R"({"kind":"append_workflow_nodes","nodes":[]})"},
          {R"({"kind":"activate_skill","name":"s"})", R"({"kind":"activate_skill","name":"s"})"},
          {R"({"kind":"request_memory_write","proposal":{"name":"n","kind":"user","content":"c","description":"","evidence_refs":[]}})",
           R"({"kind":"request_memory_write","proposal":{"content":"c","kind":"user","name":"n"}})"},
          {R"({"kind":"request_memory_query","query":{"text":"","kinds":[]}})",
           R"({"kind":"request_memory_query","query":{}})"},
          {R"({"kind":"request_memory_query","query":{"text":"t","kinds":["project","user"],"limit":3}})",
           R"({"kind":"request_memory_query","query":{"kinds":["project","user"],"limit":3,"text":"t"}})"},
          {R"({"kind":"send_message","message_id":"m","to":"t","message_kind":"k","payload_handle":"h","ttl_turns":0})",
           R"({"kind":"send_message","message_id":"m","message_kind":"k","payload_handle":"h","to":"t","ttl_turns":0})"},
          {R"({"kind":"publish_channel","channel_id":"c","message_id":"m","subscribers":["b","a","b"],"message_kind":"k","payload_handle":"h"})",
           R"({"channel_id":"c","kind":"publish_channel","message_id":"m","message_kind":"k","payload_handle":"h","subscribers":["b","a","b"]})"},
          {R"({"kind":"read_object","object_id":7})", R"({"kind":"read_object","object_id":7})"},
          {R"({"kind":"page_in","handle_id":"h"})", R"({"handle_id":"h","kind":"page_in"})"},
          {R"({"kind":"submit_workflow","spec":{"name":"w","nodes":[{"node_id":"a","task":{"goal":"g","criteria":["c"],"lane":"l","metadata":{"z":1,"a":2}},"depends_on":["b"],"run_spec":{"goal":"s","role":"plan","capability_filter":{"allowed_kinds":[],"allowed_ids":["x"]},"exposure_baseline":[],"loop_round":{},"metadata":null}}]}})",
           R"({"kind":"submit_workflow","spec":{"name":"w","nodes":[{"depends_on":["b"],"node_id":"a","run_spec":{"capability_filter":{"allowed_ids":["x"]},"exposure_baseline":[],"goal":"s","loop_round":{},"role":"plan"},"task":{"criteria":["c"],"goal":"g","lane":"l","metadata":{"a":2,"z":1}}}]}})"},
      },
      request_of);
}

}  // namespace
}  // namespace kernel::projection
