// Builders that append values row by row and finish into array data.
//
// Every builder tracks its own validity: the bitmap is created at the first null,
// with every earlier slot marked valid, so arrays without nulls carry none.
// `finish` hands the built array over and leaves the builder empty, ready for
// the next array. Nested builders own their child builders; to append a nested
// value, open the entry on the parent (`append`) and then append to the children:
//
//   ListBuilder list(std::make_unique<StringBuilder>());
//   UTIL_TRY(list.append());                       // opens entry 0
//   UTIL_TRY(list.values_as<StringBuilder>().append("a"));
//   UTIL_TRY(list.append_null());                  // entry 1 is null
//   UTIL_ASSIGN_OR_RETURN(auto array, list.finish());
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "columnar/array_data.h"
#include "columnar/buffer.h"
#include "columnar/status.h"
#include "columnar/type.h"

namespace columnar {

// A validity bitmap that exists only once a null has been appended.
class ValidityBuilder {
 public:
  Status append(bool valid);
  Status append_n(int64_t count, bool valid);
  int64_t length() const { return length_; }
  int64_t null_count() const { return null_count_; }
  // The bitmap, or null when every slot is valid. Resets the builder.
  Result<BufferPtr> finish();

 private:
  Status materialize();

  BufferBuilder bits_;
  bool materialized_ = false;
  int64_t length_ = 0;
  int64_t null_count_ = 0;
};

// Offsets of type O (int32 or int64): one start per entry, then the end of the
// last entry at `finish`.
template <class O>
class OffsetBuilder {
 public:
  // Records where the next entry starts; fails when it does not fit in O.
  Status append(int64_t position);
  Result<BufferPtr> finish(int64_t end);

 private:
  BufferBuilder offsets_;
};

class ArrayBuilder {
 public:
  explicit ArrayBuilder(TypePtr type) : type_(std::move(type)) {}
  virtual ~ArrayBuilder() = default;
  ArrayBuilder(const ArrayBuilder&) = delete;
  ArrayBuilder& operator=(const ArrayBuilder&) = delete;

  // The type of the arrays this builder makes.
  const TypePtr& type() const { return type_; }
  int64_t length() const { return validity_.length(); }
  int64_t null_count() const { return validity_.null_count(); }

  // Appends one null slot (nested builders append a placeholder to their
  // children where the layout needs one).
  virtual Status append_null() = 0;
  Status append_nulls(int64_t count);

  // The array built so far; the builder starts over empty.
  Result<ArrayDataPtr> finish();

 protected:
  virtual Result<ArrayDataPtr> finish_impl(BufferPtr validity, int64_t length,
                                           int64_t null_count) = 0;

  ValidityBuilder validity_;

 private:
  TypePtr type_;
};

// Fixed-width values of C type T, under any type of that width (int32 for
// Int32, Date32 or Time32; int64 for Int64, Timestamp or Duration, ...).
template <class T>
class NumericBuilder final : public ArrayBuilder {
 public:
  explicit NumericBuilder(TypePtr type) : ArrayBuilder(std::move(type)) {}
  NumericBuilder();  // the natural type of T

  Status append(T value) {
    UTIL_TRY(values_.append_value(value));
    return validity_.append(true);
  }
  Status append_values(std::span<const T> values) {
    UTIL_TRY(values_.append(values.data(), static_cast<int64_t>(values.size_bytes())));
    return validity_.append_n(static_cast<int64_t>(values.size()), true);
  }
  Status append_null() override {
    UTIL_TRY(values_.append_value(T{}));
    return validity_.append(false);
  }

 protected:
  Result<ArrayDataPtr> finish_impl(BufferPtr validity, int64_t length,
                                   int64_t null_count) override {
    UTIL_ASSIGN_OR_RETURN(auto values, values_.finish());
    return ArrayData::make(type(), length, {std::move(validity), std::move(values)},
                           null_count);
  }

 private:
  BufferBuilder values_;
};

using Int8Builder = NumericBuilder<int8_t>;
using Int16Builder = NumericBuilder<int16_t>;
using Int32Builder = NumericBuilder<int32_t>;
using Int64Builder = NumericBuilder<int64_t>;
using UInt8Builder = NumericBuilder<uint8_t>;
using UInt16Builder = NumericBuilder<uint16_t>;
using UInt32Builder = NumericBuilder<uint32_t>;
using UInt64Builder = NumericBuilder<uint64_t>;
using Float32Builder = NumericBuilder<float>;
using Float64Builder = NumericBuilder<double>;

class BooleanBuilder final : public ArrayBuilder {
 public:
  BooleanBuilder() : ArrayBuilder(boolean()) {}
  Status append(bool value);
  Status append_null() override;

 protected:
  Result<ArrayDataPtr> finish_impl(BufferPtr validity, int64_t length,
                                   int64_t null_count) override;

 private:
  BufferBuilder bits_;
};

// Variable-length bytes with offsets of type O (int32: Binary/Utf8,
// int64: LargeBinary/LargeUtf8). Utf8 text is not checked for validity.
template <class O>
class BaseBinaryBuilder : public ArrayBuilder {
 public:
  explicit BaseBinaryBuilder(TypePtr type) : ArrayBuilder(std::move(type)) {}
  Status append(std::string_view value);
  Status append_null() override;

 protected:
  Result<ArrayDataPtr> finish_impl(BufferPtr validity, int64_t length,
                                   int64_t null_count) override;

 private:
  OffsetBuilder<O> offsets_;
  BufferBuilder data_;
};

class StringBuilder final : public BaseBinaryBuilder<int32_t> {
 public:
  StringBuilder() : BaseBinaryBuilder(utf8()) {}
};
class BinaryBuilder final : public BaseBinaryBuilder<int32_t> {
 public:
  BinaryBuilder() : BaseBinaryBuilder(binary()) {}
};
class LargeStringBuilder final : public BaseBinaryBuilder<int64_t> {
 public:
  LargeStringBuilder() : BaseBinaryBuilder(large_utf8()) {}
};
class LargeBinaryBuilder final : public BaseBinaryBuilder<int64_t> {
 public:
  LargeBinaryBuilder() : BaseBinaryBuilder(large_binary()) {}
};

// The item field of a list builder: its name and nullability (the type is the
// values builder's).
struct ItemField {
  std::string name = "item";
  bool nullable = true;
};

// List (int32 offsets) or LargeList (int64 offsets) over a values builder.
template <class O>
class BaseListBuilder : public ArrayBuilder {
 public:
  explicit BaseListBuilder(std::unique_ptr<ArrayBuilder> values, ItemField item = {});
  // Under a given list type whose item type is the values builder's type.
  BaseListBuilder(TypePtr list_type, std::unique_ptr<ArrayBuilder> values);

  // Opens a new valid entry; append its items to values() afterwards.
  Status append();
  // A null entry (no items).
  Status append_null() override;

  ArrayBuilder& values() { return *values_; }
  template <class B>
  B& values_as() {
    return static_cast<B&>(*values_);
  }

 protected:
  Result<ArrayDataPtr> finish_impl(BufferPtr validity, int64_t length,
                                   int64_t null_count) override;

 private:
  Status start_entry(bool valid);

  std::unique_ptr<ArrayBuilder> values_;
  OffsetBuilder<O> offsets_;
};

using ListBuilder = BaseListBuilder<int32_t>;
using LargeListBuilder = BaseListBuilder<int64_t>;

// A builder with one child builder per field of its type (struct, union).
class NestedBuilder : public ArrayBuilder {
 public:
  NestedBuilder(TypePtr type, std::vector<std::unique_ptr<ArrayBuilder>> children)
      : ArrayBuilder(std::move(type)), children_(std::move(children)) {}

  int num_children() const { return static_cast<int>(children_.size()); }
  ArrayBuilder& child(int i) { return *children_[i]; }
  template <class B>
  B& child_as(int i) {
    return static_cast<B&>(*children_[i]);
  }

 protected:
  // Finishes every child, in order.
  Result<std::vector<ArrayDataPtr>> finish_children();

  std::vector<std::unique_ptr<ArrayBuilder>> children_;
};

class StructBuilder final : public NestedBuilder {
 public:
  // One builder per field; each builder's type must equal its field's type.
  StructBuilder(std::vector<FieldPtr> fields,
                std::vector<std::unique_ptr<ArrayBuilder>> field_builders);

  // Marks a valid row; append one value to every field builder as well.
  Status append();
  // A null row: appends a null to every field builder.
  Status append_null() override;

  // The struct's names for child(), child_as() and num_children().
  int num_fields() const { return num_children(); }
  ArrayBuilder& field_builder(int i) { return child(i); }
  template <class B>
  B& field_as(int i) {
    return child_as<B>(i);
  }

 protected:
  Result<ArrayDataPtr> finish_impl(BufferPtr validity, int64_t length,
                                   int64_t null_count) override;

 private:
};

// Dense union: int8 type ids and int32 offsets into the children.
class DenseUnionBuilder final : public NestedBuilder {
 public:
  // `type_codes` empty means 0, 1, 2, ...
  DenseUnionBuilder(std::vector<FieldPtr> fields,
                    std::vector<std::unique_ptr<ArrayBuilder>> child_builders,
                    std::vector<int8_t> type_codes = {});

  // Records a slot of child `child_index`; append its value to child(index) then.
  Status append(int child_index);
  // A union has no validity of its own: records a null of the first child.
  Status append_null() override;

 protected:
  Result<ArrayDataPtr> finish_impl(BufferPtr validity, int64_t length,
                                   int64_t null_count) override;

 private:
  BufferBuilder type_ids_;
  BufferBuilder offsets_;
};

// Map: a list of (key, value) entries. Open an entry with `append`, then append
// the same number of keys and items.
class MapBuilder final : public ArrayBuilder {
 public:
  MapBuilder(std::unique_ptr<ArrayBuilder> keys, std::unique_ptr<ArrayBuilder> items,
             bool keys_sorted = false, bool items_nullable = true);
  // Under a given map type whose key and item types are the builders' types.
  MapBuilder(TypePtr map_type, std::unique_ptr<ArrayBuilder> keys,
             std::unique_ptr<ArrayBuilder> items);

  Status append();
  Status append_null() override;

  ArrayBuilder& keys() { return *keys_; }
  ArrayBuilder& items() { return *items_; }
  template <class B>
  B& keys_as() {
    return static_cast<B&>(*keys_);
  }
  template <class B>
  B& items_as() {
    return static_cast<B&>(*items_);
  }

 protected:
  Result<ArrayDataPtr> finish_impl(BufferPtr validity, int64_t length,
                                   int64_t null_count) override;

 private:
  Status start_entry(bool valid);

  std::unique_ptr<ArrayBuilder> keys_;
  std::unique_ptr<ArrayBuilder> items_;
  OffsetBuilder<int32_t> offsets_;
};

// A builder tree for `type`: fixed-width numeric and temporal types, bool,
// binary and utf8 (and large), list, large list, struct, dense union and map.
// Child field names and nullability are taken from the type.
Result<std::unique_ptr<ArrayBuilder>> make_builder(const TypePtr& type);

}  // namespace columnar
