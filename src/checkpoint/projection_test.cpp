/*
 * Tests the checkpoint record through sealing, encoding and decoding, each test driving one stage.
 * Helpers build records for operation op-7 whose journal record digests are the digest of "record
 * N", so the base digest, each tail entry's digest and the covered head agree by construction;
 * each case then breaks one thing. Outcomes are flattened to "Kind: detail" strings so refusal
 * messages compare as text. Sealed records from compute_checkpoint_projection feed
 * encode_checkpoint, whose bytes feed CheckpointProjection::decode and
 * verify_checkpoint_projection.
 */
#include "checkpoint/projection.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "checkpoint/encode.hpp"
#include "config/resolved.hpp"
#include "json/reader.hpp"
#include "wire/numeric.hpp"

namespace kernel::checkpoint {
namespace {

using wire::Digest;

// Builds a journaled input from its canonical bytes; the input id follows the step number,
// observed_at_ms travels as the string "9", and the operation id is the caller's, which lets a
// test plant an input from another operation.
input::NormalizedInput stored_input(const std::string& op, std::uint64_t n) {
  auto r = input::NormalizedInput::from_canonical_bytes(
      R"({"operation_id":")" + op + R"(","input_id":"in-)" + std::to_string(n) +
      R"(","observed_at_ms":"9","input":["resolve_effect","e-1",{"status":"failed","failure":{"message":"m","kind":"unknown"}}]})");
  EXPECT_TRUE(r.ok()) << r.error().message;
  return std::move(r).value();
}

input::CanonicalInput entry(std::uint64_t step, const std::string& op = "op-7") {
  // The record digest is the digest of "record <step>", the same scheme unsealed() uses for the
  // base and covered head, so a tail ending at step `through` ends on the covered head.
  return input::CanonicalInput{step, Digest::of_bytes("record " + std::to_string(step)), stored_input(op, step)};
}

LogicalKernelState small_state() {
  LogicalKernelState s;
  s.transition.resolved_config = config::baseline_config();
  s.transition.lifecycle = txn::OperationLifecycle::Running;
  return s;
}

// A record over (base, through] with a tail of `steps`.
UnsealedCheckpoint unsealed(std::uint64_t base, std::uint64_t through, const std::vector<std::uint64_t>& steps) {
  UnsealedCheckpoint u;
  u.operation_id = *wire::OperationId::make("op-7");
  u.genesis_digest = Digest::of_bytes("genesis");
  u.base_step_seq = base;
  u.base_record_digest = Digest::of_bytes("record " + std::to_string(base));
  u.through_step_seq = through;
  u.covered_transaction_head_digest = Digest::of_bytes("record " + std::to_string(through));
  u.logical_state = small_state();
  for (std::uint64_t s : steps) u.tail_inputs.push_back(entry(s));
  return u;
}

// Undecodable prints as "Malformed", matching how that refusal is reported outside the checkpoint
// code.
std::string kind_name(CheckpointError::Kind k) {
  switch (k) {
    case CheckpointError::Kind::Incompatible: return "Incompatible";
    case CheckpointError::Kind::Corrupted: return "Corrupted";
    case CheckpointError::Kind::Undecodable: return "Malformed";
  }
  return "?";
}

template <class T>
std::string outcome(const base::Result<T, CheckpointError>& r) {
  // A success prints as "ok"; a refusal prints as its kind, a colon and the detail, the form every
  // expected string below uses.
  return r.ok() ? "ok" : kind_name(r.error().kind) + ": " + r.error().detail;
}

const std::string r5 = Digest::of_bytes("record 5").str();
const std::string r7 = Digest::of_bytes("record 7").str();

TEST(CheckpointSealing, TailCoverageRefusals) {
  struct Case {
    const char* name;
    UnsealedCheckpoint u;
    std::string expected;
  };
  // Empty tail with base 5 equal to through 5, so base and covered head must name the same record;
  // pointing the head at record 7 breaks only that rule.
  UnsealedCheckpoint differ = unsealed(5, 5, {});
  differ.covered_transaction_head_digest = Digest::of_bytes("record 7");
  // A one-step tail whose head matches its only entry, so the operation id (op-8) is the only
  // fault.
  UnsealedCheckpoint other = unsealed(5, 6, {});
  other.tail_inputs.push_back(entry(6, "op-8"));
  other.covered_transaction_head_digest = other.tail_inputs.back().record_digest;
  // A valid (5, 7] tail whose covered head names a record the tail does not end on.
  UnsealedCheckpoint wrong_head = unsealed(5, 7, {6, 7});
  wrong_head.covered_transaction_head_digest = Digest::of_bytes("elsewhere");
  std::vector<Case> cases = {
      {"empty tail, equal digests", unsealed(5, 5, {}), "ok"},
      {"two-step tail", unsealed(5, 7, {6, 7}), "ok"},
      {"through below base", unsealed(5, 4, {}), "Corrupted: checkpoint op-7 bases at step 5 but covers only through 4"},
      {"no tail, digests differ", differ,
       "Corrupted: checkpoint op-7 covers no tail, so its base " + r5 + " and its covered head " + r7 +
           " name the same record — but they differ"},
      {"tail too long", unsealed(5, 7, {6, 7, 8}),
       "Corrupted: checkpoint op-7 covers (5, 7] — 2 inputs — but its bounded tail holds 3"},
      {"gap", unsealed(5, 7, {6, 8}),
       "Corrupted: checkpoint op-7 bounded tail is not the contiguous range (5, 7]: position 1 is step 8 where step 7 "
       "was due"},
      {"another operation", other, "Incompatible: checkpoint op-7 bounded tail carries an input of operation op-8 at step 6"},
      {"wrong covered head", wrong_head,
       "Corrupted: checkpoint op-7 claims covered head " + Digest::of_bytes("elsewhere").str() +
           ", but its bounded tail ends at " + r7 + " on step 7"},
  };
  // Each case is moved into sealing, so every record is consumed exactly once.
  for (Case& c : cases) EXPECT_EQ(outcome(compute_checkpoint_projection(std::move(c.u))), c.expected) << c.name;
}

TEST(CheckpointSealing, DurableBodiesAndWorkflowKinds) {
  // Wraps one structured body in a single tool message of the history partition, leaving the rest
  // of the state as in small_state().
  auto with_message = [](StructuredMessageBody b) {
    UnsealedCheckpoint u = unsealed(5, 5, {});
    u.logical_state.context_vm.messages.push_back(StoredMessageState{StoredMessagePartition::History, types::MessageRole::Tool,
                                                                     StoredMessageBody{std::move(b)}, {}, 1, {}});
    return u;
  };
  // Left with a default call id, which sealing refuses as empty; named gets a non-empty one.
  types::DurableToolResult anonymous;
  types::DurableToolResult named;
  named.call_id = "c1";
  struct Case {
    const char* name;
    UnsealedCheckpoint u;
    std::string expected;
  };
  std::vector<Case> cases = {
      {"both forms", with_message(StructuredMessageBody{types::DurableContent{}, {named}}),
       "Incompatible: structured message carries more than one durable body form"},
      {"empty call id", with_message(StructuredMessageBody{std::nullopt, {anonymous}}),
       "Incompatible: structured message carries invalid durable tool result: tool result call_id must be a non-empty "
       "string"},
      {"neither form", with_message(StructuredMessageBody{}), "Incompatible: structured message carries no durable content"},
      {"content without blocks", with_message(StructuredMessageBody{types::DurableContent{}, {}}), "ok"},
  };
  // A pending loop node inside an otherwise valid workflow graph; sealing refuses its kind.
  UnsealedCheckpoint loop = unsealed(5, 5, {});
  WorkflowGraphState g;
  g.workflow_id = *wire::WorkflowId::make("op-7:workflow:1");
  WorkflowNodeState n;
  n.node_id = *wire::NodeId::make("n1");
  n.kind = orchestration::NodeKindTag::Loop;
  n.status = orchestration::NodeStatus::Pending;
  g.nodes.push_back(n);
  loop.logical_state.scheduler.workflow = g;
  cases.push_back({"loop node", std::move(loop), "Incompatible: workflow node n1 carries unsupported checkpoint kind loop"});
  for (Case& c : cases) EXPECT_EQ(outcome(compute_checkpoint_projection(std::move(c.u))), c.expected) << c.name;
}

TEST(CheckpointSealing, RangeFailureIsMalformed) {
  UnsealedCheckpoint u = unsealed(5, 5, {});
  // One past the ±9007199254740991 range named in the expected message, so sealing must fail while
  // writing the logical state's canonical bytes.
  u.logical_state.context_vm.state_generation = 9007199254740992ull;
  EXPECT_EQ(outcome(compute_checkpoint_projection(std::move(u))),
            "Malformed: integer 9007199254740992 exceeds the cross-language exact-integer range (±9007199254740991); "
            "logical u64 travels as a decimal string");
}

// Seals and fails the test, rather than returning an error, if sealing refuses.
CheckpointProjection sealed(UnsealedCheckpoint u) {
  auto r = compute_checkpoint_projection(std::move(u));
  EXPECT_TRUE(r.ok()) << outcome(r);
  return std::move(r).value();
}

TEST(CheckpointEncoding, DigestsTokenAndBytes) {
  CheckpointProjection p = sealed(unsealed(5, 7, {6, 7}));
  auto c = encode_checkpoint(p);
  ASSERT_TRUE(c.ok());
  const CheckpointCandidate& cand = c.value();
  // The token is operation id, "checkpoint", the through step and the body digest joined by
  // colons.
  EXPECT_EQ(cand.ack_token, "op-7:checkpoint:7:" + p.checkpoint_digest.str());
  EXPECT_EQ(cand.through_step_seq, 7u);
  EXPECT_EQ(cand.covered_head, r7);
  EXPECT_EQ(cand.state_digest, p.state_digest.str());
  // Both digests must equal SHA-256 over the canonical bytes recomputed here.
  EXPECT_EQ(p.state_digest, Digest::of_bytes(logical_state_canonical_bytes(p.logical_state).value()));
  EXPECT_EQ(p.tail_digest, Digest::of_bytes(canonical_tail_bytes(p.tail_inputs).value()));
  // The body is the checkpoint bytes without the checkpoint_digest member.
  const std::string member = R"("checkpoint_digest":")" + p.checkpoint_digest.str() + R"(",)";
  std::string body = cand.checkpoint_bytes;
  auto at = body.find(member);
  ASSERT_NE(at, std::string::npos);
  body.erase(at, member.size());
  // Deleting that one member, comma included, leaves exactly the bytes the body digest covers.
  EXPECT_EQ(Digest::of_bytes(body), p.checkpoint_digest);
  // The bytes are the canonical form of their own tree.
  auto tree = json::parse_json(cand.checkpoint_bytes);
  ASSERT_TRUE(tree.ok());
  // Re-canonicalizing the parsed bytes must reproduce them, so the encoder writes canonical form.
  EXPECT_EQ(wire::canonical_json_bytes(tree.value().root()).value(), cand.checkpoint_bytes);
  // Keys come out sorted: base_record_digest precedes base_step_seq because 'r' sorts before 's',
  // and the prefix is 22 bytes long.
  EXPECT_EQ(cand.checkpoint_bytes.substr(0, 22), R"({"base_record_digest":)");
  // An empty tail digests the two bytes of an empty array.
  EXPECT_EQ(sealed(unsealed(5, 5, {})).tail_digest, Digest::of_bytes("[]"));
  // Decoding gives the record back, and it verifies again.
  auto back = CheckpointProjection::decode(cand.checkpoint_bytes);
  ASSERT_TRUE(back.ok()) << outcome(back);
  // The decoded record equals the sealed one field by field, digests included.
  EXPECT_TRUE(back.value() == p);
  EXPECT_TRUE(verify_checkpoint_projection(back.value()).ok());
}

TEST(CheckpointEncoding, AckTokenOverTheBoundIsRefused) {
  UnsealedCheckpoint u = unsealed(5, 5, {});
  // 180 bytes of id, 12 for ":checkpoint:", 2 for "5:" and the digest text make the 265 bytes
  // refused.
  u.operation_id = *wire::OperationId::make(std::string(180, 'o'));
  CheckpointProjection p = sealed(std::move(u));
  EXPECT_EQ(outcome(encode_checkpoint(p)), "Incompatible: checkpoint ack token is 265 bytes; the bound is 256");
  // The kernel error keeps the detail and prefixes the incompatible code's name.
  wire::KernelError e = checkpoint_error_to_kernel_error(encode_checkpoint(p).error());
  EXPECT_EQ(e.code, wire::KernelErrorCode::CheckpointIncompatible);
  EXPECT_EQ(e.message, "kernel checkpoint rejected (checkpoint_incompatible): checkpoint ack token is 265 bytes; the "
                       "bound is 256");
}

// Replaces the first occurrence of `from` in `s`.
std::string replaced(std::string s, const std::string& from, const std::string& to) {
  // A missing `from` fails the test and returns `s` unchanged.
  auto at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

TEST(CheckpointDecoding, ShapesAndRefusals) {
  CheckpointProjection p = sealed(unsealed(5, 7, {6, 7}));
  const std::string bytes = encode_checkpoint(p).value().checkpoint_bytes;
  auto tree = json::parse_json(bytes).value();
  const auto& root = tree.root();
  // Writes one member's value back out as JSON text, or an empty string if the key is absent.
  auto member = [&](std::string_view key) {
    for (const auto& m : root.map())
      if (m.key == key) return json::write_json(json::Json::copy_of(m.value));
    return std::string();
  };
  // The record's field order, which the array form must follow position by position.
  const std::vector<std::string> order = {"operation_id",  "genesis_digest",  "base_step_seq",
                                          "base_record_digest", "through_step_seq", "covered_transaction_head_digest",
                                          "logical_state", "tail_inputs",     "state_digest",
                                          "tail_digest",   "checkpoint_digest"};
  auto array_of = [&](std::size_t n) {
    std::string a = "[";
    // Positions past the eleventh are filled with null, so array_of(12) has one element too many.
    for (std::size_t i = 0; i < n; ++i) a += (i ? "," : "") + (i < order.size() ? member(order[i]) : "null");
    return a + "]";
  };
  // Whitespace and another key order.
  std::string spaced = "{ ";
  // Writes the members in reverse with padded separators and newlines; decoding must not depend on
  // order or spacing.
  for (auto it = order.rbegin(); it != order.rend(); ++it)
    spaced += (it == order.rbegin() ? "" : " ,\n ") + ("\"" + *it + "\" : ") + member(*it);
  spaced += " }";
  const std::string state_claim = p.state_digest.str();
  std::string flipped_state = state_claim;
  // Toggling the last character between '0' and '1' keeps the text a digest but makes it disagree
  // with the content.
  flipped_state.back() = flipped_state.back() == '0' ? '1' : '0';
  std::string flipped_tail = p.tail_digest.str();
  flipped_tail.back() = flipped_tail.back() == '0' ? '1' : '0';
  std::string flipped_body = p.checkpoint_digest.str();
  flipped_body.back() = flipped_body.back() == '0' ? '1' : '0';
  // The full refusal text for an unknown member, listing every accepted key in field order.
  const std::string unk = "unknown field `extra`, expected one of `operation_id`, `genesis_digest`, `base_step_seq`, "
                          "`base_record_digest`, `through_step_seq`, `covered_transaction_head_digest`, "
                          "`logical_state`, `tail_inputs`, `state_digest`, `tail_digest`, `checkpoint_digest`";
  struct Case {
    const char* name;
    std::string in;
    std::string expected;
  };
  // Some expectations are prefixes only. Prepending a second operation_id still decodes because
  // the later, original value wins; changing the genesis digest leaves state and tail digests
  // intact, so only the body digest disagrees.
  const std::vector<Case> cases = {
      {"as encoded", bytes, "ok"},
      {"spaced and reordered", spaced, "ok"},
      {"array of 11", array_of(11), "ok"},
      {"array of 10", array_of(10),
       "Malformed: checkpoint does not decode: invalid length 10, expected struct CheckpointProjection with 11 elements"},
      {"array of 12", array_of(12), "Malformed: checkpoint does not decode: invalid length 12, expected fewer elements in array"},
      {"a string", R"("x")", "Malformed: checkpoint does not decode: invalid type: string \"x\", expected struct CheckpointProjection"},
      {"not UTF-8", std::string("{\"a\":\"\xff\"}"), "Malformed: checkpoint bytes are not UTF-8: invalid utf-8 sequence of 1 bytes from index 6"},
      {"extra member", replaced(bytes, "{", R"({"extra":null,)"), "Malformed: checkpoint does not decode: " + unk},
      {"missing tail digest", replaced(bytes, R"("tail_digest":")" + p.tail_digest.str() + "\",", ""),
       "Malformed: checkpoint does not decode: missing field `tail_digest`"},
      {"step as a number", replaced(bytes, R"("base_step_seq":"5")", R"("base_step_seq":5)"), "Malformed: checkpoint does not decode: "},
      {"duplicate keeps the last", replaced(bytes, "{", R"({"operation_id":"op-9",)"), "ok"},
      {"state digest flipped", replaced(bytes, state_claim, flipped_state),
       "Corrupted: checkpoint op-7 through step 7: the logical state hashes to " + state_claim +
           ", but the checkpoint claims " + flipped_state},
      {"tail digest flipped", replaced(bytes, p.tail_digest.str(), flipped_tail),
       "Corrupted: checkpoint op-7 through step 7: the bounded tail hashes to " + p.tail_digest.str() +
           ", but the checkpoint claims " + flipped_tail},
      {"body digest flipped", replaced(bytes, p.checkpoint_digest.str(), flipped_body),
       "Corrupted: checkpoint op-7 through step 7: the body hashes to " + p.checkpoint_digest.str() +
           ", but the checkpoint claims " + flipped_body},
      {"a body field changed", replaced(bytes, Digest::of_bytes("genesis").str(), Digest::of_bytes("other").str()),
       "Corrupted: checkpoint op-7 through step 7: the body hashes to "},
  };
  for (const Case& c : cases) {
    std::string got = outcome(CheckpointProjection::decode(c.in));
    // A prefix comparison lets refusals be matched without their variable tail, while the check
    // below demands an exact "ok" for accepted inputs.
    EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << c.name << "\n" << got;
    if (c.expected == "ok") {
      EXPECT_EQ(got, "ok") << c.name;
    }
  }
  // A tail entry of another operation is incompatible, not corrupted.
  UnsealedCheckpoint other = unsealed(5, 6, {});
  other.tail_inputs.push_back(entry(6, "op-8"));
  other.covered_transaction_head_digest = other.tail_inputs.back().record_digest;
  // Sealed with a valid own-operation tail, then its tail swapped for one from op-8 with the same
  // step and record digest, so coverage still lines up except for the operation.
  CheckpointProjection forged = sealed(unsealed(5, 6, {6}));
  forged.tail_inputs = other.tail_inputs;
  // The stored tail digest no longer matches, yet the kind is Incompatible, so the coverage check
  // is what reports this record.
  EXPECT_EQ(kind_name(verify_checkpoint_projection(forged).error().kind), "Incompatible");
}

TEST(CheckpointDecoding, HostileBytesAreRefused) {
  const std::string bytes = encode_checkpoint(sealed(unsealed(5, 7, {6, 7}))).value().checkpoint_bytes;
  // Every 97th prefix, starting from the empty string, must be refused; none is a complete
  // checkpoint.
  for (std::size_t cut = 0; cut < bytes.size(); cut += 97) EXPECT_FALSE(CheckpointProjection::decode(bytes.substr(0, cut)).ok());
  for (std::size_t at = 0; at < bytes.size(); at += 53) {
    std::string flipped = bytes;
    // XOR with 0x20 toggles letter case and similar bits; the result is discarded, so these
    // decodes only have to return without crashing.
    flipped[at] = static_cast<char>(flipped[at] ^ 0x20);
    (void)CheckpointProjection::decode(flipped);
  }
  // Five thousand nested arrays must be refused rather than read to their full depth.
  EXPECT_FALSE(CheckpointProjection::decode(std::string(5000, '[') + std::string(5000, ']')).ok());
  // Twenty nines exceed the largest u64, so the decimal step string cannot be read.
  EXPECT_FALSE(CheckpointProjection::decode(replaced(bytes, R"("base_step_seq":"5")", R"("base_step_seq":"99999999999999999999")")).ok());
}

// The deepest state the kernel can hold (a queued signal's payload at the payload bound of
// 64 levels) seals, encodes and reads back through the shared reader.
TEST(CheckpointDecoding, DeepestReachableStateReadsBack) {
  // 63 arrays around an object give the 64 levels the payload bound allows.
  std::string nested = std::string(63, '[') + "{}" + std::string(63, ']');
  auto payload = wire::BoundedJson::make(json::parse_json(nested).value().root());
  ASSERT_TRUE(payload.ok());
  UnsealedCheckpoint u = unsealed(5, 5, {});
  QueuedSignalState q;
  q.signal_id = *wire::SignalId::make("s1");
  q.source = signals::SignalSource::Cron;
  q.signal_type = signals::SignalType::Event;
  q.urgency = signals::SignalUrgency::Low;
  q.payload = std::move(payload).value();
  u.logical_state.scheduler.queued_signals.push_back(std::move(q));
  // Sealing and encoding must both succeed at this depth before decoding is tried.
  auto c = encode_checkpoint(sealed(std::move(u)));
  ASSERT_TRUE(c.ok());
  EXPECT_TRUE(CheckpointProjection::decode(c.value().checkpoint_bytes).ok());
}

}  // namespace
}  // namespace kernel::checkpoint
