/*
 * Tests the wire scalar types and the kernel error forms. It covers branded ids and their byte and
 * control-character rules, digests, canonical decimal u64, parts-per-million ratios, and bounded
 * JSON payloads. It also checks KernelError's JSON output and its mapping from chain and
 * checkpoint errors. Most cases go through from_text, which parses JSON text and adds a line and
 * column to errors, or from_tree, which decodes an already parsed value tree and gives no
 * position. Comparing the two shows which refusals come from the scalar rules and which from the
 * reader's type checks.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "base/invariant.hpp"
#include "json/reader.hpp"
#include "wire/branded.hpp"
#include "wire/digest.hpp"
#include "wire/errors.hpp"
#include "wire/numeric.hpp"

namespace kernel::wire {
namespace {

// "ok" or the error text, read from JSON text (with position) and from a value tree.
template <class T>
std::string from_text(std::string_view text) {
  auto r = json::from_json<T>(text);
  return r.ok() ? "ok" : r.error().text();
}
template <class T>
std::string from_tree(std::string_view text) {
  // The arena owns the parsed nodes, so it must outlive the decode below. A parse failure is
  // reported as "unparsable" so it is never confused with a decode error.
  json::Arena a;
  auto n = json::parse(text, a);
  if (!n.ok()) return "unparsable";
  auto r = json::from_value<T>(*n);
  return r.ok() ? "ok" : r.error().text();
}

TEST(Branded, Rule) {
  struct Case {
    std::string text;
    std::optional<std::string> refusal;
  };
  // The bound is 256 bytes, not characters: 128 two-byte characters fit exactly, while 86
  // three-byte characters make 258. Length is checked before control characters, so an overlong
  // string ending in a tab reports its length. DEL and the C1 range are refused, while NBSP, the
  // line separator and a lone space pass.
  const Case cases[] = {
      {"root", std::nullopt},
      {" ", std::nullopt},
      {std::string(256, 'a'), std::nullopt},
      {std::string(257, 'a'), "task id is 257 bytes; the bound is 256"},
      {[] { std::string s; for (int i = 0; i < 128; ++i) s += "\xC3\xA9"; return s; }(), std::nullopt},
      {[] { std::string s; for (int i = 0; i < 86; ++i) s += "\xE2\x82\xAC"; return s; }(), "task id is 258 bytes; the bound is 256"},
      {"", "task id must not be empty"},
      {std::string(299, 'a') + "\t", "task id is 300 bytes; the bound is 256"},
      {"a\tb", "task id must not contain control characters"},
      {"a\x7f", "task id must not contain control characters"},
      {"a\xC2\x85", "task id must not contain control characters"},
      {"a\xC2\x9F", "task id must not contain control characters"},
      {"a\xC2\xA0", std::nullopt},
      {"a\xE2\x80\xA8", std::nullopt},
  };
  // The label is placed at the start of each refusal message.
  for (const auto& c : cases) EXPECT_EQ(validate_branded_ref("task id", c.text), c.refusal) << c.text;
}

TEST(Branded, ReaderContract) {
  struct Case {
    std::string json;
    std::string input_id;  // text path
  };
  // Strings, null and integers reach the branded rule and get "wire scalar rejected". Floats,
  // booleans and containers are refused earlier by the reader's type check, and -0 counts as
  // floating point. String errors sit at the closing quote.
  const Case cases[] = {
      {R"("in-1")", "ok"},
      {R"("")", "wire scalar rejected: input id must not be empty at line 1 column 2"},
      {R"("\u0001")", "wire scalar rejected: input id must not contain control characters at line 1 column 8"},
      {"null", "wire scalar rejected: input id must be a branded string, got null at line 1 column 4"},
      {"7", "wire scalar rejected: input id must be a branded string, got the number integer `7` at line 1 column 1"},
      {"-7", "wire scalar rejected: input id must be a branded string, got the number integer `-7` at line 1 column 2"},
      {"7.5", "invalid type: floating point `7.5`, expected a non-empty input id string at line 1 column 3"},
      {"-0", "invalid type: floating point `-0.0`, expected a non-empty input id string at line 1 column 2"},
      {"true", "invalid type: boolean `true`, expected a non-empty input id string at line 1 column 4"},
      {"[]", "invalid type: sequence, expected a non-empty input id string at line 1 column 0"},
      {"{}", "invalid type: map, expected a non-empty input id string at line 1 column 0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(from_text<InputId>(c.json), c.input_id) << c.json;
    std::string tree = c.input_id;
    // The tree path gives the same message without a position, so the text from " at line " onward
    // is cut off.
    if (auto at = tree.rfind(" at line "); at != std::string::npos) tree.resize(at);
    EXPECT_EQ(from_tree<InputId>(c.json), tree) << c.json;
  }
  // The reference group and launch tokens print the bare number.
  EXPECT_EQ(from_tree<Digest>("7"), "wire scalar rejected: digest must be a branded string, got 7");
  EXPECT_EQ(from_tree<Digest>("-7"), "wire scalar rejected: digest must be a branded string, got -7");
  EXPECT_EQ(from_tree<PayloadRef>("7"), "wire scalar rejected: payload ref must be a branded string, got 7");
  EXPECT_EQ(from_tree<LaunchToken>("7"), "wire scalar rejected: launch token must be a branded string, got 7");
  EXPECT_EQ(from_tree<MemoryRecordRef>("null"), "wire scalar rejected: memory record ref must be a branded string, got null");
  EXPECT_EQ(from_tree<Digest>("7.5"), "invalid type: floating point `7.5`, expected a non-empty digest string");
}

TEST(Branded, ConstructorsAndMinting) {
  auto t = TaskId::make("");
  ASSERT_FALSE(t.ok());
  // make returns the refusal as a WireScalarError value. minted instead throws InvariantFailure
  // when the rule fails.
  EXPECT_EQ(t.error().debug(), "WireScalarError { message: \"task id must not be empty\" }");
  EXPECT_EQ(debug_node_id(*NodeId::make("n\"1")), "NodeId(\"n\\\"1\")");
  EXPECT_THROW((void)EffectId::minted("", "kernel effect ids are branded"), base::InvariantFailure);
}

TEST(Digest, MintingAndReading) {
  Digest empty = Digest::of_bytes("");
  EXPECT_EQ(empty.str(), "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_digest_string(""), empty.str());
  // 7 characters of "sha256:" prefix plus 64 hex digits give 71.
  EXPECT_EQ(Digest::of_bytes("abc").str().size(), 71u);
  // Reading does not fold case: the upper-case text is accepted as a branded string and compares
  // unequal to the minted lower-case digest.
  std::string upper = "\"sha256:E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855\"";
  auto read = json::from_json<Digest>(upper);
  ASSERT_TRUE(read.ok());
  EXPECT_NE(*read, empty);
  // Digests share the 256-byte bound. The column is 302, the closing quote after the opening quote
  // and 300 characters.
  EXPECT_EQ(from_text<Digest>("\"" + std::string(300, 'a') + "\""),
            "wire scalar rejected: digest is 300 bytes; the bound is 256 at line 1 column 302");
  EXPECT_EQ(from_text<Digest>(R"("")"), "wire scalar rejected: digest must not be empty at line 1 column 2");
  json::Arena a;
  // optional_from_json skips leading whitespace and reads null as an empty optional.
  json::Reader r(" null", a);
  auto none = Digest::optional_from_json(r);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  // A minted digest satisfies the branded rule as it stands and reads back equal.
  for (std::string_view bytes : {std::string_view(""), std::string_view("abc"), std::string_view("\0\xff", 2)}) {
    const Digest d = Digest::of_bytes(bytes);
    auto ruled = Branded<DigestLabel>::make(d.str());
    ASSERT_TRUE(ruled.ok()) << d.str();
    EXPECT_EQ(Digest(*ruled), d);
    EXPECT_EQ(json::from_json<Digest>("\"" + d.str() + "\"").value(), d);
  }
}

TEST(DecimalU64, Rules) {
  struct Case {
    std::string json;
    std::string result;
  };
  // Only a JSON string of plain digits is accepted, with no leading zero except "0" itself, up to
  // 18446744073709551615. JSON numbers are refused even when integral, and the message prints them
  // normalized, so 5.0 shows as 5 and 1e16 in full.
  const Case cases[] = {
      {R"("0")", "ok"},
      {R"("18446744073709551615")", "ok"},
      {R"("18446744073709551616")", "wire scalar rejected: u64 decimal string \"18446744073709551616\" is out of range"},
      {R"("")", "wire scalar rejected: u64 decimal string is empty"},
      {R"("00")", "wire scalar rejected: u64 decimal string must not have leading zeros, got \"00\""},
      {R"("007")", "wire scalar rejected: u64 decimal string must not have leading zeros, got \"007\""},
      {R"("0a")", "wire scalar rejected: u64 must be a canonical decimal string, got \"0a\""},
      {R"("+1")", "wire scalar rejected: u64 must be a canonical decimal string, got \"+1\""},
      {R"("-1")", "wire scalar rejected: u64 must be a canonical decimal string, got \"-1\""},
      {R"(" 1")", "wire scalar rejected: u64 must be a canonical decimal string, got \" 1\""},
      {R"("1.0")", "wire scalar rejected: u64 must be a canonical decimal string, got \"1.0\""},
      {R"("1e3")", "wire scalar rejected: u64 must be a canonical decimal string, got \"1e3\""},
      {"5", "wire scalar rejected: u64 must be a decimal string, got the JSON number 5"},
      {"5.0", "wire scalar rejected: u64 must be a decimal string, got the JSON number 5"},
      {"-5", "wire scalar rejected: u64 must be a decimal string, got the JSON number -5"},
      {"1e16", "wire scalar rejected: u64 must be a decimal string, got the JSON number 10000000000000000"},
      {"true", "wire scalar rejected: u64 must be a decimal string, got the boolean true"},
      {"null", "wire scalar rejected: u64 must be a decimal string, got null"},
      {"[]", "invalid type: sequence, expected a canonical decimal string encoding a u64"},
  };
  for (const auto& c : cases) EXPECT_EQ(from_tree<DecimalU64>(c.json), c.result) << c.json;
  // The text path puts the error at the closing quote after the two leading spaces, which is
  // column 6.
  EXPECT_EQ(from_text<DecimalU64>(R"(  "01")"), "wire scalar rejected: u64 decimal string must not have leading zeros, got \"01\" at line 1 column 6");
  EXPECT_EQ(json::from_json<DecimalU64>(R"("18446744073709551615")")->value, 18446744073709551615ULL);
  std::string out;
  // The value is written as a quoted decimal string, appended to out.
  write_decimal_u64(0, out);
  EXPECT_EQ(out, "\"0\"");
}

TEST(Ppm, Rules) {
  struct Case {
    std::string json;
    std::string result;
  };
  // Only JSON integers from 0 to 1000000 pass. Values up to 4294967295 fail the 1.0 test, while
  // larger ones fail a separate range check first. Floats are refused even when whole, and so are
  // numeric strings.
  const Case cases[] = {
      {"0", "ok"},
      {"1000000", "ok"},
      {"1000001", "wire scalar rejected: ratio 1000001 ppm exceeds 1.0 (1000000 ppm)"},
      {"4294967295", "wire scalar rejected: ratio 4294967295 ppm exceeds 1.0 (1000000 ppm)"},
      {"4294967296", "wire scalar rejected: 4294967296 ppm is out of range"},
      {"-1", "wire scalar rejected: ppm must not be negative, got -1"},
      {"0.5", "wire scalar rejected: policy ratios are fixed-point parts-per-million integers, got the float 0.5"},
      {"1.0", "wire scalar rejected: policy ratios are fixed-point parts-per-million integers, got the float 1"},
      {"\"500000\"", "wire scalar rejected: ppm must be a JSON integer, got the string \"500000\""},
      {"null", "wire scalar rejected: ppm must be a JSON integer, got null"},
      {"true", "invalid type: boolean `true`, expected an integer number of parts-per-million in [0, 1000000]"},
      {"{}", "invalid type: map, expected an integer number of parts-per-million in [0, 1000000]"},
  };
  for (const auto& c : cases) EXPECT_EQ(from_tree<Ppm>(c.json), c.result) << c.json;
  // ratio() divides by 1000000, so 250000 gives 0.25.
  EXPECT_DOUBLE_EQ(json::from_json<Ppm>("250000")->ratio(), 0.25);
}

TEST(BoundedJson, Bounds) {
  auto nested = [](int levels, const std::string& inner) { return std::string(levels, '[') + inner + std::string(levels, ']'); };
  auto list = [](int n) {
    std::string s = "[";
    for (int i = 0; i < n; ++i) s += i ? ",0" : "0";
    return s + "]";
  };
  struct Case {
    std::string json;
    std::string result;
  };
  // Depth: 63 brackets around [] make 64 levels and pass, while a scalar inside 64 brackets is
  // refused too, so a scalar counts as a level. In the last case the oversized list comes before
  // the deep nesting, and its breadth error is the one reported.
  const Case cases[] = {
      {"1", "ok"},
      {nested(63, "[]"), "ok"},
      {nested(64, "[]"), "wire scalar rejected: payload nests deeper than 64"},
      {nested(64, "1"), "wire scalar rejected: payload nests deeper than 64"},
      {list(1024), "ok"},
      {list(1025), "wire scalar rejected: payload container has 1025 entries; the bound is 1024"},
      {"[" + list(1025) + "," + nested(70, "") + "]", "wire scalar rejected: payload container has 1025 entries; the bound is 1024"},
  };
  for (const auto& c : cases) EXPECT_EQ(from_tree<BoundedJson>(c.json), c.result) << c.json.substr(0, 40);
  std::string obj = "{";
  // Object members count as entries the same way array elements do.
  for (int i = 0; i < 1025; ++i) obj += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":1";
  obj += "}";
  EXPECT_EQ(from_tree<BoundedJson>(obj), "wire scalar rejected: payload container has 1025 entries; the bound is 1024");
  std::string outer = "[";
  // The bound applies to each container, not to the total: 1024 lists of 1024 entries, over a
  // million values, still pass.
  for (int i = 0; i < 1024; ++i) outer += (i ? "," : "") + list(1024);
  outer += "]";
  EXPECT_EQ(from_tree<BoundedJson>(outer), "ok");
  // Text JSON cannot hold infinity, so the node is built directly to reach the non-finite check.
  EXPECT_EQ(check_payload_bounds(json::Node::real(INFINITY)), "payload contains a non-finite number");
  // Numbers keep their kind through the copy.
  auto b = json::from_json<BoundedJson>(R"({"u":1,"i":-1,"f":1.0})");
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(json::write_json(*b), R"({"f":1.0,"i":-1,"u":1})");
}

TEST(KernelError, JsonForm) {
  EXPECT_EQ((KernelError{KernelErrorCode::RecordCorrupted, "abc"}.write_json()), R"({"code":"record_corrupted","message":"abc"})");
  // An empty message leaves out the message member.
  EXPECT_EQ((KernelError{KernelErrorCode::InvalidConfig, ""}.write_json()), R"({"code":"invalid_config"})");
  EXPECT_EQ((KernelError{KernelErrorCode::MalformedEnvelope, "q\"b\\n\n\x01\xC3\xA9"}.write_json()),
            "{\"code\":\"malformed_envelope\",\"message\":\"q\\\"b\\\\n\\n\\u0001\xC3\xA9\"}");
  // The refusal kind sets the code, and the message is prefixed with a code name in parentheses.
  // An Undecodable refusal is named malformed_envelope.
  KernelError k = KernelError::checkpoint_rejected({CheckpointRefusal::Kind::Corrupted, "x"});
  EXPECT_EQ(k.code, KernelErrorCode::CheckpointCorrupted);
  EXPECT_EQ(k.message, "kernel checkpoint rejected (checkpoint_corrupted): x");
  EXPECT_EQ(KernelError::checkpoint_rejected({CheckpointRefusal::Kind::Undecodable, "y"}).message,
            "kernel checkpoint rejected (malformed_envelope): y");
  EXPECT_EQ(KernelError::checkpoint_rejected({CheckpointRefusal::Kind::Incompatible, "z"}).code, KernelErrorCode::CheckpointIncompatible);
  const std::pair<KernelErrorCode, const char*> names[] = {
      {KernelErrorCode::MalformedEnvelope, "malformed_envelope"}, {KernelErrorCode::OperationMismatch, "operation_mismatch"},
      {KernelErrorCode::ClockRegression, "clock_regression"}, {KernelErrorCode::InvalidLifecycle, "invalid_lifecycle"},
      {KernelErrorCode::InvalidConfig, "invalid_config"}, {KernelErrorCode::InvalidAuthority, "invalid_authority"},
      {KernelErrorCode::ResourceLimitExceeded, "resource_limit_exceeded"}, {KernelErrorCode::DuplicateInputConflict, "duplicate_input_conflict"},
      {KernelErrorCode::UnexpectedEffectOutcome, "unexpected_effect_outcome"}, {KernelErrorCode::TransactionConflict, "transaction_conflict"},
      {KernelErrorCode::CheckpointIncompatible, "checkpoint_incompatible"}, {KernelErrorCode::CheckpointCorrupted, "checkpoint_corrupted"},
      {KernelErrorCode::RecordCorrupted, "record_corrupted"}, {KernelErrorCode::CheckpointRequired, "checkpoint_required"},
      {KernelErrorCode::UnsupportedEffect, "unsupported_effect"},
  };
  for (auto [code, name] : names) EXPECT_EQ(kernel_error_code_name(code), name);
}

TEST(ChainError, MapsToKernelCodes) {
  ChainError broken{ChainError::Kind::ChainBroken, "m"};
  // The chain message is kept unchanged. Only the kind maps to a kernel code: ChainBroken to
  // TransactionConflict, NotCanonical to MalformedEnvelope, DigestMismatch to RecordCorrupted.
  EXPECT_EQ(KernelError::from_chain(broken), (KernelError{KernelErrorCode::TransactionConflict, "m"}));
  EXPECT_EQ(KernelError::from_chain({ChainError::Kind::NotCanonical, "n"}).code, KernelErrorCode::MalformedEnvelope);
  EXPECT_EQ(KernelError::from_chain({ChainError::Kind::DigestMismatch, "d"}).code, KernelErrorCode::RecordCorrupted);
  EXPECT_EQ(broken.debug(), "ChainBroken(\"m\")");
  // 2^53, one past the largest safe integer 2^53-1, is refused by canonical_json_bytes as
  // NotCanonical.
  auto r = canonical_json_bytes(json::Node::uint(9007199254740992ULL));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ChainError::Kind::NotCanonical);
}

}  // namespace
}  // namespace kernel::wire
