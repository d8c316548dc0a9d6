/*
 * Turns comma-separated directives into a default level plus a list that holds one level per
 * module path, and decides whether a line at a given level from a given target passes.
 * add_directives recomputes max_level_ after each call as the most verbose of the default and
 * every directive level. enabled can therefore refuse most lines with one comparison before it
 * scans the list for the longest covering target.
 */
#include "logging/filter.h"

#include <algorithm>
#include <array>
#include <optional>

namespace logging {
namespace {

constexpr std::array<std::pair<std::string_view, LevelFilter>, 6> kLevelNames{{
    {"off", LevelFilter::Off},
    {"error", LevelFilter::Error},
    {"warn", LevelFilter::Warn},
    {"info", LevelFilter::Info},
    {"debug", LevelFilter::Debug},
    {"trace", LevelFilter::Trace},
}};

std::optional<LevelFilter> parse_level(std::string_view text) {
  for (const auto& [name, level] : kLevelNames) {
    if (text.size() == name.size() &&
        std::equal(text.begin(), text.end(), name.begin(), [](char a, char b) {
          // Lowers only the ASCII capitals of the input, so "WARN" matches "warn"; the table side
          // is compared as written.
          return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
        })) {
      return level;
    }
  }
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  // For " a b\n", first is 1 and last is 3, so the result is "a b".
  return s.substr(first, last - first + 1);
}

bool is_target_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '_' || c == ':';
}

// Whether `target` is `module` or lies below it ("a::b" covers "a::b::c", not "a::bc").
bool covers(std::string_view module, std::string_view target) {
  if (target.size() < module.size() || target.substr(0, module.size()) != module) {
    return false;
  }
  return target.size() == module.size() || target.substr(module.size(), 2) == "::";
}

}  // namespace

Filter::Filter(LevelFilter default_level)
    : default_level_(default_level), max_level_(default_level) {}

std::vector<Filter::ParseError> Filter::add_directives(std::string_view directives) {
  std::vector<ParseError> errors;
  while (!directives.empty()) {
    const auto comma = directives.find(',');
    const auto directive = trim(directives.substr(0, comma));
    // Without a comma this is the last directive. An input of "a,,b" yields an empty middle
    // directive, which is skipped below.
    directives = comma == std::string_view::npos ? "" : directives.substr(comma + 1);
    if (directive.empty()) continue;

    const auto fail = [&](std::string reason) {
      errors.push_back(ParseError{std::string(directive), std::move(reason)});
    };
    const auto eq = directive.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = parse_level(directive)) {
        default_level_ = *level;
      } else if (std::all_of(directive.begin(), directive.end(), is_target_char)) {
        set(std::string(directive), LevelFilter::Trace);
      } else {
        fail("not a level and not a module path");
      }
      continue;
    }
    const auto target = trim(directive.substr(0, eq));
    const auto level_text = trim(directive.substr(eq + 1));
    const auto level = parse_level(level_text);
    if (target.empty()) {
      fail("missing module path before '='");
    } else if (!std::all_of(target.begin(), target.end(), is_target_char)) {
      fail(fmt::format("invalid module path `{}`", target));
    } else if (!level) {
      fail(fmt::format(
          "invalid level `{}` (expected off, error, warn, info, debug or trace)",
          level_text));
    } else {
      set(std::string(target), *level);
    }
  }
  // Rebuilt from scratch, because set or a new bare level can lower a level as well as raise it.
  max_level_ = default_level_;
  for (const auto& d : directives_) max_level_ = std::max(max_level_, d.level);
  return errors;
}

void Filter::set(std::string target, LevelFilter level) {
  for (auto& d : directives_) {
    if (d.target == target) {
      d.level = level;
      return;
    }
  }
  directives_.push_back(Directive{std::move(target), level});
}

bool Filter::enabled(Level level, std::string_view target) const {
  // Compares the two enums by their underlying numbers. With default warn and "a=trace", the
  // maximum is Trace, so a debug line from "b" passes this check and is then refused by the
  // default below.
  if (static_cast<uint8_t>(level) > static_cast<uint8_t>(max_level_)) return false;
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    // set keeps one directive per target, so no two lengths tie. With "a" and "a::b" both present,
    // target "a::b::c" takes "a::b".
    if (covers(d.target, target) && (!best || d.target.size() > best->target.size())) {
      best = &d;
    }
  }
  const LevelFilter limit = best ? best->level : default_level_;
  return static_cast<uint8_t>(level) <= static_cast<uint8_t>(limit);
}

}  // namespace logging
