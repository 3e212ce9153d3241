/*
 * Checks that PolicyAction names decode only by exact spelling: "ask_user" reads as AskUser, and
 * the capitalised "Deny" is refused with all three names listed.
 */
#include "config/policy_action.hpp"

#include <gtest/gtest.h>

namespace kernel::config {
namespace {

TEST(PolicyAction, NamesAreExact) {
  EXPECT_EQ(json::unit_from_str<PolicyAction>("ask_user").value(), PolicyAction::AskUser);
  auto r = json::unit_from_str<PolicyAction>("Deny");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "unknown variant `Deny`, expected one of `allow`, `deny`, `ask_user`");
}

}  // namespace
}  // namespace kernel::config
