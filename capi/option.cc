/*
 * Turns an option value into text for debug output. The kind's name becomes the tuple label, and
 * the one content that the value holds becomes its only field.
 */
#include "capi/option.h"

namespace capi {

std::string_view kind_name(OptionValue::Kind kind) {
  switch (kind) {
    case OptionValue::Kind::String:
      return "String";
    case OptionValue::Kind::Bytes:
      return "Bytes";
    case OptionValue::Kind::Int:
      return "Int";
    case OptionValue::Kind::Double:
      return "Double";
  }
  // Reached only by a Kind value outside the four enumerators, such as one cast from an integer.
  return "Unknown";
}

void debug_fmt(util::DebugWriter& w, const OptionValue& value) {
  auto tuple = w.tuple(kind_name(value.kind()));
  if (const auto* text = value.as_string()) tuple.value(*text);
  if (const auto* bytes = value.as_bytes()) tuple.value(*bytes);
  if (const auto* number = value.as_int()) tuple.value(*number);
  if (const auto* number = value.as_double()) tuple.value(*number);
  tuple.finish();
}

}  // namespace capi
