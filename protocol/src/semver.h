// Semantic versions (major.minor.patch) of server releases, parsed strictly and
// compared numerically.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/debug.h"
#include "util/result.h"

namespace protocol::semver {

struct Error {
  std::string message;

  const std::string& to_string() const { return message; }
  // Error("unexpected end of input while parsing minor version number")
  friend void debug_fmt(util::DebugWriter& w, const Error& e) {
    w.tuple("Error").value(e.message).finish();
  }
};

struct Version {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;

  // The strict form "major.minor.patch": ASCII digits, no leading zeros, each
  // part within 64 bits, nothing before or after (no pre-release or build part).
  static util::Result<Version, Error> parse(std::string_view text);

  // 5.4.0
  std::string to_string() const;

  friend auto operator<=>(const Version&, const Version&) = default;
  friend void debug_fmt(util::DebugWriter& w, const Version& v) {
    w.record("Version")
        .field("major", v.major)
        .field("minor", v.minor)
        .field("patch", v.patch)
        .finish();
  }
};

}  // namespace protocol::semver
