/*
 * Checks capability decoding on both input paths, using rows of an input and either the expected
 * written form or, after a leading !, a refusal. Most rows come from with(), which edits one
 * member of a known-good capability, and are run through both paths. Separate tables pin where the
 * paths differ: repeated keys, an empty map as a unit, messages for over-long arrays, and which
 * fault is met first. Random capabilities and patches are then round-tripped, and seed documents
 * go to the hostile-input check.
 */
#include "types/capability.hpp"

#include <gtest/gtest.h>

#include "types/test_support.hpp"

namespace kernel::types {
namespace {

using List = std::vector<Capability>;

// The actions are out of order, read repeats, and lease is absent. Decoding into a std::set sorts
// and deduplicates the actions, and the missing lease is written as null; those are the
// differences kWritten shows.
constexpr std::string_view kFull =
    R"({"id":"c","kind":"tool","resource":"r*","actions":["write","read","read"],"constraints":[],"delegatable":true,"issuer":"h"})";

// A capability object with one member replaced (or removed, when `value` is empty).
std::string with(std::string_view member, std::string_view value) {
  auto n = json::parse_json(kFull).value();
  std::string out = "[{";
  bool first = true;
  bool done = false;
  // Every member but the edited one is re-serialized compactly and copied across.
  for (const json::Member& m : n.root().map()) {
    std::string v;
    if (m.key == member) {
      done = true;
      // An empty value drops the member entirely, which is how the missing-field rows are made.
      if (value.empty()) continue;
      v = value;
    } else {
      json::write_compact(m.value, v);
    }
    if (!first) out += ',';
    first = false;
    out += "\"" + std::string(m.key) + "\":" + v;
  }
  // A member that kFull lacks, such as lease or note, is appended after the others, so
  // with("lease", "null") ends in ,"lease":null}].
  if (!done && !value.empty()) out += ",\"" + std::string(member) + "\":" + std::string(value);
  // The result is wrapped in an array because the decoded type is a list of capabilities.
  return out + "}]";
}

// Expected output of a successful row: actions sorted and deduplicated, lease written as null, and
// members in declaration order.
constexpr std::string_view kWritten =
    R"([{"id":"c","kind":"tool","resource":"r*","actions":["read","write"],"constraints":[],"lease":null,"delegatable":true,"issuer":"h"}])";

std::string written_with_lease(std::string_view lease) {
  std::string s(kWritten);
  // 12 is the length of "lease":null, the text being replaced.
  s.replace(s.find("\"lease\":null"), 12, "\"lease\":" + std::string(lease));
  return s;
}

TEST(Capability, DecodesOnBothPaths) {
  const std::string bad_kind = "!unknown variant `Tool`, expected one of `tool`, `skill`, `memory`, `knowledge`, `mcp_server`, `command`, `agent`";
  const std::vector<testing::Row> both = {
      {"[]", "[]"},
      {"null", "!invalid type: null, expected a sequence"},
      {"{}", "!invalid type: map, expected a sequence"},
      {"[1]", "!invalid type: integer `1`, expected struct Capability"},
  };
  std::vector<std::string> keep;  // storage for generated rows
  auto row = [&](std::string in, std::string out) -> testing::Row {
    keep.push_back(std::move(in));
    keep.push_back(std::move(out));
    return {keep[keep.size() - 2], keep.back()};
  };
  // Reserving room stops the strings in keep from moving while the rows built from them are in
  // use. The 32 generated rows push 64 strings, well under the 128 reserved.
  keep.reserve(128);
  std::vector<testing::Row> rows = both;
  // A missing lease and a null lease both decode to no lease.
  rows.push_back(row(with("lease", ""), std::string(kWritten)));
  rows.push_back(row(with("lease", "null"), std::string(kWritten)));
  // An empty lease object is a lease without expiry, written with expires_at_turn set to null.
  // Unknown members inside it are skipped.
  rows.push_back(row(with("lease", "{}"), written_with_lease(R"({"expires_at_turn":null})")));
  rows.push_back(row(with("lease", R"({"expires_at_turn":null,"other":[1]})"), written_with_lease(R"({"expires_at_turn":null})")));
  // A lease may also be a positional array with one item.
  rows.push_back(row(with("lease", "[null]"), written_with_lease(R"({"expires_at_turn":null})")));
  rows.push_back(row(with("lease", "[5]"), written_with_lease(R"({"expires_at_turn":5})")));
  rows.push_back(row(with("lease", R"({"expires_at_turn":0})"), written_with_lease(R"({"expires_at_turn":0})")));
  // expires_at_turn is a u32: 4294967295 is the largest value accepted, and 4294967296 is refused.
  rows.push_back(row(with("lease", R"({"expires_at_turn":4294967295})"), written_with_lease(R"({"expires_at_turn":4294967295})")));
  rows.push_back(row(with("lease", R"({"expires_at_turn":4294967296})"), "!invalid value: integer `4294967296`, expected u32"));
  rows.push_back(row(with("lease", R"({"expires_at_turn":-1})"), "!invalid value: integer `-1`, expected u32"));
  rows.push_back(row(with("lease", R"({"expires_at_turn":3.0})"), "!invalid type: floating point `3.0`, expected u32"));
  rows.push_back(row(with("lease", R"({"expires_at_turn":"3"})"), "!invalid type: string \"3\", expected u32"));
  rows.push_back(row(with("lease", "[]"), "!invalid length 0, expected struct Lease with 1 element"));
  rows.push_back(row(with("lease", "5"), "!invalid type: integer `5`, expected struct Lease"));
  // An unknown top-level member is skipped, leaving the ordinary written form.
  rows.push_back(row(with("note", R"({"any":[1,2]})"), std::string(kWritten)));
  rows.push_back(row(with("delegatable", ""), "!missing field `delegatable`"));
  rows.push_back(row(with("delegatable", "1"), "!invalid type: integer `1`, expected a boolean"));
  rows.push_back(row(with("constraints", ""), "!missing field `constraints`"));
  rows.push_back(row(with("actions", "\"read\""), "!invalid type: string \"read\", expected a sequence"));
  rows.push_back(row(with("actions", "[1]"), "!invalid type: integer `1`, expected a string"));
  rows.push_back(row(with("id", "null"), "!invalid type: null, expected a string"));
  // Kind names are matched exactly, so both Tool and tools are unknown variants.
  rows.push_back(row(with("kind", "\"Tool\""), bad_kind));
  rows.push_back(row(with("kind", "\"tools\""), "!unknown variant `tools`, expected one of `tool`, `skill`, `memory`, `knowledge`, `mcp_server`, `command`, `agent`"));
  // A one-key map whose value is null also names the kind, and it is written back as the plain
  // name.
  rows.push_back(row(with("kind", R"({"tool":null})"), std::string(kWritten)));
  rows.push_back(row(with("kind", R"({"mcp_server":null})"), R"([{"id":"c","kind":"mcp_server","resource":"r*","actions":["read","write"],"constraints":[],"lease":null,"delegatable":true,"issuer":"h"}])"));
  rows.push_back(row(with("kind", "0"), "!invalid type: integer `0`, expected string or map"));
  rows.push_back(row(with("kind", "null"), "!invalid type: null, expected string or map"));
  // An empty map has no key to name the variant, and a non-null value is not a unit.
  rows.push_back(row(with("kind", "{}"), "!invalid value: map, expected map with a single key"));
  rows.push_back(row(with("kind", R"({"tool":true})"), "!invalid type: boolean `true`, expected unit"));
  // The eight-item positional form. Five items are too few, and the refusal names the expected
  // eight.
  rows.push_back(row(R"([["c","tool","r",[],[],null,false,"h"]])",
                     R"([{"id":"c","kind":"tool","resource":"r","actions":[],"constraints":[],"lease":null,"delegatable":false,"issuer":"h"}])"));
  rows.push_back(row(R"([["c","tool","r",[],[]]])", "!invalid length 5, expected struct Capability with 8 elements"));
  rows.push_back(row(R"([{"kind":"tool","resource":"r","actions":[],"constraints":[],"delegatable":true}])", "!missing field `id`"));
  // Every shared row must give the same result on both paths.
  testing::check_content<List>(rows);
  testing::check_tree<List>(rows);

  // Where the two paths differ.
  const std::string dup_id = R"([{"id":"a","id":"c","kind":"tool","resource":"r*","actions":["read","write"],"constraints":[],"delegatable":true,"issuer":"h"}])";
  // The content path refuses a repeated key and accepts {} as a unit value. It reads members in
  // document order, so the fault in kind is found before the one in actions.
  testing::check_content<List>({
      {dup_id, "!duplicate field `id`"},
      {with("kind", R"({"tool":{}})"), kWritten},
      {R"([["c","tool","r",[],[],null,false,"h",1]])", "!invalid length 9, expected 8 elements in sequence"},
      {with("lease", "[1,2]"), "!invalid length 2, expected 1 element in sequence"},
      // the document order decides which fault is met first
      {R"([{"kind":0,"actions":1}])", "!invalid type: integer `0`, expected string or map"},
  });
  // The tree path keeps the last of repeated keys, so id c wins and the row matches kWritten. It
  // refuses {} as a unit. Because actions sorts before kind in byte order, the actions fault is
  // the one reported.
  testing::check_tree<List>({
      {dup_id, kWritten},
      {with("kind", R"({"tool":{}})"), "!invalid type: map, expected unit"},
      {R"([["c","tool","r",[],[],null,false,"h",1]])", "!invalid length 9, expected fewer elements in array"},
      {with("lease", "[1,2]"), "!invalid length 2, expected fewer elements in array"},
      // keys are taken in byte order
      {R"([{"kind":0,"actions":1}])", "!invalid type: integer `1`, expected a sequence"},
  });
}

TEST(CapabilityKind, NamesAndLookups) {
  EXPECT_EQ(*capability_kind_from_str("agent"), CapabilityKind::Agent);
  EXPECT_EQ(capability_kind_name(CapabilityKind::McpServer), "mcp_server");
  EXPECT_EQ(capability_kind_camel_name(CapabilityKind::McpServer), "McpServer");
  EXPECT_EQ(capability_kind_camel_name(CapabilityKind::Tool), "Tool");
  EXPECT_EQ(*capability_kind_from_bytes("memory"), CapabilityKind::Memory);
  // Byte FF is not UTF-8 and is shown as U+FFFD, encoded EF BF BD, so the name matches no kind.
  EXPECT_EQ(capability_kind_from_bytes("to\xFFol").error().text(),
            "unknown variant `to\xEF\xBF\xBDol`, expected one of `tool`, `skill`, `memory`, `knowledge`, `mcp_server`, `command`, `agent`");
}

TEST(CapabilityGrant, DecodesFromContent) {
  // Grants refuse unknown members, so a name member fails. A null description is dropped from the
  // output, and a two-item positional grant leaves the description absent.
  testing::check_content<std::vector<CapabilityGrant>>({
      {R"([{"kind":"tool","id":"t"}])", R"([{"kind":"tool","id":"t"}])"},
      {R"([{"kind":"tool","id":"t","description":null}])", R"([{"kind":"tool","id":"t"}])"},
      {R"([["skill","s"],["agent","a","d"]])", R"([{"kind":"skill","id":"s"},{"kind":"agent","id":"a","description":"d"}])"},
      {R"([{"kind":{"skill":{}},"id":"s"}])", R"([{"kind":"skill","id":"s"}])"},
      {R"([{"kind":{"skill":1},"id":"s"}])", "!invalid type: integer `1`, expected unit"},
      {R"([{"kind":{"skill":null,"tool":null},"id":"s"}])", "!invalid value: map, expected map with a single key"},
      {R"([{"kind":"tool"}])", "!missing field `id`"},
      {R"([{}])", "!missing field `kind`"},
      {R"([{"kind":"tool","id":"t","name":"n"}])", "!unknown field `name`, expected one of `kind`, `id`, `description`"},
      {R"([{"kind":"tool","id":"t","id":"u"}])", "!duplicate field `id`"},
      {R"([["tool","t","d","x"]])", "!invalid length 4, expected 3 elements in sequence"},
      {R"([["tool"]])", "!invalid length 1, expected struct CapabilityGrant with 3 elements"},
      {R"([[]])", "!invalid length 0, expected struct CapabilityGrant with 3 elements"},
      {R"([{"kind":"TOOL","id":"t"}])", "!unknown variant `TOOL`, expected one of `tool`, `skill`, `memory`, `knowledge`, `mcp_server`, `command`, `agent`"},
      {R"([{"kind":0,"id":"t"}])", "!invalid type: integer `0`, expected string or map"},
      {R"(["tool"])", "!invalid type: string \"tool\", expected struct CapabilityGrant"},
      {R"({"kind":"tool"})", "!invalid type: map, expected a sequence"},
  });
  // References take exactly kind and id, so a description member counts as unknown here.
  testing::check_content<std::vector<CapabilityRef>>({
      {R"([["tool","t"]])", R"([{"kind":"tool","id":"t"}])"},
      {R"([["tool"]])", "!invalid length 1, expected struct CapabilityRef with 2 elements"},
      {R"([["tool","t","x"]])", "!invalid length 3, expected 2 elements in sequence"},
      {R"([{"kind":"tool","id":"t","description":"d"}])", "!unknown field `description`, expected `kind` or `id`"},
  });
  // A patch decodes from an object or from a positional array of at most two lists. Empty lists,
  // such as "mount":[], are dropped from the written form.
  testing::check_content<CapabilityPatch>({
      {"{}", "{}"},
      {"[]", "{}"},
      {R"([[["tool","t"]]])", R"({"mount":[{"kind":"tool","id":"t"}]})"},
      {R"({"unmount":[["memory","m"]],"mount":[]})", R"({"unmount":[{"kind":"memory","id":"m"}]})"},
      {R"({"mount":{}})", "!invalid type: map, expected a sequence"},
      {R"({"unmount":null})", "!invalid type: null, expected a sequence"},
      {R"({"mount":[],"x":1})", "!unknown field `x`, expected `mount` or `unmount`"},
      {R"([[],[],[]])", "!invalid length 3, expected 2 elements in sequence"},
      {"1", "!invalid type: integer `1`, expected struct CapabilityPatch"},
  });
}

TEST(CapabilityGrant, NamedDecoders) {
  json::Arena a;
  // Parsed on the content path into an arena, so n.map() follows document order: index 0 is mount
  // and index 1 is unmount.
  auto n = json::parse(R"({"mount":[["tool","t"]],"unmount":[["tool","u"]]})", a, json::Form::Content).value();
  auto p = CapabilityPatch::from_content(n);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p.value().unmount.at(0).id, "u");
  EXPECT_EQ(CapabilityGrant::from_content(n.map()[0].value).value().at(0).id, "t");
  EXPECT_EQ(CapabilityRef::from_content(n.map()[1].value).value().at(0).id, "u");
  // A capability list needs an array, so the patch object is refused on both paths.
  EXPECT_EQ(Capability::from_content(n).error().text(), "invalid type: map, expected a sequence");
  EXPECT_EQ(Capability::from_value(n).error().text(), "invalid type: map, expected a sequence");
}

}  // namespace

// Builds a random capability that can take any of the seven kinds, small sets of actions and
// constraints, and any of the three lease shapes.
Capability any_capability(testing::Gen& g) {
  Capability c;
  c.id = g.text();
  c.kind = static_cast<CapabilityKind>(g.below(7));
  c.resource = g.text();
  for (std::uint64_t k = g.below(4); k > 0; --k) c.actions.insert(g.text());
  for (std::uint64_t k = g.below(3); k > 0; --k) c.constraints.insert(g.text());
  // The three cases are no lease, a lease without expiry and a lease with a turn. These must stay
  // distinct through a round trip.
  switch (g.below(3)) {
    case 0: break;
    case 1: c.lease = Lease{}; break;
    default: c.lease = Lease{static_cast<std::uint32_t>(g.next())}; break;
  }
  c.delegatable = g.coin();
  c.issuer = g.text();
  return c;
}

namespace {

TEST(Capability, RoundTrip) {
  testing::Gen g;
  for (int i = 0; i < 200; ++i) {
    Capability c = any_capability(g);
    // A capability must survive both paths. Patches are only read as content, so they are checked
    // on that path alone.
    testing::round_trip(c, json::Path::Tree);
    testing::round_trip(c, json::Path::Content);
    CapabilityPatch p;
    for (std::uint64_t k = g.below(3); k > 0; --k)
      p.mount.push_back({static_cast<CapabilityKind>(g.below(7)), g.text(), g.coin() ? std::optional(g.text()) : std::nullopt});
    for (std::uint64_t k = g.below(3); k > 0; --k) p.unmount.push_back({static_cast<CapabilityKind>(g.below(7)), g.text()});
    testing::round_trip(p, json::Path::Content);
  }
}

TEST(Capability, HostileInputsAreRefusedNotCrashes) {
  // The seeds include the map form of kind and the positional forms of lease and grant.
  testing::survives_hostile<List>(
      R"([{"id":"c","kind":{"tool":null},"resource":"r","actions":["a"],"constraints":[],"lease":[3],"delegatable":true,"issuer":"h"}])");
  testing::survives_hostile<CapabilityPatch>(R"({"mount":[["tool","t","d"]],"unmount":[{"kind":"skill","id":"s"}]})");
}

}  // namespace
}  // namespace kernel::types
