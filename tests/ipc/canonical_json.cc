/*
 * Renders a schema and its record batches as one JSON text in a fixed form, so that two decoders'
 * results can be compared as plain strings. stream_document drives the work: each field goes
 * through field_text and type_text as a short type string, and each row of each column goes
 * through append_value, which recurses into list, map, struct, union and dictionary children.
 * Integer, decimal and floating values are emitted as quoted strings, floats formatted by
 * js_number, binary data as lowercase hex and text through append_json_string. Every function
 * appends to or returns a string and keeps no state between calls.
 */
#include "tests/ipc/canonical_json.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>

namespace ipc_test {
namespace {

using columnar::ArrayData;
using columnar::DataType;
using columnar::TypeId;

void append_json_string(std::string& out, std::string_view s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof(buf), "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// A double as JavaScript's Number#toString prints it.
std::string js_number(double x) {
  // Non-finite values and zeros get fixed text before formatting; a negative zero keeps its sign
  // as "-0".
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "Infinity" : "-Infinity";
  if (x == 0) return std::signbit(x) ? "-0" : "0";
  char buf[64];
  // Scientific form without a precision gives the shortest digits that read back as the same
  // double: 1234.5 becomes "1.2345e+03".
  auto end = std::to_chars(buf, buf + sizeof(buf), x, std::chars_format::scientific).ptr;
  std::string_view sci(buf, static_cast<size_t>(end - buf));
  std::string sign;
  if (sci.front() == '-') {
    sign = "-";
    sci.remove_prefix(1);
  }
  // The sign is split off above; here the significant digits are collected without the point,
  // "12345" for 1234.5.
  const size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  // n is where the decimal point falls, counted from the first digit: the exponent plus one, so 4
  // for 1234.5; stoi accepts the explicit '+'.
  const int n = std::stoi(std::string(sci.substr(e + 1))) + 1;  // point after n digits
  const int k = static_cast<int>(digits.size());
  std::string out;
  // Whole numbers below 1e21 are padded with zeros: 100 has digits "1", n = 3, k = 1, giving
  // "100".
  if (k <= n && n <= 21) {
    out = digits + std::string(static_cast<size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out = digits.substr(0, static_cast<size_t>(n)) + "." +
          digits.substr(static_cast<size_t>(n));
  } else if (-6 < n && n <= 0) {
    out = std::string("0.").append(static_cast<size_t>(-n), '0') + digits;
  } else {
    out = digits.substr(0, 1);
    if (k > 1) out.append(".").append(digits, 1);
    out += "e";
    out += n - 1 >= 0 ? '+' : '-';
    out += std::to_string(std::abs(n - 1));
  }
  return sign + out;
}

// Decodes an IEEE 754 half: 1 sign bit, 5 exponent bits with bias 15, 10 fraction bits. For 0x3C00
// the exponent is 15 and the fraction 0, giving 1024 * 2^(15-25) = 1.0.
double half_to_double(uint16_t bits) {
  const int sign = bits & 0x8000 ? -1 : 1;
  const int exp = (bits >> 10) & 0x1f;
  const int frac = bits & 0x3ff;
  // Exponent 0 is zero or subnormal, fraction * 2^-24; the sign makes 0x8000 come out as -0.0.
  if (exp == 0) return sign * std::ldexp(frac, -24);
  // Exponent 31 is infinity when the fraction is 0, otherwise NaN.
  if (exp == 31) return frac ? NAN : sign * INFINITY;
  // The 1024 is the implicit leading bit of a normal value.
  return sign * std::ldexp(1024 + frac, exp - 25);
}

// Decimal text of a little-endian two's complement integer of `words` 64-bit words.
std::string wide_int_text(const uint8_t* bytes, int words) {
  // The words are copied out so the division below can change them in place; `bytes` must hold
  // words * 8 readable bytes.
  std::vector<uint64_t> w(static_cast<size_t>(words));
  std::memcpy(w.data(), bytes, static_cast<size_t>(words) * 8);
  // The top bit of the last, most significant word is the sign.
  const bool negative = w.back() >> 63;
  if (negative) {  // two's complement negation
    // Inverts every word and adds 1 from the low word upward; the carry moves on only while a word
    // wraps to 0. The most negative value maps to itself, and its unsigned reading is still the
    // right magnitude.
    unsigned carry = 1;
    for (auto& x : w) {
      x = ~x + carry;
      carry = carry && x == 0;
    }
  }
  std::string digits;
  auto is_zero = [&] {
    for (uint64_t x : w)
      if (x) return false;
    return true;
  };
  // Long division by 10 from the most significant word down, carrying each remainder into the next
  // word through a 128-bit value; each pass yields one decimal digit from the low end, and the
  // do-while still emits "0" for zero.
  do {
    unsigned __int128 rem = 0;
    for (int i = words - 1; i >= 0; --i) {
      unsigned __int128 cur = (rem << 64) | w[static_cast<size_t>(i)];
      w[static_cast<size_t>(i)] = static_cast<uint64_t>(cur / 10);
      rem = cur % 10;
    }
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(rem)));
  } while (!is_zero());
  return negative ? "-" + digits : digits;
}

// Two lowercase hex digits per byte: bytes 0x0a 0xff give "0aff", and an empty input gives an
// empty string.
std::string hex(std::string_view bytes) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Reads one value from the values buffer, buffers[1], at element offset + i of `width` bytes plus
// `at`; memcpy keeps unaligned reads defined. MonthDayNano, for example, uses width 16 with fields
// at 0, 4 and 8.
template <class T>
T load(const ArrayData& a, int64_t i, int64_t width = sizeof(T), int64_t at = 0) {
  T v;
  std::memcpy(&v, a.buffers[1]->data() + (a.offset + i) * width + at, sizeof(T));
  return v;
}

// Maps the enum's integer values 0..3 to s, ms, us and ns by index.
const char* unit_text(columnar::TimeUnit u) {
  static const char* kNames[] = {"s", "ms", "us", "ns"};
  return kNames[static_cast<int>(u)];
}

void append_value(std::string& out, const ArrayData& a, int64_t i);

// All numeric output goes through here, so numbers appear as JSON strings, never as JSON numbers.
void append_quoted(std::string& out, const std::string& s) { append_json_string(out, s); }

// Picks the storage width from the type id; Int64, Date64, Time64, Timestamp and Duration all fall
// to the int64 default.
void append_integer(std::string& out, const ArrayData& a, int64_t i) {
  switch (a.type->id()) {
    case TypeId::Int8:
      return append_quoted(out, std::to_string(load<int8_t>(a, i)));
    case TypeId::Int16:
      return append_quoted(out, std::to_string(load<int16_t>(a, i)));
    case TypeId::Int32:
    case TypeId::Date32:
    case TypeId::Time32:
      return append_quoted(out, std::to_string(load<int32_t>(a, i)));
    case TypeId::UInt8:
      return append_quoted(out, std::to_string(load<uint8_t>(a, i)));
    case TypeId::UInt16:
      return append_quoted(out, std::to_string(load<uint16_t>(a, i)));
    case TypeId::UInt32:
      return append_quoted(out, std::to_string(load<uint32_t>(a, i)));
    case TypeId::UInt64:
      return append_quoted(out, std::to_string(load<uint64_t>(a, i)));
    default:
      return append_quoted(out, std::to_string(load<int64_t>(a, i)));
  }
}

void append_value(std::string& out, const ArrayData& a, int64_t i) {
  const DataType& t = *a.type;
  // Union arrays are not null-checked at their own level; a union slot prints whatever the child
  // it selects holds, null included.
  if (t.id() != TypeId::SparseUnion && t.id() != TypeId::DenseUnion && a.is_null(i)) {
    out += "null";
    return;
  }
  switch (t.id()) {
    case TypeId::Null:
      out += "null";
      return;
    case TypeId::Bool:
      out += a.bool_value(i) ? "true" : "false";
      return;
    case TypeId::Int8:
    case TypeId::Int16:
    case TypeId::Int32:
    case TypeId::Int64:
    case TypeId::UInt8:
    case TypeId::UInt16:
    case TypeId::UInt32:
    case TypeId::UInt64:
    case TypeId::Date32:
    case TypeId::Date64:
    case TypeId::Time32:
    case TypeId::Time64:
    case TypeId::Timestamp:
    case TypeId::Duration:
      return append_integer(out, a, i);
    case TypeId::Float16:
      return append_quoted(out, js_number(half_to_double(load<uint16_t>(a, i))));
    case TypeId::Float32:
      return append_quoted(out, js_number(load<float>(a, i)));
    case TypeId::Float64:
      return append_quoted(out, js_number(load<double>(a, i)));
    case TypeId::Decimal32:
      return append_quoted(out, std::to_string(load<int32_t>(a, i)));
    case TypeId::Decimal64:
      return append_quoted(out, std::to_string(load<int64_t>(a, i)));
    case TypeId::Decimal128:
    case TypeId::Decimal256: {
      // Decimal128 and Decimal256 are 2 or 4 little-endian words; the unscaled integer is printed,
      // with no decimal point.
      const int words = t.bit_width() / 64;
      return append_quoted(
          out, wide_int_text(a.buffers[1]->data() + (a.offset + i) * words * 8, words));
    }
    case TypeId::Interval:
      // DayTime prints two int32 from 8-byte elements, MonthDayNano two int32 and an int64 from
      // 16-byte elements, joined by commas.
      switch (t.interval_unit()) {
        case columnar::IntervalUnit::YearMonth:
          return append_quoted(out, std::to_string(load<int32_t>(a, i)));
        case columnar::IntervalUnit::DayTime:
          return append_quoted(out, std::to_string(load<int32_t>(a, i, 8)) + "," +
                                        std::to_string(load<int32_t>(a, i, 8, 4)));
        case columnar::IntervalUnit::MonthDayNano:
          return append_quoted(out, std::to_string(load<int32_t>(a, i, 16)) + "," +
                                        std::to_string(load<int32_t>(a, i, 16, 4)) + "," +
                                        std::to_string(load<int64_t>(a, i, 16, 8)));
      }
      return;
    case TypeId::Utf8:
    case TypeId::LargeUtf8:
      return append_json_string(out, a.string_value(i));
    case TypeId::Binary:
    case TypeId::LargeBinary:
      return append_quoted(out, hex(a.string_value(i)));
    case TypeId::FixedSizeBinary: {
      // Each value is the w bytes at (offset + i) * w in the data buffer, printed as hex.
      const int64_t w = t.byte_width();
      return append_quoted(out, hex({reinterpret_cast<const char*>(a.buffers[1]->data()) +
                                         (a.offset + i) * w,
                                     static_cast<size_t>(w)}));
    }
    case TypeId::List:
    case TypeId::LargeList:
    case TypeId::FixedSizeList:
    case TypeId::Map: {
      // list_range gives the child positions of entry i. For a map the child is a struct of key
      // and value arrays, read at child.offset + k since the struct's offset is not part of k, and
      // each entry is printed as a two-element array.
      const auto [begin, end] = a.list_range(i);
      const ArrayData& child = *a.children[0];
      out += '[';
      for (int64_t k = begin; k < end; ++k) {
        if (k > begin) out += ',';
        if (t.id() == TypeId::Map) {
          out += '[';
          append_value(out, *child.children[0], child.offset + k);
          out += ',';
          append_value(out, *child.children[1], child.offset + k);
          out += ']';
        } else {
          append_value(out, child, k);
        }
      }
      out += ']';
      return;
    }
    case TypeId::Struct: {
      out += '{';
      // Children are read at the parent's position a.offset + i, and fields keep schema order with
      // their names as keys.
      for (int c = 0; c < t.num_children(); ++c) {
        if (c) out += ',';
        append_json_string(out, t.child(c)->name());
        out += ':';
        append_value(out, *a.children[static_cast<size_t>(c)], a.offset + i);
      }
      out += '}';
      return;
    }
    case TypeId::SparseUnion:
    case TypeId::DenseUnion: {
      // The type code selects the child whose type_codes entry matches; a dense union takes the
      // child position from buffer 1, a sparse one uses the row's own position. The output is
      // ["code",value].
      const int8_t code = a.values<int8_t>(0)[i];
      size_t c = 0;
      while (c < t.type_codes().size() && t.type_codes()[c] != code) ++c;
      const int64_t k =
          t.id() == TypeId::DenseUnion ? a.values<int32_t>(1)[i] : a.offset + i;
      out += '[';
      append_quoted(out, std::to_string(code));
      out += ',';
      append_value(out, *a.children[c], k);
      out += ']';
      return;
    }
    case TypeId::Dictionary: {
      // The index width follows the index type, with UInt64 and Int64 sharing the int64 default;
      // the index then selects a row of the dictionary array.
      int64_t index = 0;
      switch (t.index_type()->id()) {
        case TypeId::Int8:
          index = load<int8_t>(a, i);
          break;
        case TypeId::Int16:
          index = load<int16_t>(a, i);
          break;
        case TypeId::Int32:
          index = load<int32_t>(a, i);
          break;
        case TypeId::UInt8:
          index = load<uint8_t>(a, i);
          break;
        case TypeId::UInt16:
          index = load<uint16_t>(a, i);
          break;
        case TypeId::UInt32:
          index = load<uint32_t>(a, i);
          break;
        default:
          index = load<int64_t>(a, i);
          break;
      }
      return append_value(out, *a.dictionary, index);
    }
    default:
      // A type with no case here prints a placeholder string, so the document is still built and
      // shows where the value was.
      out += "\"<unsupported>\"";
  }
}

// field_text of each field, comma-separated, in order.
std::string fields_text(const std::vector<columnar::FieldPtr>& fields) {
  std::string out;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ',';
    out += field_text(*fields[i]);
  }
  return out;
}

}  // namespace

// Short type names such as "decimal128(10,2)", "timestamp[ms]", "fixed_size_binary(3)" or
// "dictionary<int8,utf8>"; nested types embed each child's field_text.
std::string type_text(const DataType& t) {
  switch (t.id()) {
    case TypeId::Null:
      return "null";
    case TypeId::Bool:
      return "bool";
    case TypeId::Float16:
      return "float16";
    case TypeId::Float32:
      return "float32";
    case TypeId::Float64:
      return "float64";
    case TypeId::Decimal32:
    case TypeId::Decimal64:
    case TypeId::Decimal128:
    case TypeId::Decimal256:
      return "decimal" + std::to_string(t.bit_width()) + "(" +
             std::to_string(t.precision()) + "," + std::to_string(t.scale()) + ")";
    case TypeId::Date32:
      return "date32";
    case TypeId::Date64:
      return "date64";
    case TypeId::Time32:
      return std::string("time32[") + unit_text(t.unit()) + "]";
    case TypeId::Time64:
      return std::string("time64[") + unit_text(t.unit()) + "]";
    case TypeId::Timestamp:
      return std::string("timestamp[") + unit_text(t.unit()) +
             (t.timezone().empty() ? "" : "," + t.timezone()) + "]";
    case TypeId::Duration:
      return std::string("duration[") + unit_text(t.unit()) + "]";
    case TypeId::Interval: {
      static const char* kUnits[] = {"ym", "dt", "mdn"};
      return std::string("interval[") + kUnits[static_cast<int>(t.interval_unit())] + "]";
    }
    case TypeId::Utf8:
      return "utf8";
    case TypeId::LargeUtf8:
      return "large_utf8";
    case TypeId::Binary:
      return "binary";
    case TypeId::LargeBinary:
      return "large_binary";
    case TypeId::FixedSizeBinary:
      return "fixed_size_binary(" + std::to_string(t.byte_width()) + ")";
    case TypeId::List:
      return "list<" + field_text(*t.child(0)) + ">";
    case TypeId::LargeList:
      return "large_list<" + field_text(*t.child(0)) + ">";
    case TypeId::FixedSizeList:
      return "fixed_size_list(" + std::to_string(t.list_size()) + ")<" +
             field_text(*t.child(0)) + ">";
    case TypeId::Struct:
      return "struct<" + fields_text(t.children()) + ">";
    case TypeId::Map:
      return std::string("map") + (t.keys_sorted() ? "[sorted]" : "") + "<" +
             field_text(*t.child(0)) + ">";
    case TypeId::SparseUnion:
    case TypeId::DenseUnion: {
      std::string out = t.id() == TypeId::DenseUnion ? "dense_union<" : "sparse_union<";
      for (int c = 0; c < t.num_children(); ++c) {
        if (c) out += ',';
        out += std::to_string(t.type_codes()[static_cast<size_t>(c)]) + "=" +
               field_text(*t.child(c));
      }
      return out + ">";
    }
    case TypeId::Dictionary:
      return "dictionary<" + type_text(*t.index_type()) + "," +
             type_text(*t.value_type()) + (t.ordered() ? ",ordered" : "") + ">";
    default:
      break;
  }
  // Integer types have no case above and are named here from signedness and width, such as "int32"
  // or "uint8".
  if (t.is_integer()) {
    return (t.is_signed_integer() ? "int" : "uint") + std::to_string(t.bit_width());
  }
  // Anything else falls back to the type's own to_string inside a marker.
  return "<unsupported " + t.to_string() + ">";
}

// Name, colon and type, plus " not null" for a non-nullable field: "x:int64 not null".
std::string field_text(const columnar::Field& f) {
  return f.name() + ":" + type_text(*f.type()) + (f.nullable() ? "" : " not null");
}

// Each schema field appears as the JSON string of its field_text; each batch gives its row count
// and one array of row values per column, row 0 first.
std::string stream_document(const columnar::Schema& schema,
                            const std::vector<columnar::RecordBatch>& batches) {
  std::string out = "{\"schema\":[";
  for (int i = 0; i < schema.num_fields(); ++i) {
    if (i) out += ',';
    append_json_string(out, field_text(*schema.field(i)));
  }
  out += "],\"batches\":[";
  for (size_t b = 0; b < batches.size(); ++b) {
    if (b) out += ',';
    const columnar::RecordBatch& batch = batches[b];
    out += "{\"length\":" + std::to_string(batch.num_rows()) + ",\"columns\":[";
    for (int c = 0; c < batch.num_columns(); ++c) {
      if (c) out += ',';
      out += '[';
      for (int64_t r = 0; r < batch.num_rows(); ++r) {
        if (r) out += ',';
        append_value(out, *batch.column(c), r);
      }
      out += ']';
    }
    out += "]}";
  }
  return out + "]}";
}

}  // namespace ipc_test
