/*
 * Tests `util::Result` together with its macros: `UTIL_ASSIGN_OR_RETURN` and `UTIL_TRY` return the
 * first error early, and the value and error accessors handle move-only values and mapped errors.
 */
#include "util/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

util::Result<int, std::string> parse_digit(char c) {
  if (c < '0' || c > '9') return util::Err{std::string("not a digit")};
  return c - '0';
}

util::Result<int, std::string> sum_digits(char a, char b) {
  UTIL_ASSIGN_OR_RETURN(int x, parse_digit(a));
  UTIL_ASSIGN_OR_RETURN(int y, parse_digit(b));
  return x + y;
}

util::Result<void, std::string> check_digit(char c) {
  UTIL_TRY(parse_digit(c));
  return {};
}

TEST(Result, PropagatesTheFirstError) {
  EXPECT_EQ(*sum_digits('3', '4'), 7);
  // Here the first digit parses and the second fails, so that second error is what sum_digits
  // returns.
  auto bad = sum_digits('3', 'x');
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "not a digit");
  EXPECT_TRUE(check_digit('1').ok());
  EXPECT_EQ(check_digit('z').error(), "not a digit");
}

TEST(Result, HoldsMoveOnlyValuesAndMapsErrors) {
  util::Result<std::unique_ptr<int>, int> r = std::make_unique<int>(5);
  auto owned = std::move(r).value();
  EXPECT_EQ(*owned, 5);
  util::Result<int, int> failed = util::Err{3};
  // `map_error` works on the moved-from result and changes the error type from int to string.
  auto mapped = std::move(failed).map_error([](int e) { return std::to_string(e); });
  EXPECT_EQ(mapped.error(), "3");
}

}  // namespace
