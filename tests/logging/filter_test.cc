#include "logging/filter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace logging {
namespace {

struct Case {
  std::string_view directives;
  Level level;
  std::string_view target;
  bool enabled;
};

TEST(Filter, DirectivesSetTheDefaultAndPerModuleLevels) {
  const Case cases[] = {
      // The default is INFO.
      {"", Level::Info, "adbc_driver_verodo::client", true},
      {"", Level::Debug, "adbc_driver_verodo::client", false},
      // A bare level replaces the default; names are case-insensitive.
      {"DEBUG", Level::Debug, "anything", true},
      {"warn", Level::Info, "anything", false},
      {"off", Level::Error, "anything", false},
      // A module directive covers the module and those below it, on "::" boundaries.
      {"adbc_driver_verodo::client=trace", Level::Trace, "adbc_driver_verodo::client",
       true},
      {"adbc_driver_verodo::client=trace", Level::Trace,
       "adbc_driver_verodo::client::zerv", true},
      {"adbc_driver_verodo::client=trace", Level::Trace, "adbc_driver_verodo::clients",
       false},
      {"adbc_driver_verodo::client=trace", Level::Info, "adbc_driver_verodo::adbc", true},
      {"adbc_driver_verodo::client=trace", Level::Debug, "adbc_driver_verodo::adbc",
       false},
      // The most specific module wins, whatever the order.
      {"adbc_driver_verodo::client::http=off, adbc_driver_verodo::client=trace",
       Level::Error, "adbc_driver_verodo::client::http", false},
      {"adbc_driver_verodo::client=trace,adbc_driver_verodo=error", Level::Debug,
       "adbc_driver_verodo::client::zerv", true},
      // A bare module means trace; a later directive for the same module replaces it.
      {"adbc_driver_verodo", Level::Trace, "adbc_driver_verodo::x", true},
      {"adbc_driver_verodo=trace,adbc_driver_verodo=warn", Level::Info,
       "adbc_driver_verodo::x", false},
      // Bad directives are skipped, the good ones kept.
      {"adbc_driver_verodo=loud,debug", Level::Debug, "adbc_driver_verodo::x", true},
  };
  for (const auto& c : cases) {
    Filter filter;
    filter.add_directives(c.directives);
    EXPECT_EQ(filter.enabled(c.level, c.target), c.enabled)
        << "directives '" << c.directives << "', target " << c.target;
  }
}

TEST(Filter, ReportsEachDirectiveThatDoesNotParse) {
  Filter filter;
  const auto errors =
      filter.add_directives(" a=loud, =info,a b=debug ,, [span]=info,info");
  std::vector<std::string> texts;
  for (const auto& e : errors) texts.push_back(e.directive + " | " + e.reason);
  EXPECT_THAT(
      texts,
      ::testing::ElementsAre(
          "a=loud | invalid level `loud` (expected off, error, warn, info, debug or "
          "trace)",
          "=info | missing module path before '='",
          "a b=debug | invalid module path `a b`",
          "[span]=info | invalid module path `[span]`"));
}

TEST(Filter, MaxLevelIsTheMostVerboseDirective) {
  Filter filter;
  EXPECT_EQ(filter.max_level(), LevelFilter::Info);
  filter.add_directives("warn,adbc_driver_verodo::client=debug");
  EXPECT_EQ(filter.max_level(), LevelFilter::Debug);
}

}  // namespace
}  // namespace logging
