/*
 * Keeps staged options as key and value pairs in the order they were first set. Every write and
 * every read searches the pairs one by one, matching the exact key text.
 */
#include "capi/staging.h"

#include <fmt/format.h>

#include <algorithm>

namespace capi {

void StagedOptions::set(std::string_view key, OptionValue value) {
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const auto& entry) { return entry.first == key; });
  // Replacing a value in place keeps the key's first position, so to_options later lists keys in
  // the order they were first set.
  if (it != entries_.end()) {
    it->second = std::move(value);
  } else {
    entries_.emplace_back(std::string(key), std::move(value));
  }
}

Result<OptionValue> StagedOptions::get(std::string_view key,
                                       OptionValue::Kind kind) const {
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const auto& entry) { return entry.first == key; });
  if (it == entries_.end()) {
    return util::Err{Error::make(Status::NotFound, fmt::format("Option key not found: {}",
                                                               util::debug_string(key)))};
  }
  // No conversion is tried between kinds: a stored Int asked for as Double, for example, fails
  // here just like any other mismatch.
  if (it->second.kind() != kind) {
    return util::Err{Error::make(
        Status::InvalidState,
        fmt::format("Option {} holds a value of type {}, not of the requested type {}",
                    util::debug_string(key), kind_name(it->second.kind()),
                    kind_name(kind)))};
  }
  return it->second;
}

}  // namespace capi
