/*
 * Tests Result: KTRY chaining through half and quarter, a Result whose value and error types
 * match, and wrong-side access throwing.
 */
#include "base/result.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kernel::base {
namespace {

Result<int, std::string> half(int x) {
  if (x % 2) return err(std::string("odd"));
  return x / 2;
}

Result<int, std::string> quarter(int x) {
  KTRY(int h, half(x));
  // quarter(6) stops here: half(6) gives 3, then half(3) refuses with "odd", which KTRY returns as
  // quarter's error.
  KTRY(int q, half(h));
  return q;
}

TEST(Result, PropagatesTheFirstRefusal) {
  EXPECT_EQ(*quarter(8), 2);
  ASSERT_FALSE(quarter(6).ok());
  EXPECT_EQ(quarter(6).error(), "odd");
}

TEST(Result, SameTypeForValueAndError) {
  Result<std::string, std::string> ok = std::string("v");
  // err keeps the string on the error side even though it is also the value type.
  Result<std::string, std::string> bad = err(std::string("e"));
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(*ok, "v");
  EXPECT_EQ(bad.error(), "e");
}

TEST(Result, WrongAccessIsAnInvariantFailure) {
  Result<int, std::string> ok = 1;
  EXPECT_THROW((void)ok.error(), InvariantFailure);
  Result<void, std::string> v;
  EXPECT_THROW((void)v.error(), InvariantFailure);
}

}  // namespace
}  // namespace kernel::base
