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
