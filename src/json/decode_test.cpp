/*
 * Tests how declared types decode from JSON along three paths and how they are written back out.
 * The text path (from_json) reads raw text and reports errors with their position. The tree path
 * (parse into an Arena as Form::Tree, then from_value) and the content path (Form::Content, then
 * from_content) report errors without a position. Each test type declares its shape through a
 * describe overload that returns RecordMeta, TaggedMeta or UnitsMeta. check_rows runs every input
 * down all three paths and compares the outcome strings. The writer tests cover compact output,
 * canonical bytes with sorted keys and enforced bounds, and round trips.
 */
#include "json/decode.hpp"

#include <limits>

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace kernel::json::testing {

// Test-only declarations that exercise every presence rule, both unknown-member
// policies, a tagged union (with a variant without fields) and a unit enumeration.
struct Sample {
  std::string a;
  std::optional<std::uint32_t> b;
  std::vector<std::string> c;
  bool d = false;
};
// Decodes either as an object or as an array taken by position in the order fields are listed
// here. In the object form `a` and `d` are required, `b` takes null or may be absent, and `c` may
// be absent. Unknown::Refuse makes any other key an error that lists all four names.
const RecordMeta& describe(Tag<Sample>) {
  // The list order also sets the write order. write_json emits `a`, `b`, `c`, `d`, and leaves out
  // `b` while it is nullopt.
  static const RecordMeta m = record<Sample>("Sample", Unknown::Refuse,
                                             {
                                                 field<&Sample::a>("a"),
                                                 field<&Sample::b>("b").optional(),
                                                 field<&Sample::c>("c").defaulted(),
                                                 field<&Sample::d>("d"),
                                             });
  return m;
}

struct Loose {
  std::uint32_t x = 0;
};
const RecordMeta& describe(Tag<Loose>) {
  // Unknown::Skip drops unknown members unread, even when the same one repeats, so only `x` is
  // ever checked.
  static const RecordMeta m = record<Loose>("Loose", Unknown::Skip, {field<&Loose::x>("x")});
  return m;
}

struct Deliver {
  std::string signal;
};
const RecordMeta& describe(Tag<Deliver>) {
  // The extra string is the name used in length errors when Deliver is read as a variant of Event,
  // for example "expected struct variant Event::Deliver with 1 element".
  static const RecordMeta m = record<Deliver>("Deliver", Unknown::Refuse, {field<&Deliver::signal>("signal")},
                                              {"struct variant Event::Deliver"});
  return m;
}
struct Complete {
  std::uint32_t code = 0;
  std::optional<std::string> note;
};
const RecordMeta& describe(Tag<Complete>) {
  // A defaulted `note` may be absent on input. write_json omits it while nullopt, but
  // canonical_bytes writes it as null, as the Mixed test shows.
  static const RecordMeta m = record<Complete>("Complete", Unknown::Refuse,
                                               {field<&Complete::code>("code"), field<&Complete::note>("note").defaulted()});
  return m;
}
// Ping has no describe overload. As a variant it accepts and ignores any keys, but in the array
// form it refuses any element after the tag.
struct Ping {};
struct Event {
  std::variant<Deliver, Complete, Ping> v;
};
const TaggedMeta& describe(Tag<Event>) {
  // Tag names pair with the variant alternatives by position. The content path also accepts an
  // integer index into this list (0 <= i < 3), which the text and tree paths refuse.
  static const TaggedMeta m = tagged<&Event::v>("Event", "kind", {"deliver", "complete", "ping"});
  return m;
}

// A fieldless variant declared as a refusing record, beside one left undeclared.
struct Halt {};
const RecordMeta& describe(Tag<Halt>) {
  // A declared record with an empty field list refuses every key with "there are no fields" and
  // every array element after the tag.
  static const RecordMeta m = record<Halt>("Halt", Unknown::Refuse, {});
  return m;
}
struct Control {
  std::variant<Halt, Ping> v;
};
const TaggedMeta& describe(Tag<Control>) {
  static const TaggedMeta m = tagged<&Control::v>("Control", "kind", {"halt", "ping"});
  return m;
}

enum class Role : std::uint8_t { System, User, Assistant, Tool };
const UnitsMeta& describe(Tag<Role>) {
  // Names pair with enumerators in declaration order. A unit reads as a bare string or as a
  // one-key map whose value is null.
  static const UnitsMeta m = units<Role>("Role", {"system", "user", "assistant", "tool"});
  return m;
}

namespace {

// The outcome of decoding `text` on one path: "ok" or the full error text.
template <class T>
std::string on_path(Path path, std::string_view text) {
  // Only the text path decodes straight from the characters, so only its errors carry " at line …
  // column …".
  if (path == Path::Text) {
    auto r = from_json<T>(text);
    return r.ok() ? "ok" : r.error().text();
  }
  Arena a;
  // A syntax error stops the tree and content paths before decoding, which is why rows with bad
  // syntax expect "unparsable" there.
  auto n = parse(text, a, path == Path::Tree ? Form::Tree : Form::Content);
  if (!n.ok()) return "unparsable";
  auto r = path == Path::Tree ? from_value<T>(*n) : from_content<T>(*n);
  return r.ok() ? "ok" : r.error().text();
}

// One input with its expected outcome on each path, where "ok" means the decode succeeded.
struct Row {
  std::string text;
  std::string on_text;
  std::string on_tree;     // "=" : the text-path message without its position
  std::string on_content;  // "=" : same as on_tree
};

std::string strip_pos(const std::string& s) {
  auto at = s.rfind(" at line ");
  return at == std::string::npos ? s : s.substr(0, at);
}

template <class T>
void check_rows(const std::vector<Row>& rows) {
  for (const Row& r : rows) {
    // The content expectation resolves after the tree one, so "=" in on_content copies the already
    // stripped tree text, not on_text.
    std::string tree = r.on_tree == "=" ? strip_pos(r.on_text) : r.on_tree;
    std::string content = r.on_content == "=" ? tree : r.on_content;
    EXPECT_EQ(on_path<T>(Path::Text, r.text), r.on_text) << "text path: " << r.text;
    EXPECT_EQ(on_path<T>(Path::Tree, r.text), tree) << "tree path: " << r.text;
    EXPECT_EQ(on_path<T>(Path::Content, r.text), content) << "content path: " << r.text;
  }
}

TEST(DecodeRecord, RulesOnAllThreePaths) {
  // Duplicate keys are refused on the text and content paths but accepted on the tree path.
  // Out-of-range, negative or fractional values for `b` fail on every path. Extra array elements
  // give three different messages, one per path.
  check_rows<Sample>({
      {R"({"a":"x","d":true})", "ok", "=", "="},
      {R"({"d":true,"c":["p"],"b":null,"a":"x"})", "ok", "=", "="},
      {R"({"a":"x","a":"y","d":true})", "duplicate field `a` at line 1 column 12", "ok", "duplicate field `a`"},
      {R"({"a":"x","b":null,"b":1,"d":true})", "duplicate field `b` at line 1 column 21", "ok", "duplicate field `b`"},
      {R"({"a":"x","z":1,"d":true})", "unknown field `z`, expected one of `a`, `b`, `c`, `d` at line 1 column 12", "=", "="},
      {R"({"a":"x"})", "missing field `d` at line 1 column 9", "=", "="},
      {R"({"a":null,"d":true})", "invalid type: null, expected a string at line 1 column 9", "=", "="},
      {R"({"a":"x","c":null,"d":true})", "invalid type: null, expected a sequence at line 1 column 17", "=", "="},
      {R"({"a":[1],"d":true})", "invalid type: sequence, expected a string at line 1 column 5", "=", "="},
      {R"({"a":"x","b":4294967296,"d":true})", "invalid value: integer `4294967296`, expected u32 at line 1 column 23", "=", "="},
      {R"({"a":"x","b":-1,"d":true})", "invalid value: integer `-1`, expected u32 at line 1 column 15", "=", "="},
      {R"({"a":"x","b":1.0,"d":true})", "invalid type: floating point `1.0`, expected u32 at line 1 column 16", "=", "="},
      {R"(["x",null,[],true])", "ok", "=", "="},
      {R"(["x"])", "invalid length 1, expected struct Sample with 4 elements at line 1 column 5", "=", "="},
      {R"(["x",null])", "invalid length 3, expected struct Sample with 4 elements at line 1 column 10", "=", "="},
      {R"([])", "invalid length 0, expected struct Sample with 4 elements at line 1 column 2", "=", "="},
      {R"(["x",null,[],true,1])", "trailing characters at line 1 column 18",
       "invalid length 5, expected fewer elements in array", "invalid length 5, expected 4 elements in sequence"},
      {R"(["x",null,[],true,])", "trailing comma at line 1 column 19", "unparsable", "unparsable"},
      {"5", "invalid type: integer `5`, expected struct Sample at line 1 column 1", "=", "="},
      {R"("s")", "invalid type: string \"s\", expected struct Sample at line 1 column 3", "=", "="},
      {"null", "invalid type: null, expected struct Sample at line 1 column 4", "=", "="},
  });
}

TEST(DecodeRecord, SkippingRecordIgnoresUnknownMembersEvenRepeated) {
  // Malformed syntax inside a skipped member is still an error: the text path reports it, and the
  // other paths fail to parse.
  check_rows<Loose>({
      {R"({"y":[[[{"q":1}]]],"x":1,"y":2})", "ok", "=", "="},
      {R"({"y":[1,}, "x":1})", "expected value at line 1 column 9", "unparsable", "unparsable"},
      {R"({"y":[1,], "x":1})", "trailing comma at line 1 column 9", "unparsable", "unparsable"},
      {R"([1,2])", "trailing characters at line 1 column 3", "invalid length 2, expected fewer elements in array",
       "invalid length 2, expected 1 element in sequence"},
      {R"([])", "invalid length 0, expected struct Loose with 1 element at line 1 column 2", "=", "="},
  });
  // A skipped member is not subject to the nesting limit on the text path.
  std::string deep = "{\"y\":" + std::string(5000, '[') + std::string(5000, ']') + ",\"x\":3}";
  // Five thousand nested brackets inside the skipped `y` still decode, and `x` is read after them.
  auto r = from_json<Loose>(deep);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->x, 3u);
}

TEST(DecodeTagged, RulesOnAllThreePaths) {
  // The tag may come before or after the fields. In the array form the first element is the tag
  // and the rest are fields by position. An unknown tag wins over an earlier mistyped field, and
  // its column shows the whole object was read first.
  check_rows<Event>({
      {R"({"kind":"deliver","signal":"s"})", "ok", "=", "="},
      {R"({"signal":"s","kind":"deliver"})", "ok", "=", "="},
      {R"({"kind":"deliver","kind":"deliver","signal":"s"})", "duplicate field `kind` at line 1 column 24", "ok",
       "duplicate field `kind`"},
      {R"({"signal":"s"})", "missing field `kind` at line 1 column 14", "=", "="},
      {R"([])", "missing field `kind` at line 1 column 2", "=", "="},
      {R"({"kind":"nope"})", "unknown variant `nope`, expected one of `deliver`, `complete`, `ping` at line 1 column 14", "=", "="},
      {R"({"signal":5,"kind":"nope"})", "unknown variant `nope`, expected one of `deliver`, `complete`, `ping` at line 1 column 25", "=", "="},
      {R"({"kind":1,"code":2})", "invalid type: integer `1`, expected variant identifier at line 1 column 9", "=", "ok"},
      {R"({"kind":7})", "invalid type: integer `7`, expected variant identifier at line 1 column 9", "=",
       "invalid value: integer `7`, expected variant index 0 <= i < 3"},
      {R"({"kind":-1})", "invalid type: integer `-1`, expected variant identifier at line 1 column 10", "=", "="},
      {R"({"kind":"complete","code":1,"extra":1})", "unknown field `extra`, expected `code` or `note` at line 1 column 38", "=", "="},
      {R"({"kind":"deliver"})", "missing field `signal` at line 1 column 18", "=", "="},
      {R"({"kind":"deliver","signal":1})", "invalid type: integer `1`, expected a string at line 1 column 29", "=", "="},
      {R"(["complete",1])", "ok", "=", "="},
      {R"(["complete",1,"n",3])", "invalid length 3, expected 2 elements in sequence at line 1 column 20", "=", "="},
      {R"(["deliver"])", "invalid length 0, expected struct variant Event::Deliver with 1 element at line 1 column 11", "=", "="},
      {R"({"kind":"deliver","signal":"s","signal":"t"})", "duplicate field `signal` at line 1 column 44", "ok",
       "duplicate field `signal`"},
      {R"(["ping"])", "ok", "=", "="},
      {R"(["ping",1])", "invalid length 1, expected 0 elements in sequence at line 1 column 10", "=", "="},
      {R"({"kind":"ping","anything":[1]})", "ok", "=", "="},
      {"5", "invalid type: integer `5`, expected internally tagged enum Event at line 1 column 1", "=", "="},
  });
}

TEST(DecodeTagged, FieldlessRecordRefusesKeysAndElements) {
  // Halt is declared with no fields, so unlike Ping it refuses keys in the object form. Both
  // refuse extra array elements, and the error counts only the elements after the tag.
  check_rows<Control>({
      {R"({"kind":"halt"})", "ok", "=", "="},
      {R"(["halt"])", "ok", "=", "="},
      {R"({"kind":"halt","k":1})", "unknown field `k`, there are no fields at line 1 column 21", "=", "="},
      {R"({"k":null,"kind":"halt"})", "unknown field `k`, there are no fields at line 1 column 24", "=", "="},
      {R"(["halt",1])", "invalid length 1, expected 0 elements in sequence at line 1 column 10", "=", "="},
      {R"(["halt",null,null])", "invalid length 2, expected 0 elements in sequence at line 1 column 18", "=", "="},
      // The undeclared fieldless variant still drops every key unread.
      {R"({"kind":"ping","k":[1]})", "ok", "=", "="},
      {R"(["ping",1])", "invalid length 1, expected 0 elements in sequence at line 1 column 10", "=", "="},
  });
}

TEST(DecodeUnits, RulesOnAllThreePaths) {
  // On the text path, anything other than a string or a one-key map fails with "expected value",
  // while the tree path names the type it found. An empty map under the name is refused on the
  // text and tree paths but accepted on the content path.
  check_rows<Role>({
      {R"("user")", "ok", "=", "="},
      {R"("boss")", "unknown variant `boss`, expected one of `system`, `user`, `assistant`, `tool` at line 1 column 6", "=", "="},
      {R"({"user":null})", "ok", "=", "="},
      {R"({"boss":null})", "unknown variant `boss`, expected one of `system`, `user`, `assistant`, `tool` at line 1 column 7", "=", "="},
      {R"({"user":{}})", "invalid type: map, expected unit at line 1 column 8", "=", "ok"},
      {R"({"user":{"a":1}})", "invalid type: map, expected unit at line 1 column 8", "=", "="},
      {R"({"user":1})", "invalid type: integer `1`, expected unit at line 1 column 9", "=", "="},
      {R"({})", "expected value at line 1 column 2", "invalid value: map, expected map with a single key", "="},
      {R"({"user":null,"tool":null})", "expected value at line 1 column 13", "invalid value: map, expected map with a single key", "="},
      {"1", "expected value at line 1 column 1", "invalid type: integer `1`, expected string or map", "="},
      {"null", "expected value at line 1 column 1", "invalid type: null, expected string or map", "="},
      {"[\"user\"]", "expected value at line 1 column 1", "invalid type: sequence, expected string or map", "="},
  });
}

TEST(DecodeErrors, NameLists) {
  // The expected-names clause changes with the count: none gives "there are no fields", one gives
  // a single name, two are joined with "or", and four (seen above) use "one of" with commas.
  std::vector<std::string_view> none, one{"a"}, two{"a", "b"};
  EXPECT_EQ(Error::unknown_field("k", none).message(), "unknown field `k`, there are no fields");
  EXPECT_EQ(Error::unknown_field("k", one).message(), "unknown field `k`, expected `a`");
  EXPECT_EQ(Error::unknown_field("k", two).message(), "unknown field `k`, expected `a` or `b`");
}

TEST(Writers, CompactDeclarationOrderTagFirst) {
  // write_json is compact and keeps declaration order, and it drops an optional member while it is
  // nullopt.
  Sample s{"x", std::nullopt, {"p", "q"}, true};
  EXPECT_EQ(write_json(s), R"({"a":"x","c":["p","q"],"d":true})");
  s.b = 7;
  EXPECT_EQ(write_json(s), R"({"a":"x","b":7,"c":["p","q"],"d":true})");
  Event e{Complete{3, std::nullopt}};
  // For a tagged value the tag member is written first, then the variant's fields. A Ping writes
  // only the tag.
  EXPECT_EQ(write_json(e), R"({"kind":"complete","code":3})");
  EXPECT_EQ(write_json(Event{Ping{}}), R"({"kind":"ping"})");
  EXPECT_EQ(write_json(Role::Assistant), R"("assistant")");
}

TEST(Writers, CanonicalFormOfTypedValues) {
  // Canonical form sorts keys and writes every member, so nullopt becomes null and an empty vector
  // becomes [].
  Sample s{"x", std::nullopt, {}, true};
  auto c = canonical_bytes(s);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(*c, R"({"a":"x","b":null,"c":[],"d":true})");
  auto e = canonical_bytes(Event{Complete{3, std::string("n")}});
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(*e, R"({"code":3,"kind":"complete","note":"n"})");
}

// Canonical bytes are written directly; they equal the canonical encoder's bytes of the
// value tree, tag among the fields in byte order, bounds checked on the way.
struct Mixed {
  // Fields are declared out of byte order so the sorting in canonical form is visible, including
  // inside the nested `any` and in each element of `events`.
  std::uint64_t zeta = 0;
  double alpha = 0;
  Event event;
  Json any;
  std::vector<Event> events;
};
const RecordMeta& describe(Tag<Mixed>) {
  static const RecordMeta m = record<Mixed>("Mixed", Unknown::Refuse,
                                            {field<&Mixed::zeta>("zeta"), field<&Mixed::alpha>("alpha"),
                                             field<&Mixed::event>("event"), field<&Mixed::any>("any"),
                                             field<&Mixed::events>("events")});
  return m;
}

TEST(Writers, CanonicalBytesAreTheEncodersBytesOfTheValueTree) {
  // The Json member's keys arrive unsorted at both levels ("b" before "a", "y" before "x"). Its
  // keys must come out sorted too, and 2.0 must be written as 2.
  Mixed m{7, 2.0, Event{Complete{1, std::string("n")}}, parse_json(R"({"b":[1.5,{"y":1,"x":null}],"a":-3})").value(),
          {Event{Ping{}}, Event{Deliver{"s"}}, Event{Complete{2, std::nullopt}}}};
  auto direct = canonical_bytes(m);
  ASSERT_TRUE(direct.ok());
  EXPECT_EQ(*direct,
            R"({"alpha":2,"any":{"a":-3,"b":[1.5,{"x":null,"y":1}]},"event":{"code":1,"kind":"complete","note":"n"},"events":[{"kind":"ping"},{"kind":"deliver","signal":"s"},{"code":2,"kind":"complete","note":null}],"zeta":7})");
  // The direct writer must match going through to_value and then the canonical encoder, byte for
  // byte.
  EXPECT_EQ(*direct, canonical_json(to_value(m).root()).value());
  m.alpha = std::numeric_limits<double>::quiet_NaN();  // a non-finite float is null in both forms
  // The first 22 characters cover `{"alpha":null,"any":{"`, enough to show that NaN became null
  // without depending on the rest.
  EXPECT_EQ(canonical_bytes(m)->substr(0, 22), R"({"alpha":null,"any":{")");
}

TEST(Writers, CanonicalBytesRefuseWhatTheEncoderRefuses) {
  // 9007199254740992 is 2^53, one past kMaxSafeInteger, so the smallest value this rule refuses.
  const std::string range =
      "integer 9007199254740992 exceeds the cross-language exact-integer range (\u00b19007199254740991); logical u64 "
      "travels as a decimal string";
  Mixed m;
  m.zeta = kMaxSafeInteger + 1;
  ASSERT_FALSE(canonical_bytes(m).ok());
  ASSERT_FALSE(canonical_json(to_value(m).root()).ok());
  // Both routes must refuse with the same message, not merely both fail.
  EXPECT_EQ(canonical_bytes(m).error().message, canonical_json(to_value(m).root()).error().message);
  // The first refusal in byte order of the keys wins: "any" before "zeta".
  m.any = parse_json("[-9007199254740992]").value();
  ASSERT_FALSE(canonical_bytes(m).ok());
  EXPECT_EQ(canonical_bytes(m).error().message.substr(0, 28), "integer -9007199254740992 ex");
  // An opaque value nested past the bound is refused, not a broken invariant: its
  // compact text would not even read back.
  std::string deep(127, '[');
  deep += std::string(127, ']');
  Mixed d;
  ASSERT_TRUE(parse_json(deep).ok());
  d.any = parse_json(deep).value();
  const std::vector<Mixed> one{d};  // the innermost array stands at level 129
  ASSERT_FALSE(canonical_bytes(one).ok());
  EXPECT_EQ(canonical_bytes(one).error().message, "value nests deeper than 128");
  // With 126 arrays the innermost sits at level 128, exactly at the limit, so it is accepted.
  std::string fits(126, '[');
  fits += std::string(126, ']');
  d.any = parse_json(fits).value();
  EXPECT_TRUE(canonical_bytes(std::vector<Mixed>{d}).ok());
}

// Every declared test type reads back what its writers wrote, on the text and tree paths.
template <class T>
void round_trip(const T& v) {
  // Writing, reading back and writing again must give the same text. The second half repeats this
  // through the value tree produced by to_value.
  std::string text = write_json(v);
  auto back = from_json<T>(text);
  ASSERT_TRUE(back.ok()) << text << ": " << back.error().text();
  EXPECT_EQ(write_json(*back), text);
  Json tree = to_value(v);
  auto from_tree = from_value<T>(tree.root());
  ASSERT_TRUE(from_tree.ok()) << text << ": " << from_tree.error().text();
  EXPECT_EQ(write_json(*from_tree), text);
}

TEST(Writers, RoundTrip) {
  // Covers an escaped quote, a non-ASCII character and an empty string inside the vector.
  round_trip(Sample{"x\u00e9\"", 5, {"a", ""}, false});
  round_trip(Sample{"", std::nullopt, {}, true});
  round_trip(Loose{42});
  round_trip(Event{Deliver{"sig"}});
  round_trip(Event{Complete{0, std::string("n")}});
  round_trip(Event{Ping{}});
  for (Role r : {Role::System, Role::User, Role::Assistant, Role::Tool}) round_trip(r);
}

TEST(DecodeHostile, NeverCrashes) {
  // Each input opens 100000 levels that never close, aimed at the nesting limit of the text path.
  // These include inputs that nest right after a tag or after a tag in array form.
  std::vector<std::string> inputs = {std::string(100000, '['), std::string(100000, '{') , "{\"kind\":" + std::string(100000, '['),
                                     "[\"complete\"," + std::string(100000, '[')};
  std::string doc = R"({"kind":"complete","code":1,"note":"x"})";
  // Adds every prefix of a valid document, from empty up to the whole thing, so every truncation
  // point is tried.
  for (std::size_t i = 0; i <= doc.size(); ++i) inputs.push_back(doc.substr(0, i));
  for (const auto& in : inputs) {
    // Only the complete document may decode as an Event, so any success on a prefix fails the
    // test.
    EXPECT_FALSE(from_json<Event>(in).ok() && in != doc);
    (void)from_json<Sample>(in);
    (void)from_json<Role>(in);
    (void)from_json<Loose>(in);
  }
}

// Sets held ascending and once; members left out while they hold their default.
struct Tagged {
  // std::set keeps tags sorted and drops duplicates, so ["b","a","b"] is held and written as
  // ["a","b"].
  std::set<std::string> tags;
  bool pinned = false;
  std::vector<std::string> keys;
  Json meta;
};
const RecordMeta& describe(Tag<Tagged>) {
  // `tags` is required. The others may be absent and are also left out on writing while they hold
  // their default value.
  static const RecordMeta m = record<Tagged>("Tagged", Unknown::Refuse,
                                             {
                                                 field<&Tagged::tags>("tags"),
                                                 field<&Tagged::pinned>("pinned").defaulted().omit_default(),
                                                 field<&Tagged::keys>("keys").defaulted().omit_default(),
                                                 field<&Tagged::meta>("meta").defaulted().omit_default(),
                                             });
  return m;
}

TEST(DecodeSets, HeldAscendingOnceAndDefaultsOmitted) {
  auto r = from_json<Tagged>(R"({"tags":["b","a","b"],"pinned":false,"keys":[],"meta":null})");
  ASSERT_TRUE(r.ok());
  // false, [] and null are the defaults for the last three members, so none of them are written.
  EXPECT_EQ(write_json(*r), R"({"tags":["a","b"]})");
  EXPECT_EQ(*canonical_bytes(*r), R"({"tags":["a","b"]})");
  r.value().pinned = true;
  r.value().keys = {"k"};
  r.value().meta = parse_json("{}").value();
  EXPECT_EQ(write_json(*r), R"({"tags":["a","b"],"pinned":true,"keys":["k"],"meta":{}})");
  // Tree and content errors name the same type mismatch a string member would, but without a
  // position.
  EXPECT_EQ(on_path<Tagged>(Path::Tree, R"({"tags":"a"})"), "invalid type: string \"a\", expected a sequence");
  EXPECT_EQ(on_path<Tagged>(Path::Content, R"({"tags":[1]})"), "invalid type: integer `1`, expected a string");
}

// A named member reads any string, keeping a name the enumeration does not declare as it
// stood, writes back the text it read, and refuses everything else as a string member does.
TEST(DecodeNamed, KeepsUnknownNamesAndRefusesAsAString) {
  for (Path path : {Path::Text, Path::Tree, Path::Content}) {
    for (std::string_view text : {R"("tool")", R"("Tool")", R"("")", R"("to\u006fl")"})
      EXPECT_EQ(on_path<Named<Role>>(path, text), "ok") << text;
    // For non-strings and malformed text, each path must give exactly the outcome std::string
    // gives.
    for (std::string_view text : {"1", "null", "true", R"({"user":null})", R"(["user"])", R"("tool)"})
      EXPECT_EQ(on_path<Named<Role>>(path, text), on_path<std::string>(path, text)) << text;
  }
  struct Case {
    const char* text;
    std::optional<Role> known;
    const char* name;
  };
  for (const Case& c : {Case{R"("tool")", Role::Tool, "tool"}, Case{R"("to\u006fl")", Role::Tool, "tool"},
                        Case{R"("Tool")", std::nullopt, "Tool"}, Case{R"("")", std::nullopt, ""}}) {
    auto v = from_json<Named<Role>>(c.text);
    ASSERT_TRUE(v.ok()) << c.text;
    EXPECT_EQ(v.value().known(), c.known) << c.text;
    EXPECT_EQ(v.value().name(), c.name) << c.text;
    EXPECT_EQ(write_json(v.value()), "\"" + std::string(c.name) + "\"") << c.text;
    // Canonical bytes of a single string are the same as its compact text.
    EXPECT_EQ(canonical_bytes(v.value()).value(), write_json(v.value())) << c.text;
  }
  // Equality follows the name: a known enumerator equals the same name spelled exactly, but not a
  // different case.
  EXPECT_TRUE(Named<Role>(Role::User) == Named<Role>::from_name("user"));
  EXPECT_FALSE(Named<Role>(Role::User) == Named<Role>::from_name("User"));
  // A default-constructed value has no known enumerator.
  EXPECT_EQ(Named<Role>().known(), std::nullopt);
}

TEST(DecodeUnits, ByName) {
  // Lookup by name is case-sensitive, and its error has no position because no text is being read.
  EXPECT_EQ(*unit_from_str<Role>("tool"), Role::Tool);
  EXPECT_EQ(unit_from_str<Role>("Tool").error().text(),
            "unknown variant `Tool`, expected one of `system`, `user`, `assistant`, `tool`");
  EXPECT_EQ(unit_name(Role::User), "user");
}

}  // namespace
}  // namespace kernel::json::testing

namespace kernel::json::testing {

struct Holder {
  // A shared holder for a record, which reads and writes as the held Sample would.
  base::Shared<Sample> sample;
};
const RecordMeta& describe(Tag<Holder>) {
  static const RecordMeta m = record<Holder>("Holder", Unknown::Refuse, {field<&Holder::sample>("sample")});
  return m;
}

TEST(DecodeShared, DecodesAndWritesTheHeldValueAndCopiesShareIt) {
  check_rows<Holder>({
      {R"({"sample":{"a":"x","d":true}})", "ok", "=", "="},
      {R"({"sample":["x"]})", "invalid length 1, expected struct Sample with 4 elements at line 1 column 15", "=", "="},
  });
  // The held record also accepts the array form, and writing gives the object form with nullopt
  // `b` left out.
  auto h = from_json<Holder>(R"({"sample":["x",null,["c"],true]})");
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(write_json(*h), R"({"sample":{"a":"x","c":["c"],"d":true}})");
  Holder copy = *h;
  // Copying the holder leaves both pointing at the same Sample, so the member has the same address
  // in both.
  EXPECT_EQ(&copy.sample->a, &h->sample->a);
  // Compared by value; a default one reads as the default value.
  EXPECT_TRUE(base::Shared<std::string>(std::string("v")) == base::Shared<std::string>(std::string("v")));
  // A default holder compares equal to one holding an empty string, because comparison is by held
  // value.
  EXPECT_TRUE(base::Shared<std::string>() == base::Shared<std::string>(std::string()));
  EXPECT_FALSE(base::Shared<std::string>() == base::Shared<std::string>(std::string("v")));
}

// A record whose second required field is reported missing first, and whose array form
// must hold every field although the last one is defaulted in the object form.
struct Strict {
  std::string first;
  std::string second;
  bool flag = false;
};
const RecordMeta& describe(Tag<Strict>) {
  // The meta is built in a lambda so it can be adjusted after record() before being stored in the
  // static.
  static const RecordMeta m = [] {
    RecordMeta r = record<Strict>("Strict", Unknown::Skip,
                                  {field<&Strict::first>("first"), field<&Strict::second>("second"),
                                   field<&Strict::flag>("flag").defaulted()});
    // With both required fields absent, `second` is named as missing before `first`.
    r.report_missing_first("second");
    // The array form must then hold all three fields, even though `flag` may be absent from the
    // object form.
    r.array_needs_all = true;
    return r;
  }();
  return m;
}

TEST(Decode, MissingOrderAndWholeArrays) {
  auto text = [](std::string_view t) {
    auto r = from_json<Strict>(t);
    return r.ok() ? std::string("ok") : r.error().text();
  };
  auto tree = [](std::string_view t) {
    auto j = parse_json(t);
    auto r = from_value<Strict>(j.value().root());
    return r.ok() ? std::string("ok") : r.error().text();
  };
  EXPECT_EQ(text("{}"), "missing field `second` at line 1 column 2");
  EXPECT_EQ(tree("{}"), "missing field `second`");
  // Once `second` is present, the missing `first` is reported.
  EXPECT_EQ(text(R"({"second":"b"})"), "missing field `first` at line 1 column 14");
  EXPECT_EQ(text(R"({"first":"a","second":"b"})"), "ok");
  EXPECT_EQ(text(R"(["a","b"])"), "invalid length 2, expected struct Strict with 3 elements at line 1 column 9");
  EXPECT_EQ(tree(R"(["a","b"])"), "invalid length 2, expected struct Strict with 3 elements");
  EXPECT_EQ(text(R"(["a","b",true])"), "ok");
}

// A by-name field: read from its member only, outside the array form and the refusal
// texts, written only while it differs from its default.
struct Grown {
  std::uint32_t a = 0;
  std::uint32_t later = 0;
};
const RecordMeta& describe(Tag<Grown>) {
  static const RecordMeta m = record<Grown>(
      "Grown", Unknown::Refuse,
      {field<&Grown::a>("a"), field<&Grown::later>("later").defaulted().omit_default().by_name_only()});
  return m;
}

TEST(Decode, ByNameFieldsStayOutOfTheArrayForm) {
  struct Row {
    const char* in;
    const char* out;
  };
  // [1] decodes with `later` at its default of 0, while [1,2] is refused because the array form
  // holds only `a`.
  for (const Row& r : std::vector<Row>{
           {R"({"a":1,"later":2})", "1/2"},
           {R"({"a":1})", "1/0"},
           {R"([1])", "1/0"},
           {R"([1,2])", "!invalid length 2, expected fewer elements in array"},
           {R"([])", "!invalid length 0, expected struct Grown with 1 element"},
           {R"({"a":1,"z":0})", "!unknown field `z`, expected `a`"},
       }) {
    auto p = parse_json(r.in);
    ASSERT_TRUE(p.ok());
    auto g = from_value<Grown>(p.value().root());
    std::string got = g.ok() ? std::to_string(g.value().a) + "/" + std::to_string(g.value().later) : "!" + g.error().text();
    EXPECT_EQ(got, r.out) << r.in;
  }
  // With `later` at 0 it is left out. Canonical bytes write it once it differs, here as 3.
  EXPECT_EQ(write_json(Grown{1, 0}), R"({"a":1})");
  EXPECT_EQ(canonical_bytes(Grown{1, 3}).value(), R"({"a":1,"later":3})");
}

}  // namespace kernel::json::testing
