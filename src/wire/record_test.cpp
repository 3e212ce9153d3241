/*
 * Tests the journal record end to end. seal_record builds a genesis record and a later record
 * chained to it. Their bytes are compared with a pinned text, with the general canonical encoder,
 * and with a digest taken over the body without record_digest. RecordProjection::decode is then
 * fed the same records in other layouts, with tampered fields, bad Base64, refused shapes and
 * random mutations. Each failure is compared as one string made of the error kind and its message,
 * produced by the shared outcome helper.
 */
#include "wire/record.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base64.hpp"

namespace kernel::wire {
namespace {

const std::string kInput = R"({"input":{"kind":"x"}})";
// Pinned canonical bytes of genesis(): keys in sorted order, step_seq as a decimal string, and
// previous_record_digest written as null. Any change to field names, key order, number form or the
// digest function breaks this text first.
const std::string kGenesisBytes =
    R"({"canonical_input":{"data":"eyJpbnB1dCI6eyJraW5kIjoieCJ9fQ==","encoding":"base64"},)"
    R"("input_digest":"sha256:45ecd95fcc006e2db8c20ea985173c27d920f281549d7664fa64ae3281d5688e",)"
    R"("input_id":"in-0","operation_id":"op-1","previous_record_digest":null,)"
    R"("record_digest":"sha256:aafafda5cd40b595b0342690bbc420e57733c62f293dc828372550f888cdea6c",)"
    R"("step_digest":"sha256:3e64cc41cf8e07b43936d7bc4eaf8bdb8e2abcec1f44c7b915ac0a0c27ebc41a","step_seq":"0"})";

// Step 0 with no previous digest. The results of make are dereferenced unchecked, so these
// literals must satisfy the branded rule.
SealedRecord genesis() {
  return seal_record(*OperationId::make("op-1"), *InputId::make("in-0"), 0, std::nullopt, kInput,
                     Digest::of_bytes("step"));
}

// A later record whose ids and digests hold characters the string writer escapes.
SealedRecord later() {
  // Uses the largest u64 step and chains to genesis. The input gets an explicit length of 9 so its
  // leading NUL is kept, and it holds a lone 0xFF byte that is not UTF-8. Such bytes can appear in
  // the record only because canonical_input travels as Base64.
  return seal_record(*OperationId::make("op \"1\" \\ \xC3\xA9"), *InputId::make("in/7"), 18446744073709551615ull,
                     genesis().record.record_digest, std::string("\x00\x01\xFF bytes", 9), Digest::of_bytes("s"));
}

// "ok", or the kind's name and the message.
std::string outcome(std::string_view bytes) {
  // Joining the kind name and the message lets each test check both the error category and the
  // exact wording, including line and column.
  auto r = RecordProjection::decode(bytes);
  if (r.ok()) return "ok";
  return std::string(chain_error_kind_name(r.error().kind)) + ": " + r.error().message;
}

// Replaces only the first occurrence. A missing search text fails the current test and returns the
// string unchanged, so an edit that never happened cannot pass silently.
std::string replace(std::string s, std::string_view from, std::string_view to) {
  auto at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

TEST(JournalRecord, GenesisBytes) {
  SealedRecord g = genesis();
  EXPECT_EQ(g.bytes, kGenesisBytes);
  EXPECT_EQ(g.record.record_bytes(), kGenesisBytes);
  EXPECT_EQ(g.record.step_seq, 0u);
  EXPECT_FALSE(g.record.previous_record_digest.has_value());
}

// The hand-written bytes and digest agree with the general path: the record as a value
// tree through the canonical encoder.
TEST(JournalRecord, BytesAndDigestMatchTheCanonicalEncoder) {
  for (const SealedRecord& s : {genesis(), later()}) {
    // canonical_bytes runs the record through its describe() metadata and the general encoder, and
    // seal_record's own writer must give identical bytes.
    auto general = json::canonical_bytes(s.record);
    ASSERT_TRUE(general.ok());
    EXPECT_EQ(s.bytes, general.value());
    EXPECT_EQ(s.record.record_bytes(), s.bytes);
    EXPECT_EQ(s.record.input_digest, Digest::of_bytes(s.record.canonical_input));

    // Drops record_digest from the value tree to rebuild exactly the body that the record digest
    // covers.
    json::Json tree = json::to_value(s.record);
    std::vector<json::Member> body;
    for (const json::Member& m : tree->map())
      if (m.key != "record_digest") body.push_back(m);
    json::Node without = json::Node::map({body.data(), body.size()}, true);
    auto body_bytes = canonical_json_bytes(without);
    ASSERT_TRUE(body_bytes.ok());
    EXPECT_EQ(s.record.record_digest, Digest::of_bytes(body_bytes.value()));

    // The standalone function must reach the same digest from the seven fields alone.
    auto again = compute_record_digest(s.record.operation_id, s.record.input_id, s.record.step_seq,
                                       s.record.previous_record_digest, s.record.canonical_input,
                                       s.record.input_digest, s.record.step_digest);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again.value(), s.record.record_digest);
  }
}

TEST(JournalRecord, ReadsBackInEveryLayout) {
  for (const SealedRecord& s : {genesis(), later()}) {
    auto back = RecordProjection::decode(s.bytes);
    ASSERT_TRUE(back.ok()) << back.error().message;
    EXPECT_EQ(back.value(), s.record);
  }
  const KernelRecord g = genesis().record;
  // Keys out of order, tabs and CR LF between tokens, canonical_input in its two-element array
  // form, and no previous_record_digest member at all. The digests are genesis's own, so the
  // self-check still passes.
  const std::string spaced = " {\n \"step_seq\" : \"0\" ,\t\"operation_id\":\"op-1\",\r\n \"input_id\":\"in-0\","
                             " \"canonical_input\": [ \"base64\" , \"eyJpbnB1dCI6eyJraW5kIjoieCJ9fQ==\" ],"
                             " \"input_digest\":\"" + g.input_digest.str() + "\", \"step_digest\":\"" +
                             g.step_digest.str() + "\", \"record_digest\":\"" + g.record_digest.str() + "\" }\n";
  // The eight-element array form, in field order. It has null for the previous digest and the
  // encoding written in its map form.
  const std::string array = "[\"op-1\",\"in-0\",\"0\",null,{\"encoding\":{\"base64\":null},"
                            "\"data\":\"eyJpbnB1dCI6eyJraW5kIjoieCJ9fQ==\"},\"" + g.input_digest.str() + "\",\"" +
                            g.step_digest.str() + "\",\"" + g.record_digest.str() + "\"]";
  for (const std::string& text : {spaced, array}) {
    auto back = RecordProjection::decode(text);
    ASSERT_TRUE(back.ok()) << back.error().message;
    EXPECT_EQ(back.value(), g) << text;
  }
}

TEST(JournalRecord, TamperedRecords) {
  const SealedRecord s = later();
  const KernelRecord& r = s.record;
  // The Base64 text as it appears inside s.bytes, so it can be found and edited there.
  const std::string data = base::base64_encode(r.canonical_input);
  std::string changed_data = data;
  // Setting the first character to A, or to B when it already is A, changes the decoded input
  // while keeping the length and padding canonical.
  changed_data[0] = changed_data[0] == 'A' ? 'B' : 'A';
  const std::string changed_input = *base::base64_decode(changed_data);
  // Only the input changed, yet the input-digest error is the one reported, so that check runs
  // before the body check.
  EXPECT_EQ(outcome(replace(s.bytes, data, changed_data)),
            "DigestMismatch: kernel record rejected: record " + r.operation_id.str() +
                " step 18446744073709551615: canonical input hashes to " + Digest::of_bytes(changed_input).str() +
                ", but the record claims " + r.input_digest.str());

  // Expected body-mismatch text: the digest recomputed from the tampered fields, set against the
  // unchanged claimed record_digest, with the tampered operation id and step in the message.
  auto body_text = [&](const KernelRecord& t) {
    Digest body = compute_record_digest(t.operation_id, t.input_id, t.step_seq, t.previous_record_digest,
                                        t.canonical_input, t.input_digest, t.step_digest)
                      .value();
    return "DigestMismatch: kernel record rejected: record " + t.operation_id.str() + " step " +
           std::to_string(t.step_seq) + ": body hashes to " + body.str() + ", but the record claims " +
           r.record_digest.str();
  };
  // Each edit below touches a field covered only by the record digest, so the input digest still
  // matches and the body check reports the error.
  KernelRecord t = r;
  t.input_id = *InputId::make("in/8");
  EXPECT_EQ(outcome(replace(s.bytes, "\"in/7\"", "\"in/8\"")), body_text(t));
  t = r;
  t.step_seq = 7;
  // Changing the step to 7 also changes the step named in the message.
  EXPECT_EQ(outcome(replace(s.bytes, "\"18446744073709551615\"", "\"7\"")), body_text(t));
  t = r;
  t.step_digest = Digest::of_bytes("other");
  EXPECT_EQ(outcome(replace(s.bytes, r.step_digest.str(), t.step_digest.str())), body_text(t));
  t = r;
  t.previous_record_digest.reset();
  // Writing null reads back as an absent previous digest, which gives a different body digest.
  EXPECT_EQ(outcome(replace(s.bytes, "\"" + r.previous_record_digest->str() + "\"", "null")), body_text(t));

  // The self-check runs before the trailing-text test.
  const std::string wrong = replace(s.bytes, r.record_digest.str(), r.input_digest.str());
  // A record with both a digest mismatch and trailing text reports the mismatch, so the self-check
  // runs before the trailing-text check. Only the fixed 40-character prefix is compared.
  EXPECT_EQ(outcome(wrong + "x").substr(0, 40), "DigestMismatch: kernel record rejected: ");
  // The column is one past the record's length because the stray character sits right after the
  // closing brace. For example, a 300-byte record reports column 301.
  EXPECT_EQ(outcome(s.bytes + "x"), "NotCanonical: record does not decode: trailing characters at line 1 column " +
                                        std::to_string(s.bytes.size() + 1));
  // Trailing whitespace, newlines included, is accepted.
  EXPECT_EQ(outcome(s.bytes + " \n "), "ok");
}

TEST(JournalRecord, CanonicalInputBase64) {
  // canonical_input comes first on line 1, so the position is the end of the data text.
  const KernelRecord g = genesis().record;
  // The tail of a record whose first member is canonical_input, so error columns fall within the
  // head text.
  const std::string rest = ",\"operation_id\":\"op-1\",\"input_id\":\"in-0\",\"step_seq\":\"0\",\"input_digest\":\"" +
                           g.input_digest.str() + "\",\"step_digest\":\"" + g.step_digest.str() +
                           "\",\"record_digest\":\"" + g.record_digest.str() + "\"}";
  struct Case {
    std::string data;
    std::string refusal;
  };
  // Length, padding position, padding form and alphabet are each refused with their own message. A
  // multi-byte character is refused at its first byte, and that byte is reported as a code point
  // in UTF-8.
  const std::vector<Case> cases = {
      {"QUJDR", "base64 payload length must be a multiple of 4 (canonical padding)"},
      {"QQ==QUJD", "base64 padding may only end the payload"},
      {"QQ=A", "malformed base64 padding"},
      {"QUJ!", "illegal base64 character '!'"},
      {"Q\xC3\xA9" "A", "illegal base64 character '\xC3\x83'"},
  };
  for (const Case& c : cases) {
    // The expected column is head.size(), the data string's closing quote, counting columns from
    // 1.
    const std::string head = "{\"canonical_input\":{\"encoding\":\"base64\",\"data\":\"" + c.data + "\"";
    EXPECT_EQ(outcome(head + "}" + rest), "NotCanonical: record does not decode: wire scalar rejected: " + c.refusal +
                                              " at line 1 column " + std::to_string(head.size()))
        << c.data;
  }
  const std::string prefix = "{\"canonical_input\":{\"encoding\":";
  // The encoding name is case-sensitive.
  EXPECT_EQ(outcome(prefix + "\"BASE64\",\"data\":\"\"}" + rest),
            "NotCanonical: record does not decode: unknown variant `BASE64`, expected `base64` at line 1 column 39");
  // The encoding accepts a string or a map, and any other JSON type is refused by its type.
  EXPECT_EQ(outcome(prefix + "7,\"data\":\"\"}" + rest),
            "NotCanonical: record does not decode: invalid type: integer `7`, expected string or map at line 1 column 32");
  EXPECT_EQ(outcome(prefix + "[],\"data\":\"\"}" + rest),
            "NotCanonical: record does not decode: invalid type: sequence, expected string or map at line 1 column 31");
  EXPECT_EQ(outcome(prefix + "\"base64\",\"data\":7}" + rest),
            "NotCanonical: record does not decode: invalid type: integer `7`, expected a string at line 1 column 48");
  EXPECT_EQ(outcome(prefix + "\"base64\"}" + rest),
            "NotCanonical: record does not decode: missing field `data` at line 1 column 40");
  // The array form needs exactly two elements.
  EXPECT_EQ(outcome("{\"canonical_input\":[\"base64\"]" + rest),
            "NotCanonical: record does not decode: invalid length 1, expected struct CanonicalBytesProjection with 2 "
            "elements at line 1 column 29");
  // A bare Base64 string is refused, because canonical_input must be an object or an array.
  EXPECT_EQ(outcome("{\"canonical_input\":\"QQ==\"" + rest),
            "NotCanonical: record does not decode: invalid type: string \"QQ==\", expected struct "
            "CanonicalBytesProjection at line 1 column 25");

  // The spare bits of the last character are not tested: QQ== and QR== both give "A".
  SealedRecord a = seal_record(*OperationId::make("op-1"), *InputId::make("in-1"), 1, g.record_digest, "A",
                               Digest::of_bytes("step"));
  // Only length and padding are canonical-checked. The unused low bits of the last character are
  // ignored, so QR== gives the same bytes and even the sealed digests still match.
  auto qr = RecordProjection::decode(replace(a.bytes, "\"QQ==\"", "\"QR==\""));
  ASSERT_TRUE(qr.ok()) << qr.error().message;
  EXPECT_EQ(qr.value(), a.record);
  // The object form of the encoding.
  auto unit = RecordProjection::decode(replace(a.bytes, "\"encoding\":\"base64\"", "\"encoding\":{\"base64\":null}"));
  ASSERT_TRUE(unit.ok()) << unit.error().message;
  EXPECT_EQ(unit.value(), a.record);
}

TEST(JournalRecord, RefusedShapes) {
  const SealedRecord g = genesis();
  struct Case {
    std::string bytes;
    std::string outcome;
  };
  // Invalid UTF-8 is refused with a byte index instead of a JSON parse error. The missing-field
  // error points at the closing brace (size minus the 15 removed characters). The duplicate points
  // at the closing quote of the second key, and the bare number 0 points at itself.
  const std::vector<Case> cases = {
      {"\xFF\x7B", "NotCanonical: record bytes are not UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"{\"a\":\"\xC3", "NotCanonical: record bytes are not UTF-8: incomplete utf-8 byte sequence from index 6"},
      {"", "NotCanonical: record does not decode: EOF while parsing a value at line 1 column 0"},
      {"5", "NotCanonical: record does not decode: invalid type: integer `5`, expected struct RecordProjection at line 1 "
            "column 1"},
      {"[\"op-1\",\"in-0\"]",
       "NotCanonical: record does not decode: invalid length 2, expected struct RecordProjection with 8 elements at line "
       "1 column 15"},
      {replace(g.bytes, "{\"canonical_input\"", "{\"extra\":1,\"canonical_input\""),
       "NotCanonical: record does not decode: unknown field `extra`, expected one of `operation_id`, `input_id`, "
       "`step_seq`, `previous_record_digest`, `canonical_input`, `input_digest`, `step_digest`, `record_digest` at "
       "line 1 column 8"},
      {replace(g.bytes, ",\"step_seq\":\"0\"", ""),
       "NotCanonical: record does not decode: missing field `step_seq` at line 1 column " +
           std::to_string(g.bytes.size() - 15)},
      {replace(g.bytes, "\"input_id\":\"in-0\"", "\"input_id\":\"in-0\",\"input_id\":\"in-0\""),
       "NotCanonical: record does not decode: duplicate field `input_id` at line 1 column " +
           std::to_string(g.bytes.find("\"input_id\"") + 18 + 10)},
      {replace(g.bytes, "\"step_seq\":\"0\"", "\"step_seq\":0"),
       "NotCanonical: record does not decode: wire scalar rejected: u64 must be a decimal string, got the JSON number 0 "
       "at line 1 column " + std::to_string(g.bytes.size() - 3)},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.bytes), c.outcome) << c.bytes;

  // Without previous_record_digest the digest is absent.
  auto missing = RecordProjection::decode(replace(g.bytes, "\"previous_record_digest\":null,", ""));
  ASSERT_TRUE(missing.ok()) << missing.error().message;
  EXPECT_EQ(missing.value(), g.record);
}

TEST(JournalRecord, StepSequenceOverflow) {
  // The overflow of the step counter is a ChainBroken error, which maps to the
  // transaction_conflict kernel code.
  ChainError e = step_seq_overflow_error();
  EXPECT_EQ(e.kind, ChainError::Kind::ChainBroken);
  EXPECT_EQ(KernelError::from_chain(e).write_json(),
            R"({"code":"transaction_conflict","message":"step sequence overflowed u64"})");
}

// Truncations and byte mutations of valid records: a refusal, never a crash.
TEST(JournalRecord, HostileBytes) {
  const std::string doc = later().bytes;
  // Every proper prefix, the empty one included, must be refused.
  for (std::size_t i = 0; i < doc.size(); ++i) EXPECT_FALSE(RecordProjection::decode(doc.substr(0, i)).ok());
  // Replacement bytes: JSON punctuation and escapes, digits and literals, lone bytes that are not
  // UTF-8, and Base64 padding and alphabet characters.
  static constexpr std::string_view bytes = "[]{}\",:0-.e \\ntf\x80\xff=A";
  // A fixed seed keeps the 2000 mutants the same on every run.
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  for (int n = 0; n < 2000; ++n) {
    std::string s = doc;
    for (int k = 0; k < 2; ++k) {
      // One xorshift64 step with shifts 13, 7 and 17. The low bits pick the position to overwrite
      // and the high 32 bits pick the replacement byte.
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      s[state % s.size()] = bytes[(state >> 32) % bytes.size()];
    }
    (void)RecordProjection::decode(s);
  }
}

}  // namespace
}  // namespace kernel::wire
