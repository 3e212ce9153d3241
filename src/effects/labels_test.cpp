// The one decoding rule of the branded labels the effect protocol and the external events
// read, and the observation float: each label refuses with its own words, the identifier
// group describing an integer ("the number integer `7`"), the reference group and the
// launch token giving it bare ("got 7").
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "effects/observation_float.hpp"
#include "types/test_support.hpp"
#include "wire/digest.hpp"

namespace kernel::effects {
namespace {

using types::testing::outcome;
using types::testing::via_content;

// Runs the shared rule set for one branded label type. `described` chooses between the two
// wordings of the integer refusal.
template <class T>
void check_label(std::string_view label, bool described) {
  const std::string l(label);
  const std::string w = "!wire scalar rejected: ";
  auto run = [](const std::string& in) { return outcome(via_content<T>(in)); };
  // Spaces inside the text and at its ends are kept as given.
  EXPECT_EQ(run(R"("a b")"), R"("a b")") << l;
  EXPECT_EQ(run(R"(" padded ")"), R"(" padded ")") << l;
  EXPECT_EQ(run("null"), w + l + " must be a branded string, got null");
  EXPECT_EQ(run("42"), w + l + (described ? " must be a branded string, got the number integer `42`" : " must be a branded string, got 42"));
  EXPECT_EQ(run("-3"), w + l + (described ? " must be a branded string, got the number integer `-3`" : " must be a branded string, got -3"));
  // Floats are refused as invalid type, not as wire scalars.
  EXPECT_EQ(run("1.0"), "!invalid type: floating point `1.0`, expected a non-empty " + l + " string");
  // An integer one past the unsigned 64-bit range is read as floating point, so it meets the float
  // refusal.
  EXPECT_EQ(run("18446744073709551616"),
            "!invalid type: floating point `1.8446744073709552e+19`, expected a non-empty " + l + " string");
  EXPECT_EQ(run("true"), "!invalid type: boolean `true`, expected a non-empty " + l + " string");
  EXPECT_EQ(run("[]"), "!invalid type: sequence, expected a non-empty " + l + " string");
  EXPECT_EQ(run("{}"), "!invalid type: map, expected a non-empty " + l + " string");
  EXPECT_EQ(run(R"("")"), w + l + " must not be empty");
  // The bound is inclusive: 256 bytes pass, 257 fail.
  EXPECT_EQ(run("\"" + std::string(256, 'x') + "\""), "\"" + std::string(256, 'x') + "\"");
  EXPECT_EQ(run("\"" + std::string(257, 'x') + "\""), w + l + " is 257 bytes; the bound is 256");
  std::string two_byte;
  // Each repeat adds two bytes, so 129 repeats make 258 bytes. substr(2) drops one repeat to leave
  // exactly 256, which passes. The bound counts bytes, not characters.
  for (int i = 0; i < 129; ++i) two_byte += "\xC3\xA9";
  EXPECT_EQ(run("\"" + two_byte.substr(2) + "\""), "\"" + two_byte.substr(2) + "\"") << l;
  EXPECT_EQ(run("\"" + two_byte + "\""), w + l + " is 258 bytes; the bound is 256");
  for (std::string_view ctl : {"a\\tb", "\\n", "\x7f", "\xC2\x85", "\xC2\x9F", "\\u0001"})
    EXPECT_EQ(run("\"" + std::string(ctl) + "\""), w + l + " must not contain control characters") << ctl;
  // These byte sequences are not treated as control characters and pass unchanged.
  for (std::string_view fine : {"\xC2\xA0", "\xC2\xAD", "\xE2\x80\xA8"})
    EXPECT_EQ(run("\"" + std::string(fine) + "\""), "\"" + std::string(fine) + "\"");
}

// The first ten labels describe an integer they refuse. Digest, payload ref, memory record ref and
// launch token give it bare.
TEST(BrandedLabels, EveryLabelOfTheProtocol) {
  check_label<wire::DeliveryId>("delivery id", true);
  check_label<wire::SignalId>("signal id", true);
  check_label<wire::TaskId>("task id", true);
  check_label<wire::AttemptId>("attempt id", true);
  check_label<wire::EffectId>("effect id", true);
  check_label<wire::MemoryBindingId>("memory binding id", true);
  check_label<wire::CallId>("call id", true);
  check_label<wire::HandleId>("handle id", true);
  check_label<wire::InputId>("input id", true);
  check_label<wire::NodeId>("node id", true);
  check_label<wire::Digest>("digest", false);
  check_label<wire::PayloadRef>("payload ref", false);
  check_label<wire::MemoryRecordRef>("memory record ref", false);
  check_label<wire::LaunchToken>("launch token", false);
}

// Any non-empty text passes as a digest, with or without a prefix or upper-case hex.
TEST(BrandedLabels, DigestNeedsNoMintedForm) {
  for (std::string_view d : {R"("abc")", R"("sha256:ABCDEF")", R"("0123")"}) EXPECT_EQ(outcome(via_content<wire::Digest>(d)), d);
}


TEST(ObservationFloatCodec, EveryKindOfValue) {
  // Renders in the Json float form, so an integral result shows as "1.0" and the type the codec
  // produced is visible.
  auto read = [](std::string_view text) -> std::string {
    json::Arena arena;
    auto n = json::parse(text, arena, json::Form::Content);
    if (!n.ok()) return "unparsable";
    json::Src s = json::Src::content(n.value());
    auto r = read_observation_float(s);
    if (!r.ok()) return "!" + r.error().text();
    std::string out;
    json::write_double(*r, json::FloatText::Json, out);
    return out;
  };
  EXPECT_EQ(read("1"), "1.0");
  EXPECT_EQ(read("-0.25"), "-0.25");
  // The extreme integers of both signs come back as their nearest doubles.
  EXPECT_EQ(read("-9223372036854775808"), "-9.223372036854776e+18");
  EXPECT_EQ(read("18446744073709551615"), "1.8446744073709552e+19");
  EXPECT_EQ(read("1e308"), "1e+308");
  // The text does not parse, so this case never reaches the codec.
  EXPECT_EQ(read("1e400"), "unparsable");
  EXPECT_EQ(read(R"("0.5")"), "!wire scalar rejected: observation float must be a JSON number, got the string \"0.5\"");
  EXPECT_EQ(read(R"("\u0001")"), "!wire scalar rejected: observation float must be a JSON number, got the string \"\\u{1}\"");
  EXPECT_EQ(read("null"), "!invalid type: null, expected a finite JSON number");
  EXPECT_EQ(read("false"), "!invalid type: boolean `false`, expected a finite JSON number");
  EXPECT_EQ(read("{}"), "!invalid type: map, expected a finite JSON number");
  // A non-finite number never comes from JSON text; a tree built in C++ can hold one.
  json::Node inf = json::Node::real(std::numeric_limits<double>::infinity());
  json::Src s = json::Src::tree(inf);
  auto r = read_observation_float(s);
  ASSERT_FALSE(r.ok());
  // Only the prefix is pinned, since the plain rendering of infinity is not fixed here.
  EXPECT_EQ(r.error().text().rfind("wire scalar rejected: observation float must be finite, got ", 0), 0u) << r.error().text();
}

}  // namespace
}  // namespace kernel::effects
