// The database option that carries the secret key. Hosts log and display the
// driver's error texts, so its value must never appear in one, nor in a log
// event: not when it is set with a type the driver refuses, and not when it is
// set on a connection or a statement by mistake.
#pragma once

#include <string_view>

#include "capi/option.h"
#include "util/debug.h"

namespace adbc::secret_option {

inline constexpr std::string_view kKey = "zerv.db.secret_key";

// An option value as error texts and log events show it: "<REDACTED>" under
// the secret's key, whatever the value's type; its debug form under any other.
class ShownValue {
 public:
  ShownValue(std::string_view key, const capi::OptionValue& value)
      : redacted_(key == kKey), value_(value) {}

  friend void debug_fmt(util::DebugWriter& w, const ShownValue& shown) {
    if (shown.redacted_) {
      w.quoted("<REDACTED>");
    } else {
      w.value(shown.value_);
    }
  }

 private:
  bool redacted_;
  const capi::OptionValue& value_;
};

}  // namespace adbc::secret_option
