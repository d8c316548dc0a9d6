// Name filters: SQL LIKE predicates and the reduction of exact-name filters.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "src/adbc/utils.h"

namespace adbc {
namespace {

using connection::matches_pattern_pred;
using utils::ExactFilterMatch;
using utils::get_exact_match_from_exact_filter;
using Kind = ExactFilterMatch::Kind;

enum class Like { True, False, Error };

Like like(std::optional<std::string> pattern, const std::string& name) {
  auto result = matches_pattern_pred(std::move(pattern))(name);
  if (!result.ok()) return Like::Error;
  return *result ? Like::True : Like::False;
}

struct LikeCase {
  std::optional<std::string> pattern;
  std::string name;
  Like expected;
};

TEST(LikePattern, MatchesAsSqlLikeWithBackslashEscape) {
  const LikeCase cases[] = {
      // No pattern accepts everything.
      {std::nullopt, "", Like::True},
      {std::nullopt, "anything\\", Like::True},
      // A lone percent sign accepts the empty name; the empty pattern only it.
      {"%", "", Like::True},
      {"%", "abc", Like::True},
      {"", "", Like::True},
      {"", "a", Like::False},
      // Underscore: one whole UTF-8 character; matching is case-sensitive.
      {"Ab_", "Abc", Like::True},
      {"Ab_", "Ab\xC3\xA9", Like::True},
      {"Ab_", "abc", Like::False},
      {"Ab_", "Ab", Like::False},
      {"Ab_", "Abcd", Like::False},
      {"_", "\xE2\x82\xAC", Like::True},
      {"__", "\xE2\x82\xAC", Like::False},
      // Escapes make wildcards and the backslash literal.
      {"a\\%", "a%", Like::True},
      {"a\\%", "ab", Like::False},
      {"a\\_", "a_", Like::True},
      {"a\\_", "ax", Like::False},
      {"a\\\\", "a\\", Like::True},
      // Percent signs in the middle, anchored at both ends.
      {"a%b", "ab", Like::True},
      {"a%b", "axyzb", Like::True},
      {"a%b", "axyzbc", Like::False},
      {"%b%", "abc", Like::True},
      {"%_%", "", Like::False},
      {"t%1%", "t_x1y", Like::True},
      {"%%%a", "bba", Like::True},
      {"%ab%ac", "xabyabzac", Like::True},
      {"%ab%ac", "xabyabzad", Like::False},
      {"%aab", "aaab", Like::True},
      {"a%", "b", Like::False},
      {"%a_c", "abcabd", Like::False},
      {"%a_c", "abdabc", Like::True},
      {"%\\%x", "a%x", Like::True},
      // A trailing escape fails only when the walk reaches it with name left.
      {"a\\", "ab", Like::Error},
      {"a\\", "a", Like::False},
      {"a\\", "b", Like::False},
      {"%\\", "x", Like::Error},
      {"%\\", "", Like::False},
      {"x%\\", "abc", Like::False},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(like(c.pattern, c.name), c.expected)
        << "pattern " << c.pattern.value_or("<none>") << " name " << c.name;
  }
}

TEST(LikePattern, ErrorTextAndOwnedPattern) {
  std::string pattern = "a\\";
  auto predicate = matches_pattern_pred(pattern);
  pattern = "%";  // the predicate keeps its own copy
  auto result = predicate("ab");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().to_string(),
            "missing or illegal character following the escape character");
  // Usable again after an error.
  EXPECT_FALSE(*predicate("b"));
}

TEST(LikePattern, LongPatternsNeitherBlowUpNorOverflow) {
  // Exponential backtracking would not finish this.
  const std::string name(2000, 'a');
  EXPECT_EQ(like("%a%a%a%a%a%a%a%a%a%a%a%a%b", name), Like::False);
  // One stack frame per percent sign would overflow on this.
  std::string pattern;
  for (int i = 0; i < 200000; ++i) pattern += "%a";
  EXPECT_EQ(like(pattern, std::string(200000, 'a')), Like::True);
  EXPECT_EQ(like(pattern, std::string(199999, 'a')), Like::False);
  EXPECT_EQ(like(pattern + "\\", std::string(200001, 'a')), Like::Error);
}

struct ExactCase {
  std::optional<std::string> filter;
  ExactFilterMatch expected;
};

TEST(ExactFilter, ReducesToOneNameOrSaysWhyNot) {
  const ExactCase cases[] = {
      {std::nullopt, {Kind::NotExact, "no filter supplied"}},
      {"", {Kind::Exact, ""}},
      {"sales", {Kind::Exact, "sales"}},
      {"my\\_schema", {Kind::Exact, "my_schema"}},
      {"100\\%", {Kind::Exact, "100%"}},
      {"b\xC3\xA9/s", {Kind::Exact, "b\xC3\xA9/s"}},
      {"my_schema", {Kind::NotExact, "my_schema"}},
      {"sa%", {Kind::NotExact, "sa%"}},
      {"a\\\\b", {Kind::UnsupportedEscaping, "a\\\\b"}},
      {"a\\x", {Kind::UnsupportedEscaping, "a\\x"}},
      {"dir\\", {Kind::Exact, "dir\\"}},
      // The first decisive character wins.
      {"a\\x%", {Kind::UnsupportedEscaping, "a\\x%"}},
      {"a%\\x", {Kind::NotExact, "a%\\x"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(get_exact_match_from_exact_filter(c.filter), c.expected)
        << c.filter.value_or("<none>") << " gave "
        << util::debug_string(get_exact_match_from_exact_filter(c.filter));
  }
}

}  // namespace
}  // namespace adbc
