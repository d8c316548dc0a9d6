/*
 * Checks the array builders: appended values and nulls accumulate in a builder, finish() hands
 * back an ArrayData and leaves the builder empty, and the local finish helper also runs validate
 * on the result. Nested builders (list, map, struct, dense union) own child builders reached
 * through typed accessors; a caller appends the parent slot first and then the matching child
 * values, and finish fails when the children do not line up with their parent. The later tests
 * assemble the nested result layouts of the ADBC metadata calls, both with make_builder on a type
 * and with builders composed by hand. They turn the finished struct array into a RecordBatch to
 * check the schema and the nested values.
 */
#include "columnar/builder.h"

#include <gtest/gtest.h>

#include "columnar/record_batch.h"

namespace columnar {
namespace {

// Default-constructs a B behind the ArrayBuilder base pointer, the form in which nested builders
// take their children.
template <class B>
std::unique_ptr<ArrayBuilder> make() {
  return std::make_unique<B>();
}

// Builds the vector with a fold expression because an initializer list would have to copy the
// move-only unique_ptrs; the argument order is kept and must match the fields or union members the
// vector is paired with.
template <class... Builders>
std::vector<std::unique_ptr<ArrayBuilder>> builders(Builders... list) {
  std::vector<std::unique_ptr<ArrayBuilder>> all;
  (all.push_back(std::move(list)), ...);
  return all;
}

// Uses EXPECT rather than ASSERT so a failure is reported while the caller's test goes on; the
// array is checked with validate after every finish.
ArrayDataPtr finish(ArrayBuilder& builder) {
  auto result = builder.finish();
  EXPECT_TRUE(result.ok()) << result.error().message;
  auto array = *result;
  auto status = validate(*array);
  EXPECT_TRUE(status.ok()) << status.error().message;
  return array;
}

// The validity bitmap (buffers[0]) stays absent while no null has been appended, and the value
// buffer is aligned to kBufferAlignment.
TEST(BuilderTest, PrimitivesCreateValidityOnlyAtTheFirstNull) {
  Int64Builder ints;
  ASSERT_TRUE(ints.append(1).ok());
  ASSERT_TRUE(ints.append(2).ok());
  auto no_nulls = finish(ints);
  EXPECT_EQ(no_nulls->buffers[0], nullptr);
  EXPECT_EQ(no_nulls->null_count(), 0);
  EXPECT_EQ(ints.length(), 0);  // finish starts over

  // Nine values 0..8 come before the null at index 9, so the bitmap created at that point must
  // mark slots 0..8 as valid; the value 10 then lands at index 10.
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(ints.append(i).ok());
  ASSERT_TRUE(ints.append_null().ok());
  ASSERT_TRUE(ints.append(10).ok());
  auto with_null = finish(ints);
  ASSERT_NE(with_null->buffers[0], nullptr);
  EXPECT_EQ(with_null->null_count(), 1);
  for (int i = 0; i < 9; ++i) EXPECT_TRUE(with_null->is_valid(i)) << i;
  EXPECT_TRUE(with_null->is_null(9));
  EXPECT_EQ(with_null->value<int64_t>(10), 10);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(with_null->buffers[1]->data()) % kBufferAlignment,
            0u);

  BooleanBuilder bools;
  ASSERT_TRUE(bools.append(true).ok());
  ASSERT_TRUE(bools.append_null().ok());
  ASSERT_TRUE(bools.append(false).ok());
  auto b = finish(bools);
  EXPECT_TRUE(b->bool_value(0));
  EXPECT_TRUE(b->is_null(1));
  EXPECT_FALSE(b->bool_value(2));

  // A NumericBuilder given a parameterized type keeps that type (a millisecond timestamp in UTC)
  // instead of plain int64.
  NumericBuilder<int64_t> stamps(timestamp(TimeUnit::Milli, "UTC"));
  ASSERT_TRUE(stamps.append(1700000000000).ok());
  EXPECT_TRUE(finish(stamps)->type->equals(*timestamp(TimeUnit::Milli, "UTC")));
}

// append() opens a list entry, and child values appended before the next append belong to it. The
// offsets {0, 2, 2, 2} follow from this: the first entry holds "a" and "bc", while the null entry
// and the empty entry add no items, so their end offsets repeat 2. The ItemField makes the child
// field "_item" and non-nullable.
TEST(BuilderTest, ListsWithNullAndEmptyEntriesAndCustomItemField) {
  ListBuilder lists(make<StringBuilder>(), ItemField{"_item", false});
  auto& items = lists.values_as<StringBuilder>();
  ASSERT_TRUE(lists.append().ok());
  ASSERT_TRUE(items.append("a").ok());
  ASSERT_TRUE(items.append("bc").ok());
  ASSERT_TRUE(lists.append_null().ok());
  ASSERT_TRUE(lists.append().ok());  // empty list
  auto array = finish(lists);
  EXPECT_TRUE(array->type->equals(*list(field("_item", utf8(), false))));
  EXPECT_EQ(array->length, 3);
  EXPECT_EQ(array->null_count(), 1);
  const int32_t* offsets = array->values<int32_t>();
  EXPECT_EQ(std::vector<int32_t>(offsets, offsets + 4),
            (std::vector<int32_t>{0, 2, 2, 2}));
  EXPECT_EQ(array->children[0]->string_value(1), "bc");
}

// append() opens a map entry, and each key needs one item. Key 7 maps to the list [1, 2], then
// comes a null entry, so the entries child has length 1. A key appended without its item leaves
// the key and item counts unequal, and finish refuses that state.
TEST(BuilderTest, MapOfIntToListOfInt) {
  MapBuilder maps(make<Int32Builder>(),
                  std::make_unique<ListBuilder>(make<Int32Builder>()));
  ASSERT_TRUE(maps.append().ok());
  ASSERT_TRUE(maps.keys_as<Int32Builder>().append(7).ok());
  auto& values = maps.items_as<ListBuilder>();
  ASSERT_TRUE(values.append().ok());
  ASSERT_TRUE(values.values_as<Int32Builder>().append(1).ok());
  ASSERT_TRUE(values.values_as<Int32Builder>().append(2).ok());
  ASSERT_TRUE(maps.append_null().ok());
  auto array = finish(maps);
  EXPECT_TRUE(array->type->equals(*map(int32(), list(int32()))));
  EXPECT_EQ(array->null_count(), 1);
  EXPECT_EQ(array->children[0]->length, 1);

  ASSERT_TRUE(maps.append().ok());
  ASSERT_TRUE(maps.keys_as<Int32Builder>().append(1).ok());  // key without a value
  EXPECT_FALSE(maps.finish().ok());
}

// append(code) records the type id and, as the offset, the current length of that member's child;
// the caller then appends the value to that child. Trace: -5 goes to child 0 at offset 0, 12 to
// child 1 at offset 0, and 1 to child 0 at offset 1. The null slot is recorded as id 0 at offset 2
// with a null put into child 0. The code 2 is not among the codes {0, 1}, so append(2) fails.
TEST(BuilderTest, DenseUnionRecordsTypeIdsAndChildOffsets) {
  DenseUnionBuilder values(
      {field("int64", int64(), false), field("uint64", uint64(), false)},
      builders(make<Int64Builder>(), make<UInt64Builder>()), {0, 1});
  ASSERT_TRUE(values.append(0).ok());
  ASSERT_TRUE(values.child_as<Int64Builder>(0).append(-5).ok());
  ASSERT_TRUE(values.append(1).ok());
  ASSERT_TRUE(values.child_as<UInt64Builder>(1).append(12).ok());
  ASSERT_TRUE(values.append(0).ok());
  ASSERT_TRUE(values.child_as<Int64Builder>(0).append(1).ok());
  ASSERT_TRUE(values.append_null().ok());
  EXPECT_FALSE(values.append(2).ok());
  auto array = finish(values);
  const int8_t* ids = array->buffers[0]->data_as<int8_t>();
  const int32_t* offsets = array->buffers[1]->data_as<int32_t>();
  EXPECT_EQ(std::vector<int8_t>(ids, ids + 4), (std::vector<int8_t>{0, 1, 0, 0}));
  EXPECT_EQ(std::vector<int32_t>(offsets, offsets + 4),
            (std::vector<int32_t>{0, 0, 1, 2}));
  EXPECT_EQ(array->children[0]->value<int64_t>(0), -5);
  EXPECT_TRUE(array->children[0]->is_null(2));
  EXPECT_EQ(array->children[1]->value<uint64_t>(0), 12u);
}

// append() opens a row, and each field builder must then receive exactly one value or null for it.
TEST(BuilderTest, StructNullRowAppendsNullsToEveryField) {
  StructBuilder rows({field("name", utf8(), false), field("tags", list(utf8()))},
                     builders(make<StringBuilder>(),
                              std::make_unique<ListBuilder>(make<StringBuilder>())));
  ASSERT_TRUE(rows.append().ok());
  ASSERT_TRUE(rows.field_as<StringBuilder>(0).append("t").ok());
  ASSERT_TRUE(rows.field_as<ListBuilder>(1).append().ok());
  auto first = finish(rows);
  // The first batch has no null row, so the struct gets no validity bitmap.
  EXPECT_EQ(first->buffers[0], nullptr);

  ASSERT_TRUE(rows.append().ok());
  ASSERT_TRUE(rows.field_as<StringBuilder>(0).append("t").ok());
  ASSERT_TRUE(rows.field_as<ListBuilder>(1).append_null().ok());
  // append_null on the struct also appends a null to every field, the non-nullable "name"
  // included, which keeps all children as long as the struct.
  ASSERT_TRUE(rows.append_null().ok());
  auto second = finish(rows);
  EXPECT_TRUE(second->is_valid(0));
  EXPECT_TRUE(second->is_null(1));
  EXPECT_TRUE(second->children[0]->is_null(1));  // even though not nullable
  EXPECT_TRUE(second->children[1]->is_null(1));

  // A row whose fields were not all appended is caught at finish.
  ASSERT_TRUE(rows.append().ok());
  ASSERT_TRUE(rows.field_as<StringBuilder>(0).append("t").ok());
  auto bad = rows.finish();
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message.find("'tags'"), std::string::npos);
}

// --- The nested layouts of the ADBC metadata results -------------------------

FieldPtr item(TypePtr type) { return field("_item", std::move(type), true); }

// Gives the six members the type codes 0..5 in field order, so the code passed to append is also
// the child index used with child_as.
TypePtr get_info_value_type() {
  return dense_union({field("string_value", utf8()), field("bool_value", boolean()),
                      field("int64_value", int64()), field("int32_bitmask", int32()),
                      field("string_list", list(utf8())),
                      field("int32_to_int32_list_map", map(int32(), list(int32())))},
                     {0, 1, 2, 3, 4, 5});
}

// make_builder on a struct type yields a StructBuilder with one child builder per field, reached
// here through static_cast. Two rows are written: name 0 holds a string member and name 101 an
// int64 member. from_struct_array splits the struct array into the schema's columns. The
// string_list member (child 4) was never appended to, so it has length 0.
TEST(AdbcLayoutTest, GetInfoRowsFromMakeBuilder) {
  auto info_schema = schema(
      {field("info_name", uint32(), false), field("info_value", get_info_value_type())});
  auto built = make_builder(struct_(info_schema->fields()));
  ASSERT_TRUE(built.ok());
  auto& rows = static_cast<StructBuilder&>(**built);
  auto& names = rows.field_as<UInt32Builder>(0);
  auto& values = rows.field_as<DenseUnionBuilder>(1);
  // Vendor name (text), then the driver's version as an int64.
  ASSERT_TRUE(rows.append().ok());
  ASSERT_TRUE(names.append(0).ok());
  ASSERT_TRUE(values.append(0).ok());
  ASSERT_TRUE(values.child_as<StringBuilder>(0).append("Zerv").ok());
  ASSERT_TRUE(rows.append().ok());
  ASSERT_TRUE(names.append(101).ok());
  ASSERT_TRUE(values.append(2).ok());
  ASSERT_TRUE(values.child_as<Int64Builder>(2).append(1001000).ok());
  auto array = finish(rows);
  auto batch = RecordBatch::from_struct_array(info_schema, *array);
  ASSERT_TRUE(batch.ok()) << batch.error().message;
  EXPECT_EQ(batch->num_rows(), 2);
  const auto& union_array = *batch->column(1);
  EXPECT_EQ(union_array.children[0]->string_value(0), "Zerv");
  EXPECT_EQ(union_array.children[2]->value<int64_t>(0), 1001000);
  EXPECT_EQ(union_array.children[4]->length, 0);
}

TypePtr usage_type() {
  return struct_({field("fk_catalog", utf8()), field("fk_db_schema", utf8()),
                  field("fk_table", utf8(), false),
                  field("fk_column_name", utf8(), false)});
}

TypePtr constraint_type() {
  return struct_({field("constraint_name", utf8()),
                  field("constraint_type", utf8(), false),
                  field("constraint_column_names", list(item(utf8())), false),
                  field("constraint_column_usage", list(item(usage_type())))});
}

// column_name is the only non-nullable field. The 18 optional fields follow it, so the column
// struct has 19 fields, and index 3 is xdbc_data_type (int16). The GetObjects test relies on that
// index.
std::vector<FieldPtr> column_fields() {
  std::vector<FieldPtr> fields{field("column_name", utf8(), false)};
  const std::pair<const char*, TypePtr> optional[] = {
      {"ordinal_position", int32()},        {"remarks", utf8()},
      {"xdbc_data_type", int16()},          {"xdbc_type_name", utf8()},
      {"xdbc_column_size", int32()},        {"xdbc_decimal_digits", int16()},
      {"xdbc_num_prec_radix", int16()},     {"xdbc_nullable", int16()},
      {"xdbc_column_def", utf8()},          {"xdbc_sql_data_type", int16()},
      {"xdbc_datetime_sub", int16()},       {"xdbc_char_octet_length", int32()},
      {"xdbc_is_nullable", utf8()},         {"xdbc_scope_catalog", utf8()},
      {"xdbc_scope_schema", utf8()},        {"xdbc_scope_table", utf8()},
      {"xdbc_is_autoincrement", boolean()}, {"xdbc_is_generatedcolumn", boolean()},
  };
  for (const auto& [name, type] : optional) fields.push_back(field(name, type));
  return fields;
}

// The field order fixes the indices the GetObjects test uses: the columns list is field 2 and the
// constraints list is field 3.
TypePtr table_type() {
  return struct_({field("table_name", utf8(), false), field("table_type", utf8(), false),
                  field("table_columns", list(item(struct_(column_fields())))),
                  field("table_constraints", list(item(constraint_type())))});
}

SchemaPtr get_objects_schema() {
  auto db_schema = struct_({field("db_schema_name", utf8()),
                            field("db_schema_tables", list(item(table_type())))});
  return schema({field("catalog_name", utf8()),
                 field("catalog_db_schemas", list(item(db_schema)))});
}

// Hand-assembled builders, as the catalog code composes them level by level.
std::unique_ptr<ArrayBuilder> list_of(std::unique_ptr<ArrayBuilder> values) {
  // Makes the item field "_item" and nullable so that the builder's type equals the
  // list(item(...)) types of the expected schema.
  return std::make_unique<ListBuilder>(std::move(values), ItemField{"_item", true});
}

// Takes the field list from the given struct type, so the builder's type mirrors it; the children
// must come in the same order as those fields.
std::unique_ptr<StructBuilder> struct_of(
    const TypePtr& type, std::vector<std::unique_ptr<ArrayBuilder>> children) {
  return std::make_unique<StructBuilder>(type->children(), std::move(children));
}

std::unique_ptr<ArrayBuilder> column_builder() {
  std::vector<std::unique_ptr<ArrayBuilder>> children;
  // make_builder returns a Result, which the * unwraps into one builder per column field.
  for (const auto& f : column_fields()) children.push_back(*make_builder(f->type()));
  return struct_of(struct_(column_fields()), std::move(children));
}

// Mixes hand-made string builders with list builders, and builds the constraints list entirely
// with make_builder on constraint_type.
std::unique_ptr<ArrayBuilder> table_builder() {
  return struct_of(table_type(), builders(make<StringBuilder>(), make<StringBuilder>(),
                                          list_of(column_builder()),
                                          list_of(*make_builder(constraint_type()))));
}

// The hand-composed builder tree must produce exactly the struct type of the expected schema, and
// this is checked before any data is appended. Appends go from the outer level inward: a catalog
// row, then its schema list entry and struct row, then the table list entry and table rows, then
// the column list and column row. Each struct row gets one value or null in every field.
TEST(AdbcLayoutTest, GetObjectsNestedListsOfStructs) {
  auto expected = get_objects_schema();
  // Field 1 is catalog_db_schemas, and its value field's type is the db_schema struct.
  auto db_schema_type = expected->field(1)->type()->value_field()->type();
  StructBuilder catalogs(
      expected->fields(),
      builders(make<StringBuilder>(),
               list_of(struct_of(db_schema_type, builders(make<StringBuilder>(),
                                                          list_of(table_builder()))))));
  ASSERT_TRUE(catalogs.type()->equals(*struct_(expected->fields())))
      << catalogs.type()->to_string();

  auto& schemas = catalogs.field_as<ListBuilder>(1);
  auto& schema_rows = schemas.values_as<StructBuilder>();
  auto& tables = schema_rows.field_as<ListBuilder>(1);
  auto& table_rows = tables.values_as<StructBuilder>();
  auto& columns = table_rows.field_as<ListBuilder>(2);
  auto& column_rows = columns.values_as<StructBuilder>();

  // Catalog "verodo" with schema "public" holding table t(a int64 not null) and
  // a second table listed without columns; a second catalog row without schemas.
  ASSERT_TRUE(catalogs.append().ok());
  ASSERT_TRUE(catalogs.field_as<StringBuilder>(0).append("verodo").ok());
  ASSERT_TRUE(schemas.append().ok());
  ASSERT_TRUE(schema_rows.append().ok());
  ASSERT_TRUE(schema_rows.field_as<StringBuilder>(0).append("public").ok());
  ASSERT_TRUE(tables.append().ok());
  ASSERT_TRUE(table_rows.append().ok());
  ASSERT_TRUE(table_rows.field_as<StringBuilder>(0).append("t").ok());
  ASSERT_TRUE(table_rows.field_as<StringBuilder>(1).append("table").ok());
  ASSERT_TRUE(columns.append().ok());
  ASSERT_TRUE(column_rows.append().ok());
  ASSERT_TRUE(column_rows.field_as<StringBuilder>(0).append("a").ok());
  // Fills the 18 remaining column fields with nulls, except xdbc_data_type at index 3, which gets
  // -5.
  for (int i = 1; i < column_rows.num_fields(); ++i) {
    if (i == 3) {
      ASSERT_TRUE(column_rows.field_as<Int16Builder>(3).append(-5).ok());
    } else {
      ASSERT_TRUE(column_rows.field_builder(i).append_null().ok());
    }
  }
  // Table t has no constraints list; this null and the one for table u give the constraints child
  // a null count of 2.
  ASSERT_TRUE(table_rows.field_builder(3).append_null().ok());
  ASSERT_TRUE(table_rows.append().ok());
  ASSERT_TRUE(table_rows.field_as<StringBuilder>(0).append("u").ok());
  ASSERT_TRUE(table_rows.field_as<StringBuilder>(1).append("table").ok());
  // Table u gets a null columns list rather than an empty one, so the table struct has 2 rows
  // while the column struct has only t's single row.
  ASSERT_TRUE(columns.append_null().ok());
  ASSERT_TRUE(table_rows.field_builder(3).append_null().ok());
  ASSERT_TRUE(catalogs.append().ok());
  ASSERT_TRUE(catalogs.field_as<StringBuilder>(0).append("other").ok());
  ASSERT_TRUE(schemas.append_null().ok());

  auto array = finish(catalogs);
  auto batch = RecordBatch::from_struct_array(expected, *array);
  ASSERT_TRUE(batch.ok()) << batch.error().message;
  ASSERT_TRUE(batch->schema()->equals(*expected));
  const ArrayData& schema_list = *batch->column(1);
  EXPECT_TRUE(schema_list.is_null(1));  // null, not an empty list
  const ArrayData& table_list = *schema_list.children[0]->children[1];
  const ArrayData& table_struct = *table_list.children[0];
  EXPECT_EQ(table_struct.length, 2);
  EXPECT_TRUE(table_struct.children[2]->is_valid(0));
  EXPECT_TRUE(table_struct.children[2]->is_null(1));
  EXPECT_EQ(table_struct.children[3]->null_count(), 2);
  const ArrayData& column_struct = *table_struct.children[2]->children[0];
  EXPECT_EQ(column_struct.length, 1);
  EXPECT_EQ(column_struct.children[3]->value<int16_t>(0), -5);
  EXPECT_TRUE(column_struct.children[1]->is_null(0));
}

// Builds the GetStatistics shape: catalog rows, each with a list of schema structs, each with a
// list of statistic structs whose statistic_value is a four-member dense union with codes 0..3.
// The whole builder tree comes from make_builder.
TEST(AdbcLayoutTest, GetStatisticsDenseUnionInsideNestedLists) {
  auto value_type =
      dense_union({field("int64", int64(), false), field("uint64", uint64(), false),
                   field("float64", float64(), false), field("binary", binary(), false)},
                  {0, 1, 2, 3});
  auto statistic =
      struct_({field("table_name", utf8(), false), field("column_name", utf8()),
               field("statistic_key", int16(), false),
               field("statistic_value", value_type, false),
               field("statistic_is_approximate", boolean(), false)});
  auto db_schema = struct_({field("db_schema_name", utf8()),
                            field("db_schema_statistics", list(item(statistic)), false)});
  auto expected = schema({field("catalog_name", utf8()),
                          field("catalog_db_schemas", list(item(db_schema)), false)});

  auto built = make_builder(struct_(expected->fields()));
  ASSERT_TRUE(built.ok());
  auto& catalogs = static_cast<StructBuilder&>(**built);
  auto& schemas = catalogs.field_as<ListBuilder>(1);
  auto& schema_rows = schemas.values_as<StructBuilder>();
  auto& stats = schema_rows.field_as<ListBuilder>(1);
  auto& stat_rows = stats.values_as<StructBuilder>();
  auto& values = stat_rows.field_as<DenseUnionBuilder>(3);

  ASSERT_TRUE(catalogs.append().ok());
  ASSERT_TRUE(catalogs.field_as<StringBuilder>(0).append("verodo").ok());
  ASSERT_TRUE(schemas.append().ok());
  ASSERT_TRUE(schema_rows.append().ok());
  ASSERT_TRUE(schema_rows.field_as<StringBuilder>(0).append("s").ok());
  ASSERT_TRUE(stats.append().ok());
  // Each tuple holds a statistic key, a union member and a value. Member 0 writes to the int64
  // child and member 1 to the uint64 child. The third row is thus the first uint64 value, giving
  // type id 1 at offset 0, and 4096 is the int64 child's second value.
  const std::tuple<int16_t, int, int64_t> rows[] = {
      {6, 0, 100}, {1024, 0, 4096}, {11000, 1, 12}};
  for (const auto& [key, member, value] : rows) {
    ASSERT_TRUE(stat_rows.append().ok());
    ASSERT_TRUE(stat_rows.field_as<StringBuilder>(0).append("t").ok());
    // column_name gets a null in every row, so that child's null count is 3.
    ASSERT_TRUE(stat_rows.field_builder(1).append_null().ok());
    ASSERT_TRUE(stat_rows.field_as<Int16Builder>(2).append(key).ok());
    ASSERT_TRUE(values.append(member).ok());
    if (member == 0) {
      ASSERT_TRUE(values.child_as<Int64Builder>(0).append(value).ok());
    } else {
      ASSERT_TRUE(
          values.child_as<UInt64Builder>(1).append(static_cast<uint64_t>(value)).ok());
    }
    ASSERT_TRUE(stat_rows.field_as<BooleanBuilder>(4).append(true).ok());
  }
  auto array = finish(catalogs);
  auto batch = RecordBatch::from_struct_array(expected, *array);
  ASSERT_TRUE(batch.ok()) << batch.error().message;
  // Goes down from the catalog_db_schemas list to its db_schema struct, to that struct's
  // db_schema_statistics list, and then to the statistic struct.
  const ArrayData& stat_struct = *batch->column(1)->children[0]->children[1]->children[0];
  ASSERT_EQ(stat_struct.length, 3);
  EXPECT_EQ(stat_struct.children[1]->null_count(), 3);
  EXPECT_EQ(stat_struct.children[2]->value<int16_t>(2), 11000);
  const ArrayData& union_array = *stat_struct.children[3];
  EXPECT_EQ(union_array.buffers[0]->data_as<int8_t>()[2], 1);
  EXPECT_EQ(union_array.buffers[1]->data_as<int32_t>()[2], 0);
  EXPECT_EQ(union_array.children[0]->value<int64_t>(1), 4096);
  EXPECT_EQ(union_array.children[1]->value<uint64_t>(0), 12u);
}

}  // namespace
}  // namespace columnar
