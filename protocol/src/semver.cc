/*
 * Parses strict major.minor.patch version strings and prints them back. Parsing consumes the text
 * from the front with number and dot readers that each remove what they read. Errors name the part
 * where the input ran out or an unexpected character appeared.
 */
#include "protocol/src/semver.h"

namespace protocol::semver {
namespace {

util::Err<Error> fail(std::string message) {
  return util::Err{Error{std::move(message)}};
}

// Reads one numeric part at `text` and removes it.
util::Result<uint64_t, Error> number(std::string_view& text, std::string_view part) {
  const std::string where = std::string(part) + " version number";
  if (text.empty()) return fail("unexpected end of input while parsing " + where);
  if (text[0] < '0' || text[0] > '9') {
    return fail("unexpected character '" + std::string(1, text[0]) + "' while parsing " +
                where);
  }
  size_t n = 0;
  uint64_t value = 0;
  while (n < text.size() && text[n] >= '0' && text[n] <= '9') {
    const uint64_t digit = static_cast<uint64_t>(text[n] - '0');
    // Checked before multiplying, so value * 10 + digit stays within 64 bits: 18446744073709551615
    // is accepted, and one more fails.
    if (value > (UINT64_MAX - digit) / 10) return fail("value out of range for " + where);
    value = value * 10 + digit;
    ++n;
  }
  // The whole digit run is read first, so 0 alone passes while 01 fails; a run that overflows
  // reports the overflow, not the leading zero.
  if (n > 1 && text[0] == '0') return fail("invalid leading zero in " + where);
  text.remove_prefix(n);
  return value;
}

// Reads the dot between the part `before` and the part `after`.
util::Result<void, Error> dot(std::string_view& text, std::string_view before,
                              std::string_view after) {
  if (text.empty()) {
    return fail("unexpected end of input while parsing " + std::string(after) +
                " version number");
  }
  if (text[0] != '.') {
    return fail("unexpected character '" + std::string(1, text[0]) + "' after " +
                std::string(before) + " version number");
  }
  text.remove_prefix(1);
  return {};
}

}  // namespace

util::Result<Version, Error> Version::parse(std::string_view text) {
  // Empty input gets its own message rather than the major part's end-of-input error.
  if (text.empty()) return fail("empty string, expected a semver version");
  Version v;
  UTIL_ASSIGN_OR_RETURN(v.major, number(text, "major"));
  // Text such as "5" fails here with an end-of-input error for the minor number.
  UTIL_TRY(dot(text, "major", "minor"));
  UTIL_ASSIGN_OR_RETURN(v.minor, number(text, "minor"));
  UTIL_TRY(dot(text, "minor", "patch"));
  UTIL_ASSIGN_OR_RETURN(v.patch, number(text, "patch"));
  // Trailing text, such as -rc1 in 5.4.0-rc1, fails on its first character.
  if (!text.empty()) {
    return fail("unexpected character '" + std::string(1, text[0]) +
                "' after patch version number");
  }
  return v;
}

// Any version that parse accepts prints back to the same text, since parse forbids leading zeros
// and trailing text.
std::string Version::to_string() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." +
         std::to_string(patch);
}

}  // namespace protocol::semver
