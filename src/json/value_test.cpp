#include "json/value.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "json/reader.hpp"

namespace kernel::json {
namespace {

// A lookup finds the same member in the tree (sorted, last wins) and in buffered content
// (input order, repeats kept): the binary search must not run on unsorted members, and
// the scan must take the last repeat.
TEST(NodeFind, SameMemberInTreeAndContent) {
  const struct {
    std::string_view doc;
    std::string_view key;
    std::optional<std::uint64_t> value;
  } rows[] = {
      {R"({})", "a", std::nullopt},
      {R"({"a":1})", "a", 1},
      {R"({"a":1})", "b", std::nullopt},
      {R"({"z":1,"y":2,"x":3,"w":4})", "z", 1},  // unsorted: a binary search would miss
      {R"({"z":1,"y":2,"x":3,"w":4})", "w", 4},
      {R"({"b":1,"a":2,"b":3})", "b", 3},        // the last repeat wins
      {R"({"b":1,"b":2,"b":5,"a":0})", "b", 5},
      {R"({"ab":1,"a":2,"abc":3})", "a", 2},     // prefixes are other keys
      {R"({"ab":1,"a":2,"abc":3})", "abc", 3},
      {R"({"A":1,"a":2})", "a", 2},              // byte comparison: case matters
      {R"({"\u00e9":7,"e":8})", "\xC3\xA9", 7},
  };
  for (const auto& r : rows) {
    for (Form form : {Form::Tree, Form::Content}) {
      Arena arena;
      auto n = parse(r.doc, arena, form);
      ASSERT_TRUE(n.ok()) << r.doc;
      const Node* v = n->find(r.key);
      ASSERT_EQ(v != nullptr, r.value.has_value()) << r.doc << " " << r.key;
      if (v != nullptr) {
        EXPECT_EQ(v->u, *r.value) << r.doc << " " << r.key;
      }
    }
  }
}

TEST(NodeFind, NothingInANonMap) {
  for (std::string_view doc : {"null", "1", "\"a\"", "[\"a\",1]", "true"}) {
    Arena arena;
    auto n = parse(doc, arena);
    ASSERT_TRUE(n.ok()) << doc;
    EXPECT_EQ(n->find("a"), nullptr) << doc;
  }
}

}  // namespace
}  // namespace kernel::json
