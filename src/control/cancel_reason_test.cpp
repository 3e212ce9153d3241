/*
 * Checks CancelReason on buffered content: a bare name, or a one-key object whose value is null or
 * {}, decodes and is written back as the bare name.
 */
#include "control/cancel_reason.hpp"

#include <gtest/gtest.h>

#include "types/test_support.hpp"

namespace kernel::control {
namespace {

using types::testing::check_content;

TEST(CancelReason, DecodesNameOrSingleKeyObject) {
  // Names match exactly, so "User" fails; a non-unit value, an empty object or null is refused.
  check_content<CancelReason>({
      {R"("user")", R"("user")"},
      {R"({"deadline":null})", R"("deadline")"},
      {R"({"deadline":{}})", R"("deadline")"},
      {R"("host_shutdown")", R"("host_shutdown")"},
      {R"("User")", "!unknown variant `User`, expected one of `user`, `deadline`, `lease_lost`, `host_shutdown`"},
      {R"({"deadline":1})", "!invalid type: integer `1`, expected unit"},
      {R"({})", "!invalid value: map, expected map with a single key"},
      {"null", "!invalid type: null, expected string or map"},
  });
}

}  // namespace
}  // namespace kernel::control
