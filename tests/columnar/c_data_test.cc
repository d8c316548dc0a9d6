/*
 * Checks the conversion between the library's arrays, fields, schemas and readers and the C data
 * interface structs ArrowSchema, ArrowArray and ArrowArrayStream. Export fills a C struct whose
 * release callback keeps the exported memory alive. Import takes the C struct over, leaving its
 * release null, and wraps the buffers without copying. every_type builds one valid array per
 * supported type; round_trip exports and re-imports each one, and expect_same_memory walks both
 * trees comparing buffer addresses. Other tests cover format strings and flags, metadata encoding,
 * lifetimes across producer and consumer, rejection of malformed foreign arrays and schemas, and
 * streams that turn reader errors into errno values.
 */
#include "columnar/c_data.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "columnar/builder.h"
#include "test_arrays.h"

namespace columnar {
namespace {

using testing::bits_of;
using testing::buffer_of;
using testing::bytes_of;
using testing::fixed;
using testing::strings;

// Bytes of `count` fixed-width values of `width` bytes each: 1, 2, 3, ...
BufferPtr counting_bytes(int64_t count, int64_t width) {
  // The buffer holds count * width bytes, and byte i is (i + 1) cut to 8 bits, so the bytes are
  // nonzero up to i = 254.
  std::vector<uint8_t> bytes(static_cast<size_t>(count * width));
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i + 1);
  return buffer_of(std::move(bytes));
}

ArrayDataPtr fixed_width(TypePtr type) {
  // Derives the width in bytes from the type's bit width. Four values are made, and slot 1 is
  // null.
  const int64_t width = type->bit_width() / 8;
  return ArrayData::make(std::move(type), 4,
                         {bits_of({1, 0, 1, 1}), counting_bytes(4, width)});
}

// Each view takes 16 bytes: a 4-byte length, then either the inline bytes or a 4-byte prefix, a
// data buffer index and an offset. "short" (5 bytes) fits inline. The long view points at data
// buffer 1, which is array buffer 3 because the data buffers start after the validity and views
// buffers. Offset 3 skips "xxx", leaving 20 bytes of digits, and the "unused" buffer is what makes
// index 1 necessary.
ArrayDataPtr views(TypePtr type) {
  // "short" inline, then 20 bytes out of line in data buffer 1.
  std::vector<uint8_t> v(32);
  int32_t short_length = 5, long_length = 20, buffer_index = 1, offset = 3;
  std::memcpy(v.data(), &short_length, 4);
  std::memcpy(v.data() + 4, "short", 5);
  std::memcpy(v.data() + 16, &long_length, 4);
  std::memcpy(v.data() + 16 + 4, "0123", 4);
  std::memcpy(v.data() + 16 + 8, &buffer_index, 4);
  std::memcpy(v.data() + 16 + 12, &offset, 4);
  return ArrayData::make(std::move(type), 2,
                         {nullptr, buffer_of(std::move(v)), bytes_of("unused"),
                          bytes_of("xxx01234567890123456789")});
}

struct Case {
  const char* name;
  ArrayDataPtr array;
};

std::vector<Case> every_type() {
  // These arrays are shared as children by the nested cases below: ints holds six values and texts
  // four strings, and slot 2 of each is null.
  auto ints = fixed<int32_t>(int32(), {1, 2, 3, 4, 5, 6}, bits_of({1, 1, 0, 1, 1, 1}));
  auto texts = strings({"a", "bb", "", "dddd"}, bits_of({1, 1, 0, 1}));
  // Over the six ints these offsets give four list entries: ints[0..2), an empty entry, ints[2..5)
  // and ints[5].
  auto list_offsets = buffer_of<int32_t>({0, 2, 2, 5, 6});
  // The list views give each entry an offset and a size into ints: offsets {4, 0, 1} with sizes
  // {2, 1, 0}. The dense union has ids {2, 5, 5, 2} and offsets {0, 0, 3, 1}, so it picks ints[0],
  // texts[0], texts[3] and ints[1]. The sparse union slices ints to its own length of 4.
  // Dictionary index 7 lies past the four strings, but its slot is null. The run ends {2, 3, 5}
  // split the five rows into three runs.
  std::vector<Case> cases = {
      {"null", ArrayData::make(null(), 4, {})},
      {"bool",
       ArrayData::make(boolean(), 4, {bits_of({1, 0, 1, 1}), bits_of({1, 1, 0, 1})})},
      {"utf8", texts},
      {"binary", strings({"\x01", "", "\xff\xfe", "z"}, nullptr, binary())},
      {"large_utf8",
       ArrayData::make(
           large_utf8(), 3,
           {bits_of({1, 0, 1}), buffer_of<int64_t>({0, 1, 1, 4}), bytes_of("abcd")})},
      {"large_binary",
       ArrayData::make(large_binary(), 2,
                       {nullptr, buffer_of<int64_t>({0, 2, 3}), bytes_of("xyz")})},
      {"utf8_view", views(utf8_view())},
      {"binary_view", views(binary_view())},
      {"list", ArrayData::make(list(field("_item", int32())), 4,
                               {bits_of({1, 0, 1, 1}), list_offsets}, -1, 0, {ints})},
      {"large_list",
       ArrayData::make(large_list(int32()), 3,
                       {nullptr, buffer_of<int64_t>({0, 1, 4, 6})}, 0, 0, {ints})},
      {"fixed_size_list", ArrayData::make(fixed_size_list(field("v", int32(), false), 2),
                                          3, {bits_of({1, 1, 0})}, -1, 0, {ints})},
      {"list_view", ArrayData::make(list_view(field("item", int32())), 3,
                                    {nullptr, buffer_of<int32_t>({4, 0, 1}),
                                     buffer_of<int32_t>({2, 1, 0})},
                                    0, 0, {ints})},
      {"large_list_view",
       ArrayData::make(large_list_view(field("item", int32())), 2,
                       {nullptr, buffer_of<int64_t>({3, 0}), buffer_of<int64_t>({3, 6})},
                       0, 0, {ints})},
      {"struct",
       ArrayData::make(struct_({field("i", int32()), field("s", utf8(), false)}), 4,
                       {bits_of({1, 1, 1, 0})}, -1, 0, {ints, texts})},
      {"map",
       ArrayData::make(
           map(int32(), utf8(), /*keys_sorted=*/true), 2,
           {bits_of({1, 0}), buffer_of<int32_t>({0, 3, 3})}, -1, 0,
           {ArrayData::make(map(int32(), utf8())->value_field()->type(), 3, {nullptr}, 0,
                            0, {fixed<int32_t>(int32(), {1, 2, 3}), texts})})},
      {"dense_union",
       ArrayData::make(
           dense_union({field("i", int32()), field("s", utf8())}, {2, 5}), 4,
           {buffer_of<int8_t>({2, 5, 5, 2}), buffer_of<int32_t>({0, 0, 3, 1})}, 0, 0,
           {ints, texts})},
      {"sparse_union",
       ArrayData::make(sparse_union({field("i", int32()), field("s", utf8())}), 4,
                       {buffer_of<int8_t>({0, 1, 1, 0})}, 0, 0,
                       {ints->slice(0, 4), texts})},
      {"dictionary",
       ArrayData::make(dictionary(int16(), utf8(), /*ordered=*/true), 4,
                       {bits_of({1, 1, 0, 1}), buffer_of<int16_t>({3, 0, 7, 1})}, -1, 0,
                       {}, texts)},
      {"run_end_encoded", ArrayData::make(run_end_encoded(int32(), utf8()), 5, {}, 0, 0,
                                          {fixed<int32_t>(int32(), {2, 3, 5}), texts})},
  };
  // Each of these types gets a four-value array from fixed_width. Among them are a negative
  // decimal scale and time zones given by name and by offset.
  const TypePtr fixed_types[] = {
      int8(),
      int16(),
      int32(),
      int64(),
      uint8(),
      uint16(),
      uint32(),
      uint64(),
      float16(),
      float32(),
      float64(),
      decimal32(9, 2),
      decimal64(18, -3),
      decimal128(38, 10),
      decimal256(76, 0),
      date32(),
      date64(),
      time32(TimeUnit::Second),
      time32(TimeUnit::Milli),
      time64(TimeUnit::Micro),
      time64(TimeUnit::Nano),
      timestamp(TimeUnit::Second),
      timestamp(TimeUnit::Milli, "UTC"),
      timestamp(TimeUnit::Micro, "Europe/Paris"),
      timestamp(TimeUnit::Nano, "+01:00"),
      duration(TimeUnit::Second),
      duration(TimeUnit::Nano),
      interval(IntervalUnit::YearMonth),
      interval(IntervalUnit::DayTime),
      interval(IntervalUnit::MonthDayNano),
      fixed_size_binary(3),
  };
  for (const auto& type : fixed_types) {
    cases.push_back({"fixed width", fixed_width(type)});
  }
  // A width of zero needs no value bytes, so the values buffer is absent.
  cases.push_back({"zero-width binary", ArrayData::make(fixed_size_binary(0), 3,
                                                        {bits_of({1, 0, 1}), nullptr})});
  return cases;
}

// The imported array must describe the very same memory (export is zero-copy).
void expect_same_memory(const ArrayData& a, const ArrayData& b,
                        const std::string& where) {
  SCOPED_TRACE(where);
  EXPECT_TRUE(a.type->equals(*b.type))
      << a.type->to_string() << " vs " << b.type->to_string();
  EXPECT_EQ(a.length, b.length);
  EXPECT_EQ(a.offset, b.offset);
  EXPECT_EQ(a.null_count(), b.null_count());
  ASSERT_EQ(a.buffers.size(), b.buffers.size());
  for (size_t i = 0; i < a.buffers.size(); ++i) {
    // Only buffers that hold bytes are compared by address. Absent or zero-size buffers are
    // skipped, so the check does not depend on how empty buffers come back after import.
    const bool present = a.buffers[i] && a.buffers[i]->size() > 0;
    if (present) {
      ASSERT_NE(b.buffers[i], nullptr) << "buffer " << i;
      EXPECT_EQ(a.buffers[i]->data(), b.buffers[i]->data()) << "buffer " << i;
    }
  }
  ASSERT_EQ(a.children.size(), b.children.size());
  for (size_t i = 0; i < a.children.size(); ++i) {
    expect_same_memory(*a.children[i], *b.children[i],
                       where + "/child" + std::to_string(i));
  }
  ASSERT_EQ(a.dictionary == nullptr, b.dictionary == nullptr);
  if (a.dictionary)
    expect_same_memory(*a.dictionary, *b.dictionary, where + "/dictionary");
}

// Exports both the field and the array, imports the field, and imports the array under the
// imported field's type. It returns null on failure, and the caller's ASSERT_NE stops there.
ArrayDataPtr round_trip(const ArrayDataPtr& array, const FieldPtr& f) {
  UniqueSchema c_schema;
  UniqueArray c_array;
  EXPECT_TRUE(export_field(*f, c_schema.get()).ok());
  EXPECT_TRUE(export_array(array, c_array.get()).ok());
  auto imported_field = import_field(c_schema.get());
  EXPECT_TRUE(imported_field.ok()) << imported_field.error().message;
  EXPECT_TRUE((*imported_field)->equals(*f)) << (*imported_field)->to_string();
  auto imported = import_array(c_array.get(), (*imported_field)->type());
  EXPECT_FALSE(c_array.valid());  // taken over
  EXPECT_TRUE(imported.ok()) << imported.error().message;
  return imported.ok() ? *imported : nullptr;
}

// Each case must pass validate before export. slice(1, length - 2) drops the first and last rows,
// so the sliced round trip also carries a nonzero offset. The field metadata holds the label, so
// equal fields also mean the metadata survived.
TEST(CDataTest, EveryTypeRoundTripsWholeAndSlicedAtAnOddOffset) {
  for (const auto& [name, array] : every_type()) {
    const std::string label = std::string(name) + " " + array->type->to_string();
    ASSERT_TRUE(validate(*array).ok())
        << label << ": " << validate(*array).error().message;
    auto f = field("col", array->type, true, metadata({{"origin", label}}));
    for (const auto& version : {array, array->slice(1, array->length - 2)}) {
      auto back = round_trip(version, f);
      ASSERT_NE(back, nullptr) << label;
      expect_same_memory(*version, *back,
                         label + " offset " + std::to_string(version->offset));
    }
  }
}

// decimal256 adds the bit width ",256" while decimal128 omits it, and a timestamp without a zone
// still ends with a colon.
TEST(CDataTest, FormatStringsAndFlags) {
  const std::pair<TypePtr, std::string> cases[] = {
      {int32(), "i"},
      {decimal128(38, 10), "d:38,10"},
      {decimal256(76, 2), "d:76,2,256"},
      {timestamp(TimeUnit::Micro, "UTC"), "tsu:UTC"},
      {timestamp(TimeUnit::Second), "tss:"},
      {time64(TimeUnit::Nano), "ttn"},
      {interval(IntervalUnit::MonthDayNano), "tin"},
      {fixed_size_binary(16), "w:16"},
      {fixed_size_list(int8(), 4), "+w:4"},
      {dense_union({field("a", int8()), field("b", utf8())}, {0, 1}), "+ud:0,1"},
      {sparse_union({field("a", int8())}, {7}), "+us:7"},
      {dictionary(uint8(), utf8()), "C"},
      {large_list_view(field("item", int8())), "+vL"},
  };
  for (const auto& [type, format] : cases) EXPECT_EQ(*format_of(*type), format);

  UniqueSchema c_schema;
  // A dictionary field exports the index type's format ("i"), with the ordered flag on the outer
  // schema. The value type is exported as the dictionary schema, which carries the nullable and
  // sorted-keys flags and names its child "entries".
  auto f = field("d", dictionary(int32(), map(utf8(), int64(), true), true), false);
  ASSERT_TRUE(export_field(*f, c_schema.get()).ok());
  EXPECT_STREQ(c_schema->format, "i");
  EXPECT_EQ(c_schema->flags, ARROW_FLAG_DICTIONARY_ORDERED);
  ASSERT_NE(c_schema->dictionary, nullptr);
  EXPECT_STREQ(c_schema->dictionary->format, "+m");
  EXPECT_EQ(c_schema->dictionary->flags,
            ARROW_FLAG_NULLABLE | ARROW_FLAG_MAP_KEYS_SORTED);
  EXPECT_STREQ(c_schema->dictionary->children[0]->name, "entries");
}

TEST(CDataTest, MetadataEncoding) {
  // Hand-written from the C data interface's layout (little-endian host):
  // count 2, then length-prefixed "k", "v", "key2", "".
  const char golden[] = "\x02\0\0\0\x01\0\0\0k\x01\0\0\0v\x04\0\0\0key2\0\0\0\0";
  KeyValueMetadata metadata{{{"k", "v"}, {"key2", ""}}};
  // The literal holds zero bytes, so it must be turned into a string with an explicit length, and
  // sizeof minus one drops the literal's final terminator.
  EXPECT_EQ(encode_metadata(metadata), std::string(golden, sizeof(golden) - 1));
  auto decoded = decode_metadata(golden);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(**decoded, metadata);

  auto s = schema({field("a", int8())}, columnar::metadata({{"schema", "level"}}));
  UniqueSchema c_schema;
  // A top-level schema is exported as a struct ("+s") with its metadata, and it must import back
  // as an equal schema.
  ASSERT_TRUE(export_schema(*s, c_schema.get()).ok());
  EXPECT_STREQ(c_schema->format, "+s");
  auto back = import_schema(c_schema.get());
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE((*back)->equals(*s));
}

// The array is exported inside the inner scope, and the C struct is read only after the builder
// and array are destroyed. The list's child holds the strings: its offsets are in buffer 1 and its
// bytes in buffer 2.
TEST(CDataTest, ExportedArrayOutlivesItsProducer) {
  UniqueArray c_array;
  {
    ListBuilder lists(std::make_unique<StringBuilder>());
    ASSERT_TRUE(lists.append().ok());
    ASSERT_TRUE(lists.values_as<StringBuilder>().append("kept alive").ok());
    auto array = *lists.finish();
    ASSERT_TRUE(export_array(array, c_array.get()).ok());
  }  // builder and every producer-side reference are gone
  ASSERT_EQ(c_array->n_children, 1);
  const ArrowArray* items = c_array->children[0];
  const auto* offsets = static_cast<const int32_t*>(items->buffers[1]);
  const auto* data = static_cast<const char*>(items->buffers[2]);
  EXPECT_EQ(std::string(data + offsets[0], offsets[1] - offsets[0]), "kept alive");
}

// The child is moved into its own UniqueArray and the parent is released first. The child must
// still import and read correctly, so each exported node keeps what it needs alive on its own.
TEST(CDataTest, ConsumerMayMoveAChildOutAndReleaseTheParentFirst) {
  auto s = strings({"x", "y"});
  auto parent = ArrayData::make(struct_({field("s", utf8())}), 2, {nullptr}, 0, 0, {s});
  UniqueArray c_array;
  ASSERT_TRUE(export_array(parent, c_array.get()).ok());
  parent.reset();
  s.reset();
  UniqueArray child(c_array->children[0]);  // moves the child out
  c_array.reset();
  auto imported = import_array(child.get(), utf8());
  ASSERT_TRUE(imported.ok());
  EXPECT_EQ((*imported)->string_value(1), "y");
}

// A foreign producer with malloc'ed buffers that counts its releases.
struct ForeignProducer {
  // Counts every call of release, whether for the parent or for a child.
  static inline int releases = 0;
  // Releases the children before freeing the child array and the buffers, then sets release to
  // null, which is how the C data interface marks a struct as released.
  static void release(ArrowArray* array) {
    for (int64_t i = 0; i < array->n_children; ++i) {
      array->children[i]->release(array->children[i]);
      std::free(array->children[i]);
    }
    std::free(array->children);
    for (int64_t i = 0; i < array->n_buffers; ++i)
      std::free(const_cast<void*>(array->buffers[i]));
    std::free(array->buffers);
    array->release = nullptr;
    ++releases;
  }
  // An int32 array [10, 20, 30] under a struct of one field.
  static void make(ArrowArray* out) {
    auto* child = static_cast<ArrowArray*>(std::malloc(sizeof(ArrowArray)));
    auto* values = static_cast<int32_t*>(std::malloc(12));
    values[0] = 10, values[1] = 20, values[2] = 30;
    auto** child_buffers = static_cast<const void**>(std::malloc(2 * sizeof(void*)));
    child_buffers[0] = nullptr;
    child_buffers[1] = values;
    *child = ArrowArray{3, 0, 0, 2, 0, child_buffers, nullptr, nullptr, release, nullptr};
    auto** children = static_cast<ArrowArray**>(std::malloc(sizeof(ArrowArray*)));
    children[0] = child;
    auto** buffers = static_cast<const void**>(std::malloc(sizeof(void*)));
    buffers[0] = nullptr;
    *out = ArrowArray{3, 0, 0, 1, 1, buffers, children, nullptr, release, nullptr};
  }
};

// Importing takes over the foreign struct, which is left with a null release. The slice keeps a
// view of the int32 column: its index 1 is original row 2, which is 30. The foreign release runs
// only when that last view is dropped.
TEST(CDataTest, ImportedArrayKeepsTheForeignArrayAliveUntilTheLastView) {
  ForeignProducer::releases = 0;
  ArrowArray foreign;
  ForeignProducer::make(&foreign);
  auto s = schema({field("v", int32())});
  auto batch = import_record_batch(&foreign, s);
  ASSERT_TRUE(batch.ok()) << batch.error().message;
  EXPECT_EQ(foreign.release, nullptr);
  auto column = batch->slice(1, 2).column(0);
  *batch = RecordBatch();
  EXPECT_EQ(ForeignProducer::releases, 0);
  EXPECT_EQ(column->value<int32_t>(1), 30);
  column.reset();
  EXPECT_EQ(ForeignProducer::releases, 2);  // the parent, which released its child
}

// Each case mutates a freshly made foreign array or pairs it with a different type. The import
// must fail as Invalid, and both foreign releases must still run, so a rejected array is not
// leaked. In the short-child case, a struct offset of 2 on length 3 needs five child rows, but the
// child has three. The utf8 case needs three child buffers where two were given.
TEST(CDataTest, MalformedForeignArraysAreRejectedAndReleased) {
  struct BadCase {
    const char* name;
    void (*mutate)(ArrowArray*);
    const char* message;
    TypePtr type = struct_({field("v", int32())});
  };
  const BadCase cases[] = {
      {"negative length", [](ArrowArray* a) { a->length = -1; }, "bad length or offset"},
      {"child count", [](ArrowArray*) {}, "has 1 children, needs 2",
       struct_({field("v", int32()), field("w", int32())})},
      {"buffer count", [](ArrowArray*) {}, "has 2 buffers",
       struct_({field("v", utf8())})},
      {"child too short", [](ArrowArray* a) { a->offset = 2; },
       "shorter than the struct"},
      {"missing values",
       [](ArrowArray* a) {
         // The buffer is freed before its pointer is cleared, because release frees every buffer
         // pointer it finds.
         std::free(const_cast<void*>(a->children[0]->buffers[1]));
         a->children[0]->buffers[1] = nullptr;
       },
       "values buffer is missing"},
      {"nulls without bitmap", [](ArrowArray* a) { a->children[0]->null_count = 1; },
       "nulls without a validity buffer"},
      {"unexpected dictionary", [](ArrowArray* a) { a->dictionary = a; },
       "unexpected dictionary"},
  };
  for (const auto& c : cases) {
    ForeignProducer::releases = 0;
    ArrowArray foreign;
    ForeignProducer::make(&foreign);
    c.mutate(&foreign);
    auto imported = import_array(&foreign, c.type);
    ASSERT_FALSE(imported.ok()) << c.name;
    EXPECT_EQ(imported.error().code, Error::Code::Invalid) << c.name;
    EXPECT_NE(imported.error().message.find(c.message), std::string::npos)
        << c.name << ": " << imported.error().message;
    EXPECT_EQ(ForeignProducer::releases, 2) << c.name;
  }
}

TEST(CDataTest, MalformedForeignArraysOfVariableLengthTypes) {
  // Offsets that decrease or run past the data, and a view past its buffer.
  const std::pair<const char*, ArrayDataPtr> cases[] = {
      {"offsets decrease",
       ArrayData::make(utf8(), 2,
                       {nullptr, buffer_of<int32_t>({0, 3, 1}), bytes_of("abc")})},
      {"view points outside",
       ArrayData::make(utf8_view(), 2, views(utf8_view())->buffers)->with_children({})},
  };
  // The copy swaps in a 4-byte data buffer, so the long view's offset 3 plus length 20 runs past
  // it. Export accepts such arrays, and import is what must reject them.
  auto bad_view = views(utf8_view());
  auto short_data = std::make_shared<ArrayData>(*bad_view);
  short_data->buffers[3] = bytes_of("tiny");
  for (const auto& array : {cases[0].second, ArrayDataPtr(short_data)}) {
    UniqueArray c_array;
    ASSERT_TRUE(export_array(array, c_array.get()).ok());
    auto imported = import_array(c_array.get(), array->type);
    ASSERT_FALSE(imported.ok()) << array->type->to_string();
    EXPECT_NE(imported.error().message.find("invalid"), std::string::npos);
  }
}

// Each case exports a valid int8 schema and swaps only its format string. That schema has no
// children, so the "+l" and "+ud:0,1" formats lack the child schemas they declare.
TEST(CDataTest, MalformedSchemasAreRejected) {
  const std::pair<const char*, const char*> formats[] = {
      {"q", "unknown format"},
      {"w:", "missing number"},
      {"w:x", "bad number"},
      {"d:5", "bad decimal"},
      {"d:5,2,99", "bad decimal width"},
      {"tsx:", "unknown time unit"},
      {"+l", "a list needs one child"},
      {"+ud:0,1", "type codes do not match"},
      {"w:99999999999", "out of range"},
  };
  for (const auto& [format, message] : formats) {
    UniqueSchema c_schema;
    ASSERT_TRUE(export_type(*int8(), c_schema.get()).ok());
    auto saved_format = c_schema->format;
    c_schema->format = format;
    auto imported = import_type(c_schema.get());
    ASSERT_FALSE(imported.ok()) << format;
    EXPECT_NE(imported.error().message.find(message), std::string::npos)
        << format << ": " << imported.error().message;
    (void)saved_format;  // owned by the released private data
  }
}

class FailingReader final : public RecordBatchReader {
 public:
  explicit FailingReader(SchemaPtr s, RecordBatch batch) : schema_(s), batch_(batch) {}
  SchemaPtr schema() override { return schema_; }
  Result<std::optional<RecordBatch>> next() override {
    // The first call returns the batch, and every later call returns a cancelled error.
    if (served_++ == 0) return std::optional<RecordBatch>(batch_);
    return util::Err{Error::cancelled("query was cancelled")};
  }

 private:
  SchemaPtr schema_;
  RecordBatch batch_;
  int served_ = 0;
};

// get_next reports the end by returning 0 and leaving the array released, which ends the loop. The
// lengths 3 and 2 come from the whole batch and its slice, and each exported batch is a struct
// with one child per column.
TEST(CStreamTest, ExportedReaderServesBatchesThenEnd) {
  auto s = schema({field("a", int32(), false)});
  auto batch = *RecordBatch::make(s, {fixed<int32_t>(int32(), {1, 2, 3})});
  UniqueArrayStream stream;
  export_reader(
      std::make_unique<InMemoryReader>(s, std::vector{batch, batch.slice(1, 2)}),
      stream.get());
  UniqueSchema c_schema;
  ASSERT_EQ(stream->get_schema(stream.get(), c_schema.get()), 0);
  EXPECT_STREQ(c_schema->format, "+s");
  std::vector<int64_t> lengths;
  while (true) {
    UniqueArray c_array;
    ASSERT_EQ(stream->get_next(stream.get(), c_array.get()), 0);
    if (!c_array.valid()) break;
    lengths.push_back(c_array->length);
    EXPECT_EQ(c_array->n_children, 1);
  }
  EXPECT_EQ(lengths, (std::vector<int64_t>{3, 2}));
  EXPECT_EQ(stream->get_last_error(stream.get()), nullptr);
}

// The cancelled error becomes ECANCELED, and its message is kept for get_last_error.
TEST(CStreamTest, ReaderErrorsBecomeErrnoAndLastError) {
  auto s = schema({field("a", int32())});
  auto batch = *RecordBatch::make(s, {fixed<int32_t>(int32(), {1})});
  UniqueArrayStream stream;
  export_reader(std::make_unique<FailingReader>(s, batch), stream.get());
  UniqueArray first, second;
  ASSERT_EQ(stream->get_next(stream.get(), first.get()), 0);
  EXPECT_EQ(stream->get_next(stream.get(), second.get()), ECANCELED);
  EXPECT_STREQ(stream->get_last_error(stream.get()), "query was cancelled");
  // The batch handed out before the failure stays readable after the stream is gone.
  stream.reset();
  auto imported = import_record_batch(first.get(), s);
  ASSERT_TRUE(imported.ok());
  EXPECT_EQ(imported->column(0)->value<int32_t>(0), 1);
}

// Fails once and would then report its end, as a reader whose query was
// cancelled may do.
class FailsOnceReader final : public RecordBatchReader {
 public:
  explicit FailsOnceReader(SchemaPtr s) : schema_(std::move(s)) {}
  SchemaPtr schema() override { return schema_; }
  // The first call fails with an I/O error; every later call returns an empty optional, meaning
  // the end.
  Result<std::optional<RecordBatch>> next() override {
    if (calls_++ == 0) return util::Err{Error::io("fetcher failed")};
    return std::optional<RecordBatch>();
  }
  int calls() const { return calls_; }

 private:
  SchemaPtr schema_;
  int calls_ = 0;
};

// After the first failure the stream returns the same EIO and message on every attempt without
// calling the reader again (calls stays 1), and it leaves the output array released.
TEST(CStreamTest, AnErrorEndsTheStreamForGood) {
  auto reader = std::make_unique<FailsOnceReader>(schema({field("a", int32())}));
  const FailsOnceReader& inner = *reader;
  UniqueArrayStream stream;
  export_reader(std::move(reader), stream.get());
  for (int attempt = 0; attempt < 3; ++attempt) {
    UniqueArray array;
    EXPECT_EQ(stream->get_next(stream.get(), array.get()), EIO);
    EXPECT_STREQ(stream->get_last_error(stream.get()), "fetcher failed");
    EXPECT_FALSE(array.valid());
  }
  EXPECT_EQ(inner.calls(), 1);
  // The schema is still known.
  UniqueSchema c_schema;
  EXPECT_EQ(stream->get_schema(stream.get(), c_schema.get()), 0);
}

// A null output pointer is refused with EINVAL and a message before the reader is reached, so the
// single batch is still delivered afterwards. A successful call clears the last error.
TEST(CStreamTest, NullOutputPointersAreRefusedAndTheStreamGoesOn) {
  auto s = schema({field("a", int32())});
  auto batch = *RecordBatch::make(s, {fixed<int32_t>(int32(), {1, 2})});
  UniqueArrayStream stream;
  export_reader(std::make_unique<InMemoryReader>(s, std::vector{batch}), stream.get());
  EXPECT_EQ(stream->get_next(stream.get(), nullptr), EINVAL);
  EXPECT_STREQ(stream->get_last_error(stream.get()),
               "get_next was called without an ArrowArray");
  EXPECT_EQ(stream->get_schema(stream.get(), nullptr), EINVAL);
  EXPECT_STREQ(stream->get_last_error(stream.get()),
               "get_schema was called without an ArrowSchema");
  // Nothing was consumed.
  UniqueArray array;
  ASSERT_EQ(stream->get_next(stream.get(), array.get()), 0);
  EXPECT_EQ(array->length, 2);
  EXPECT_EQ(stream->get_last_error(stream.get()), nullptr);
}

TEST(CStreamTest, ImportedStreamReadsBackWithErrorsPreserved) {
  auto s = schema({field("a", int32())}, metadata({{"k", "v"}}));
  auto batch = *RecordBatch::make(s, {fixed<int32_t>(int32(), {4, 5})});
  UniqueArrayStream stream;
  export_reader(std::make_unique<FailingReader>(s, batch), stream.get());
  // import_stream takes the C stream over, leaving it invalid. The errno and message come back as
  // a Cancelled error with the same text.
  auto reader = import_stream(stream.get());
  ASSERT_TRUE(reader.ok()) << reader.error().message;
  EXPECT_FALSE(stream.valid());
  EXPECT_TRUE((*reader)->schema()->equals(*s));
  auto first = (*reader)->next();
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ((*first)->column(0)->value<int32_t>(1), 5);
  auto second = (*reader)->next();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().code, Error::Code::Cancelled);
  EXPECT_EQ(second.error().message, "query was cancelled");

  UniqueArrayStream done;
  export_reader(std::make_unique<InMemoryReader>(s, std::vector<RecordBatch>{}),
                done.get());
  // A reader with no batches imports as a stream whose next() returns no value on every call.
  auto empty = import_stream(done.get());
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE((*empty)->next()->has_value());
  EXPECT_FALSE((*empty)->next()->has_value());
}

TEST(CStreamTest, ErrnoMapping) {
  // errno_of and code_of_errno map these six codes to errno values and back; an errno outside the
  // table maps to Unknown.
  const std::pair<Error::Code, int> cases[] = {
      {Error::Code::Invalid, EINVAL},      {Error::Code::NotImplemented, ENOSYS},
      {Error::Code::IoError, EIO},         {Error::Code::OutOfMemory, ENOMEM},
      {Error::Code::Cancelled, ECANCELED}, {Error::Code::KeyError, ENOENT},
  };
  for (const auto& [code, number] : cases) {
    EXPECT_EQ(errno_of(code), number);
    EXPECT_EQ(code_of_errno(number), code);
  }
  EXPECT_EQ(code_of_errno(12345), Error::Code::Unknown);
}

}  // namespace
}  // namespace columnar
