/*
 * Tests the knowledge types against fixed inputs, random round trips and hostile inputs. Each
 * check_content row pairs an input with its expected written form, or with the expected error text
 * after a leading !. Inputs use both the keyed object form and the positional array form. The rows
 * fix the error wording, the output field order and which fields may be left out or given as null.
 */
#include "types/knowledge.hpp"

#include <gtest/gtest.h>

#include "types/test_support.hpp"

namespace kernel::types {
namespace {

TEST(SkillActivation, DecodesFromContent) {
  // Positional rows show that lease_turns may be left off the end, and they mark the u32 bounds: 0
  // and 4294967295 pass, while -1, 4294967296 and 2.5 fail. The written form puts name first
  // whatever the input order.
  testing::check_content<std::vector<SkillActivation>>({
      {R"([{"name":"s"},{"name":"t","lease_turns":null},{"lease_turns":3,"name":"u"}])",
       R"([{"name":"s"},{"name":"t"},{"name":"u","lease_turns":3}])"},
      {R"([["s"],["t",2],["u",0],["v",4294967295]])",
       R"([{"name":"s"},{"name":"t","lease_turns":2},{"name":"u","lease_turns":0},{"name":"v","lease_turns":4294967295}])"},
      {R"([{"lease_turns":3}])", "!missing field `name`"},
      {R"([{"name":"s","lease_turns":-1}])", "!invalid value: integer `-1`, expected u32"},
      {R"([{"name":"s","lease_turns":4294967296}])", "!invalid value: integer `4294967296`, expected u32"},
      {R"([{"name":"s","lease_turns":2.5}])", "!invalid type: floating point `2.5`, expected u32"},
      {R"([{"name":"s","extra":1}])", "!unknown field `extra`, expected `name` or `lease_turns`"},
      {R"([{"name":"s","name":"t"}])", "!duplicate field `name`"},
      {R"([[]])", "!invalid length 0, expected struct SkillActivation with 2 elements"},
      {R"([["s",1,2]])", "!invalid length 3, expected 2 elements in sequence"},
      {R"({"name":"s"})", "!invalid type: map, expected a sequence"},
      {R"(["s"])", "!invalid type: string \"s\", expected struct SkillActivation"},
      {R"([{"name":null}])", "!invalid type: null, expected a string"},
  });
}

TEST(KnowledgeEntry, DecodesFromContent) {
  // A null key or null tokens and a false pin drop out of the written form. A null pin is refused
  // because pinned is a plain boolean, not an optional.
  testing::check_content<std::vector<KnowledgeEntry>>({
      {R"([{"content":""}])", R"([{"content":""}])"},
      {R"([{"content":"c","key":null,"tokens":null,"pinned":false}])", R"([{"content":"c"}])"},
      {R"([["a"],["b","k"],["c",null,7,true]])",
       R"([{"content":"a"},{"content":"b","key":"k"},{"content":"c","tokens":7,"pinned":true}])"},
      {R"([{"content":"c","pinned":null}])", "!invalid type: null, expected a boolean"},
      {R"([["c",null,7,true,1]])", "!invalid length 5, expected 4 elements in sequence"},
      {R"([[1]])", "!invalid type: integer `1`, expected a string"},
      {R"([[]])", "!invalid length 0, expected struct KnowledgeEntry with 4 elements"},
      {R"([{"key":"k"}])", "!missing field `content`"},
      {R"([{"content":"c","tokens":-1}])", "!invalid value: integer `-1`, expected u32"},
      {R"([{"content":"c","weight":1}])", "!unknown field `weight`, expected one of `content`, `key`, `tokens`, `pinned`"},
      // the first bad element decides
      {R"([{"content":"a"},{"key":"k"},3])", "!missing field `content`"},
      {"null", "!invalid type: null, expected a sequence"},
  });
  // Both mutation fields default to empty, so {} and the empty array [] each decode to a mutation
  // written as {}.
  testing::check_content<KnowledgeMutation>({
      {"{}", "{}"},
      {"[]", "{}"},
      {R"({"remove":["a","b"],"upsert":[["x","k"]]})", R"({"upsert":[{"content":"x","key":"k"}],"remove":["a","b"]})"},
      {R"({"remove":"a"})", "!invalid type: string \"a\", expected a sequence"},
      {R"({"remove":[1]})", "!invalid type: integer `1`, expected a string"},
      {R"({"upsert":null})", "!invalid type: null, expected a sequence"},
      {R"([[],[],[]])", "!invalid length 3, expected 2 elements in sequence"},
      {R"({"upsert":[],"upsert":[]})", "!duplicate field `upsert`"},
      {"true", "!invalid type: boolean `true`, expected struct KnowledgeMutation"},
  });
}

// Parses one mutation and decodes its parts through the named decoders rather than the generic
// check helpers.
TEST(KnowledgeEntry, NamedDecodersAndCanonicalForm) {
  json::Arena a;
  auto n = json::parse(R"({"upsert":[{"content":"c","pinned":true}],"remove":["k"]})", a, json::Form::Content).value();
  auto m = KnowledgeMutation::from_content(n);
  ASSERT_TRUE(m.ok());
  // The canonical bytes sort the keys, so remove comes before upsert here, unlike the declaration
  // order that check_content writes.
  EXPECT_EQ(*json::canonical_bytes(m.value()), R"({"remove":["k"],"upsert":[{"content":"c","pinned":true}]})");
  EXPECT_EQ(*json::canonical_bytes(KnowledgeEntry{"c", std::nullopt, std::nullopt, false}), R"({"content":"c"})");
  EXPECT_EQ(*json::canonical_bytes(SkillActivation{"s", std::nullopt}), R"({"name":"s"})");
  // The first map member is the upsert array, which decodes as a list of entries and keeps the
  // pin.
  EXPECT_EQ(KnowledgeEntry::from_content(n.map()[0].value).value().at(0).pinned, true);
  EXPECT_EQ(SkillActivation::from_content(n).error().text(), "invalid type: map, expected a sequence");
}

TEST(KnowledgeEntry, RoundTrip) {
  testing::Gen g;
  for (int i = 0; i < 200; ++i) {
    // The cast keeps the generated value within u32 range, and a coin flip leaves it absent.
    auto opt_u32 = [&]() { return g.coin() ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(g.next())) : std::nullopt; };
    KnowledgeMutation m;
    // g.below(3) sets how many upserts and removals each mutation gets, and key, tokens and pin
    // are each chosen at random.
    for (std::uint64_t k = g.below(3); k > 0; --k)
      m.upsert.push_back({g.text(), g.coin() ? std::optional(g.text()) : std::nullopt, opt_u32(), g.coin()});
    for (std::uint64_t k = g.below(3); k > 0; --k) m.remove.push_back(g.text());
    testing::round_trip(m, json::Path::Content);
    testing::round_trip(SkillActivation{g.text(), opt_u32()}, json::Path::Content);
  }
}

// Each seed mixes positional and keyed entries, so both decoding forms are exercised.
TEST(KnowledgeEntry, HostileInputsAreRefusedNotCrashes) {
  testing::survives_hostile<KnowledgeMutation>(R"({"upsert":[["c","k",7,true],{"content":"d","pinned":false}],"remove":["k"]})");
  testing::survives_hostile<std::vector<SkillActivation>>(R"([{"name":"s","lease_turns":3},["t"]])");
}

}  // namespace
}  // namespace kernel::types
