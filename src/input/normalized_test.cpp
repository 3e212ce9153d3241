/*
 * Tests the stored input's two readers, its canonical writer, normalization from an envelope and
 * the checkpoint tail reader. kinds() holds one non-canonical record per payload kind; the
 * round-trip test reads each one, writes canonical bytes, checks their key order and reads them
 * back by bytes and by value tree. The refusal table runs every text through both readers, whose
 * messages differ: the byte reader adds a line and column, the tree reader none. The last test
 * requires both readers to return on every variant of each canonical text.
 */
#include "input/normalized.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "types/test_support.hpp"

namespace kernel::input {
namespace {

// A digest in the form the kernel writes: the only form a checkpoint's digests are read in.
const std::string kDigest = "sha256:" + std::string(64, 'a');

// From bytes: "ok" or the chain error's message; from a tree: "ok" or the decode error.
std::string from_bytes(std::string_view bytes) {
  auto r = NormalizedInput::from_canonical_bytes(bytes);
  if (r.ok()) return "ok";
  // A refusal of any other kind fails here as well as returning its message, so each byte-path row
  // also checks the error kind.
  EXPECT_EQ(r.error().kind, wire::ChainError::Kind::NotCanonical);
  return r.error().message;
}
std::string from_tree(std::string_view text) {
  json::Arena arena;
  auto n = json::parse(text, arena);
  // A text that does not parse yields "unparsable", so a row whose tree column shows a decode
  // error proves the text itself parsed.
  if (!n.ok()) return "unparsable: " + n.error().text();
  auto r = NormalizedInput::from_value(n.value());
  return r.ok() ? "ok" : r.error().text();
}

// The resolved baseline configuration as canonical JSON.
std::string baseline() {
  std::string out;
  // The baseline's own canonical writer gives a complete resolved configuration, which the
  // ResolvedConfiguration decoder in the configure case accepts.
  EXPECT_TRUE(config::baseline_config().write_canonical(out).ok());
  return out;
}

std::string stored(std::string_view input) {
  // observed_at_ms is the string "9" because the u64 codec takes decimal strings only.
  return R"({"operation_id":"op-1","input_id":"in-1","observed_at_ms":"9","input":)" + std::string(input) + "}";
}

// One stored input of each kind, in a layout that is not canonical, and the keys of its
// "input" object in stored order.
struct KindCase {
  std::string text;
  // The payload keys after canonical writing, in byte order, "kind" among them.
  std::vector<std::string_view> input_keys;
  InputKind kind;
  std::string_view name;  // the stored tag
};
const std::vector<KindCase>& kinds() {
  // Each text departs from canonical form differently: keys out of order, spaces, a payload in
  // array form with its tag first and, in the last case, the whole record as an array, so every
  // reader must accept any layout.
  static const std::vector<KindCase> k = {
      {stored(R"({"kind":"configure_operation","config":)" + baseline() + "}"), {"config", "kind"}, InputKind::Configure, "configure_operation"},
      {stored(R"( { "initial_context" : { "messages" : [ [ "user" , "hi" ] ] } , "kind" : "start_operation" , "entry" : [ "dynamic_workflow" ] } )"),
       {"entry", "initial_context", "kind"}, InputKind::Start, "start_operation"},
      {stored(R"(["resolve_effect","e-1",{"status":"failed","failure":{"message":"m","kind":"unknown"}}])"),
       {"effect_id", "kind", "outcome"}, InputKind::ResolveEffect, "resolve_effect"},
      {stored(R"({"event":{"kind":"deliver_signal","delivery_id":"d1","attempt":1,"signal":{"signal_id":"s1"}},"kind":"deliver_external_event"})"),
       {"event", "kind"}, InputKind::ExternalEvent, "deliver_external_event"},
      {R"(["op-1","in-1","9",{"kind":"host_control","command":{"kind":"cancel","reason":"user"}}])", {"command", "kind"}, InputKind::HostControl, "host_control"},
  };
  return k;
}

std::vector<std::string_view> keys_of(const json::Node& map) {
  std::vector<std::string_view> out;
  for (const json::Member& m : map.map()) out.push_back(m.key);
  return out;
}

TEST(NormalizedInput, CanonicalBytesReadBackForEveryKind) {
  for (const KindCase& c : kinds()) {
    auto first = NormalizedInput::from_canonical_bytes(c.text);
    ASSERT_TRUE(first.ok()) << c.text << " " << first.error().message;
    // The configure case reads back as InputKind::Configure with tag configure_operation even
    // though its alternative is ResolvedConfiguration.
    EXPECT_EQ(first->input.kind(), c.kind) << c.text;
    EXPECT_EQ(json::tag_name(first->input), c.name) << c.text;
    auto bytes = first->canonical_bytes();
    ASSERT_TRUE(bytes.ok());
    // Stored order: the outer keys and the payload keys beside "kind" in byte order.
    json::Arena arena;
    auto as_written = json::parse(bytes.value(), arena, json::Form::Content);
    ASSERT_TRUE(as_written.ok());
    EXPECT_EQ(keys_of(as_written.value()),
              (std::vector<std::string_view>{"input", "input_id", "observed_at_ms", "operation_id"}));
    EXPECT_EQ(keys_of(*as_written->find("input")), c.input_keys) << bytes.value();
    // Byte order puts "input" first among the outer keys, so for every kind the payload object
    // closes just before the three scalar members.
    EXPECT_TRUE(bytes.value().ends_with(R"(},"input_id":"in-1","observed_at_ms":"9","operation_id":"op-1"})"))
        << bytes.value();
    // Reading the canonical bytes must give an equal record, and rewriting it the identical bytes,
    // so canonical form is a fixed point.
    auto again = NormalizedInput::from_canonical_bytes(bytes.value());
    ASSERT_TRUE(again.ok()) << again.error().message;
    EXPECT_EQ(again.value(), first.value());
    EXPECT_EQ(again->canonical_bytes().value(), bytes.value());
    // The value-tree path reads the same record.
    auto tree = json::parse(bytes.value(), arena);
    ASSERT_TRUE(tree.ok());
    // The tree reader must yield the same record, checked through its rewritten bytes.
    auto from_tree = NormalizedInput::from_value(tree.value());
    ASSERT_TRUE(from_tree.ok()) << from_tree.error().text();
    EXPECT_EQ(from_tree->canonical_bytes().value(), bytes.value());
  }
}

TEST(NormalizedInput, RefusalsOnBothPaths) {
  struct Case {
    std::string text;
    std::string bytes;  // the message from bytes
    std::string tree;   // the decode error from a tree
  };
  const std::string nc = "canonical input does not decode: ";
  // The first row, record and payload both in array form, is accepted on both paths. In the
  // five-element row the byte reader stops after four elements and reports the rest as trailing
  // characters, while the tree reader counts all five. In the three-element row, column 19 is the
  // closing bracket of ["op-1","in-1","9"], where the missing fourth element is found.
  const std::vector<Case> cases = {
      {R"(["op-1","in-1","9",["host_control",{"kind":"force_compact"}]])", "ok", "ok"},
      {R"(["op-1","in-1","9",["host_control",{"kind":"force_compact"}],5])", nc + "trailing characters at line 1 column 61",
       "invalid length 5, expected fewer elements in array"},
      {R"(["op-1","in-1","9"])", nc + "invalid length 3, expected struct NormalizedInput with 4 elements at line 1 column 19",
       "invalid length 3, expected struct NormalizedInput with 4 elements"},
      {stored(R"({"kind":1,"command":1})"), nc + "invalid type: integer `1`, expected variant identifier at line 1 column 79",
       "invalid type: integer `1`, expected variant identifier"},
      {stored(R"({"command":1})"), nc + "missing field `kind` at line 1 column 83", "missing field `kind`"},
      {stored("[]"), nc + "missing field `kind` at line 1 column 72", "missing field `kind`"},
      {stored(R"({"kind":"resolve_effect","effect_id":"e","extra":2,"outcome":1})"),
       nc + "unknown field `extra`, expected `effect_id` or `outcome` at line 1 column 133",
       "unknown field `extra`, expected `effect_id` or `outcome`"},
      // The tree visits "config" before "x".
      {stored(R"({"kind":"configure_operation","x":1,"config":{}})"),
       nc + "unknown field `x`, expected `config` at line 1 column 118", "missing field `execution_policy`"},
      // The resolved-configuration decoder's own refusal, positioned past the input value.
      {stored(R"({"kind":"configure_operation","config":{}})"),
       nc + "missing field `execution_policy` at line 1 column 112", "missing field `execution_policy`"},
      {stored(R"(["configure_operation"])"),
       nc + "invalid length 0, expected struct ResolvedConfiguration with 1 element at line 1 column 93",
       "invalid length 0, expected struct ResolvedConfiguration with 1 element"},
      {stored("null"), nc + "invalid type: null, expected internally tagged enum NormalizedPayload at line 1 column 74",
       "invalid type: null, expected internally tagged enum NormalizedPayload"},
      {"7", nc + "invalid type: integer `7`, expected struct NormalizedInput at line 1 column 1",
       "invalid type: integer `7`, expected struct NormalizedInput"},
      // Of two faults the text reports the first written, the tree the smaller key.
      {R"({"operation_id":null,"input_id":null})",
       nc + "wire scalar rejected: operation id must be a branded string, got null at line 1 column 20",
       "wire scalar rejected: input id must be a branded string, got null"},
      {R"({"operation_id":"op-1","input_id":"in-1","observed_at_ms":"9"})", nc + "missing field `input` at line 1 column 62",
       "missing field `input`"},
      {R"({"operation_id":"op-1","operation_id":"op-1"})", nc + "duplicate field `operation_id` at line 1 column 37", "missing field `input_id`"},
  };
  // In the duplicate-key row the tree path reports a missing input_id rather than the duplicate,
  // so only the byte path sees repeated keys.
  for (const Case& c : cases) {
    EXPECT_EQ(from_bytes(c.text), c.bytes) << c.text;
    EXPECT_EQ(from_tree(c.text), c.tree) << c.text;
  }
  // Both texts fail the UTF-8 check before any decoding; index 17 is the first byte after
  // {"operation_id":", whose 17 bytes fill indices 0 to 16.
  EXPECT_EQ(from_bytes("{\"operation_id\":\"\xC3\x28\"}"),
            "canonical input is not UTF-8: invalid utf-8 sequence of 1 bytes from index 17");
  EXPECT_EQ(from_bytes("{\"operation_id\":\"\xE2\x82"),
            "canonical input is not UTF-8: incomplete utf-8 byte sequence from index 17");
}

TEST(NormalizedInput, NormalizeKernelInput) {
  // Each call parses afresh, so every use gets its own envelope built from the same outer members
  // as stored().
  auto envelope = [](std::string_view input) {
    auto e = WireEnvelope::from_json(R"({"operation_id":"op-1","input_id":"in-1","observed_at_ms":"9","input":)" +
                                     std::string(input) + "}");
    EXPECT_TRUE(e.ok()) << input;
    return e.value();
  };
  const config::ResolvedOperationConfig& base = config::baseline_config();
  // Configure: the resolved configuration takes the authored one's place.
  const std::string authored = R"({"host_effect_support":{"supported":["call_provider"]},"execution_policy":{"max_turns":7}})";
  WireEnvelope configure = envelope(R"({"kind":"configure_operation","config":)" + authored + "}");
  // configure is passed by value and stays intact, so its authored config can be resolved again
  // below to build the expected result.
  auto stored = normalize_kernel_input(configure, base, config::kAbsoluteLimits);
  ASSERT_TRUE(stored.ok()) << stored.error().message;
  auto expected = config::resolve_operation_config(std::get<0>(configure.input.v).config, base, config::kAbsoluteLimits);
  ASSERT_TRUE(expected.ok());
  // Equality with a separate resolve_operation_config call pins normalization to that resolution;
  // max_turns 7 comes from the authored config, not the baseline.
  EXPECT_EQ(std::get<ResolvedConfiguration>(stored->input.v).config, expected.value());
  EXPECT_EQ(std::get<ResolvedConfiguration>(stored->input.v).config.execution_policy.max_turns, 7u);
  EXPECT_EQ(stored->operation_id.str(), "op-1");
  EXPECT_EQ(stored->input_id.str(), "in-1");
  EXPECT_EQ(stored->observed_at_ms, 9u);
  // Its canonical bytes read back as the same stored input.
  auto bytes = stored->canonical_bytes();
  ASSERT_TRUE(bytes.ok());
  auto back = NormalizedInput::from_canonical_bytes(bytes.value());
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(back.value(), stored.value());

  // max_turns 0 is refused by resolution, and normalization passes that message through unchanged.
  auto refused = normalize_kernel_input(
      envelope(R"({"kind":"configure_operation","config":{"host_effect_support":{"supported":[]},"execution_policy":{"max_turns":0}}})"),
      base, config::kAbsoluteLimits);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "execution_policy.max_turns must be positive");

  // The other kinds are copied.
  for (std::size_t i = 1; i < kinds().size(); ++i) {
    auto text = NormalizedInput::from_canonical_bytes(kinds()[i].text);
    ASSERT_TRUE(text.ok());
    WireEnvelope e = envelope(json::write_json(text->input));
    auto copied = normalize_kernel_input(e, base, config::kAbsoluteLimits);
    ASSERT_TRUE(copied.ok());
    EXPECT_EQ(copied.value(), text.value()) << kinds()[i].text;
  }
}

TEST(CanonicalInput, TailEntries) {
  // kinds()[4] is the host_control case written wholly in array form; its canonical bytes are the
  // input of every tail entry below.
  const std::string input = NormalizedInput::from_canonical_bytes(kinds()[4].text)->canonical_bytes().value();
  auto read = [](const std::string& text) -> std::string {
    json::Arena arena;
    auto n = json::parse(text, arena);
    if (!n.ok()) return "unparsable";
    auto r = CanonicalInput::from_value(n.value());
    if (!r.ok()) return "!" + r.error().text();
    std::string out;
    for (const CanonicalInput& e : r.value())
      out += std::to_string(e.step_seq) + " " + e.record_digest.str() + " " + e.input.canonical_bytes().value() + ";";
    return out;
  };
  const std::string entry = R"(["7",")" + kDigest + R"(",)" + input + "]";
  // The same entry as an object with its keys out of order; both forms must read to identical
  // entries.
  const std::string as_object = R"({"record_digest":")" + kDigest + R"(","input":)" + input + R"(,"step_seq":"7"})";
  EXPECT_EQ(read("[]"), "");
  EXPECT_EQ(read("[" + entry + "," + as_object + "]"), "7 " + kDigest + " " + input + ";7 " + kDigest + " " + input + ";");
  // Only the kernel writes these digests: any other form is refused.
  EXPECT_EQ(read(R"([["7","not a digest form",)" + input + "]]"),
            "!invalid digest: not a digest form; expected \"sha256:\" and 64 lower-case hex digits");
  EXPECT_EQ(read(R"([["7","SHA256:)" + std::string(64, 'a') + R"(",)" + input + "]]"),
            "!invalid digest: SHA256:" + std::string(64, 'a') + "; expected \"sha256:\" and 64 lower-case hex digits");
  // step_seq as the JSON number 7 is refused first, so the malformed digest "d" after it is not
  // reported.
  EXPECT_EQ(read(R"([[7,"d",)" + input + "]]"), "!wire scalar rejected: u64 must be a decimal string, got the JSON number 7");
  EXPECT_EQ(read(R"([["7",")" + kDigest + R"("]])"), "!invalid length 2, expected struct CanonicalInput with 3 elements");
  EXPECT_EQ(read(R"([["7",")" + kDigest + R"(",)" + input + ",1]]"), "!invalid length 4, expected fewer elements in array");
  EXPECT_EQ(read(R"([{"step_seq":"7","record_digest":")" + kDigest + R"(","input":)" + input + R"(,"x":1}])"),
            "!unknown field `x`, expected one of `step_seq`, `record_digest`, `input`");
  EXPECT_EQ(read(R"([{"step_seq":"7","record_digest":")" + kDigest + R"("}])"), "!missing field `input`");
  EXPECT_EQ(read(R"(["entry"])"), "!invalid type: string \"entry\", expected struct CanonicalInput");
  EXPECT_EQ(read(R"({"a":1})"), "!invalid type: map, expected a sequence");
  // The written form: input, record_digest, step_seq; it reads back to the same entry.
  json::Arena arena;
  auto entries = CanonicalInput::from_value(*json::parse("[" + entry + "]", arena));
  ASSERT_TRUE(entries.ok());
  // Canonical writing sorts members by byte order, so an entry read from array form is written as
  // an object with input first.
  auto written = json::canonical_bytes(entries->front());
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(written.value(), R"({"input":)" + input + R"(,"record_digest":")" + kDigest + R"(","step_seq":"7"})");
  auto again = CanonicalInput::from_value(*json::parse("[" + written.value() + "]", arena));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value(), entries.value());
  // The first failing entry ends the reading.
  EXPECT_EQ(read("[" + entry + R"(,["x","d",1]])"), "!wire scalar rejected: u64 must be a canonical decimal string, got \"x\"");
}

TEST(NormalizedInput, HostileInput) {
  // Results are discarded: the test passes as long as every reader returns on each variant of the
  // canonical text and of a tail entry built around it.
  for (const KindCase& c : kinds()) {
    const std::string canonical = NormalizedInput::from_canonical_bytes(c.text)->canonical_bytes().value();
    types::testing::hostile_variants(canonical, [](std::string_view in) {
      (void)NormalizedInput::from_canonical_bytes(in);
      json::Arena arena;
      auto n = json::parse(in, arena);
      if (n.ok()) (void)NormalizedInput::from_value(n.value());
    });
    const std::string tail = R"([{"step_seq":"1","record_digest":")" + kDigest + R"(","input":)" + canonical + "}]";
    types::testing::hostile_variants(tail, [](std::string_view in) {
      json::Arena arena;
      auto n = json::parse(in, arena);
      if (n.ok()) (void)CanonicalInput::from_value(n.value());
    });
  }
}

}  // namespace
}  // namespace kernel::input
