/*
 * Implements the immutable type, field and schema objects. Factory functions pack their arguments
 * into DataType::Params and share the result through make, and each simple type is built once and
 * reused. Equality is structural and recursive: DataType::equals compares every parameter and,
 * through fields_equal and Field::equals, each child's name, nullability, type and metadata. The
 * pointer-level equals overloads return early on identical pointers, so the cached simple types
 * compare cheaply. to_string renders a type from its id name plus the parameters that id uses,
 * recursing into child fields.
 */
#include "columnar/type.h"

#include <algorithm>

namespace columnar {
namespace {

// Treats a null pointer and an empty entry list alike. If either side is empty, both must be.
// Otherwise entries are compared in order, so {a:1, b:2} and {b:2, a:1} differ.
bool metadata_equal(const MetadataPtr& a, const MetadataPtr& b) {
  const bool a_empty = !a || a->empty();
  const bool b_empty = !b || b->empty();
  if (a_empty || b_empty) return a_empty == b_empty;
  return *a == *b;
}

// The four-iterator std::equal also requires equal lengths, and each pair is compared deeply
// through equals(FieldPtr, FieldPtr).
bool fields_equal(const std::vector<FieldPtr>& a, const std::vector<FieldPtr>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const FieldPtr& x, const FieldPtr& y) { return equals(x, y); });
}

// Every parameterized factory funnels through here; the result is shared and const, so no caller
// modifies a type in place.
TypePtr make(DataType::Params params) {
  return std::make_shared<const DataType>(std::move(params));
}

// Used by the cached simple-type factories; every parameter except the id keeps its default.
TypePtr simple(TypeId id) { return make({.id = id}); }

// Example: n = 3 gives {0, 1, 2}, so child i gets code i.
std::vector<int8_t> default_type_codes(size_t n) {
  std::vector<int8_t> codes(n);
  for (size_t i = 0; i < n; ++i) codes[i] = static_cast<int8_t>(i);
  return codes;
}

TypePtr union_of(TypeId id, std::vector<FieldPtr> fields, std::vector<int8_t> codes) {
  // An empty code list selects the default numbering; a non-empty list is stored as given, without
  // comparing its length to the child count.
  if (codes.empty()) codes = default_type_codes(fields.size());
  return make({.id = id, .children = std::move(fields), .type_codes = std::move(codes)});
}

// Joins each child's "name: type" text with ", ", for example "item: int32, b: utf8 not null"; no
// children give an empty string.
std::string children_to_string(const std::vector<FieldPtr>& children) {
  std::string text;
  for (size_t i = 0; i < children.size(); ++i) {
    if (i > 0) text += ", ";
    text += children[i]->to_string();
  }
  return text;
}

}  // namespace

// These lower-case names start every to_string result and so appear in validation messages too.
std::string_view type_id_name(TypeId id) {
  switch (id) {
    case TypeId::Null:
      return "null";
    case TypeId::Bool:
      return "bool";
    case TypeId::Int8:
      return "int8";
    case TypeId::Int16:
      return "int16";
    case TypeId::Int32:
      return "int32";
    case TypeId::Int64:
      return "int64";
    case TypeId::UInt8:
      return "uint8";
    case TypeId::UInt16:
      return "uint16";
    case TypeId::UInt32:
      return "uint32";
    case TypeId::UInt64:
      return "uint64";
    case TypeId::Float16:
      return "float16";
    case TypeId::Float32:
      return "float32";
    case TypeId::Float64:
      return "float64";
    case TypeId::Decimal32:
      return "decimal32";
    case TypeId::Decimal64:
      return "decimal64";
    case TypeId::Decimal128:
      return "decimal128";
    case TypeId::Decimal256:
      return "decimal256";
    case TypeId::Date32:
      return "date32";
    case TypeId::Date64:
      return "date64";
    case TypeId::Time32:
      return "time32";
    case TypeId::Time64:
      return "time64";
    case TypeId::Timestamp:
      return "timestamp";
    case TypeId::Duration:
      return "duration";
    case TypeId::Interval:
      return "interval";
    case TypeId::Binary:
      return "binary";
    case TypeId::Utf8:
      return "utf8";
    case TypeId::LargeBinary:
      return "large_binary";
    case TypeId::LargeUtf8:
      return "large_utf8";
    case TypeId::BinaryView:
      return "binary_view";
    case TypeId::Utf8View:
      return "utf8_view";
    case TypeId::FixedSizeBinary:
      return "fixed_size_binary";
    case TypeId::List:
      return "list";
    case TypeId::LargeList:
      return "large_list";
    case TypeId::FixedSizeList:
      return "fixed_size_list";
    case TypeId::ListView:
      return "list_view";
    case TypeId::LargeListView:
      return "large_list_view";
    case TypeId::Struct:
      return "struct";
    case TypeId::Map:
      return "map";
    case TypeId::SparseUnion:
      return "sparse_union";
    case TypeId::DenseUnion:
      return "dense_union";
    case TypeId::Dictionary:
      return "dictionary";
    case TypeId::RunEndEncoded:
      return "run_end_encoded";
  }
  // Reached only for a TypeId value outside the enumerators.
  return "unknown";
}

std::string_view time_unit_name(TimeUnit unit) {
  switch (unit) {
    case TimeUnit::Second:
      return "s";
    case TimeUnit::Milli:
      return "ms";
    case TimeUnit::Micro:
      return "us";
    case TimeUnit::Nano:
      return "ns";
  }
  return "?";
}

// Linear scan that returns the first entry with the key, so a duplicated key yields its earlier
// value. The returned view points into entries and stays valid only as long as this metadata
// lives.
std::optional<std::string_view> KeyValueMetadata::find(std::string_view key) const {
  for (const auto& [k, v] : entries) {
    if (k == key) return std::string_view(v);
  }
  return std::nullopt;
}

// --- Field -------------------------------------------------------------------

Field::Field(std::string name, TypePtr type, bool nullable, MetadataPtr metadata)
    : name_(std::move(name)),
      type_(std::move(type)),
      nullable_(nullable),
      metadata_(std::move(metadata)) {}

// Each with_* method builds a new shared Field that reuses the other three members; the receiver
// is unchanged.
FieldPtr Field::with_name(std::string name) const {
  return field(std::move(name), type_, nullable_, metadata_);
}
FieldPtr Field::with_type(TypePtr type) const {
  return field(name_, std::move(type), nullable_, metadata_);
}
FieldPtr Field::with_nullable(bool nullable) const {
  return field(name_, type_, nullable, metadata_);
}
FieldPtr Field::with_metadata(MetadataPtr metadata) const {
  return field(name_, type_, nullable_, std::move(metadata));
}

// Name and nullability are compared first. Type and metadata go through the null-tolerant helpers,
// so two fields that both lack a type compare equal.
bool Field::equals(const Field& other) const {
  return name_ == other.name_ && nullable_ == other.nullable_ &&
         columnar::equals(type_, other.type_) &&
         metadata_equal(metadata_, other.metadata_);
}

// Example: a non-nullable int32 field "id" renders as "id: int32 not null".
std::string Field::to_string() const {
  std::string text = name_ + ": " + (type_ ? type_->to_string() : "<no type>");
  if (!nullable_) text += " not null";
  return text;
}

bool equals(const TypePtr& a, const TypePtr& b) {
  // The same pointer, including both null, is equal without a deeper look; exactly one null is
  // unequal.
  if (a == b) return true;
  if (!a || !b) return false;
  return a->equals(*b);
}

bool equals(const FieldPtr& a, const FieldPtr& b) {
  if (a == b) return true;
  if (!a || !b) return false;
  return a->equals(*b);
}

// --- DataType ----------------------------------------------------------------

bool DataType::is_integer() const {
  // Relies on TypeId placing Int8 through Int64 and then UInt8 through UInt64 contiguously;
  // reordering the enum changes this range test and the two below.
  return id() >= TypeId::Int8 && id() <= TypeId::UInt64;
}

bool DataType::is_signed_integer() const {
  return id() >= TypeId::Int8 && id() <= TypeId::Int64;
}

bool DataType::is_floating() const {
  return id() >= TypeId::Float16 && id() <= TypeId::Float64;
}

// Map counts as list-like because its children hold a single entries field read through list
// offsets.
bool DataType::is_list_like() const {
  switch (id()) {
    case TypeId::List:
    case TypeId::LargeList:
    case TypeId::FixedSizeList:
    case TypeId::ListView:
    case TypeId::LargeListView:
    case TypeId::Map:
      return true;
    default:
      return false;
  }
}

// View and fixed-size binary types are excluded; only the offset-based forms count.
bool DataType::is_binary_like() const {
  return id() == TypeId::Binary || id() == TypeId::Utf8 || id() == TypeId::LargeBinary ||
         id() == TypeId::LargeUtf8;
}

// Variable-length and nested types return 0, which is_fixed_width reads as not fixed, except for
// fixed-size binary.
int64_t DataType::bit_width() const {
  switch (id()) {
    case TypeId::Bool:
      return 1;
    case TypeId::Int8:
    case TypeId::UInt8:
      return 8;
    case TypeId::Int16:
    case TypeId::UInt16:
    case TypeId::Float16:
      return 16;
    case TypeId::Int32:
    case TypeId::UInt32:
    case TypeId::Float32:
    case TypeId::Decimal32:
    case TypeId::Date32:
    case TypeId::Time32:
      return 32;
    case TypeId::Int64:
    case TypeId::UInt64:
    case TypeId::Float64:
    case TypeId::Decimal64:
    case TypeId::Date64:
    case TypeId::Time64:
    case TypeId::Timestamp:
    case TypeId::Duration:
      return 64;
    case TypeId::Decimal128:
      return 128;
    case TypeId::Decimal256:
      return 256;
    case TypeId::Interval:
      // An interval's width follows its unit: 32, 64 or 128 bits.
      switch (interval_unit()) {
        case IntervalUnit::YearMonth:
          return 32;
        case IntervalUnit::DayTime:
          return 64;
        case IntervalUnit::MonthDayNano:
          return 128;
      }
      // Reached only for an interval unit outside the enumerators.
      return 0;
    case TypeId::FixedSizeBinary:
      // Widening to int64 before the multiply keeps a large width from overflowing int32. For
      // example, 300000000 * 8 = 2400000000, which does not fit in int32.
      return int64_t{byte_width()} * 8;
    default:
      return 0;
  }
}

// Compares every parameter, including those the id does not use. Factories leave unused parameters
// at their defaults, so a type built through Params with a stray unused value differs from the
// factory-built one. Index, value and child types recurse.
bool DataType::equals(const DataType& other) const {
  if (this == &other) return true;
  const Params& a = p_;
  const Params& b = other.p_;
  return a.id == b.id && a.precision == b.precision && a.scale == b.scale &&
         a.byte_width == b.byte_width && a.list_size == b.list_size && a.unit == b.unit &&
         a.interval_unit == b.interval_unit && a.timezone == b.timezone &&
         a.keys_sorted == b.keys_sorted && a.type_codes == b.type_codes &&
         a.ordered == b.ordered && columnar::equals(a.index_type, b.index_type) &&
         columnar::equals(a.value_type, b.value_type) &&
         fields_equal(a.children, b.children);
}

// Starts from the id name and appends only the parameters that id uses. For example,
// decimal128(10, 2) gives "decimal128(10, 2)" and a millisecond timestamp with zone UTC gives
// "timestamp[ms, tz=UTC]".
std::string DataType::to_string() const {
  std::string name(type_id_name(id()));
  switch (id()) {
    case TypeId::Decimal32:
    case TypeId::Decimal64:
    case TypeId::Decimal128:
    case TypeId::Decimal256:
      return name + "(" + std::to_string(precision()) + ", " + std::to_string(scale()) +
             ")";
    case TypeId::Time32:
    case TypeId::Time64:
    case TypeId::Duration:
      return name + "[" + std::string(time_unit_name(unit())) + "]";
    case TypeId::Timestamp:
      return name + "[" + std::string(time_unit_name(unit())) +
             (timezone().empty() ? "" : ", tz=" + timezone()) + "]";
    case TypeId::Interval: {
      static constexpr const char* kUnits[] = {"year_month", "day_time",
                                               "month_day_nano"};
      // Indexes by the enum's underlying value, which this array lists in order: YearMonth = 0,
      // DayTime = 1, MonthDayNano = 2.
      return name + "[" + kUnits[static_cast<int>(interval_unit())] + "]";
    }
    case TypeId::FixedSizeBinary:
      return name + "[" + std::to_string(byte_width()) + "]";
    case TypeId::FixedSizeList:
      return name + "<" + children_to_string(children()) + ">[" +
             std::to_string(list_size()) + "]";
    case TypeId::Map:
      // Example: map(utf8(), int32()) renders as "map<entries: struct<key: utf8 not null, value:
      // int32> not null>".
      return name + "<" + children_to_string(children()) + ">" +
             (keys_sorted() ? "(keys sorted)" : "");
    case TypeId::SparseUnion:
    case TypeId::DenseUnion: {
      std::string text = name + "<";
      for (size_t i = 0; i < children().size(); ++i) {
        if (i > 0) text += ", ";
        // Pairs each child with the code at the same position, for example "a: int32=0, b:
        // utf8=5". This requires at least one type code per child.
        text += children()[i]->to_string() + "=" + std::to_string(type_codes()[i]);
      }
      return text + ">";
    }
    case TypeId::Dictionary:
      // Dereferences both value_type and index_type, so a dictionary type must have both set.
      return name + "<values=" + value_type()->to_string() +
             ", indices=" + index_type()->to_string() + (ordered() ? ", ordered" : "") +
             ">";
    case TypeId::List:
    case TypeId::LargeList:
    case TypeId::ListView:
    case TypeId::LargeListView:
    case TypeId::Struct:
    case TypeId::RunEndEncoded:
      return name + "<" + children_to_string(children()) + ">";
    default:
      return name;
  }
}

// --- Schema ------------------------------------------------------------------

Schema::Schema(std::vector<FieldPtr> fields, MetadataPtr metadata)
    : fields_(std::move(fields)), metadata_(std::move(metadata)) {}

// Linear search that returns the first match, so when names repeat, later fields cannot be found
// by name.
int Schema::field_index(std::string_view name) const {
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i]->name() == name) return static_cast<int>(i);
  }
  return -1;
}

// Keeps the same field pointers; only the metadata differs.
SchemaPtr Schema::with_metadata(MetadataPtr metadata) const {
  return schema(fields_, std::move(metadata));
}

// Deep field-by-field comparison. Passing check_metadata = false ignores the schema-level metadata
// but still compares each field's own metadata.
bool Schema::equals(const Schema& other, bool check_metadata) const {
  return fields_equal(fields_, other.fields_) &&
         (!check_metadata || metadata_equal(metadata_, other.metadata_));
}

// Writes one "name: type" line per field, then a "-- metadata --" section only when there are
// entries.
std::string Schema::to_string() const {
  std::string text;
  for (const auto& f : fields_) {
    text += f->to_string();
    text += "\n";
  }
  if (metadata_ && !metadata_->empty()) {
    text += "-- metadata --\n";
    for (const auto& [k, v] : metadata_->entries) text += k + ": " + v + "\n";
  }
  return text;
}

// --- Factories ---------------------------------------------------------------

FieldPtr field(std::string name, TypePtr type, bool nullable, MetadataPtr metadata) {
  return std::make_shared<const Field>(std::move(name), std::move(type), nullable,
                                       std::move(metadata));
}

SchemaPtr schema(std::vector<FieldPtr> fields, MetadataPtr metadata) {
  return std::make_shared<const Schema>(std::move(fields), std::move(metadata));
}

MetadataPtr metadata(std::vector<std::pair<std::string, std::string>> entries) {
  return std::make_shared<const KeyValueMetadata>(KeyValueMetadata{std::move(entries)});
}

// Each generated function keeps one function-local static, built on the first call with
// initialization that is thread-safe since C++11. Repeated calls therefore return the same
// pointer, which hits the pointer shortcut in equals.
#define COLUMNAR_SIMPLE_TYPE(fn, id)        \
  TypePtr fn() {                            \
    static const TypePtr type = simple(id); \
    return type;                            \
  }
COLUMNAR_SIMPLE_TYPE(null, TypeId::Null)
COLUMNAR_SIMPLE_TYPE(boolean, TypeId::Bool)
COLUMNAR_SIMPLE_TYPE(int8, TypeId::Int8)
COLUMNAR_SIMPLE_TYPE(int16, TypeId::Int16)
COLUMNAR_SIMPLE_TYPE(int32, TypeId::Int32)
COLUMNAR_SIMPLE_TYPE(int64, TypeId::Int64)
COLUMNAR_SIMPLE_TYPE(uint8, TypeId::UInt8)
COLUMNAR_SIMPLE_TYPE(uint16, TypeId::UInt16)
COLUMNAR_SIMPLE_TYPE(uint32, TypeId::UInt32)
COLUMNAR_SIMPLE_TYPE(uint64, TypeId::UInt64)
COLUMNAR_SIMPLE_TYPE(float16, TypeId::Float16)
COLUMNAR_SIMPLE_TYPE(float32, TypeId::Float32)
COLUMNAR_SIMPLE_TYPE(float64, TypeId::Float64)
COLUMNAR_SIMPLE_TYPE(utf8, TypeId::Utf8)
COLUMNAR_SIMPLE_TYPE(binary, TypeId::Binary)
COLUMNAR_SIMPLE_TYPE(large_utf8, TypeId::LargeUtf8)
COLUMNAR_SIMPLE_TYPE(large_binary, TypeId::LargeBinary)
COLUMNAR_SIMPLE_TYPE(utf8_view, TypeId::Utf8View)
COLUMNAR_SIMPLE_TYPE(binary_view, TypeId::BinaryView)
COLUMNAR_SIMPLE_TYPE(date32, TypeId::Date32)
COLUMNAR_SIMPLE_TYPE(date64, TypeId::Date64)
#undef COLUMNAR_SIMPLE_TYPE

TypePtr decimal32(int32_t precision, int32_t scale) {
  return make({.id = TypeId::Decimal32, .precision = precision, .scale = scale});
}
TypePtr decimal64(int32_t precision, int32_t scale) {
  return make({.id = TypeId::Decimal64, .precision = precision, .scale = scale});
}
TypePtr decimal128(int32_t precision, int32_t scale) {
  return make({.id = TypeId::Decimal128, .precision = precision, .scale = scale});
}
TypePtr decimal256(int32_t precision, int32_t scale) {
  return make({.id = TypeId::Decimal256, .precision = precision, .scale = scale});
}
// Any TimeUnit is stored; nothing here checks that the unit suits Time32 or Time64.
TypePtr time32(TimeUnit unit) { return make({.id = TypeId::Time32, .unit = unit}); }
TypePtr time64(TimeUnit unit) { return make({.id = TypeId::Time64, .unit = unit}); }
// An empty timezone means no zone, and to_string then omits the tz part.
TypePtr timestamp(TimeUnit unit, std::string timezone) {
  return make({.id = TypeId::Timestamp, .unit = unit, .timezone = std::move(timezone)});
}
TypePtr duration(TimeUnit unit) { return make({.id = TypeId::Duration, .unit = unit}); }
TypePtr interval(IntervalUnit unit) {
  return make({.id = TypeId::Interval, .interval_unit = unit});
}
TypePtr fixed_size_binary(int32_t byte_width) {
  return make({.id = TypeId::FixedSizeBinary, .byte_width = byte_width});
}

TypePtr list(FieldPtr item) {
  return make({.id = TypeId::List, .children = {std::move(item)}});
}
TypePtr large_list(FieldPtr item) {
  return make({.id = TypeId::LargeList, .children = {std::move(item)}});
}
TypePtr fixed_size_list(FieldPtr item, int32_t list_size) {
  return make({.id = TypeId::FixedSizeList,
               .children = {std::move(item)},
               .list_size = list_size});
}
TypePtr list_view(FieldPtr item) {
  return make({.id = TypeId::ListView, .children = {std::move(item)}});
}
TypePtr large_list_view(FieldPtr item) {
  return make({.id = TypeId::LargeListView, .children = {std::move(item)}});
}
// These shorthands wrap the item type in a nullable field named "item".
TypePtr list(TypePtr item_type) { return list(field("item", std::move(item_type))); }
TypePtr large_list(TypePtr item_type) {
  return large_list(field("item", std::move(item_type)));
}
TypePtr fixed_size_list(TypePtr item_type, int32_t list_size) {
  return fixed_size_list(field("item", std::move(item_type)), list_size);
}

TypePtr struct_(std::vector<FieldPtr> fields) {
  return make({.id = TypeId::Struct, .children = std::move(fields)});
}

TypePtr map_of_entries(FieldPtr entries, bool keys_sorted) {
  return make(
      {.id = TypeId::Map, .children = {std::move(entries)}, .keys_sorted = keys_sorted});
}
// Builds a non-nullable "entries" field of type struct<non-nullable "key", item>; the item field
// keeps its own name and nullability.
TypePtr map(TypePtr key_type, FieldPtr item, bool keys_sorted) {
  auto entries =
      field("entries",
            struct_({field("key", std::move(key_type), false), std::move(item)}), false);
  return map_of_entries(std::move(entries), keys_sorted);
}
TypePtr map(TypePtr key_type, TypePtr item_type, bool keys_sorted) {
  return map(std::move(key_type), field("value", std::move(item_type)), keys_sorted);
}

TypePtr dense_union(std::vector<FieldPtr> fields, std::vector<int8_t> type_codes) {
  return union_of(TypeId::DenseUnion, std::move(fields), std::move(type_codes));
}
TypePtr sparse_union(std::vector<FieldPtr> fields, std::vector<int8_t> type_codes) {
  return union_of(TypeId::SparseUnion, std::move(fields), std::move(type_codes));
}

// The index and value types are kept as parameters, not children, so num_children() is 0 for a
// dictionary.
TypePtr dictionary(TypePtr index_type, TypePtr value_type, bool ordered) {
  return make({.id = TypeId::Dictionary,
               .index_type = std::move(index_type),
               .value_type = std::move(value_type),
               .ordered = ordered});
}

// The child order is fixed: run_ends first (non-nullable), then values. Validation reads
// children[0] and children[1] in that order.
TypePtr run_end_encoded(TypePtr run_end_type, TypePtr value_type) {
  return make({.id = TypeId::RunEndEncoded,
               .children = {field("run_ends", std::move(run_end_type), false),
                            field("values", std::move(value_type))}});
}

}  // namespace columnar
