/*
 * Table-driven tests of the memory write-limit check and of recall derivation. Each row builds its
 * inputs, calls the function under test once and compares the whole result. A mismatch is labelled
 * with the row's name.
 */
#include "governance/memory.hpp"

#include <gtest/gtest.h>

namespace kernel::governance {
namespace {

// Starts from the baseline memory policy and overrides only the three fields the rows vary, so
// each row states just what differs from it.
config::ResolvedMemoryPolicy policy(bool validation = true, std::uint32_t name = 100, std::uint32_t content = 10000) {
  config::ResolvedMemoryPolicy p = config::baseline_config().memory_policy;
  p.validation_enabled = validation;
  p.max_name_length = name;
  p.max_content_bytes = content;
  return p;
}

TEST(MemoryWriteLimits, RulesInOrder) {
  const std::string hundred(100, 'x');
  std::string accented;
  // Each "\xC3\xA9" is one two-byte UTF-8 character, so this name is 100 characters but 200 bytes.
  // The row expects it to pass a limit of 100, showing the name limit counts characters.
  for (int i = 0; i < 100; ++i) accented += "\xC3\xA9";  // 100 characters, 200 bytes
  struct Row {
    const char* what;
    config::ResolvedMemoryPolicy policy;
    std::string name;
    std::uint64_t bytes;
    std::optional<std::string> want;
  } rows[] = {
      {"validation off", policy(false), "", 1u << 30, std::nullopt},
      {"plain", policy(), "notes", 10, std::nullopt},
      {"empty", policy(), "", 0, "memory name must not be empty"},
      {"spaces", policy(), "  ", 0, "memory name must not be empty"},
      {"unicode white space", policy(), "\t\xE3\x80\x80\xC2\xA0\n", 0, "memory name must not be empty"},
      {"spaces count toward the length", policy(true, 2), " a ", 0, "memory name exceeds 2 characters"},
      {"length at the limit", policy(), hundred, 0, std::nullopt},
      {"length past the limit", policy(), hundred + "y", 0, "memory name exceeds 100 characters"},
      {"characters, not bytes", policy(), accented, 0, std::nullopt},
      {"content at the limit", policy(), "n", 10000, std::nullopt},
      {"content past the limit", policy(), "n", 10001, "memory content exceeds 10000 bytes"},
      {"name before content", policy(), "", 10001, "memory name must not be empty"},
  };
  // Rows expect nullopt for an accepted write and otherwise the exact message. The last row shows
  // the name is checked before the content size.
  for (const Row& r : rows) EXPECT_EQ(check_memory_write_limits(r.policy, r.name, r.bytes), r.want) << r.what;
}

TEST(MemoryRecalls, LifecycleAndPromotions) {
  const std::uint64_t max = ~std::uint64_t{0};
  struct Row {
    const char* what;
    std::vector<MemoryRecallPrior> priors;
    std::optional<std::uint64_t> threshold;
    MemoryRecalls want;
  } rows[] = {
      {"first occurrence wins", {{"r1", 2, false}, {"r1", 7, true}}, 3, {{{"r1", 3, 9}}, {{"r1", 3}}}},
      {"already past", {{"r", 5, false}}, 3, {{{"r", 6, 9}}, {}}},
      {"pinned never suggested", {{"r", 2, true}}, 3, {{{"r", 3, 9}}, {}}},
      {"no threshold", {{"r", 2, false}}, std::nullopt, {{{"r", 3, 9}}, {}}},
      {"saturates", {{"r", max, false}}, max, {{{"r", max, 9}}, {}}},
      {"order kept", {{"b", 0, false}, {"a", 0, false}, {"b", 9, false}}, 1, {{{"b", 1, 9}, {"a", 1, 9}}, {{"b", 1}, {"a", 1}}}},
  };
  // Every row recalls at time 9, so each expected recall carries 9. In the first row "r1" counted
  // 2 becomes 3, meets threshold 3 and yields one promotion, and the later duplicate "r1" is
  // ignored. Rows whose new count passes the threshold, whose prior is pinned or whose count is
  // already saturated expect no promotion.
  for (const Row& r : rows) EXPECT_EQ(derive_memory_recalls(r.priors, 9, r.threshold), r.want) << r.what;
}

}  // namespace
}  // namespace kernel::governance
