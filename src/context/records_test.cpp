#include "context/records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kernel::context {
namespace {

// A residency's kind comes from the alternative it holds, and its name is the one its
// written form carries: a unit variant's string, or the key of a variant with fields.
TEST(HandleResidency, KindAndNameFollowTheHeldAlternative) {
  using R = HandleResidency;
  struct Case {
    HandleResidency residency;
    ResidencyKind kind;
    std::string written;
  };
  const std::vector<Case> cases = {
      {R{R::Resident{}}, ResidencyKind::Resident, R"("resident")"},
      {R{R::External{"ref-1", "sha256:d", 7}}, ResidencyKind::External,
       R"({"external":{"payload_ref":"ref-1","digest":"sha256:d","original_size":7}})"},
      {R{R::PagedOut{"ref-2", "sha256:e"}}, ResidencyKind::PagedOut,
       R"({"paged_out":{"payload_ref":"ref-2","digest":"sha256:e"}})"},
      {R{R::Collapsed{}}, ResidencyKind::Collapsed, R"("collapsed")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.residency.kind(), c.kind) << c.written;
    EXPECT_EQ(json::write_json(c.residency), c.written);
    const std::string name(c.residency.name());
    EXPECT_TRUE(c.written == "\"" + name + "\"" || c.written.starts_with("{\"" + name + "\":")) << name;
    EXPECT_EQ(json::find_unit<ResidencyKind>(name), c.kind);
    auto back = json::from_json<HandleResidency>(c.written);
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(back.value(), c.residency);
  }
  // An unknown name is refused with the declared names.
  auto unknown = json::from_json<HandleResidency>(R"("swapped")");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().text(),
            "unknown variant `swapped`, expected one of `resident`, `external`, `paged_out`, `collapsed` at line 1 "
            "column 9");
  EXPECT_EQ(json::find_unit<ResidencyKind>("Resident"), std::nullopt);
}

}  // namespace
}  // namespace kernel::context
