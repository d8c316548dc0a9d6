/*
 * Turns one slot of a columnar array into display text. value_text checks validity, then
 * dispatches on the type id to a helper for each kind of type. The list, map and struct helpers
 * call value_text again on child arrays, so nested values print recursively as [a, b] or {k: v}.
 * The time and timestamp helpers share per_second to split raw ticks into seconds and a fraction.
 */
#include "examples/value_text.h"

#include <fmt/format.h>

#include <chrono>
#include <cstring>

namespace examples {
namespace {

using columnar::ArrayData;
using columnar::TimeUnit;
using columnar::TypeId;

// Ticks per second of a unit, used as the divisor for both times of day and timestamps.
int64_t per_second(TimeUnit unit) {
  switch (unit) {
    case TimeUnit::Second: return 1;
    case TimeUnit::Milli: return 1000;
    case TimeUnit::Micro: return 1000000;
    case TimeUnit::Nano: return 1000000000;
  }
  return 1;
}

// Days since 1970-01-01 become a Gregorian date through std::chrono, so 0 gives 1970-01-01 and -1
// gives 1969-12-31.
std::string date_text(int64_t days) {
  const std::chrono::sys_days day{std::chrono::days(days)};
  const std::chrono::year_month_day ymd{day};
  return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

// "HH:MM:SS[.fraction]" of `ticks` since midnight.
std::string time_of_day_text(int64_t ticks, TimeUnit unit) {
  const int64_t scale = per_second(unit);
  int64_t seconds = ticks / scale;
  int64_t fraction = ticks % scale;
  std::string text = fmt::format("{:02d}:{:02d}:{:02d}", seconds / 3600, seconds / 60 % 60,
                                 seconds % 60);
  // A zero fraction is dropped, so 45296000 in Milli prints 12:34:56. Otherwise the fraction is
  // zero-padded to the unit's 3, 6 or 9 digits, so 45296005 in Milli prints 12:34:56.005.
  if (fraction != 0) {
    const int digits = unit == TimeUnit::Milli ? 3 : unit == TimeUnit::Micro ? 6 : 9;
    text += fmt::format(".{:0{}d}", fraction, digits);
  }
  return text;
}

std::string timestamp_text(int64_t ticks, TimeUnit unit, const std::string& zone) {
  const int64_t scale = per_second(unit);
  // C++ division truncates toward zero, so a negative remainder is moved into the previous day.
  // For example, -1 in Second gives day -1 and 86399, printed as 1969-12-31 23:59:59.
  int64_t days = ticks / (86400 * scale);
  int64_t rest = ticks % (86400 * scale);
  if (rest < 0) {
    rest += 86400 * scale;
    days -= 1;
  }
  std::string text = date_text(days) + " " + time_of_day_text(rest, unit);
  // The zone name is appended as given; the ticks are not shifted into that zone.
  if (!zone.empty()) text += " " + zone;
  return text;
}

// Decimal text of a little-endian two's-complement integer of `words` 64-bit words.
std::string decimal_text(const uint64_t* words, int n_words, int32_t scale) {
  // Works on a copy so the array itself is untouched. The top bit of the last word, the most
  // significant one, is the sign.
  std::vector<uint64_t> magnitude(words, words + n_words);
  const bool negative = (magnitude.back() >> 63) != 0;
  // Negates as invert-plus-one across the words: the carry moves up only while a word wraps to
  // zero, which happens only when the original word was zero.
  if (negative) {  // two's complement negation
    bool carry = true;
    for (auto& w : magnitude) {
      w = ~w + (carry ? 1 : 0);
      carry = carry && w == 0;
    }
  }
  std::string digits;
  auto is_zero = [&] {
    for (auto w : magnitude) if (w != 0) return false;
    return true;
  };
  // Each pass divides the whole magnitude by 10, going from the top word down. The remainder,
  // always below 10, is carried into the next word through a 128-bit value, and the final
  // remainder is prepended as the next digit. The do-while makes a zero value still print as 0.
  do {  // repeated division by 10, most significant word first
    unsigned __int128 remainder = 0;
    for (int k = n_words - 1; k >= 0; --k) {
      const unsigned __int128 cur = (remainder << 64) | magnitude[k];
      magnitude[k] = static_cast<uint64_t>(cur / 10);
      remainder = cur % 10;
    }
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(remainder)));
  } while (!is_zero());
  // The point goes scale digits from the right, after zero-padding so that at least one digit
  // precedes it. For example, 12345 with scale 2 gives 123.45, and 5 with scale 3 is padded to
  // 0005 and gives 0.005.
  if (scale > 0) {
    if (static_cast<int32_t>(digits.size()) <= scale) {
      digits.insert(0, static_cast<size_t>(scale) - digits.size() + 1, '0');
    }
    digits.insert(digits.end() - scale, '.');
  }
  return negative ? std::string("-") + digits : digits;
}

std::string list_text(const ArrayData& array, int64_t i) {
  const auto [begin, end] = array.list_range(i);
  std::string text = "[";
  for (int64_t k = begin; k < end; ++k) {
    if (k > begin) text += ", ";
    text += value_text(*array.children[0], k);
  }
  return text + "]";
}

std::string map_text(const ArrayData& array, int64_t i) {
  const auto [begin, end] = array.list_range(i);
  // The map's single child holds the entries, whose first and second children are the key and
  // value arrays. The entries array's own offset is added before indexing those arrays.
  const ArrayData& entries = *array.children[0];
  std::string text = "{";
  for (int64_t k = begin; k < end; ++k) {
    if (k > begin) text += ", ";
    const int64_t slot = entries.offset + k;
    text += value_text(*entries.children[0], slot) + ": " +
            value_text(*entries.children[1], slot);
  }
  return text + "}";
}

// Fields print as name: value in schema order, each child read at i plus the struct's offset.
std::string struct_text(const ArrayData& array, int64_t i) {
  std::string text = "{";
  for (int c = 0; c < array.type->num_children(); ++c) {
    if (c > 0) text += ", ";
    text += array.type->child(c)->name() + ": " +
            value_text(*array.children[c], array.offset + i);
  }
  return text + "}";
}

// Bytes 0x01 0xAB print as \x01ab; an empty value prints as just \x.
std::string hex_text(std::string_view bytes) {
  std::string text = "\\x";
  for (unsigned char b : bytes) text += fmt::format("{:02x}", b);
  return text;
}

// Values are packed at 4, 8 or 16 bytes per slot in buffer 1, read at the offset-adjusted slot.
// memcpy reads each field without needing an aligned address.
std::string interval_text(const ArrayData& array, int64_t i) {
  const uint8_t* base = array.buffers[1]->data();
  const int64_t slot = array.offset + i;
  int32_t months = 0, days = 0, millis = 0;
  int64_t nanos = 0;
  switch (array.type->interval_unit()) {
    case columnar::IntervalUnit::YearMonth:
      std::memcpy(&months, base + 4 * slot, 4);
      return fmt::format("{} months", months);
    case columnar::IntervalUnit::DayTime:
      std::memcpy(&days, base + 8 * slot, 4);
      std::memcpy(&millis, base + 8 * slot + 4, 4);
      return fmt::format("{} days {}ms", days, millis);
    case columnar::IntervalUnit::MonthDayNano:
      std::memcpy(&months, base + 16 * slot, 4);
      std::memcpy(&days, base + 16 * slot + 4, 4);
      std::memcpy(&nanos, base + 16 * slot + 8, 8);
      return fmt::format("{} months {} days {}ns", months, days, nanos);
  }
  return "<interval>";
}

}  // namespace

std::string value_text(const ArrayData& array, int64_t i) {
  // The Null type skips the validity check and is answered by its own case in the switch.
  if (array.type->id() != TypeId::Null && array.is_null(i)) return "NULL";
  const auto& type = *array.type;
  switch (type.id()) {
    case TypeId::Null: return "NULL";
    case TypeId::Bool: return array.bool_value(i) ? "true" : "false";
    case TypeId::Int8: return std::to_string(array.value<int8_t>(i));
    case TypeId::Int16: return std::to_string(array.value<int16_t>(i));
    case TypeId::Int32: return std::to_string(array.value<int32_t>(i));
    case TypeId::Int64: return std::to_string(array.value<int64_t>(i));
    case TypeId::UInt8: return std::to_string(array.value<uint8_t>(i));
    case TypeId::UInt16: return std::to_string(array.value<uint16_t>(i));
    case TypeId::UInt32: return std::to_string(array.value<uint32_t>(i));
    case TypeId::UInt64: return std::to_string(array.value<uint64_t>(i));
    case TypeId::Float32: return fmt::format("{}", array.value<float>(i));
    case TypeId::Float64: return fmt::format("{}", array.value<double>(i));
    case TypeId::Decimal64:
      // Decimals are read as raw 64-bit words, 1, 2 or 4 per value, so slot i of a Decimal128
      // starts at word 2*i. The type's scale places the decimal point.
      return decimal_text(array.values<uint64_t>() + i, 1, type.scale());
    case TypeId::Decimal128:
      return decimal_text(array.values<uint64_t>() + 2 * i, 2, type.scale());
    case TypeId::Decimal256:
      return decimal_text(array.values<uint64_t>() + 4 * i, 4, type.scale());
    case TypeId::Date32: return date_text(array.value<int32_t>(i));
    // Date64 holds milliseconds, and 86400000 of them make one day.
    case TypeId::Date64: return date_text(array.value<int64_t>(i) / 86400000);
    case TypeId::Time32: return time_of_day_text(array.value<int32_t>(i), type.unit());
    case TypeId::Time64: return time_of_day_text(array.value<int64_t>(i), type.unit());
    case TypeId::Timestamp:
      return timestamp_text(array.value<int64_t>(i), type.unit(), type.timezone());
    case TypeId::Duration:
      // A duration prints its raw count followed by the unit's name, with no conversion.
      return fmt::format("{}{}", array.value<int64_t>(i),
                         columnar::time_unit_name(type.unit()));
    case TypeId::Interval: return interval_text(array, i);
    case TypeId::Utf8:
    case TypeId::LargeUtf8: return std::string(array.string_value(i));
    case TypeId::Binary:
    case TypeId::LargeBinary: return hex_text(array.string_value(i));
    case TypeId::List:
    case TypeId::LargeList:
    case TypeId::FixedSizeList: return list_text(array, i);
    case TypeId::Map: return map_text(array, i);
    case TypeId::Struct: return struct_text(array, i);
    // Any other type prints as its type text in angle brackets instead of a value.
    default: return std::string("<") + type.to_string() + ">";
  }
}

}  // namespace examples
