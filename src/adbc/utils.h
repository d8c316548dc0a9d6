// Name filters of the catalog calls, in the ADBC search-pattern form: SQL LIKE
// patterns (percent, underscore, backslash as escape character) and the exact
// names that the server can look up directly.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/debug.h"
#include "util/result.h"

namespace adbc::utils {

// What an exact-name filter reduces to. Every variant carries one text.
struct ExactFilterMatch {
  enum class Kind {
    NotExact,             // absent ("no filter supplied") or an unescaped wildcard
    UnsupportedEscaping,  // a backslash before anything but '%' or '_'
    Exact,                // one name; the text is the filter without its escapes
  };
  Kind kind;
  std::string text;

  friend bool operator==(const ExactFilterMatch&, const ExactFilterMatch&) = default;
  friend void debug_fmt(util::DebugWriter& w, const ExactFilterMatch& m);
};

// Reduces a filter to the one name it denotes, walking it left to right until the
// first decisive character.
ExactFilterMatch get_exact_match_from_exact_filter(
    const std::optional<std::string>& filter);

}  // namespace adbc::utils

namespace adbc::connection {

// The one failure of a LIKE match: an escape character with nothing after it.
struct InvalidPatternError {
  std::string_view to_string() const {
    return "missing or illegal character following the escape character";
  }
};

// SQL LIKE with the backslash as escape character, anchored at both ends and
// case-sensitive; an underscore matches one whole UTF-8 sequence. The pattern is
// not validated up front: a trailing escape is an error only when the walk
// reaches it while name characters remain.
util::Result<bool, InvalidPatternError> like_match(std::string_view name,
                                                   std::string_view pattern);

// A name predicate that owns its pattern; without a pattern it accepts every name.
class PatternPredicate {
 public:
  explicit PatternPredicate(std::optional<std::string> pattern)
      : pattern_(std::move(pattern)) {}

  util::Result<bool, InvalidPatternError> operator()(std::string_view name) const {
    if (!pattern_) return true;
    return like_match(name, *pattern_);
  }

 private:
  std::optional<std::string> pattern_;
};

inline PatternPredicate matches_pattern_pred(std::optional<std::string> pattern) {
  return PatternPredicate(std::move(pattern));
}

}  // namespace adbc::connection
