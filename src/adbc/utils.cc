#include "src/adbc/utils.h"

#include <algorithm>

namespace {

// Length of the UTF-8 sequence that starts with `lead` (1 for stray bytes).
size_t utf8_length(unsigned char lead) {
  if (lead < 0xC0) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

}  // namespace

namespace adbc::utils {

ExactFilterMatch get_exact_match_from_exact_filter(
    const std::optional<std::string>& filter) {
  using Kind = ExactFilterMatch::Kind;
  if (!filter) return {Kind::NotExact, "no filter supplied"};
  const std::string& text = *filter;
  std::string name;
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '%' || c == '_') return {Kind::NotExact, text};
    if (c == '\\') {
      if (i + 1 == text.size()) {
        // A trailing backslash escapes nothing: it is part of the name.
        name.push_back('\\');
        break;
      }
      const char next = text[i + 1];
      if (next != '%' && next != '_') return {Kind::UnsupportedEscaping, text};
      name.push_back(next);
      i += 2;
      continue;
    }
    const size_t length =
        std::min(utf8_length(static_cast<unsigned char>(c)), text.size() - i);
    name.append(text, i, length);
    i += length;
  }
  return {Kind::Exact, std::move(name)};
}

void debug_fmt(util::DebugWriter& w, const ExactFilterMatch& m) {
  static constexpr std::string_view kNames[] = {"NotExact", "UnsupportedEscaping",
                                                "Exact"};
  w.tuple(kNames[static_cast<int>(m.kind)]).value(m.text).finish();
}

}  // namespace adbc::utils

namespace adbc::connection {

namespace {

enum class Outcome { Match, NoMatch, Abort };
using MatchResult = util::Result<Outcome, InvalidPatternError>;

size_t char_length(std::string_view text) {
  return std::min(utf8_length(static_cast<unsigned char>(text.front())), text.size());
}

// The LIKE walk. `Abort` tells the callers up the recursion that no later
// starting point of a percent sign can match either, which keeps the walk
// linear in the number of percent signs instead of exponential.
MatchResult match_text(std::string_view t, std::string_view p) {
  // Shortcut: a lone percent sign matches whatever is left, even nothing.
  if (p == "%") return Outcome::Match;
  while (!t.empty() && !p.empty()) {
    if (p.front() == '\\') {
      p.remove_prefix(1);
      if (p.empty()) return util::Err{InvalidPatternError{}};
      if (p.front() != t.front()) return Outcome::NoMatch;
    } else if (p.front() == '%') {
      p.remove_prefix(1);
      while (!p.empty()) {
        if (p.front() == '%') {
          p.remove_prefix(1);
        } else if (p.front() == '_') {
          if (t.empty()) return Outcome::Abort;
          t.remove_prefix(char_length(t));
          p.remove_prefix(1);
        } else {
          break;
        }
      }
      if (p.empty()) return Outcome::Match;
      // Try every position of the name that starts with the next literal byte.
      char first;
      if (p.front() == '\\') {
        if (p.size() < 2) return util::Err{InvalidPatternError{}};
        first = p[1];
      } else {
        first = p.front();
      }
      while (!t.empty()) {
        if (t.front() == first) {
          UTIL_ASSIGN_OR_RETURN(Outcome outcome, match_text(t, p));
          if (outcome != Outcome::NoMatch) return outcome;
        }
        t.remove_prefix(char_length(t));
      }
      return Outcome::Abort;
    } else if (p.front() == '_') {
      t.remove_prefix(char_length(t));
      p.remove_prefix(1);
      continue;
    } else if (p.front() != t.front()) {
      return Outcome::NoMatch;
    }
    t.remove_prefix(1);
    p.remove_prefix(1);
  }
  if (!t.empty()) return Outcome::NoMatch;
  // The name is used up: only percent signs may remain.
  while (!p.empty() && p.front() == '%') p.remove_prefix(1);
  return p.empty() ? Outcome::Match : Outcome::Abort;
}

}  // namespace

util::Result<bool, InvalidPatternError> like_match(std::string_view name,
                                                   std::string_view pattern) {
  UTIL_ASSIGN_OR_RETURN(Outcome outcome, match_text(name, pattern));
  return outcome == Outcome::Match;
}

}  // namespace adbc::connection
