// Options set on a database or connection before its Init call. The layer
// holds them, answers typed reads from them, and hands them over at Init.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "capi/objects.h"

namespace capi {

class StagedOptions {
 public:
  // Setting a key again replaces its value.
  void set(std::string_view key, OptionValue value);

  // The staged value of `key` when it has `kind`: NOT_FOUND when the key was
  // never set, INVALID_STATE when it holds another kind.
  Result<OptionValue> get(std::string_view key, OptionValue::Kind kind) const;

  // A copy of every staged option with its key classified for the object.
  template <class Key>
  Options<Key> to_options() const {
    Options<Key> options;
    options.reserve(entries_.size());
    for (const auto& [key, value] : entries_) {
      options.emplace_back(Key::classify(key), value);
    }
    return options;
  }

 private:
  std::vector<std::pair<std::string, OptionValue>> entries_;
};

}  // namespace capi
