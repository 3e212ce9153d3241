/*
 * Tests HostEffectKind naming: each kind's wire and display name and the round trip through
 * kind_from_str. It also covers exact-match refusals, lookup from raw bytes, and the string and
 * one-member-object forms under the content and tree decoders.
 */
#include "wire/effect_kind.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "types/test_support.hpp"

namespace kernel::wire {
namespace {

using types::testing::Row;

// Every refusal lists all ten wire names in enum order, so this text must change whenever a kind
// is added or reordered.
constexpr std::string_view kAllNames =
    "one of `call_provider`, `execute_tools`, `request_approval`, `spawn_tasks`, `preempt_tasks`, "
    "`persist_memory`, `query_memory`, `archive_page_out`, `load_payload`, `evaluate_milestone`";

TEST(HostEffectKind, WireAndDisplayNames) {
  const std::pair<std::string_view, std::string_view> names[] = {
      {"call_provider", "CallProvider"},     {"execute_tools", "ExecuteTools"},
      {"request_approval", "RequestApproval"}, {"spawn_tasks", "SpawnTasks"},
      {"preempt_tasks", "PreemptTasks"},     {"persist_memory", "PersistMemory"},
      {"query_memory", "QueryMemory"},       {"archive_page_out", "ArchivePageOut"},
      {"load_payload", "LoadPayload"},       {"evaluate_milestone", "EvaluateMilestone"},
  };
  // Casting each index from 0 to 9 checks that both name tables line up with the enum numbering.
  for (std::size_t i = 0; i < kHostEffectKindCount; ++i) {
    auto kind = static_cast<HostEffectKind>(i);
    EXPECT_EQ(wire_name(kind), names[i].first);
    EXPECT_EQ(display_name(kind), names[i].second);
    auto back = kind_from_str(names[i].first);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, kind);
  }
}

TEST(HostEffectKind, UnknownNames) {
  // Matching is exact: a capital letter, a trailing space, empty text and the display name are all
  // refused.
  for (std::string_view name : {"Call_Provider", "call_provider ", "", "CallProvider"}) {
    auto r = kind_from_str(name);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "unknown variant `" + std::string(name) + "`, expected " + std::string(kAllNames));
  }
}

TEST(HostEffectKind, NamesGivenAsBytes) {
  EXPECT_EQ(effect_kind_from_bytes("call_provider").value(), HostEffectKind::CallProvider);
  EXPECT_EQ(effect_kind_from_bytes("evaluate_milestone").value(), HostEffectKind::EvaluateMilestone);
  // Each row pairs the given bytes with how the refusal shows them. Valid UTF-8 (the last row) is
  // echoed unchanged, while a stray byte or a cut sequence becomes a single U+FFFD.
  const std::pair<std::string_view, std::string_view> refused[] = {
      {"Call_provider", "Call_provider"},
      {std::string_view("load\xffpayload", 12), "load\uFFFDpayload"},
      {std::string_view("\xE2\x82", 2), "\uFFFD"},  // a cut sequence
      {"caf\xC3\xA9", "caf\xC3\xA9"},
  };
  for (const auto& [bytes, shown] : refused) {
    auto r = effect_kind_from_bytes(bytes);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "unknown variant `" + std::string(shown) + "`, expected " + std::string(kAllNames));
  }
}

TEST(HostEffectKind, ContentAndTreeForms) {
  // A map must hold exactly one member whose value is a unit. Other JSON kinds are refused as
  // neither string nor map.
  types::testing::check_content<HostEffectKind>({
      {R"("spawn_tasks")", R"("spawn_tasks")"},
      {R"({"load_payload":null})", R"("load_payload")"},
      {R"({"load_payload":{}})", R"("load_payload")"},
      {R"({"load_payload":{"a":1}})", "!invalid type: map, expected unit"},
      {R"({"load_payload":1})", "!invalid type: integer `1`, expected unit"},
      {R"({"load_payload":null,"spawn_tasks":null})", "!invalid value: map, expected map with a single key"},
      {R"({})", "!invalid value: map, expected map with a single key"},
      {R"(3)", "!invalid type: integer `3`, expected string or map"},
      {R"(null)", "!invalid type: null, expected string or map"},
  });
  // Unlike the content decoder, the tree decoder refuses {} as the unit value and accepts null
  // here.
  types::testing::check_tree<HostEffectKind>({
      {R"({"load_payload":null})", R"("load_payload")"},
      {R"({"load_payload":{}})", "!invalid type: map, expected unit"},
  });
}

}  // namespace
}  // namespace kernel::wire
