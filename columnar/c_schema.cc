// ArrowSchema export and import.
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "columnar/c_data.h"

namespace columnar {
namespace {

// Nesting deeper than this in foreign input is refused rather than recursed into.
constexpr int kMaxDepth = 64;

// The table built from these pairs is searched in both directions: by id in format_of and by exact
// format text in type_of_node.
struct SimpleFormat {
  TypeId id;
  const char* format;
};

// Types whose format has no parameters.
constexpr SimpleFormat kSimpleFormats[] = {
    {TypeId::Null, "n"},
    {TypeId::Bool, "b"},
    {TypeId::Int8, "c"},
    {TypeId::UInt8, "C"},
    {TypeId::Int16, "s"},
    {TypeId::UInt16, "S"},
    {TypeId::Int32, "i"},
    {TypeId::UInt32, "I"},
    {TypeId::Int64, "l"},
    {TypeId::UInt64, "L"},
    {TypeId::Float16, "e"},
    {TypeId::Float32, "f"},
    {TypeId::Float64, "g"},
    {TypeId::Binary, "z"},
    {TypeId::LargeBinary, "Z"},
    {TypeId::Utf8, "u"},
    {TypeId::LargeUtf8, "U"},
    {TypeId::BinaryView, "vz"},
    {TypeId::Utf8View, "vu"},
    {TypeId::Date32, "tdD"},
    {TypeId::Date64, "tdm"},
    {TypeId::List, "+l"},
    {TypeId::LargeList, "+L"},
    {TypeId::ListView, "+vl"},
    {TypeId::LargeListView, "+vL"},
    {TypeId::Struct, "+s"},
    {TypeId::Map, "+m"},
    {TypeId::RunEndEncoded, "+r"},
};

// A letter's position equals the TimeUnit value; unit_of and format_of cast between the two, so
// the order must match the enum. The interval letters follow the same rule with IntervalUnit.
constexpr char kUnitLetters[] = {'s', 'm', 'u', 'n'};
constexpr char kIntervalLetters[] = {'M', 'D', 'n'};

// Joins the codes with commas. Example: {0,1} gives "0,1"; no codes give an empty string.
std::string type_codes_text(const DataType& type) {
  std::string text;
  for (size_t i = 0; i < type.type_codes().size(); ++i) {
    if (i > 0) text += ",";
    text += std::to_string(type.type_codes()[i]);
  }
  return text;
}

// The exported schema and everything its pointers refer to.
struct SchemaPrivate {
  // The C structure points at these strings' contents, so they must not change after export.
  std::string format;
  std::string name;
  std::string metadata;
  std::vector<ArrowSchema> children;
  std::vector<ArrowSchema*> child_pointers;
  ArrowSchema dictionary;
};

// The dictionary is reached through schema->dictionary, which points into the private data or is
// null.
void release_schema(ArrowSchema* schema) {
  if (schema == nullptr || schema->release == nullptr) return;
  auto* priv = static_cast<SchemaPrivate*>(schema->private_data);
  for (auto& child : priv->children) {
    if (child.release != nullptr) child.release(&child);
  }
  if (schema->dictionary != nullptr && schema->dictionary->release != nullptr) {
    schema->dictionary->release(schema->dictionary);
  }
  delete priv;
  schema->release = nullptr;
}

Status export_node(const DataType& type, const std::string& name, bool nullable,
                   const KeyValueMetadata* metadata, ArrowSchema* out);

// Each child's release is cleared first, so a failure part-way leaves only the exported children
// to be released.
Status export_children(const std::vector<FieldPtr>& fields, SchemaPrivate& priv) {
  priv.children.resize(fields.size());
  for (auto& child : priv.children) child.release = nullptr;
  for (size_t i = 0; i < fields.size(); ++i) {
    const Field& f = *fields[i];
    UTIL_TRY(export_node(*f.type(), f.name(), f.nullable(), f.metadata().get(),
                         &priv.children[i]));
  }
  for (auto& child : priv.children) priv.child_pointers.push_back(&child);
  return {};
}

// A dictionary type is exported with its index type's format, flags and children, and its value
// type goes under `dictionary`. Nothing is written to `out` on failure.
Status export_node(const DataType& type, const std::string& name, bool nullable,
                   const KeyValueMetadata* metadata, ArrowSchema* out) {
  auto priv = std::make_unique<SchemaPrivate>();
  priv->dictionary.release = nullptr;
  UTIL_ASSIGN_OR_RETURN(priv->format, format_of(type));
  priv->name = name;
  // No metadata, or empty metadata, later becomes a null pointer.
  if (metadata != nullptr && !metadata->empty())
    priv->metadata = encode_metadata(*metadata);

  int64_t flags = nullable ? ARROW_FLAG_NULLABLE : 0;
  const DataType* node = &type;
  if (type.id() == TypeId::Dictionary) {
    if (type.ordered()) flags |= ARROW_FLAG_DICTIONARY_ORDERED;
    UTIL_TRY(export_node(*type.value_type(), "", true, nullptr, &priv->dictionary));
    node = type.index_type().get();
  }
  if (node->id() == TypeId::Map && node->keys_sorted())
    flags |= ARROW_FLAG_MAP_KEYS_SORTED;
  // The private data is freed by unique_ptr without release_schema, so the exported children and
  // dictionary are released here.
  Status children = export_children(node->children(), *priv);
  if (!children.ok()) {
    for (auto& child : priv->children) {
      if (child.release != nullptr) child.release(&child);
    }
    if (priv->dictionary.release != nullptr) priv->dictionary.release(&priv->dictionary);
    return children;
  }

  out->format = priv->format.c_str();
  out->name = priv->name.c_str();
  out->metadata = priv->metadata.empty() ? nullptr : priv->metadata.data();
  out->flags = flags;
  out->n_children = static_cast<int64_t>(priv->children.size());
  out->children = priv->child_pointers.empty() ? nullptr : priv->child_pointers.data();
  out->dictionary = type.id() == TypeId::Dictionary ? &priv->dictionary : nullptr;
  out->release = release_schema;
  out->private_data = priv.release();
  return {};
}

// --- Import ----------------------------------------------------------------------

// Releases the schema when the import scope ends.
struct ReleaseGuard {
  // Releases the schema however import_field returns; import_node itself only reads it.
  ArrowSchema* schema;
  ~ReleaseGuard() {
    if (schema->release != nullptr) schema->release(schema);
  }
};

util::Err<Error> bad_format(std::string_view format, const std::string& why) {
  return invalid("invalid ArrowSchema format '" + std::string(format) + "': " + why);
}

// Parses a decimal integer that must take the whole text.
Result<int64_t> parse_int(std::string_view text, std::string_view format) {
  // Accepts an optional leading '-' followed only by digits, with a magnitude bounded by int32
  // max. Example: "-12" gives −12; "2147483648", "-" and "1a" are errors.
  if (text.empty()) return bad_format(format, "missing number");
  int64_t value = 0;
  size_t i = 0;
  const bool negative = text[0] == '-';
  if (negative) i = 1;
  if (i == text.size()) return bad_format(format, "missing number");
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return bad_format(format, "bad number");
    if (value > (std::numeric_limits<int32_t>::max() - (text[i] - '0')) / 10) {
      return bad_format(format, "number out of range");
    }
    value = value * 10 + (text[i] - '0');
  }
  return negative ? -value : value;
}

// Always returns at least one part and keeps empty pieces. Example: "a,,b" gives {"a","","b"}, and
// "" gives {""}.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

Result<FieldPtr> import_node(const ArrowSchema* schema, int depth);

Result<std::vector<FieldPtr>> import_children(const ArrowSchema* schema, int depth) {
  // A negative count, or a positive count with no array, is refused before anything is indexed.
  if (schema->n_children < 0 || (schema->n_children > 0 && schema->children == nullptr)) {
    return invalid("invalid ArrowSchema: bad children");
  }
  std::vector<FieldPtr> children;
  for (int64_t i = 0; i < schema->n_children; ++i) {
    if (schema->children[i] == nullptr) return invalid("invalid ArrowSchema: null child");
    UTIL_ASSIGN_OR_RETURN(auto child, import_node(schema->children[i], depth + 1));
    children.push_back(std::move(child));
  }
  return children;
}

Result<TimeUnit> unit_of(char letter, std::string_view format) {
  for (int i = 0; i < 4; ++i) {
    if (kUnitLetters[i] == letter) return static_cast<TimeUnit>(i);
  }
  return bad_format(format, "unknown time unit");
}

// Splits the text after "d:". The width defaults to 128. Example: "d:38,10" gives
// decimal128(38,10), and "d:9,2,32" gives decimal32(9,2).
Result<TypePtr> decimal_from(std::string_view format) {
  // d:P,S or d:P,S,W with W one of 32, 64, 128, 256.
  auto parts = split(format.substr(2), ',');
  if (parts.size() < 2 || parts.size() > 3) return bad_format(format, "bad decimal");
  UTIL_ASSIGN_OR_RETURN(int64_t precision, parse_int(parts[0], format));
  UTIL_ASSIGN_OR_RETURN(int64_t scale, parse_int(parts[1], format));
  int64_t width = 128;
  if (parts.size() == 3) {
    UTIL_ASSIGN_OR_RETURN(width, parse_int(parts[2], format));
  }
  // These casts keep the value because parse_int bounds the magnitude to int32.
  const auto p = static_cast<int32_t>(precision);
  const auto s = static_cast<int32_t>(scale);
  switch (width) {
    case 32:
      return decimal32(p, s);
    case 64:
      return decimal64(p, s);
    case 128:
      return decimal128(p, s);
    case 256:
      return decimal256(p, s);
    default:
      return bad_format(format, "bad decimal width");
  }
}

// The codes follow the four-character prefix, each in 0..127, and there must be one per child.
// "+ud:" with no children yields a union with no codes.
Result<TypePtr> union_from(std::string_view format, std::vector<FieldPtr> children) {
  std::vector<int8_t> codes;
  if (format.size() > 4) {
    for (auto part : split(format.substr(4), ',')) {
      UTIL_ASSIGN_OR_RETURN(int64_t code, parse_int(part, format));
      if (code < 0 || code > 127) return bad_format(format, "type code out of range");
      codes.push_back(static_cast<int8_t>(code));
    }
  }
  if (codes.size() != children.size()) {
    return bad_format(format, "type codes do not match the children");
  }
  // The third character, 'd' or 's', chooses dense or sparse.
  return format[2] == 'd' ? dense_union(std::move(children), std::move(codes))
                          : sparse_union(std::move(children), std::move(codes));
}

// Prefixes are tried in order: decimal, fixed-size binary, fixed-size list, union, then temporal
// formats starting with 't'.
Result<TypePtr> parameterized_type(std::string_view format, const ArrowSchema* schema,
                                   std::vector<FieldPtr> children) {
  auto expect_children = [&](size_t n) -> Status {
    if (children.size() != n) {
      return bad_format(format, "expects " + std::to_string(n) + " children, has " +
                                    std::to_string(children.size()));
    }
    return {};
  };
  if (format.starts_with("d:")) return decimal_from(format);
  if (format.starts_with("w:")) {
    UTIL_ASSIGN_OR_RETURN(int64_t width, parse_int(format.substr(2), format));
    if (width < 0) return bad_format(format, "negative width");
    return fixed_size_binary(static_cast<int32_t>(width));
  }
  if (format.starts_with("+w:")) {
    UTIL_TRY(expect_children(1));
    UTIL_ASSIGN_OR_RETURN(int64_t size, parse_int(format.substr(3), format));
    if (size < 0) return bad_format(format, "negative list size");
    return fixed_size_list(children[0], static_cast<int32_t>(size));
  }
  if (format.starts_with("+ud:") || format.starts_with("+us:")) {
    return union_from(format, std::move(children));
  }
  if (format.size() >= 3 && format[0] == 't') {
    const char kind = format[1];
    if (kind == 't' && format.size() == 3) {
      UTIL_ASSIGN_OR_RETURN(TimeUnit unit, unit_of(format[2], format));
      // Seconds and milliseconds give time32; the finer units give time64. This relies on the enum
      // order s, m, u, n.
      return unit <= TimeUnit::Milli ? time32(unit) : time64(unit);
    }
    if (kind == 'D' && format.size() == 3) {
      UTIL_ASSIGN_OR_RETURN(TimeUnit unit, unit_of(format[2], format));
      return duration(unit);
    }
    // An unknown interval letter falls through to "unknown format".
    if (kind == 'i' && format.size() == 3) {
      for (int i = 0; i < 3; ++i) {
        if (kIntervalLetters[i] == format[2])
          return interval(static_cast<IntervalUnit>(i));
      }
    }
    if (kind == 's' && format.size() >= 4 && format[3] == ':') {
      UTIL_ASSIGN_OR_RETURN(TimeUnit unit, unit_of(format[2], format));
      // The timezone is everything after ':', possibly empty.
      return timestamp(unit, std::string(format.substr(4)));
    }
  }
  (void)schema;
  return bad_format(format, "unknown format");
}

// An exact match in the simple table wins, and each kind then checks its child count. Anything
// else is parsed as a parameterized format.
Result<TypePtr> type_of_node(const ArrowSchema* schema, std::vector<FieldPtr> children) {
  if (schema->format == nullptr) return invalid("invalid ArrowSchema: no format");
  const std::string_view format = schema->format;
  for (const auto& simple : kSimpleFormats) {
    if (format != simple.format) continue;
    switch (simple.id) {
      case TypeId::List:
      case TypeId::LargeList:
      case TypeId::ListView:
      case TypeId::LargeListView: {
        if (children.size() != 1) return bad_format(format, "a list needs one child");
        DataType::Params params{.id = simple.id, .children = std::move(children)};
        return std::make_shared<const DataType>(std::move(params));
      }
      case TypeId::Struct:
        return struct_(std::move(children));
      case TypeId::Map: {
        // A map needs exactly one struct child with two fields, such as key and value.
        if (children.size() != 1 || children[0]->type()->id() != TypeId::Struct ||
            children[0]->type()->num_children() != 2) {
          return bad_format(format, "a map needs one struct child of two fields");
        }
        return map_of_entries(children[0],
                              (schema->flags & ARROW_FLAG_MAP_KEYS_SORTED) != 0);
      }
      case TypeId::RunEndEncoded: {
        if (children.size() != 2)
          return bad_format(format, "run-end encoded needs two children");
        DataType::Params params{.id = simple.id, .children = std::move(children)};
        return std::make_shared<const DataType>(std::move(params));
      }
      default:
        if (!children.empty()) return bad_format(format, "unexpected children");
        return std::make_shared<const DataType>(DataType::Params{.id = simple.id});
    }
  }
  return parameterized_type(format, schema, std::move(children));
}

// Children are imported before the type, because the type is built from them. With a dictionary,
// the node's own format gives the index type, which must be an integer.
Result<FieldPtr> import_node(const ArrowSchema* schema, int depth) {
  if (depth > kMaxDepth) return invalid("invalid ArrowSchema: nested too deeply");
  if (schema->release == nullptr) return invalid("invalid ArrowSchema: already released");
  UTIL_ASSIGN_OR_RETURN(auto children, import_children(schema, depth));
  UTIL_ASSIGN_OR_RETURN(TypePtr type, type_of_node(schema, std::move(children)));
  if (schema->dictionary != nullptr) {
    if (!type->is_integer())
      return invalid("invalid ArrowSchema: dictionary index type " + type->to_string());
    UTIL_ASSIGN_OR_RETURN(auto values, import_node(schema->dictionary, depth + 1));
    type = dictionary(type, values->type(),
                      (schema->flags & ARROW_FLAG_DICTIONARY_ORDERED) != 0);
  }
  UTIL_ASSIGN_OR_RETURN(auto metadata, decode_metadata(schema->metadata));
  // A null name becomes an empty name.
  return field(schema->name ? schema->name : "", std::move(type),
               (schema->flags & ARROW_FLAG_NULLABLE) != 0, std::move(metadata));
}

}  // namespace

// Looks in the simple table first, then builds the parameterized text. Example: a dictionary with
// int32 indices gives "i".
Result<std::string> format_of(const DataType& type) {
  for (const auto& simple : kSimpleFormats) {
    if (simple.id == type.id()) return std::string(simple.format);
  }
  const auto unit = kUnitLetters[static_cast<int>(type.unit())];
  switch (type.id()) {
    case TypeId::Decimal32:
    case TypeId::Decimal64:
    case TypeId::Decimal128:
    case TypeId::Decimal256: {
      std::string text =
          "d:" + std::to_string(type.precision()) + "," + std::to_string(type.scale());
      // 128 is the default width and is omitted. Example: decimal256(76,5) gives "d:76,5,256".
      if (type.id() != TypeId::Decimal128) text += "," + std::to_string(type.bit_width());
      return text;
    }
    case TypeId::FixedSizeBinary:
      return "w:" + std::to_string(type.byte_width());
    case TypeId::FixedSizeList:
      return "+w:" + std::to_string(type.list_size());
    case TypeId::Time32:
    case TypeId::Time64:
      return std::string("tt") + unit;
    case TypeId::Duration:
      return std::string("tD") + unit;
    case TypeId::Timestamp:
      return std::string("ts") + unit + ":" + type.timezone();
    case TypeId::Interval:
      return std::string("ti") + kIntervalLetters[static_cast<int>(type.interval_unit())];
    case TypeId::DenseUnion:
      return "+ud:" + type_codes_text(type);
    case TypeId::SparseUnion:
      return "+us:" + type_codes_text(type);
    case TypeId::Dictionary:
      return format_of(*type.index_type());
    default:
      return fail(Error::Code::NotImplemented, "cannot export type " + type.to_string());
  }
}

// Example: one pair ("k","v") gives 4 + 4 + 1 + 4 + 1 = 14 bytes.
std::string encode_metadata(const KeyValueMetadata& metadata) {
  std::string out;
  auto put_int = [&out](int32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
  auto put_text = [&](const std::string& s) {
    put_int(static_cast<int32_t>(s.size()));
    out += s;
  };
  put_int(static_cast<int32_t>(metadata.entries.size()));
  for (const auto& [key, value] : metadata.entries) {
    put_text(key);
    put_text(value);
  }
  return out;
}

// Reads fields in the order encode_metadata writes them. Both a null pointer and a zero count give
// a null MetadataPtr.
Result<MetadataPtr> decode_metadata(const char* encoded) {
  if (encoded == nullptr) return MetadataPtr();
  auto get_int = [&encoded]() {
    int32_t v;
    std::memcpy(&v, encoded, 4);
    encoded += 4;
    return v;
  };
  const int32_t count = get_int();
  if (count < 0) return invalid("invalid ArrowSchema metadata: negative count");
  KeyValueMetadata metadata;
  for (int32_t i = 0; i < count; ++i) {
    std::string pair[2];
    for (auto& text : pair) {
      const int32_t length = get_int();
      if (length < 0) return invalid("invalid ArrowSchema metadata: negative length");
      text.assign(encoded, static_cast<size_t>(length));
      encoded += length;
    }
    metadata.entries.emplace_back(std::move(pair[0]), std::move(pair[1]));
  }
  if (metadata.empty()) return MetadataPtr();
  return std::make_shared<const KeyValueMetadata>(std::move(metadata));
}

// Exports as a nullable node with an empty name and no metadata.
Status export_type(const DataType& type, ArrowSchema* out) {
  return export_node(type, "", true, nullptr, out);
}

Status export_field(const Field& field, ArrowSchema* out) {
  return export_node(*field.type(), field.name(), field.nullable(),
                     field.metadata().get(), out);
}

// Exported as a non-nullable struct that carries the schema's metadata.
Status export_schema(const Schema& schema, ArrowSchema* out) {
  return export_node(*struct_(schema.fields()), "", false, schema.metadata().get(), out);
}

// The field's name, nullability and metadata are dropped.
Result<TypePtr> import_type(ArrowSchema* schema) {
  UTIL_ASSIGN_OR_RETURN(auto f, import_field(schema));
  return f->type();
}

Result<FieldPtr> import_field(ArrowSchema* schema) {
  ReleaseGuard guard{schema};
  return import_node(schema, 0);
}

Result<SchemaPtr> import_schema(ArrowSchema* schema) {
  UTIL_ASSIGN_OR_RETURN(auto f, import_field(schema));
  if (f->type()->id() != TypeId::Struct) {
    return invalid("an imported schema must be a struct, found " +
                   f->type()->to_string());
  }
  // The top-level field's metadata becomes the schema's metadata.
  return columnar::schema(f->type()->children(), f->metadata());
}

}  // namespace columnar
