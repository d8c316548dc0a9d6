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

// Skips to the next character of `t` whose first byte is `first` (the first
// byte of the literal that follows a percent sign); false when there is none.
bool next_candidate(std::string_view& t, char first) {
  while (!t.empty() && t.front() != first) t.remove_prefix(char_length(t));
  return !t.empty();
}

// The LIKE walk, as PostgreSQL evaluates it. After a percent sign the walk tries
// each later position of the name in turn; a failure further on only ever goes
// back to the latest percent sign (an earlier one cannot do better), so the walk
// keeps one resume point instead of recursing, and its depth does not grow with
// the pattern.
MatchResult match_text(std::string_view t, std::string_view p) {
  // Shortcut: a lone percent sign matches whatever is left, even nothing.
  if (p == "%") return Outcome::Match;
  bool after_percent = false;
  std::string_view resume_t;  // the name from the current candidate position on
  std::string_view resume_p;  // the pattern after the latest percent sign
  char first = 0;             // the byte every candidate position starts with

  // Gives up the current candidate and moves to the next one, if any.
  auto retry = [&]() {
    if (!after_percent) return false;
    t = resume_t;
    t.remove_prefix(char_length(t));
    if (!next_candidate(t, first)) return false;
    resume_t = t;
    p = resume_p;
    return true;
  };

  while (true) {
    bool mismatch = false;
    while (!t.empty() && !p.empty() && !mismatch) {
      const char c = p.front();
      if (c == '\\') {
        p.remove_prefix(1);
        if (p.empty()) return util::Err{InvalidPatternError{}};
        mismatch = p.front() != t.front();
        if (!mismatch) {
          t.remove_prefix(1);
          p.remove_prefix(1);
        }
      } else if (c == '%') {
        // Collapse the run of percent signs; underscores in it take one
        // character each.
        while (!p.empty() && (p.front() == '%' || p.front() == '_')) {
          if (p.front() == '_') {
            if (t.empty()) return Outcome::Abort;
            t.remove_prefix(char_length(t));
          }
          p.remove_prefix(1);
        }
        if (p.empty()) return Outcome::Match;
        if (p.front() == '\\') {
          if (p.size() < 2) return util::Err{InvalidPatternError{}};
          first = p[1];
        } else {
          first = p.front();
        }
        if (!next_candidate(t, first)) return Outcome::Abort;
        after_percent = true;
        resume_t = t;
        resume_p = p;
      } else if (c == '_') {
        t.remove_prefix(char_length(t));
        p.remove_prefix(1);
      } else if (c != t.front()) {
        mismatch = true;
      } else {
        t.remove_prefix(1);
        p.remove_prefix(1);
      }
    }
    if (!mismatch && t.empty()) {
      // The name is used up: only percent signs may remain.
      while (!p.empty() && p.front() == '%') p.remove_prefix(1);
      return p.empty() ? Outcome::Match : Outcome::Abort;
    }
    // A literal differed, or the pattern ended before the name.
    if (!retry()) return after_percent ? Outcome::Abort : Outcome::NoMatch;
  }
}

}  // namespace

util::Result<bool, InvalidPatternError> like_match(std::string_view name,
                                                   std::string_view pattern) {
  UTIL_ASSIGN_OR_RETURN(Outcome outcome, match_text(name, pattern));
  return outcome == Outcome::Match;
}

}  // namespace adbc::connection
