// Helpers of the control tests: one table row decoded on both roads (buffered content
// and value tree), the outcome of each written as the compact form or "!" and the
// refusal, so the per-road differences stand side by side.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "types/test_support.hpp"

namespace kernel::control::testing {

using types::testing::outcome;
using types::testing::via_content;
using types::testing::via_tree;

struct Roads {
  std::string_view in;
  std::string_view content;  // written form, or "!" and the refusal
  std::string_view tree = "=";  // "=": as on content
};

template <class T>
void check_roads(const std::vector<Roads>& rows) {
  for (const Roads& r : rows) {
    EXPECT_EQ(outcome(via_content<T>(r.in)), r.content) << "content: " << r.in;
    std::string_view tree = r.tree == "=" ? r.content : r.tree;
    EXPECT_EQ(outcome(via_tree<T>(r.in)), tree) << "tree: " << r.in;
  }
}

}  // namespace kernel::control::testing

namespace kernel::control::testing {

// One variant of a tagged union in its two forms: the members of its object form, the
// elements of its array form, and the written form both decode to.
struct VariantForms {
  std::string_view name;
  std::string_view members;   // "" for none
  std::string_view elements;  // "" for none
  std::string_view written;
};

// Every variant by name and by index, the tag first and last, in both forms; the tag
// twice, missing and of the wrong type. Indexes are accepted on buffered content only.
template <class T>
void check_variant_forms(const std::vector<VariantForms>& variants) {
  for (std::size_t i = 0; i < variants.size(); ++i) {
    const VariantForms& v = variants[i];
    std::string name = "\"" + std::string(v.name) + "\"";
    std::string index = std::to_string(i);
    std::string m = v.members.empty() ? "" : "," + std::string(v.members);
    std::string e = v.elements.empty() ? "" : "," + std::string(v.elements);
    std::string by_index = "!invalid type: integer `" + index + "`, expected variant identifier";
    std::string w(v.written);
    std::vector<std::string> keep = {
        "{\"kind\":" + name + m + "}",
        v.members.empty() ? "{\"kind\":" + name + "}" : "{" + std::string(v.members) + ",\"kind\":" + name + "}",
        "[" + name + e + "]",
        "{\"kind\":" + index + m + "}",
        "[" + index + e + "]",
        "{\"kind\":" + name + ",\"kind\":" + name + m + "}",
        v.members.empty() ? "{}" : "{" + std::string(v.members) + "}",
        "{\"kind\":true" + m + "}",
    };
    check_roads<T>({
        {keep[0], w},
        {keep[1], w},
        {keep[2], w},
        {keep[3], w, by_index},
        {keep[4], w, by_index},
        {keep[5], "!duplicate field `kind`", w},
        {keep[6], "!missing field `kind`"},
        {keep[7], "!invalid type: boolean `true`, expected variant identifier"},
    });
  }
}

}  // namespace kernel::control::testing
