/*
 * Tests decoding of HostCommand and HostControl from JSON objects and from arrays, where the kind
 * comes first and each field then takes its position. Each case pairs an input with the canonical
 * output or a refusal written as "!" and its message. Where an entry has a third string the roads
 * disagree, and the second string is the buffered-content outcome, as the index-for-name cases
 * show. Further tests cover all thirteen variants in each form, the call id and decimal u64
 * scalars, a randomized round trip on content, and hostile documents.
 */
#include "control/host_command.hpp"

#include <gtest/gtest.h>

#include "control/test_support.hpp"

namespace kernel::control::testing {
namespace {

// The expected list that every unknown-kind refusal ends with, in variant order.
constexpr std::string_view kThirteen =
    "one of `cancel`, `force_compact`, `update_task`, `append_workflow_nodes`, `record_dynamic_workflow_replay`, "
    "`complete_dynamic_workflow`, `apply_capability_patch`, `apply_knowledge_mutation`, `seed_knowledge`, "
    "`apply_skill_activation`, `apply_policy_patch`, `update_deadline`, `admit_memory_write`";

// The tag and the envelope of every command, and the fieldless records.
TEST(HostCommandDecode, TagAndShape) {
  // The kind differs from update_deadline only in its capital, so tag names are matched exactly.
  std::string unknown = "!unknown variant `Update_deadline`, expected " + std::string(kThirteen);
  // Key order does not matter: kind may follow the fields and is written first. An integer kind is
  // an index only on buffered content, which checks it against 0 <= i < 13; negative, float and
  // null kinds are refused. A repeated kind is refused on buffered content while the other road
  // keeps one. An array gives the kind and then the fields in order, so [11,"7"] on content is a
  // deadline of 7 and [] lacks the kind; a bare string or null is not a tagged command.
  check_roads<HostCommand>({
      {R"({"kind":"update_deadline","deadline_ms":"5"})", R"({"kind":"update_deadline","deadline_ms":"5"})"},
      {R"({"deadline_ms":"5","kind":"update_deadline"})", R"({"kind":"update_deadline","deadline_ms":"5"})"},
      {R"({"kind":11})", R"({"kind":"update_deadline"})", "!invalid type: integer `11`, expected variant identifier"},
      {R"([11,"7"])", R"({"kind":"update_deadline","deadline_ms":"7"})", "!invalid type: integer `11`, expected variant identifier"},
      {R"({"kind":13})", "!invalid value: integer `13`, expected variant index 0 <= i < 13",
       "!invalid type: integer `13`, expected variant identifier"},
      {R"({"kind":-1})", "!invalid type: integer `-1`, expected variant identifier"},
      {R"({"kind":11.0})", "!invalid type: floating point `11.0`, expected variant identifier"},
      {R"({"kind":null})", "!invalid type: null, expected variant identifier"},
      {R"({"kind":"Update_deadline"})", unknown},
      {R"({"kind":"cancel","reason":"user","kind":"cancel"})", "!duplicate field `kind`", R"({"kind":"cancel","reason":"user"})"},
      {R"({"reason":"user"})", "!missing field `kind`"},
      {"[]", "!missing field `kind`"},
      {R"("cancel")", "!invalid type: string \"cancel\", expected internally tagged enum HostCommand"},
      {"null", "!invalid type: null, expected internally tagged enum HostCommand"},
      // Fieldless records refuse every key and every element.
      {R"({"kind":"complete_dynamic_workflow"})", R"({"kind":"complete_dynamic_workflow"})"},
      {R"(["complete_dynamic_workflow"])", R"({"kind":"complete_dynamic_workflow"})"},
      {R"({"kind":"complete_dynamic_workflow","run_id":"r"})", "!unknown field `run_id`, there are no fields"},
      {R"(["complete_dynamic_workflow",null])", "!invalid length 1, expected 0 elements in sequence"},
      {R"({"kind":"force_compact"})", R"({"kind":"force_compact"})"},
      {R"({"kind":"force_compact","now":true})", "!unknown field `now`, there are no fields"},
      {R"([1,{}])", "!invalid length 1, expected 0 elements in sequence", "!invalid type: integer `1`, expected variant identifier"},
  });
}

TEST(HostCommandDecode, EveryVariantInEveryForm) {
  // Each row gives the kind, the fields as object members, the same fields as array elements, and
  // the canonical output expected of it. Array form drops the keys of nested records too: update
  // {"current_step":1} becomes [null,1], so current_step sits in TaskUpdate's second position. An
  // empty list given in array form, such as mount in apply_capability_patch, is left out of the
  // output. The deadline 9007199254740993 is 2^53 + 1, which a double cannot hold exactly, so it
  // checks that the decimal string keeps every digit.
  check_variant_forms<HostCommand>({
      {"cancel", R"("reason":"user","pending_call_ids":["c"])", R"("user",["c"])",
       R"({"kind":"cancel","reason":"user","pending_call_ids":["c"]})"},
      {"force_compact", "", "", R"({"kind":"force_compact"})"},
      {"update_task", R"("update":{"current_step":1})", R"([null,1])", R"({"kind":"update_task","update":{"current_step":1}})"},
      {"append_workflow_nodes", R"("nodes":[],"plan":{"run_id":"r","sequence":1,"nodes":[]})", R"([],["r",1,[]])",
       R"({"kind":"append_workflow_nodes","nodes":[],"plan":{"run_id":"r","sequence":1,"nodes":[]}})"},
      {"record_dynamic_workflow_replay",
       R"("run_id":"r","sequence":1,"node_id":"n","prompt_fingerprint":"f","status":"s","replay":"x","result_digest":"d","termination":"t")",
       R"("r",1,"n","f","s","x","d","t")",
       R"({"kind":"record_dynamic_workflow_replay","run_id":"r","sequence":1,"node_id":"n","prompt_fingerprint":"f","status":"s","replay":"x","result_digest":"d","termination":"t"})"},
      {"complete_dynamic_workflow", "", "", R"({"kind":"complete_dynamic_workflow"})"},
      {"apply_capability_patch", R"("patch":{"unmount":[{"kind":"skill","id":"s"}]})", R"([[],[["skill","s"]]])",
       R"({"kind":"apply_capability_patch","patch":{"unmount":[{"kind":"skill","id":"s"}]}})"},
      {"apply_knowledge_mutation", R"("mutation":{"remove":["k"]})", R"([[],["k"]])",
       R"({"kind":"apply_knowledge_mutation","mutation":{"remove":["k"]}})"},
      {"seed_knowledge", R"("entries":[{"content":"c"}])", R"([["c"]])", R"({"kind":"seed_knowledge","entries":[{"content":"c"}]})"},
      {"apply_skill_activation", R"("activate":[{"name":"s"}],"deactivate":["t"])", R"([["s"]],["t"])",
       R"({"kind":"apply_skill_activation","activate":[{"name":"s"}],"deactivate":["t"]})"},
      {"apply_policy_patch", R"("expected_revision":"4","patch":{"kind":"tighten_resource_quota"})", R"("4",["tighten_resource_quota"])",
       R"({"kind":"apply_policy_patch","expected_revision":"4","patch":{"kind":"tighten_resource_quota"}})"},
      {"update_deadline", R"("deadline_ms":"9007199254740993")", R"("9007199254740993")",
       R"({"kind":"update_deadline","deadline_ms":"9007199254740993"})"},
      {"admit_memory_write", R"("record_id":"r","name":"n","content_bytes":5)", R"("r","n",5)",
       R"({"kind":"admit_memory_write","record_id":"r","name":"n","content_bytes":5})"},
  });
}

TEST(HostCommandDecode, CancelAndCallIds) {
  // 256 bytes is the bound, so at256 must be accepted and at257, one c longer, refused.
  std::string id256(256, 'c');
  std::string at256 = R"({"kind":"cancel","reason":"user","pending_call_ids":[")" + id256 + R"("]})";
  std::string at257 = R"({"kind":"cancel","reason":"user","pending_call_ids":[")" + id256 + R"(c"]})";
  // reason takes a name or a one-key object with a null or {} value; a non-unit value, two keys,
  // no key, a capitalised name or a number is refused. reason is required; pending_call_ids may be
  // missing but not null, and the array form keeps repeated ids. In array form the length counts
  // the fields after the kind. A call id must be a non-empty string of at most 256 bytes without
  // control characters: U+0085 counts as one, while the no-break space U+00A0 is kept. Null and
  // integers get the wire scalar message, floats and booleans a type error.
  check_roads<HostCommand>({
      {R"({"kind":"cancel","reason":"user"})", R"({"kind":"cancel","reason":"user"})"},
      {R"({"kind":"cancel","reason":{"deadline":null}})", R"({"kind":"cancel","reason":"deadline"})"},
      {R"({"kind":"cancel","reason":{"deadline":{}}})", R"({"kind":"cancel","reason":"deadline"})"},
      {R"({"kind":"cancel","reason":{"deadline":1}})", "!invalid type: integer `1`, expected unit"},
      {R"({"kind":"cancel","reason":{"user":null,"deadline":null}})", "!invalid value: map, expected map with a single key"},
      {R"({"kind":"cancel","reason":{}})", "!invalid value: map, expected map with a single key"},
      {R"({"kind":"cancel","reason":"User"})",
       "!unknown variant `User`, expected one of `user`, `deadline`, `lease_lost`, `host_shutdown`"},
      {R"({"kind":"cancel","reason":3})", "!invalid type: integer `3`, expected string or map"},
      {R"({"kind":"cancel","pending_call_ids":[]})", "!missing field `reason`"},
      {R"({"kind":"cancel","reason":"user","pending_call_ids":null})", "!invalid type: null, expected a sequence"},
      {R"(["cancel","host_shutdown",["a","a"]])", R"({"kind":"cancel","reason":"host_shutdown","pending_call_ids":["a","a"]})"},
      {R"(["cancel"])", "!invalid length 0, expected struct CancelCommand with 2 elements"},
      {R"(["cancel","user",[],1])", "!invalid length 3, expected 2 elements in sequence"},
      {R"({"kind":"cancel","reason":"user","why":1})", "!unknown field `why`, expected `reason` or `pending_call_ids`"},
      {R"(["cancel","user",[""]])", "!wire scalar rejected: call id must not be empty"},
      {at256, R"({"kind":"cancel","reason":"user","pending_call_ids":[")" + id256 + R"("]})"},
      {at257, "!wire scalar rejected: call id is 257 bytes; the bound is 256"},
      {R"(["cancel","user",["a\tb"]])", "!wire scalar rejected: call id must not contain control characters"},
      {R"(["cancel","user",["a\u0085b"]])", "!wire scalar rejected: call id must not contain control characters"},
      {R"(["cancel","user",["a\u00a0b"]])", "{\"kind\":\"cancel\",\"reason\":\"user\",\"pending_call_ids\":[\"a\u00a0b\"]}"},
      {R"(["cancel","user",[null]])", "!wire scalar rejected: call id must be a branded string, got null"},
      {R"(["cancel","user",[12]])", "!wire scalar rejected: call id must be a branded string, got the number integer `12`"},
      {R"(["cancel","user",[1.5]])", "!invalid type: floating point `1.5`, expected a non-empty call id string"},
      {R"(["cancel","user",[true]])", "!invalid type: boolean `true`, expected a non-empty call id string"},
  });
}

// The decimal u64 reader on buffered content, through the two commands that carry one.
TEST(HostCommandDecode, DecimalFields) {
  // Wraps a raw JSON value as the deadline_ms of an update_deadline command.
  auto deadline = [](std::string_view v) { return std::string(R"({"kind":"update_deadline","deadline_ms":)") + std::string(v) + "}"; };
  struct Case {
    std::string_view value;
    std::string_view out;  // the deadline written back, or "!" and the refusal
  };
  // The decimal reader accepts only canonical strings from 0 up to 2^64 - 1: no sign, spaces,
  // leading zeros, fraction, exponent or other characters, and not the empty string. A JSON number
  // is refused even when integral, and its message shows the number as parsed, so 5.0 reads 5 and
  // 1e3 reads 1000. null leaves the deadline unset; arrays and objects get a plain type error.
  const Case cases[] = {
      {R"("0")", R"("0")"},
      {R"("18446744073709551615")", R"("18446744073709551615")"},
      {"null", ""},
      {R"("18446744073709551616")", "!wire scalar rejected: u64 decimal string \"18446744073709551616\" is out of range"},
      {R"("184467440737095516150")", "!wire scalar rejected: u64 decimal string \"184467440737095516150\" is out of range"},
      {R"("00")", "!wire scalar rejected: u64 decimal string must not have leading zeros, got \"00\""},
      {R"("007")", "!wire scalar rejected: u64 decimal string must not have leading zeros, got \"007\""},
      {R"("")", "!wire scalar rejected: u64 decimal string is empty"},
      {R"("+5")", "!wire scalar rejected: u64 must be a canonical decimal string, got \"+5\""},
      {R"("-5")", "!wire scalar rejected: u64 must be a canonical decimal string, got \"-5\""},
      {R"(" 5")", "!wire scalar rejected: u64 must be a canonical decimal string, got \" 5\""},
      {R"("5 ")", "!wire scalar rejected: u64 must be a canonical decimal string, got \"5 \""},
      {R"("5.0")", "!wire scalar rejected: u64 must be a canonical decimal string, got \"5.0\""},
      {R"("1e3")", "!wire scalar rejected: u64 must be a canonical decimal string, got \"1e3\""},
      {R"("0\"")", "!wire scalar rejected: u64 must be a canonical decimal string, got \"0\\\"\""},
      {R"("0\t")", "!wire scalar rejected: u64 must be a canonical decimal string, got \"0\\t\""},
      {R"("0\u00e9")", "!wire scalar rejected: u64 must be a canonical decimal string, got \"0\u00e9\""},
      {"5", "!wire scalar rejected: u64 must be a decimal string, got the JSON number 5"},
      {"-5", "!wire scalar rejected: u64 must be a decimal string, got the JSON number -5"},
      {"5.5", "!wire scalar rejected: u64 must be a decimal string, got the JSON number 5.5"},
      {"5.0", "!wire scalar rejected: u64 must be a decimal string, got the JSON number 5"},
      {"1e3", "!wire scalar rejected: u64 must be a decimal string, got the JSON number 1000"},
      {"false", "!wire scalar rejected: u64 must be a decimal string, got the boolean false"},
      {"[]", "!invalid type: sequence, expected a canonical decimal string encoding a u64"},
      {"{}", "!invalid type: map, expected a canonical decimal string encoding a u64"},
  };
  for (const Case& c : cases) {
    // A refusal is compared as is; an empty out expects the command without deadline_ms; otherwise
    // the value is spliced into the canonical object, so "0" expects
    // {"kind":"update_deadline","deadline_ms":"0"}.
    std::string want = c.out.starts_with("!") ? std::string(c.out)
                       : c.out.empty()        ? std::string(R"({"kind":"update_deadline"})")
                                              : R"({"kind":"update_deadline","deadline_ms":)" + std::string(c.out) + "}";
    // Only the buffered-content road is checked here, and a failure prints the input that caused
    // it.
    EXPECT_EQ(outcome(via_content<HostCommand>(deadline(c.value))), want) << c.value;
  }
  // In array form a missing or null trailing deadline is unset, but a further element is refused.
  // expected_revision of apply_policy_patch uses the same decimal reader yet is required, so null
  // is refused there, and once it is present the missing patch is reported. On buffered content
  // the index 10 selects apply_policy_patch and its patch [2] selects the third kind,
  // tighten_resource_quota.
  check_roads<HostCommand>({
      {R"({"kind":"update_deadline"})", R"({"kind":"update_deadline"})"},
      {R"(["update_deadline"])", R"({"kind":"update_deadline"})"},
      {R"(["update_deadline",null])", R"({"kind":"update_deadline"})"},
      {R"(["update_deadline",null,null])", "!invalid length 2, expected 1 element in sequence"},
      {R"({"kind":"apply_policy_patch","expected_revision":3})",
       "!wire scalar rejected: u64 must be a decimal string, got the JSON number 3"},
      {R"({"kind":"apply_policy_patch","expected_revision":"03"})",
       "!wire scalar rejected: u64 decimal string must not have leading zeros, got \"03\""},
      {R"({"kind":"apply_policy_patch","expected_revision":null})", "!wire scalar rejected: u64 must be a decimal string, got null"},
      {R"({"kind":"apply_policy_patch","expected_revision":"3"})", "!missing field `patch`"},
      {R"(["apply_policy_patch","18446744073709551615",{"kind":"tighten_resource_quota","max_spawn_depth":2}])",
       R"({"kind":"apply_policy_patch","expected_revision":"18446744073709551615","patch":{"kind":"tighten_resource_quota","max_spawn_depth":2}})"},
      {R"([10,"3",[2]])", R"({"kind":"apply_policy_patch","expected_revision":"3","patch":{"kind":"tighten_resource_quota"}})",
       "!invalid type: integer `10`, expected variant identifier"},
  });
}

TEST(HostCommandDecode, RecordsOfTheCommands) {
  // content_bytes takes integers 0 to 4294967295, the u32 range, and refuses negative, larger and
  // float values. A short array reports the struct's full field count and a long one the count
  // expected, both counted after the kind. A type fault is reported before missing fields, even
  // ones earlier in member order. Replay commands take any strings, even empty ones, with
  // termination optional at the end. A missing entries, activate or deactivate list is empty but
  // null is refused; nested records take array form too, as [["s",2]] for an activation with
  // lease_turns 2.
  check_roads<HostCommand>({
      {R"({"kind":"admit_memory_write","record_id":"r","name":"n","content_bytes":4294967295})",
       R"({"kind":"admit_memory_write","record_id":"r","name":"n","content_bytes":4294967295})"},
      {R"({"kind":"admit_memory_write","record_id":"r","name":"n","content_bytes":4294967296})",
       "!invalid value: integer `4294967296`, expected u32"},
      {R"({"kind":"admit_memory_write","record_id":"r","name":"n","content_bytes":-1})", "!invalid value: integer `-1`, expected u32"},
      {R"({"kind":"admit_memory_write","record_id":"r","name":"n","content_bytes":10.0})",
       "!invalid type: floating point `10.0`, expected u32"},
      {R"({"kind":"admit_memory_write","record_id":"r","name":"n"})", "!missing field `content_bytes`"},
      {R"(["admit_memory_write","r","n"])", "!invalid length 2, expected struct AdmitMemoryWriteCommand with 3 elements"},
      {R"(["admit_memory_write","r","n",1,2])", "!invalid length 4, expected 3 elements in sequence"},
      {R"({"kind":"admit_memory_write","record_id":"r","Name":"n","content_bytes":1})",
       "!unknown field `Name`, expected one of `record_id`, `name`, `content_bytes`"},
      // The first fault in member order wins over a missing field.
      {R"({"kind":"admit_memory_write","name":5})", "!invalid type: integer `5`, expected a string"},
      {R"(["record_dynamic_workflow_replay","","",1,"","","","",""])",
       "!invalid type: string \"\", expected u32"},
      {R"(["record_dynamic_workflow_replay","",1,"","f","completed","executed","d"])",
       R"({"kind":"record_dynamic_workflow_replay","run_id":"","sequence":1,"node_id":"","prompt_fingerprint":"f","status":"completed","replay":"executed","result_digest":"d"})"},
      {R"(["record_dynamic_workflow_replay","r",1,"n","f","s","x","d",null])",
       R"({"kind":"record_dynamic_workflow_replay","run_id":"r","sequence":1,"node_id":"n","prompt_fingerprint":"f","status":"s","replay":"x","result_digest":"d"})"},
      {R"({"kind":"record_dynamic_workflow_replay","run_id":"r","sequence":1,"node_id":"n","prompt_fingerprint":"f","status":"s","replay":"x","result_digest":"d","termination":"t"})",
       R"({"kind":"record_dynamic_workflow_replay","run_id":"r","sequence":1,"node_id":"n","prompt_fingerprint":"f","status":"s","replay":"x","result_digest":"d","termination":"t"})"},
      {R"(["record_dynamic_workflow_replay","r",1,"n","f","s","x"])",
       "!invalid length 6, expected struct DynamicWorkflowReplayCommand with 8 elements"},
      {R"({"kind":"seed_knowledge"})", R"({"kind":"seed_knowledge"})"},
      {R"({"kind":"seed_knowledge","entries":null})", "!invalid type: null, expected a sequence"},
      {R"({"kind":"seed_knowledge","entries":[{"content":"c","pinned":true}]})",
       R"({"kind":"seed_knowledge","entries":[{"content":"c","pinned":true}]})"},
      {R"({"kind":"apply_skill_activation"})", R"({"kind":"apply_skill_activation"})"},
      {R"(["apply_skill_activation",[["s",2]],["t"]])",
       R"({"kind":"apply_skill_activation","activate":[{"name":"s","lease_turns":2}],"deactivate":["t"]})"},
      {R"({"kind":"apply_skill_activation","deactivate":null})", "!invalid type: null, expected a sequence"},
      {R"({"kind":"apply_skill_activation","deactivate":[1]})", "!invalid type: integer `1`, expected a string"},
      {R"({"kind":"apply_capability_patch","patch":{"mount":[{"kind":"tool","id":"t"}]}})",
       R"({"kind":"apply_capability_patch","patch":{"mount":[{"kind":"tool","id":"t"}]}})"},
      {R"({"kind":"apply_capability_patch"})", "!missing field `patch`"},
      {R"({"kind":"apply_knowledge_mutation","mutation":{"remove":["k"]}})",
       R"({"kind":"apply_knowledge_mutation","mutation":{"remove":["k"]}})"},
      {R"({"kind":"apply_knowledge_mutation","mutation":null})", "!invalid type: null, expected struct KnowledgeMutation"},
      {R"({"kind":"update_task","update":{"current_step":2}})", R"({"kind":"update_task","update":{"current_step":2}})"},
      {R"({"kind":"update_task"})", "!missing field `update`"},
      {R"({"kind":"update_task","update":null})", "!invalid type: null, expected struct TaskUpdate"},
      {R"(["update_task"])", "!invalid length 0, expected struct UpdateTaskCommand with 1 element"},
      {R"({"kind":"append_workflow_nodes","nodes":[],"plan":null})", R"({"kind":"append_workflow_nodes","nodes":[]})"},
      {R"({"kind":"append_workflow_nodes","plan":null})", "!missing field `nodes`"},
      {R"({"kind":"append_workflow_nodes","nodes":[],"plans":null})", "!unknown field `plans`, expected `nodes` or `plan`"},
      {R"(["append_workflow_nodes",[["w",["g"]]],["r",2,[["w",[],"f","executed"]]]])",
       R"({"kind":"append_workflow_nodes","nodes":[{"node_id":"w","task":{"goal":"g"}}],"plan":{"run_id":"r","sequence":2,"nodes":[{"node_id":"w","prompt_fingerprint":"f","replay":"executed"}]}})"},
      {R"(["append_workflow_nodes"])", "!invalid length 0, expected struct AppendWorkflowNodesCommand with 2 elements"},
  });
}

TEST(HostControlDecode, Envelope) {
  // The envelope's one field also takes array form, so [["force_compact"]] is the same control. On
  // buffered content a repeated command key is refused, while the other road keeps one.
  check_roads<HostControl>({
      {R"({"command":{"kind":"force_compact"}})", R"({"command":{"kind":"force_compact"}})"},
      {R"([["force_compact"]])", R"({"command":{"kind":"force_compact"}})"},
      {"{}", "!missing field `command`"},
      {"[]", "!invalid length 0, expected struct HostControl with 1 element"},
      {R"([["force_compact"],1])", "!invalid length 2, expected 1 element in sequence", "!invalid length 2, expected fewer elements in array"},
      {R"({"command":{"kind":"force_compact"},"cmd":1})", "!unknown field `cmd`, expected `command`"},
      {R"({"command":{"kind":"force_compact"},"command":{"kind":"force_compact"}})", "!duplicate field `command`",
       R"({"command":{"kind":"force_compact"}})"},
  });
}

// Builds a random HostCommand from g; draws 0 to 11 pick the kind, with draw 10 split by a coin
// between apply_policy_patch and update_deadline so that all thirteen variants come up.
HostCommand sample_command(types::testing::Gen& g) {
  // A coin decides between no value and the next number narrowed to u32, kept modulo 2^32.
  auto opt32 = [&]() -> std::optional<std::uint32_t> {
    if (g.coin()) return std::nullopt;
    return static_cast<std::uint32_t>(g.next());
  };
  switch (g.below(12)) {
    case 0: {
      // reason is drawn from 0 to 3, the four CancelReason values; between zero and two ids
      // follow, counting down, so two ids give c2 then c1.
      CancelCommand c{static_cast<CancelReason>(g.below(4)), {}};
      for (std::uint64_t k = g.below(3); k > 0; --k) c.pending_call_ids.push_back(wire::CallId::make("c" + std::to_string(k)).value());
      return {c};
    }
    case 1: return {ForceCompactCommand{}};
    case 2: {
      // Each TaskUpdate member is set or left empty on its own coin, so absent members are
      // exercised too.
      TaskUpdate u;
      u.current_step = opt32();
      if (g.coin()) u.directives = std::vector<std::string>{g.text(), g.text()};
      if (g.coin()) u.progress = g.text();
      return {UpdateTaskCommand{u}};
    }
    case 3: {
      AppendWorkflowNodesCommand c;
      WorkflowNode n;
      n.node_id = wire::NodeId::make("w").value();
      n.task.goal = g.text();
      c.nodes.push_back(n);
      // The plan, when drawn, refers back to the same node id w.
      if (g.coin()) c.plan = DynamicWorkflowPlan{g.text(), static_cast<std::uint32_t>(g.next()), {{"w", {g.text()}, g.text(), g.text()}}};
      return {c};
    }
    case 4: {
      // Every string is random, matching a decoder that takes any strings; termination is set on a
      // coin.
      DynamicWorkflowReplayCommand c{g.text(), static_cast<std::uint32_t>(g.next()), g.text(), g.text(), g.text(), g.text(), g.text(), {}};
      if (g.coin()) c.termination = g.text();
      return {c};
    }
    case 5: return {CompleteDynamicWorkflowCommand{}};
    case 6: {
      ApplyCapabilityPatchCommand c;
      // One mount and one unmount of different capability kinds, so neither list is empty.
      c.patch.mount.push_back(types::CapabilityGrant{types::CapabilityKind::Skill, g.text(), std::nullopt});
      c.patch.unmount.push_back(types::CapabilityRef{types::CapabilityKind::McpServer, g.text()});
      return {c};
    }
    case 7: {
      ApplyKnowledgeMutationCommand c;
      // The upsert entry draws its optional number and its flag at random, and one key is removed.
      c.mutation.upsert.push_back(types::KnowledgeEntry{g.text(), g.text(), opt32(), g.coin()});
      c.mutation.remove.push_back(g.text());
      return {c};
    }
    case 8: return {SeedKnowledgeCommand{{types::KnowledgeEntry{g.text(), std::nullopt, opt32(), false}}}};
    case 9: return {ApplySkillActivationCommand{{types::SkillActivation{g.text(), opt32()}}, {g.text()}}};
    case 10: {
      if (g.coin()) {
        config::ApplyPolicyPatchCommand p;
        // expected_revision takes the full 64-bit range through the decimal reader.
        p.expected_revision = g.next();
        config::TightenResourceQuota q;
        q.max_workflow_nodes = opt32();
        // Only max_workflow_nodes of the quota patch is drawn; the other members keep their
        // defaults.
        p.patch.v = q;
        return {p};
      }
      // With no deadline drawn the command is written without deadline_ms.
      UpdateDeadlineCommand c;
      if (g.coin()) c.deadline_ms = g.next();  // beyond 2^53 as often as not
      return {c};
    }
    // Draw 11: admit_memory_write with any u32 size.
    default: return {AdmitMemoryWriteCommand{g.text(), g.text(), static_cast<std::uint32_t>(g.next())}};
  }
}

TEST(HostCommandDecode, RoundTrip) {
  types::testing::Gen g;
  // 300 samples from one generator, each round-tripped through json::Path::Content.
  for (int n = 0; n < 300; ++n) types::testing::round_trip(sample_command(g), json::Path::Content);
}

TEST(HostCommandDecode, HostileInput) {
  // Seed documents mixing forms: a cancel with a {} unit value, nested records in both object and
  // array form, a null optional, and an envelope using the index 12 for admit_memory_write.
  const std::string_view docs[] = {
      R"({"kind":"cancel","reason":{"lease_lost":{}},"pending_call_ids":["a","b"]})",
      R"(["append_workflow_nodes",[{"node_id":"w","task":["g",["c"],null,{"m":[1,{"x":null}]}],"run_spec":["g","plan"]}],["r",1,[["w",[],"f","x"]]]])",
      R"({"kind":"record_dynamic_workflow_replay","run_id":"r","sequence":1,"node_id":"n","prompt_fingerprint":"f","status":"s","replay":"x","result_digest":"d","termination":null})",
      R"({"command":{"kind":12,"record_id":"r","name":"n","content_bytes":3}})",
  };
  // Each document goes to both types, so each is also tried against the shape it does not match.
  for (std::string_view doc : docs) {
    types::testing::survives_hostile<HostCommand>(doc);
    types::testing::survives_hostile<HostControl>(doc);
  }
}

}  // namespace
}  // namespace kernel::control::testing
