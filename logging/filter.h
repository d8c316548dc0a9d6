// The level filter of the log: a default level plus per-target levels, parsed from
// directives such as "debug", "adbc_driver_verodo::client=trace" or
// "warn,adbc_driver_verodo::adbc=debug,adbc_driver_verodo::client::http=off".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "logging/log.h"

namespace logging {

// The most verbose level let through; Off lets nothing through.
enum class LevelFilter : uint8_t {
  Off = 0,
  Error = 1,
  Warn = 2,
  Info = 3,
  Debug = 4,
  Trace = 5
};

class Filter {
 public:
  // A directive that did not parse, with the reason.
  struct ParseError {
    std::string directive;
    std::string reason;
  };

  explicit Filter(LevelFilter default_level = LevelFilter::Info);

  // Adds the comma-separated `directives`: a bare level replaces the default, and
  // "target=level" (or a bare target, meaning trace) sets the level of that module
  // and the modules below it. Directives that do not parse are skipped and returned.
  std::vector<ParseError> add_directives(std::string_view directives);

  // The most specific directive for `target` decides: the longest target prefix
  // that ends at a module boundary, else the default level.
  bool enabled(Level level, std::string_view target) const;

  // The most verbose level any directive lets through, for a quick first check.
  LevelFilter max_level() const { return max_level_; }

 private:
  struct Directive {
    std::string target;
    LevelFilter level;
  };
  void set(std::string target, LevelFilter level);

  LevelFilter default_level_;
  LevelFilter max_level_;
  std::vector<Directive> directives_;  // one per target
};

}  // namespace logging
