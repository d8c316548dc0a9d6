/*
 * Tests the columnar layer: bitmap helpers, ArrayData, RecordBatch and InMemoryReader. The bitmap
 * helpers read, set, count and copy bits at any bit offset. ArrayData has a lazy null count,
 * slicing, retyping and layout validation, and RecordBatch is built and sliced against a schema. A
 * slice shares its parent's buffers and only records an offset, so every read of values, strings,
 * list ranges and null counts must add that offset.
 */
#include <gtest/gtest.h>

#include "columnar/bitmap.h"
#include "columnar/reader.h"
#include "columnar/record_batch.h"
#include "test_arrays.h"

namespace columnar {
namespace {

using testing::bits_of;
using testing::buffer_of;
using testing::bytes_of;
using testing::fixed;
using testing::strings;

TEST(BitmapTest, CountsSetBitsAtAnyOffset) {
  // 40 bytes hold 320 bits, and every third bit is set.
  std::vector<uint8_t> bits(40);
  for (int64_t i = 0; i < 320; ++i) bitmap::set_bit_to(bits.data(), i, i % 3 == 0);
  // The offsets fall inside bytes, on byte boundaries and past a whole 64-bit word. The lengths
  // run from zero and under a byte up to several words.
  for (int64_t offset : {0, 1, 7, 8, 13, 64, 65}) {
    for (int64_t length : {0, 1, 9, 64, 100, 200}) {
      int64_t expected = 0;
      // The expected count is rebuilt bit by bit from the same i % 3 rule.
      for (int64_t i = offset; i < offset + length; ++i) expected += i % 3 == 0;
      EXPECT_EQ(bitmap::count_set_bits(bits.data(), offset, length), expected)
          << offset << "+" << length;
    }
  }
}

TEST(BitmapTest, SetAndCopyBitRanges) {
  std::vector<uint8_t> a(8), b(8);
  // Sets bits 3 through 31, so bit 2 and bit 32 stay clear.
  bitmap::set_bits(a.data(), 3, 29, true);
  EXPECT_EQ(bitmap::count_set_bits(a.data(), 0, 64), 29);
  EXPECT_FALSE(bitmap::get_bit(a.data(), 2));
  EXPECT_TRUE(bitmap::get_bit(a.data(), 31));
  EXPECT_FALSE(bitmap::get_bit(a.data(), 32));
  // Copies those 29 bits to offset 5 of b, so b ends up with bits 5 through 33 set and nothing
  // else.
  bitmap::copy_bits(a.data(), 3, 29, b.data(), 5);
  EXPECT_EQ(bitmap::count_set_bits(b.data(), 5, 29), 29);
  EXPECT_EQ(bitmap::count_set_bits(b.data(), 0, 64), 29);
}

TEST(ArrayDataTest, NullCountIsComputedLazilyAndPerSlice) {
  // Ten values with nulls at positions 1, 4 and 9.
  auto array = fixed<int32_t>(int32(), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
                              bits_of({1, 0, 1, 1, 0, 1, 1, 1, 1, 0}));
  // No count is stored until null_count() is first asked for.
  EXPECT_EQ(array->raw_null_count(), kUnknownNullCount);
  EXPECT_EQ(array->null_count(), 3);
  auto slice = array->slice(3, 5);  // bits 1 0 1 1 1
  // The slice covers rows 3 to 7, where only row 4 is null. Its value(0) is row 3 of the parent,
  // which holds 4.
  EXPECT_EQ(slice->null_count(), 1);
  EXPECT_EQ(slice->value<int32_t>(0), 4);
  EXPECT_TRUE(slice->is_null(1));
  // A slice of a slice adds both offsets, giving rows 5 to 7 of the original: all valid, with 8 as
  // the last value.
  EXPECT_EQ(slice->slice(2, 3)->null_count(), 0);
  EXPECT_EQ(slice->slice(2, 3)->value<int32_t>(2), 8);

  auto no_validity = fixed<int64_t>(int64(), {1, 2});
  // Without a validity buffer, every value counts as valid.
  EXPECT_EQ(no_validity->null_count(), 0);
  EXPECT_TRUE(no_validity->is_valid(1));
  // A null-type array has no buffers, and every row of it, or of any slice, is null.
  auto nulls = ArrayData::make(null(), 4, {});
  EXPECT_EQ(nulls->null_count(), 4);
  EXPECT_EQ(nulls->slice(1, 2)->null_count(), 2);
}

TEST(ArrayDataTest, StringsAndListsReadThroughTheOffset) {
  auto texts = strings({"a", "", "bcd", "ef"}, bits_of({1, 0, 1, 1}));
  // The tail starts past the only null, so its count is 0, and its strings are read through the
  // shifted offsets.
  auto tail = texts->slice(2, 2);
  EXPECT_EQ(tail->string_value(0), "bcd");
  EXPECT_EQ(tail->string_value(1), "ef");
  EXPECT_EQ(tail->null_count(), 0);

  auto items = fixed<int16_t>(int16(), {1, 2, 3, 4, 5});
  // Offsets {0,2,2,5} make child ranges [0,2), [2,2) and [2,5). In the slice starting at row 1,
  // its second list is the third of the whole.
  auto lists = ArrayData::make(
      list(int16()), 3, {nullptr, buffer_of<int32_t>({0, 2, 2, 5})}, 0, 0, {items});
  EXPECT_EQ(lists->slice(1, 2)->list_range(1), (std::pair<int64_t, int64_t>{2, 5}));
}

TEST(ArrayDataTest, RetypingAndDroppingValiditySharesBuffers) {
  auto array = fixed<int32_t>(int32(), {1, 2, 3}, bits_of({1, 1, 1}));
  // Only the type changes; the values buffer is the same shared pointer.
  auto as_date = array->with_type(date32());
  EXPECT_EQ(as_date->type->id(), TypeId::Date32);
  EXPECT_EQ(as_date->buffers[1], array->buffers[1]);
  // Drops only buffer 0, so every row becomes valid and the values buffer is still shared.
  auto bare = array->without_validity();
  EXPECT_EQ(bare->buffers[0], nullptr);
  EXPECT_EQ(bare->buffers[1], array->buffers[1]);
  EXPECT_EQ(bare->null_count(), 0);
  EXPECT_TRUE(validate(*bare).ok());
}

// Each case breaks one rule; validation must name a problem instead of reading
// out of bounds (these run under the address sanitizer too).
TEST(ArrayDataTest, ValidationRejectsMalformedLayouts) {
  auto items = fixed<int32_t>(int32(), {1, 2, 3});
  // For example, "offset past the values" has length 2 at offset 1 over two values, when three
  // would be needed. "unknown union type id" uses code 3 where only 4 is declared.
  const std::pair<const char*, ArrayDataPtr> cases[] = {
      {"values too short",
       ArrayData::make(int64(), 3, {nullptr, buffer_of<int64_t>({1, 2})})},
      {"validity too short",
       ArrayData::make(int8(), 20, {bits_of({1}), buffer_of(std::vector<int8_t>(20))})},
      {"offset past the values",
       ArrayData::make(int32(), 2, {nullptr, buffer_of<int32_t>({1, 2})}, 0, 1)},
      {"wrong buffer count",
       ArrayData::make(utf8(), 1, {nullptr, buffer_of<int32_t>({0, 1})})},
      {"offsets beyond data",
       ArrayData::make(utf8(), 1,
                       {nullptr, buffer_of<int32_t>({0, 9}), bytes_of("abc")})},
      {"decreasing offsets",
       ArrayData::make(utf8(), 2,
                       {nullptr, buffer_of<int32_t>({0, 3, 1}), bytes_of("abc")})},
      {"negative first offset",
       ArrayData::make(binary(), 1,
                       {nullptr, buffer_of<int32_t>({-1, 2}), bytes_of("abc")})},
      {"list offsets beyond child",
       ArrayData::make(list(int32()), 1, {nullptr, buffer_of<int32_t>({0, 4})}, 0, 0,
                       {items})},
      {"list child of wrong type",
       ArrayData::make(list(int64()), 1, {nullptr, buffer_of<int32_t>({0, 1})}, 0, 0,
                       {items})},
      {"struct child too short",
       ArrayData::make(struct_({field("a", int32())}), 4, {nullptr}, 0, 0, {items})},
      {"fixed-size list child too short",
       ArrayData::make(fixed_size_list(int32(), 2), 2, {nullptr}, 0, 0, {items})},
      {"unknown union type id",
       ArrayData::make(dense_union({field("a", int32())}, {4}), 1,
                       {buffer_of<int8_t>({3}), buffer_of<int32_t>({0})}, 0, 0, {items})},
      {"dense union offset past child",
       ArrayData::make(dense_union({field("a", int32())}), 1,
                       {buffer_of<int8_t>({0}), buffer_of<int32_t>({3})}, 0, 0, {items})},
      {"dictionary index out of range",
       ArrayData::make(dictionary(int8(), int32()), 1, {nullptr, buffer_of<int8_t>({3})},
                       0, 0, {}, items)},
      {"nulls without bitmap",
       ArrayData::make(int32(), 3, {nullptr, buffer_of<int32_t>({1, 2, 3})}, 1)},
      {"negative length", ArrayData::make(int32(), -1, {nullptr, nullptr})},
      {"huge fixed-size binary width",
       ArrayData::make(fixed_size_binary(0x7fffffff), 2, {nullptr, bytes_of("ab")})},
      {"run ends not increasing",
       ArrayData::make(run_end_encoded(int32(), int32()), 3, {}, 0, 0,
                       {fixed<int32_t>(int32(), {2, 2, 3}), items})},
  };
  // Only the error code is checked, so the exact messages may vary.
  for (const auto& [name, array] : cases) {
    auto status = validate(*array);
    EXPECT_FALSE(status.ok()) << name;
    if (!status.ok()) {
      EXPECT_EQ(status.error().code, Error::Code::Invalid) << name;
    }
  }
}

TEST(ArrayDataTest, ValidationAcceptsWellFormedNestedData) {
  auto items = fixed<int32_t>(int32(), {1, 2, 3});
  // The union maps type codes 2 and 7 to its two children, and its offsets stay inside each child.
  // The dictionary index 99 sits on a null row and is accepted. The run ends 1 and 3 reach the
  // length 3. A zero-length utf8 array passes with no buffers at all.
  const ArrayDataPtr good[] = {
      ArrayData::make(list(int32()), 2, {bits_of({1, 0}), buffer_of<int32_t>({0, 3, 3})},
                      -1, 0, {items}),
      ArrayData::make(dense_union({field("a", int32()), field("b", utf8())}, {2, 7}), 3,
                      {buffer_of<int8_t>({2, 7, 2}), buffer_of<int32_t>({0, 0, 2})}, 0, 0,
                      {items, strings({"x"})}),
      ArrayData::make(dictionary(int8(), int32()), 2,
                      {bits_of({1, 0}), buffer_of<int8_t>({2, 99})}, -1, 0, {}, items),
      ArrayData::make(run_end_encoded(int32(), int32()), 3, {}, 0, 0,
                      {fixed<int32_t>(int32(), {1, 3}), items}),
      ArrayData::make(utf8(), 0, {nullptr, nullptr, nullptr}),
  };
  for (const auto& array : good) {
    auto status = validate(*array);
    // gtest only evaluates the streamed message when the check fails, so error() is read only for
    // a failing status.
    EXPECT_TRUE(status.ok()) << array->type->to_string() << ": "
                             << status.error().message;
  }
}

TEST(RecordBatchTest, MakeChecksColumnsAgainstTheSchema) {
  auto s = schema({field("a", int32()), field("b", utf8())});
  auto a = fixed<int32_t>(int32(), {1, 2});
  auto b = strings({"x", "y"});
  EXPECT_TRUE(RecordBatch::make(s, {a, b}).ok());
  // A missing column and swapped column types each fail with a message that names the problem.
  auto wrong_count = RecordBatch::make(s, {a});
  ASSERT_FALSE(wrong_count.ok());
  EXPECT_NE(wrong_count.error().message.find("number of columns"), std::string::npos);
  auto wrong_type = RecordBatch::make(s, {b, a});
  ASSERT_FALSE(wrong_type.ok());
  EXPECT_NE(wrong_type.error().message.find("expected int32 but found utf8"),
            std::string::npos);
  // A column shorter than the others is rejected too.
  EXPECT_FALSE(RecordBatch::make(s, {a, strings({"x"})}).ok());
  // Nullability is the schema's business; the column only has to have the type.
  EXPECT_TRUE(RecordBatch::make(schema({field("a", int32(), false)}), {a}).ok());

  // With no columns, the row count comes from the third argument.
  auto empty = RecordBatch::make(schema({}), {}, 7);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->num_rows(), 7);
}

TEST(RecordBatchTest, SliceSharesBuffersAndMemorySizeCountsEverything) {
  auto s = schema({field("a", int32()), field("b", utf8())});
  auto batch =
      *RecordBatch::make(s, {fixed<int32_t>(int32(), {1, 2, 3, 4}, bits_of({1, 0, 1, 1})),
                             strings({"w", "x", "y", "z"})});
  auto slice = batch.slice(1, 2);
  EXPECT_EQ(slice.num_rows(), 2);
  EXPECT_EQ(slice.column(0)->buffers[1], batch.column(0)->buffers[1]);
  EXPECT_EQ(slice.column(0)->null_count(), 1);
  EXPECT_EQ(slice.column(1)->string_value(1), "y");
  // Slices are clamped to the batch: from row 3 only one row remains, and a start past the end
  // gives zero rows.
  EXPECT_EQ(batch.slice(3, 10).num_rows(), 1);
  EXPECT_EQ(batch.slice(9, 1).num_rows(), 0);

  int64_t buffers = 0;
  for (const auto& column : batch.columns()) {
    for (const auto& buffer : column->buffers) buffers += buffer ? buffer->capacity() : 0;
  }
  // memory_size is the capacity of every buffer plus one ArrayData per column.
  EXPECT_EQ(batch.memory_size(), buffers + 2 * static_cast<int64_t>(sizeof(ArrayData)));
  // A slice still holds the whole buffers.
  EXPECT_EQ(slice.memory_size(), batch.memory_size());
}

TEST(RecordBatchTest, StructArrayRoundTrip) {
  auto s = schema({field("a", int32())});
  auto batch = *RecordBatch::make(s, {fixed<int32_t>(int32(), {5, 6, 7})});
  auto as_struct = batch.to_struct_array();
  // Splits a struct column back into the schema's columns. Here the input is a slice starting at
  // 6, so the first row read back is 6.
  auto back = RecordBatch::from_struct_array(s, *as_struct->slice(1, 2));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->num_rows(), 2);
  EXPECT_EQ(back->column(0)->value<int32_t>(0), 6);
  // A plain int32 column is not a struct and is refused.
  EXPECT_FALSE(RecordBatch::from_struct_array(s, *batch.column(0)).ok());
}

TEST(ReaderTest, InMemoryReaderHandsOutBatchesThenEnds) {
  auto s = schema({field("a", int32())});
  auto batch = *RecordBatch::make(s, {fixed<int32_t>(int32(), {1})});
  // An empty slice still counts as a batch of its own.
  InMemoryReader reader(s, {batch, batch.slice(0, 0)});
  auto all = read_all(reader);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 2u);
  // Once the reader is exhausted, next() succeeds with an empty optional rather than an error.
  EXPECT_FALSE(reader.next()->has_value());
  InMemoryReader empty(s, {});
  EXPECT_FALSE(empty.next()->has_value());
  EXPECT_EQ(empty.schema(), s);
}

}  // namespace
}  // namespace columnar
