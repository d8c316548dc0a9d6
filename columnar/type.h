// Logical types, fields and schemas of the columnar layer.
//
// Types, fields and schemas are immutable and shared (`TypePtr`, `FieldPtr`,
// `SchemaPtr`), so copying one is a reference-count increment. One `DataType`
// class describes every type; the parameters that a type id does not use keep
// their defaults. Build types with the factory functions at the end of this file.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace columnar {

enum class TypeId : uint8_t {
  Null,
  Bool,
  Int8,
  Int16,
  Int32,
  Int64,
  UInt8,
  UInt16,
  UInt32,
  UInt64,
  Float16,
  Float32,
  Float64,
  Decimal32,
  Decimal64,
  Decimal128,
  Decimal256,
  Date32,  // days since the epoch, int32
  Date64,  // milliseconds since the epoch, int64
  Time32,  // seconds or milliseconds since midnight, int32
  Time64,  // microseconds or nanoseconds since midnight, int64
  Timestamp,
  Duration,
  Interval,
  Binary,
  Utf8,
  LargeBinary,
  LargeUtf8,
  BinaryView,
  Utf8View,
  FixedSizeBinary,
  List,
  LargeList,
  FixedSizeList,
  ListView,
  LargeListView,
  Struct,
  Map,
  SparseUnion,
  DenseUnion,
  Dictionary,
  RunEndEncoded,
};

enum class TimeUnit : uint8_t { Second, Milli, Micro, Nano };
enum class IntervalUnit : uint8_t { YearMonth, DayTime, MonthDayNano };

std::string_view type_id_name(TypeId id);
std::string_view time_unit_name(TimeUnit unit);  // "s", "ms", "us", "ns"

// Ordered key/value pairs attached to a field or a schema.
struct KeyValueMetadata {
  std::vector<std::pair<std::string, std::string>> entries;

  bool empty() const { return entries.empty(); }
  std::optional<std::string_view> find(std::string_view key) const;
  friend bool operator==(const KeyValueMetadata&, const KeyValueMetadata&) = default;
};

class DataType;
class Field;
class Schema;
using TypePtr = std::shared_ptr<const DataType>;
using FieldPtr = std::shared_ptr<const Field>;
using SchemaPtr = std::shared_ptr<const Schema>;
using MetadataPtr = std::shared_ptr<const KeyValueMetadata>;

class Field {
 public:
  Field(std::string name, TypePtr type, bool nullable = true, MetadataPtr metadata = {});

  const std::string& name() const { return name_; }
  const TypePtr& type() const { return type_; }
  bool nullable() const { return nullable_; }
  // Null when the field has no metadata.
  const MetadataPtr& metadata() const { return metadata_; }

  FieldPtr with_name(std::string name) const;
  FieldPtr with_type(TypePtr type) const;
  FieldPtr with_nullable(bool nullable) const;
  FieldPtr with_metadata(MetadataPtr metadata) const;

  // Deep equality: name, type (with child names, nullability and metadata),
  // nullability and metadata (absent and empty metadata are equal).
  bool equals(const Field& other) const;
  // "name: type" with " not null" for non-nullable fields.
  std::string to_string() const;

 private:
  std::string name_;
  TypePtr type_;
  bool nullable_;
  MetadataPtr metadata_;
};

class DataType {
 public:
  // Prefer the factory functions below; this is the general form.
  struct Params {
    TypeId id = TypeId::Null;
    std::vector<FieldPtr> children = {};
    int32_t precision = 0;   // decimals
    int32_t scale = 0;       // decimals
    int32_t byte_width = 0;  // fixed-size binary
    int32_t list_size = 0;   // fixed-size list
    TimeUnit unit = TimeUnit::Second;
    IntervalUnit interval_unit = IntervalUnit::YearMonth;
    std::string timezone = {};            // timestamp; empty = no time zone
    bool keys_sorted = false;             // map
    std::vector<int8_t> type_codes = {};  // unions, one per child
    TypePtr index_type = {};              // dictionary
    TypePtr value_type = {};              // dictionary
    bool ordered = false;                 // dictionary
  };
  explicit DataType(Params params) : p_(std::move(params)) {}

  TypeId id() const { return p_.id; }
  const std::vector<FieldPtr>& children() const { return p_.children; }
  int num_children() const { return static_cast<int>(p_.children.size()); }
  const FieldPtr& child(int i) const { return p_.children[i]; }

  int32_t precision() const { return p_.precision; }
  int32_t scale() const { return p_.scale; }
  int32_t byte_width() const { return p_.byte_width; }
  int32_t list_size() const { return p_.list_size; }
  TimeUnit unit() const { return p_.unit; }
  IntervalUnit interval_unit() const { return p_.interval_unit; }
  const std::string& timezone() const { return p_.timezone; }
  bool keys_sorted() const { return p_.keys_sorted; }
  const std::vector<int8_t>& type_codes() const { return p_.type_codes; }
  const TypePtr& index_type() const { return p_.index_type; }
  const TypePtr& value_type() const { return p_.value_type; }
  bool ordered() const { return p_.ordered; }
  const Params& params() const { return p_; }

  // The item field of List, LargeList, FixedSizeList, ListView, LargeListView
  // and Map (the "entries" struct).
  const FieldPtr& value_field() const { return p_.children[0]; }

  bool is_integer() const;
  bool is_signed_integer() const;
  bool is_floating() const;
  bool is_union() const {
    return id() == TypeId::SparseUnion || id() == TypeId::DenseUnion;
  }
  bool is_list_like() const;    // list, large list, fixed-size list, views, map
  bool is_binary_like() const;  // binary, utf8 and their large forms
  // Width in bits of one value of a fixed-width type (bool = 1); 0 otherwise.
  int64_t bit_width() const;
  // Types with one fixed-size value per slot (including fixed-size binary of
  // width 0, whose bit width is 0).
  bool is_fixed_width() const {
    return bit_width() > 0 || id() == TypeId::FixedSizeBinary;
  }

  bool equals(const DataType& other) const;
  std::string to_string() const;

 private:
  Params p_;
};

inline bool operator==(const DataType& a, const DataType& b) { return a.equals(b); }
inline bool operator==(const Field& a, const Field& b) { return a.equals(b); }
// Compares the pointed-to values; both null counts as equal.
bool equals(const TypePtr& a, const TypePtr& b);
bool equals(const FieldPtr& a, const FieldPtr& b);

class Schema {
 public:
  explicit Schema(std::vector<FieldPtr> fields, MetadataPtr metadata = {});

  const std::vector<FieldPtr>& fields() const { return fields_; }
  int num_fields() const { return static_cast<int>(fields_.size()); }
  const FieldPtr& field(int i) const { return fields_[i]; }
  const MetadataPtr& metadata() const { return metadata_; }
  // Index of the first field with this name, or -1.
  int field_index(std::string_view name) const;

  SchemaPtr with_metadata(MetadataPtr metadata) const;

  bool equals(const Schema& other, bool check_metadata = true) const;
  std::string to_string() const;

 private:
  std::vector<FieldPtr> fields_;
  MetadataPtr metadata_;
};

inline bool operator==(const Schema& a, const Schema& b) { return a.equals(b); }

// --- Factories ---------------------------------------------------------------

FieldPtr field(std::string name, TypePtr type, bool nullable = true,
               MetadataPtr metadata = {});
SchemaPtr schema(std::vector<FieldPtr> fields, MetadataPtr metadata = {});
MetadataPtr metadata(std::vector<std::pair<std::string, std::string>> entries);

TypePtr null();
TypePtr boolean();
TypePtr int8();
TypePtr int16();
TypePtr int32();
TypePtr int64();
TypePtr uint8();
TypePtr uint16();
TypePtr uint32();
TypePtr uint64();
TypePtr float16();
TypePtr float32();
TypePtr float64();
TypePtr utf8();
TypePtr binary();
TypePtr large_utf8();
TypePtr large_binary();
TypePtr utf8_view();
TypePtr binary_view();
TypePtr date32();
TypePtr date64();
// Types that take parameters.
TypePtr decimal32(int32_t precision, int32_t scale);
TypePtr decimal64(int32_t precision, int32_t scale);
TypePtr decimal128(int32_t precision, int32_t scale);
TypePtr decimal256(int32_t precision, int32_t scale);
TypePtr time32(TimeUnit unit);  // Second or Milli
TypePtr time64(TimeUnit unit);  // Micro or Nano
TypePtr timestamp(TimeUnit unit, std::string timezone = {});
TypePtr duration(TimeUnit unit);
TypePtr interval(IntervalUnit unit);
TypePtr fixed_size_binary(int32_t byte_width);
// Lists over an item field; the item field's name is kept as given.
TypePtr list(FieldPtr item);
TypePtr large_list(FieldPtr item);
TypePtr fixed_size_list(FieldPtr item, int32_t list_size);
TypePtr list_view(FieldPtr item);
TypePtr large_list_view(FieldPtr item);
// Shorthands with a nullable item field named "item".
TypePtr list(TypePtr item_type);
TypePtr large_list(TypePtr item_type);
TypePtr fixed_size_list(TypePtr item_type, int32_t list_size);
TypePtr struct_(std::vector<FieldPtr> fields);
// A map over an "entries" struct field (not nullable) of a non-nullable "key"
// and a "value" field.
TypePtr map(TypePtr key_type, FieldPtr item, bool keys_sorted = false);
TypePtr map(TypePtr key_type, TypePtr item_type, bool keys_sorted = false);
// A map over a given entries field (a struct of two fields), as read from IPC
// or the C data interface, where the names may differ from the defaults.
TypePtr map_of_entries(FieldPtr entries, bool keys_sorted);
// Unions: one type code per child; empty `type_codes` means 0, 1, 2, ...
TypePtr dense_union(std::vector<FieldPtr> fields, std::vector<int8_t> type_codes = {});
TypePtr sparse_union(std::vector<FieldPtr> fields, std::vector<int8_t> type_codes = {});
TypePtr dictionary(TypePtr index_type, TypePtr value_type, bool ordered = false);
// Run-end encoded: children "run_ends" (int16/32/64, not nullable) and "values".
TypePtr run_end_encoded(TypePtr run_end_type, TypePtr value_type);

}  // namespace columnar
