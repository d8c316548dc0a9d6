// The DuckDB list conversion of bound data: list item fields renamed "item",
// float items of fixed-size lists made non-nullable, data re-described in place.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "columnar/builder.h"
#include "columnar/ipc/writer.h"
#include "logging/subscriber.h"
#include "src/duckdb_arrow_transform.h"
#include "tests/ingest/test_batches.h"

namespace {

using columnar::ArrayDataPtr;
using columnar::field;
using columnar::FieldPtr;
using columnar::RecordBatch;
using columnar::SchemaPtr;
using columnar::TypePtr;
using duckdb_arrow_transform::TransformingReader;
using ingest_test::rows_of;
using ::testing::HasSubstr;

// The exact text every refusal of null items must carry. The tests compare it with equality, so
// any change to the transform's wording must be copied here.
constexpr const char* kNullItems =
    "Cannot cast DuckDB list with nullable items to VeroDO list with non-nullable items "
    "because null values are present";

// Builds an int32 array in which each nullopt becomes a null slot. A failed append is reported
// through EXPECT, and the finished result is dereferenced without a check.
ArrayDataPtr int32s(std::vector<std::optional<int32_t>> values) {
  columnar::Int32Builder b;
  for (auto v : values) EXPECT_TRUE((v ? b.append(*v) : b.append_null()).ok());
  return *b.finish();
}

// Builds a float32 array. When no value is null, the array is rebuilt so that it still carries a
// validity buffer, because the transform is expected to drop that buffer from float items.
ArrayDataPtr float32s(std::vector<std::optional<float>> values) {
  columnar::Float32Builder b;
  for (auto v : values) EXPECT_TRUE((v ? b.append(*v) : b.append_null()).ok());
  // A validity buffer even without nulls, as DuckDB exports nullable items.
  if (b.null_count() == 0) {
    // The bitmap gets length true bits and then one false bit past the array's end. The rebuilt
    // array passes 0 as its null count and keeps the original values buffer, so no visible slot is
    // null.
    auto array = *b.finish();
    columnar::ValidityBuilder validity;
    EXPECT_TRUE(validity.append_n(array->length, true).ok());
    EXPECT_TRUE(validity.append(false).ok());  // forces a bitmap
    auto bitmap = *validity.finish();
    return columnar::ArrayData::make(array->type, array->length,
                                     {bitmap, array->buffers[1]}, 0);
  }
  // When nulls are present, the builder has already made a bitmap, so its own result is returned
  // as is.
  return *b.finish();
}

// A fixed-size list of `size` over `items`; `valid` marks the list slots.
ArrayDataPtr fixed_list(FieldPtr item, int32_t size, ArrayDataPtr items,
                        std::vector<bool> valid) {
  // Each entry of valid becomes one list slot, and nulls counts the false entries. For example,
  // {true, false, true} gives length 3 with null count 1. Items must hold size × valid.size()
  // values, such as 9 floats for size 3 and three slots.
  columnar::ValidityBuilder validity;
  int64_t nulls = 0;
  for (bool v : valid) {
    EXPECT_TRUE(validity.append(v).ok());
    nulls += v ? 0 : 1;
  }
  auto bitmap = *validity.finish();
  return columnar::ArrayData::make(columnar::fixed_size_list(std::move(item), size),
                                   static_cast<int64_t>(valid.size()), {bitmap}, nulls, 0,
                                   {std::move(items)});
}

// A list (int32 offsets) over `items` with `offsets`; `valid` marks the list
// slots (all valid when empty).
ArrayDataPtr list_of(FieldPtr item, ArrayDataPtr items, std::vector<int32_t> offsets,
                     std::vector<bool> valid = {}) {
  // Offsets need one more entry than there are lists. For example, {0, 2, 2, 4} gives three lists
  // holding 2, 0 and 2 items. The null count is read from the builder before it is finished.
  columnar::ValidityBuilder validity;
  for (bool v : valid) EXPECT_TRUE(validity.append(v).ok());
  const int64_t nulls = validity.null_count();
  // The offsets are copied into a buffer of their own, so the caller's vector is not shared with
  // the array.
  auto buffer = columnar::Buffer::from_container(std::vector<int32_t>(offsets));
  return columnar::ArrayData::make(
      columnar::list(std::move(item)), static_cast<int64_t>(offsets.size() - 1),
      {*validity.finish(), buffer}, nulls, 0, {std::move(items)});
}

// Puts the reader under test on top of an in-memory reader that yields the batches in order. The
// input schema goes to the inner reader, and the transform derives its own schema from it.
std::unique_ptr<TransformingReader> wrap(SchemaPtr schema,
                                         std::vector<RecordBatch> batches) {
  return std::make_unique<TransformingReader>(
      std::make_unique<columnar::InMemoryReader>(std::move(schema), std::move(batches)));
}

// A batch whose columns don't fit the schema fails the EXPECT with the error's description.
RecordBatch batch_of(SchemaPtr schema, std::vector<ArrayDataPtr> columns) {
  auto batch = RecordBatch::make(std::move(schema), std::move(columns));
  EXPECT_TRUE(batch.ok()) << batch.error().describe();
  return std::move(batch).value();
}

// Only list fields at the top of the schema are rewritten. A list nested inside a struct, and a
// map, leave the schema untouched, and transform_schema reports that with nullptr.
TEST(DuckdbTransform, SchemaWithoutListsPassesUnchanged) {
  const auto metadata = columnar::metadata({{"origin", "duckdb"}});
  const auto schema = columnar::schema(
      {field("a", columnar::int32()),
       field("s", columnar::struct_(
                      {field("l", columnar::list(field("element", columnar::int32())))})),
       field("m", columnar::map(columnar::utf8(), columnar::int32()))},
      metadata);
  EXPECT_EQ(duckdb_arrow_transform::transform_schema(*schema), nullptr);

  // The test relies on make_batch's schema needing no rewrite, because the reader must hand back
  // that same schema pointer and the same column arrays.
  const auto batch = ingest_test::make_batch(3);
  auto reader = wrap(batch.schema(), {batch});
  EXPECT_EQ(reader->schema(), batch.schema());
  auto out = reader->next();
  ASSERT_TRUE(out.ok() && out->has_value());
  EXPECT_EQ((*out)->columns(), batch.columns());  // the very same arrays

  // Even with no batches, the schema is decided when the reader is built. When nothing changes,
  // the original pointer is returned, schema metadata included.
  auto with_metadata = wrap(schema, {});
  EXPECT_EQ(with_metadata->schema(), schema);
}

TEST(DuckdbTransform, FieldRewrites) {
  const auto meta = columnar::metadata({{"k", "v"}});
  const auto nullable_float = field("element", columnar::float32());
  struct Case {
    const char* name;
    FieldPtr in;
    FieldPtr expected;  // null: unchanged
  };
  // The cases show the rules. List and large-list items are renamed "item" and keep their
  // nullability. Float32 and float64 items of fixed-size lists become non-nullable, while int32
  // and float16 items stay nullable. Lists nested in lists are rewritten at every level, but
  // struct members and maps are not. The float16 case is unchanged because its item is already
  // named "item".
  const Case cases[] = {
      {"list child renamed",
       field("l", columnar::list(field("element", columnar::int64(), false)), true, meta),
       field("l", columnar::list(field("item", columnar::int64(), false)))},
      {"list child already item", field("l", columnar::list(columnar::int32())), nullptr},
      {"large list child renamed",
       field("l", columnar::large_list(field("element", columnar::utf8())), false),
       field("l", columnar::large_list(field("item", columnar::utf8())), false)},
      {"fixed float32 items made non-nullable",
       field("v", columnar::fixed_size_list(field("item", columnar::float32()), 3)),
       field("v",
             columnar::fixed_size_list(field("item", columnar::float32(), false), 3))},
      {"fixed float64 items renamed and non-nullable",
       field("v", columnar::fixed_size_list(field("element", columnar::float64()), 2)),
       field("v",
             columnar::fixed_size_list(field("item", columnar::float64(), false), 2))},
      {"fixed int32 items stay nullable",
       field("v", columnar::fixed_size_list(field("element", columnar::int32()), 2)),
       field("v", columnar::fixed_size_list(field("item", columnar::int32()), 2))},
      {"fixed float16 items stay nullable",
       field("v", columnar::fixed_size_list(field("item", columnar::float16()), 2)),
       nullptr},
      {"list of lists",
       field("ll", columnar::list(field(
                       "element", columnar::list(field("element", columnar::int32()))))),
       field("ll", columnar::list(
                       field("item", columnar::list(field("item", columnar::int32())))))},
      {"list of fixed float lists",
       field("lf", columnar::list(
                       field("element", columnar::fixed_size_list(nullable_float, 2)))),
       field("lf", columnar::list(field(
                       "item", columnar::fixed_size_list(
                                   field("item", columnar::float32(), false), 2))))},
      {"struct with a list member",
       field("s", columnar::struct_(
                      {field("l", columnar::list(field("element", columnar::int32())))})),
       nullptr},
      {"map", field("m", columnar::map(columnar::utf8(), columnar::int32())), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // transform_field returns the field together with a flag telling whether anything changed.
    auto [out, changed] = duckdb_arrow_transform::transform_field(c.in);
    if (c.expected == nullptr) {
      EXPECT_FALSE(changed);
      EXPECT_EQ(out, c.in);  // the same shared field
    } else {
      EXPECT_TRUE(changed);
      EXPECT_TRUE(out->equals(*c.expected)) << out->to_string();
      // A rewritten field comes back with no field metadata, even in the first case, whose input
      // carried {"k", "v"}.
      EXPECT_EQ(out->metadata(), nullptr);
    }
  }
}

TEST(DuckdbTransform, RenamedListKeepsItsValuesAndDropsSchemaMetadata) {
  const auto items = int32s({1, 2, std::nullopt, 4});
  const auto schema =
      columnar::schema({field("id", columnar::int32()),
                        field("l", columnar::list(field("element", columnar::int32())),
                              true, columnar::metadata({{"k", "v"}}))},
                       columnar::metadata({{"origin", "duckdb"}}));
  // These offsets over {1, 2, null, 4} make the rows [1, 2], [] and [null, 4]. The null item is
  // accepted because only fixed-size float items become non-nullable.
  const auto column = list_of(field("element", columnar::int32()), items, {0, 2, 2, 4});
  const auto batch = batch_of(schema, {int32s({7, 8, 9}), column});

  auto reader = wrap(schema, {batch});
  // The rewrite drops the schema metadata and the field's own metadata, even though only the
  // list's item changed.
  const SchemaPtr rewritten = reader->schema();
  EXPECT_EQ(rewritten->metadata(), nullptr);
  EXPECT_TRUE(rewritten->field(1)->equals(
      *field("l", columnar::list(field("item", columnar::int32())))));
  auto out = reader->next();
  ASSERT_TRUE(out.ok() && out->has_value()) << out.error().describe();
  EXPECT_EQ((*out)->column(0), batch.column(0));           // unchanged column passed on
  // Equal buffer vectors show that the column gets a new type over the same buffers rather than a
  // copy.
  EXPECT_EQ((*out)->column(1)->buffers, column->buffers);  // re-typed, not copied
  EXPECT_EQ(rows_of(**out), rows_of(batch));
  // After the only inner batch, next yields an empty optional rather than an error.
  EXPECT_FALSE(reader->next()->has_value());
}

TEST(DuckdbTransform, FixedFloatListsLoseItemValidityOrFailOnNullItems) {
  const auto item = field("item", columnar::float32());
  const auto schema = columnar::schema({field("v", columnar::fixed_size_list(item, 3))});
  // The clean batch has three slots of three floats with the middle slot null. Its items contain
  // no nulls but do carry a bitmap, made by float32s. The dirty batch has a null item under a
  // valid slot.
  const auto clean = batch_of(
      schema,
      {fixed_list(item, 3, float32s({1, 2, 3, 4, 5, 6, 7, 8, 9}), {true, false, true})});
  const auto dirty = batch_of(
      schema,
      {fixed_list(item, 3, float32s({1, 2, std::nullopt, 4, 5, 6}), {true, true})});

  auto reader = wrap(schema, {clean, dirty, clean});
  auto out = reader->next();
  ASSERT_TRUE(out.ok() && out->has_value()) << out.error().describe();
  const auto& column = *(*out)->column(0);
  // The list-level bitmap is the same buffer as before, so null list rows survive. Only the item
  // level loses its validity.
  EXPECT_EQ(column.buffers[0], clean.column(0)->buffers[0]);  // list slots keep nulls
  EXPECT_EQ(column.null_count(), 1);
  EXPECT_EQ(column.children[0]->buffers[0], nullptr);
  EXPECT_EQ(column.children[0]->buffers[1], clean.column(0)->children[0]->buffers[1]);
  EXPECT_EQ(rows_of(**out), rows_of(clean));

  // The payload carries the rewritten type and the same values.
  auto bytes = columnar::ipc::write_stream(reader->schema(), std::span(&**out, 1));
  ASSERT_TRUE(bytes.ok()) << bytes.error().describe();
  auto decoded = ingest_test::decode(*bytes);
  ASSERT_TRUE(decoded.schema->equals(*reader->schema()));
  EXPECT_EQ(rows_of(decoded.batches), rows_of(clean));

  // The dirty batch is refused with a TypeError instead of being sent with a null under a
  // non-nullable item.
  auto failed = reader->next();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().code, columnar::Error::Code::TypeError);
  EXPECT_EQ(failed.error().message, kNullItems);
  // The failed batch is dropped; the next one converts.
  auto after = reader->next();
  ASSERT_TRUE(after.ok() && after->has_value());
}

// Only items that a row of the column really holds must not be null: those under
// valid list slots, at every level, within the rows in view. DuckDB fills the items
// of a NULL fixed-size list with nulls, and a sliced column's buffers hold other
// rows too.
TEST(DuckdbTransform, OnlyNullItemsUnderVisibleValidSlotsAreRefused) {
  const auto item = field("element", columnar::float32());
  const auto vec = columnar::fixed_size_list(item, 2);
  const auto inner = field("element", vec);
  const auto nested = columnar::list(inner);
  // This empty optional marks null items in the value lists below.
  const std::optional<float> null;
  // Rows of `vectors`: [1, 2], [3, null], [5, 6].
  const auto vectors =
      fixed_list(item, 2, float32s({1, 2, 3, null, 5, 6}), {true, true, true});
  // Rows of `lists`: [[1, 2]], null (over [null, null]), [null-slot, [5, 6]], [].
  const auto lists =
      list_of(inner,
              fixed_list(item, 2, float32s({1, 2, null, null, null, 4, 5, 6}),
                         {true, true, false, true}),
              {0, 1, 2, 4, 4}, {true, false, true, true});
  struct Case {
    const char* name;
    columnar::TypePtr type;
    ArrayDataPtr column;
    int64_t offset, length;
    bool refused;
  };
  // Each case slices the column before binding it. In vectors, offset 2 with length 1 shows only
  // [5, 6], and offset 0 with length 1 shows only [1, 2], so both are accepted. Offset 1 with
  // length 2 takes in [3, null] and is refused. In lists, row 1 is a null list over [null, null],
  // and row 2 holds a null fixed-size slot over [null, 4]. In the last case, only row [[3, 4]] is
  // in view.
  const Case cases[] = {
      {"NULL row over null items", vec,
       fixed_list(item, 2, float32s({1, 2, null, null, 5, 6}), {true, false, true}), 0, 3,
       false},
      {"null item under a valid row", vec, vectors, 0, 3, true},
      {"null item before the slice", vec, vectors, 2, 1, false},
      {"null item after the slice", vec, vectors, 0, 1, false},
      {"slice holding the null item", vec, vectors, 1, 2, true},
      {"nested: nulls under null slots of both levels", nested, lists, 0, 4, false},
      {"nested: null item under valid slots", nested,
       list_of(inner, fixed_list(item, 2, float32s({1, 2, 3, null}), {true, true}),
               {0, 1, 2}),
       0, 2, true},
      {"nested: null item outside the slice", nested,
       list_of(inner, fixed_list(item, 2, float32s({1, null, 3, 4}), {true, true}),
               {0, 1, 2}),
       1, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto schema = columnar::schema({field("v", c.type)});
    // Slicing keeps the full buffers and sets an offset, so the null check must follow only the
    // items reachable from the rows in view.
    const auto bound = batch_of(schema, {c.column}).slice(c.offset, c.length);
    auto reader = wrap(schema, {bound});
    auto out = reader->next();
    if (c.refused) {
      ASSERT_FALSE(out.ok());
      EXPECT_EQ(out.error().code, columnar::Error::Code::TypeError);
      EXPECT_EQ(out.error().message, kNullItems);
      continue;
    }
    ASSERT_TRUE(out.ok() && out->has_value()) << out.error().describe();
    // What the server receives are the rows in view, nulls where rows were null.
    auto bytes = columnar::ipc::write_stream(reader->schema(), std::span(&**out, 1));
    ASSERT_TRUE(bytes.ok()) << bytes.error().describe();
    EXPECT_EQ(rows_of(ingest_test::decode(*bytes).batches), rows_of(bound));
  }
}

TEST(DuckdbTransform, NestedListsAreRetypedAtEveryLevel) {
  const auto inner_item = field("element", columnar::float32());
  const auto inner = field("element", columnar::fixed_size_list(inner_item, 2));
  // The rewrite must reach a float32 item that sits two levels down, under a list of fixed-size
  // lists.
  const auto schema = columnar::schema({field("lf", columnar::list(inner))});
  const auto clean = batch_of(
      schema,
      {list_of(inner, fixed_list(inner_item, 2, float32s({1, 2, 3, 4}), {true, true}),
               {0, 1, 2})});
  const auto dirty = batch_of(
      schema,
      {list_of(inner, fixed_list(inner_item, 2, float32s({1, std::nullopt}), {true}),
               {0, 1})});

  auto reader = wrap(schema, {clean, dirty});
  auto out = reader->next();
  ASSERT_TRUE(out.ok() && out->has_value()) << out.error().describe();
  const auto& column = *(*out)->column(0);
  // The output's child array carries the rewritten value type: a fixed-size list whose float items
  // are non-nullable.
  EXPECT_TRUE(column.children[0]->type->equals(
      *reader->schema()->field(0)->type()->value_field()->type()));
  // The innermost float array has lost its bitmap.
  EXPECT_EQ(column.children[0]->children[0]->buffers[0], nullptr);
  EXPECT_EQ(rows_of(**out), rows_of(clean));

  // The dirty batch's single list holds [1, null], so the null is found two levels down and the
  // batch is refused.
  auto failed = reader->next();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, kNullItems);
}

TEST(DuckdbTransform, BatchThatDoesNotMatchTheSchemaFailsToRebuild) {
  std::vector<std::string> lines;
  // Every formatted log line at trace level and above is collected in lines. The scoped default
  // lets the reader's own logging reach it.
  const logging::Subscriber subscriber(
      logging::Filter(logging::LevelFilter::Trace),
      {logging::Layer{false, [&](std::string line) { lines.push_back(line); }, {}}});
  logging::ScopedDefault scope(subscriber);

  const auto schema =
      columnar::schema({field("id", columnar::int32()),
                        field("l", columnar::list(field("element", columnar::int32())))});
  const auto one_column =
      batch_of(columnar::schema({field("id", columnar::int32())}), {int32s({1})});
  // The batch has one column while the schema has two, so rebuilding it under the rewritten schema
  // fails.
  auto reader = wrap(schema, {one_column});
  auto out = reader->next();
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().code, columnar::Error::Code::Invalid);
  // rfind with position 0 checks that the message starts with this prefix.
  EXPECT_EQ(out.error().message.rfind("Failed to rebuild batch: ", 0), 0u)
      << out.error().message;
  // The schema rewriting at construction, then the failure.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("TRACE"));
  EXPECT_THAT(lines[0], HasSubstr("adbc_driver_verodo::duckdb_arrow_transform"));
  EXPECT_THAT(lines[0], HasSubstr("Transforming schema"));
  EXPECT_THAT(lines[1], HasSubstr("INFO"));
  EXPECT_THAT(lines[1], HasSubstr(out.error().message));
}

TEST(DuckdbTransform, InnerErrorsAndEndPassThrough) {
  // The reported schema holds a list that needs renaming, so the transform is active. Even so,
  // next fails on the very first call.
  struct Failing final : columnar::RecordBatchReader {
    SchemaPtr schema() override {
      return columnar::schema(
          {field("l", columnar::list(field("element", columnar::int32())))});
    }
    columnar::Result<std::optional<RecordBatch>> next() override {
      return columnar::fail(columnar::Error::Code::IoError, "inner failed");
    }
  };
  TransformingReader reader(std::make_unique<Failing>());
  auto out = reader.next();
  ASSERT_FALSE(out.ok());
  // The inner error reaches the caller with its code and message unchanged.
  EXPECT_EQ(out.error(),
            (columnar::Error{columnar::Error::Code::IoError, "inner failed"}));
}

}  // namespace
