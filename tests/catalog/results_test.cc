// The metadata result layouts, field by field against the standard ADBC
// schemas, and the records and builders that fill them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "columnar/c_data.h"
#include "src/adbc/metadata.h"
#include "src/adbc/object_builders.h"
#include "src/adbc/statistics.h"
#include "tests/catalog/render.h"

namespace adbc {
namespace {

using namespace columnar;
using catalog_test::render;
using catalog_test::render_rows;
using ::testing::ElementsAre;

// The standard layouts, written out independently of the driver's records.
FieldPtr item(TypePtr type) { return field("_item", std::move(type), true); }

// Only the table and column names of a usage entry are non-nullable; `field` without a third
// argument gives a nullable field, as the `xdbc_nullable: 1` cases below show.
TypePtr usage_type() {
  return struct_({field("fk_catalog", utf8()), field("fk_db_schema", utf8()),
                  field("fk_table", utf8(), false),
                  field("fk_column_name", utf8(), false)});
}
// Column names must always be present as a list, while the usage list may be null.
TypePtr constraint_type() {
  return struct_({field("constraint_name", utf8()),
                  field("constraint_type", utf8(), false),
                  field("constraint_column_names", list(item(utf8())), false),
                  field("constraint_column_usage", list(item(usage_type())))});
}
// Only `column_name` is required; every xdbc attribute is nullable. The order matters because
// `expect_same_fields` compares fields by position, not by name.
TypePtr column_type() {
  return struct_({
      field("column_name", utf8(), false),
      field("ordinal_position", int32()),
      field("remarks", utf8()),
      field("xdbc_data_type", int16()),
      field("xdbc_type_name", utf8()),
      field("xdbc_column_size", int32()),
      field("xdbc_decimal_digits", int16()),
      field("xdbc_num_prec_radix", int16()),
      field("xdbc_nullable", int16()),
      field("xdbc_column_def", utf8()),
      field("xdbc_sql_data_type", int16()),
      field("xdbc_datetime_sub", int16()),
      field("xdbc_char_octet_length", int32()),
      field("xdbc_is_nullable", utf8()),
      field("xdbc_scope_catalog", utf8()),
      field("xdbc_scope_schema", utf8()),
      field("xdbc_scope_table", utf8()),
      field("xdbc_is_autoincrement", boolean()),
      field("xdbc_is_generatedcolumn", boolean()),
  });
}
// Name and type of a table are required; its column and constraint lists may be null, which is how
// a depth-limited listing leaves them out.
TypePtr table_type() {
  return struct_({field("table_name", utf8(), false), field("table_type", utf8(), false),
                  field("table_columns", list(item(column_type()))),
                  field("table_constraints", list(item(constraint_type())))});
}
TypePtr db_schema_type() {
  return struct_({field("db_schema_name", utf8()),
                  field("db_schema_tables", list(item(table_type())))});
}
// Nesting runs catalog, then schemas, then tables, then columns and constraints. Each list element
// is the nullable "_item" field built by `item`.
SchemaPtr get_objects_schema() {
  return schema({field("catalog_name", utf8()),
                 field("catalog_db_schemas", list(item(db_schema_type())))});
}

// Union members are non-nullable, and their type codes 0 to 3 follow member order, so the code
// alone picks the member.
SchemaPtr get_statistics_schema() {
  TypePtr value =
      dense_union({field("int64", int64(), false), field("uint64", uint64(), false),
                   field("float64", float64(), false), field("binary", binary(), false)},
                  {0, 1, 2, 3});
  // Only `column_name` may be null here, for table-wide statistics.
  TypePtr statistic = struct_(
      {field("table_name", utf8(), false), field("column_name", utf8()),
       field("statistic_key", int16(), false), field("statistic_value", value, false),
       field("statistic_is_approximate", boolean(), false)});
  // Unlike the objects layout, both statistics lists are non-nullable.
  TypePtr db_schema =
      struct_({field("db_schema_name", utf8()),
               field("db_schema_statistics", list(item(statistic)), false)});
  return schema({field("catalog_name", utf8()),
                 field("catalog_db_schemas", list(item(db_schema)), false)});
}

// Field-by-field comparison, so that a failure names the field that differs.
void expect_same_fields(const std::vector<FieldPtr>& actual,
                        const std::vector<FieldPtr>& expected, const std::string& path) {
  // ASSERT inside a void helper returns only from this call, so a count mismatch at one level
  // skips that level's fields but still lets sibling levels be compared.
  ASSERT_EQ(actual.size(), expected.size()) << path;
  for (size_t i = 0; i < actual.size(); ++i) {
    // The path is built from expected names, for example
    // "/catalog_db_schemas/_item/db_schema_tables", so it stays readable even when the actual name
    // differs.
    const std::string at = path + "/" + expected[i]->name();
    EXPECT_EQ(actual[i]->name(), expected[i]->name()) << at;
    EXPECT_EQ(actual[i]->nullable(), expected[i]->nullable()) << at;
    EXPECT_EQ(actual[i]->type()->id(), expected[i]->type()->id()) << at;
    // Catches a dense union whose members are right but whose type codes are reordered.
    EXPECT_EQ(actual[i]->type()->type_codes(), expected[i]->type()->type_codes()) << at;
    // Recurses into list items, struct fields and union members alike, so the whole tree is
    // walked.
    expect_same_fields(actual[i]->type()->children(), expected[i]->type()->children(),
                       at);
  }
}

void expect_schema(const SchemaPtr& actual, const SchemaPtr& expected) {
  expect_same_fields(actual->fields(), expected->fields(), "");
  // The full equality runs after the walk, so it catches anything the per-field checks skip, while
  // the walk has already named the first difference.
  EXPECT_TRUE(actual->equals(*expected)) << actual->to_string();
  // The results must carry no schema metadata at all.
  EXPECT_EQ(actual->metadata(), nullptr);
}

TEST(ResultLayouts, MatchTheStandardSchemas) {
  // The driver's record types each report their layout, which must match the layouts written out
  // above.
  expect_schema(object_builders::Catalog::arrow_schema(), get_objects_schema());
  expect_schema(statistics::StatisticsCatalog::arrow_schema(), get_statistics_schema());
  expect_schema(statistics::StatisticName::arrow_schema(),
                schema({field("statistic_name", utf8(), false),
                        field("statistic_key", int16(), false)}));
  expect_schema(metadata::get_table_types_schema(),
                schema({field("table_type", utf8(), false)}));
  // The info layout is checked piece by piece instead of against a full schema; only member names
  // and type ids are compared, not the inner layout of the list and map members.
  const SchemaPtr info = metadata::get_info_schema();
  ASSERT_EQ(info->num_fields(), 2);
  EXPECT_TRUE(info->field(0)->equals(*field("info_name", uint32(), false)));
  const TypePtr& value = info->field(1)->type();
  EXPECT_EQ(info->field(1)->name(), "info_value");
  ASSERT_EQ(value->id(), TypeId::DenseUnion);
  // Six members with codes 0 to 5 in declaration order.
  EXPECT_EQ(value->type_codes(), (std::vector<int8_t>{0, 1, 2, 3, 4, 5}));
  const std::vector<std::pair<std::string, TypeId>> members = {
      {"string_value", TypeId::Utf8}, {"bool_value", TypeId::Bool},
      {"int64_value", TypeId::Int64}, {"int32_bitmask", TypeId::Int32},
      {"string_list", TypeId::List},  {"int32_to_int32_list_map", TypeId::Map}};
  for (size_t i = 0; i < members.size(); ++i) {
    EXPECT_EQ(value->child(i)->name(), members[i].first);
    EXPECT_EQ(value->child(i)->type()->id(), members[i].second);
  }
  // The C form the host receives: the standard format strings.
  ArrowSchema raw{};
  // Exporting checks the C data interface strings: "I" for the uint32 name, and "+ud:" followed by
  // the type codes for the dense union.
  ASSERT_TRUE(export_schema(*info, &raw).ok());
  EXPECT_STREQ(raw.children[0]->format, "I");
  EXPECT_STREQ(raw.children[1]->format, "+ud:0,1,2,3,4,5");
  // The exported schema owns its allocations until its release callback is called.
  raw.release(&raw);
}

TEST(GetObjectsRecords, AbsentListsAreNullAndEmptyListsAreEmpty) {
  using namespace object_builders;
  // `table_columns` is left unset here, so it serializes as a null list; the copy below gets an
  // empty vector instead.
  Table without_columns;
  without_columns.table_name = "t";
  without_columns.table_type = "table";
  Table with_no_columns = without_columns;
  with_no_columns.table_columns.emplace();
  Schema schema_row;
  schema_row.db_schema_name = "b/s";
  schema_row.db_schema_tables = std::vector<Table>{without_columns, with_no_columns};
  // Three cases: unset schemas give a null list, which `render` leaves out; an empty vector gives
  // "[]"; one schema holds both tables.
  const std::vector<Catalog> catalogs = {
      Catalog{"verodo", std::nullopt},
      Catalog{"verodo", std::vector<Schema>{}},
      Catalog{"verodo", std::vector<Schema>{schema_row}},
  };
  auto array = arrow_records::serialize(catalogs);
  ASSERT_TRUE(array.ok());
  EXPECT_EQ(render(**array, 0), "{catalog_name: verodo}");
  EXPECT_EQ(render(**array, 1), "{catalog_name: verodo, catalog_db_schemas: []}");
  EXPECT_EQ(render(**array, 2),
            "{catalog_name: verodo, catalog_db_schemas: [{db_schema_name: b/s, "
            "db_schema_tables: [{table_name: t, table_type: table}, "
            "{table_name: t, table_type: table, table_columns: []}]}]}");
  // The finished arrays carry the "_item" child fields of the layout.
  EXPECT_TRUE((*array)->type->equals(*struct_(get_objects_schema()->fields())));
}

// The first row is valid and the later two are null. The checks show that rows pushed before the
// first null stay valid once nulls appear.
TEST(GetObjectsRecords, NullRowsCreateTheValidityBitmapLate) {
  object_builders::MutableSchemaArray builder;
  object_builders::Schema row;
  row.db_schema_name = "a";
  ASSERT_TRUE(builder.try_push(row).ok());
  // Pushing `std::nullopt` and calling `push_null` both count as null rows, which makes the null
  // count 2.
  ASSERT_TRUE(builder.try_push(std::nullopt).ok());
  ASSERT_TRUE(builder.push_null().ok());
  auto array = builder.finish();
  ASSERT_TRUE(array.ok());
  EXPECT_EQ((*array)->length, 3);
  EXPECT_EQ((*array)->null_count(), 2);
  EXPECT_TRUE((*array)->is_valid(0));
  EXPECT_TRUE((*array)->is_null(1));
  // A null row also puts a null entry into its list field.
  EXPECT_TRUE((*array)->children[1]->is_null(2));
}

TEST(GetObjectsRecords, DebugForm) {
  object_builders::Catalog catalog{
      "verodo", std::vector<object_builders::Schema>{{"b/s", std::nullopt}}};
  // Optional fields print as Some(...) or None, and strings are quoted.
  EXPECT_EQ(util::debug_string(catalog),
            "Catalog { catalog_name: Some(\"verodo\"), catalog_db_schemas: "
            "Some([Schema { db_schema_name: Some(\"b/s\"), db_schema_tables: None }]) }");
}

struct ColumnCase {
  FieldPtr field;
  std::string expected;  // the rendered Column record
};

// Timestamps get decimal digits from their unit (second 0, milli 3, nano 9). Decimal128 and
// decimal256 report precision as size and keep the scale, even -5. Decimal64, dictionaries and
// lists get only a type code, and 0 for the last two. Nullability maps to 1 or 0.
TEST(FieldToColumn, XdbcCodesSizesAndDigits) {
  const ColumnCase cases[] = {
      {field("ts", timestamp(TimeUnit::Milli, "UTC"), false),
       "{column_name: ts, xdbc_data_type: 93, xdbc_decimal_digits: 3, xdbc_nullable: 0}"},
      {field("tn", timestamp(TimeUnit::Nano)),
       "{column_name: tn, xdbc_data_type: 93, xdbc_decimal_digits: 9, xdbc_nullable: 1}"},
      {field("ts0", timestamp(TimeUnit::Second)),
       "{column_name: ts0, xdbc_data_type: 93, xdbc_decimal_digits: 0, xdbc_nullable: "
       "1}"},
      {field("d", decimal128(38, 10)),
       "{column_name: d, xdbc_data_type: 3, xdbc_column_size: 38, "
       "xdbc_decimal_digits: 10, xdbc_nullable: 1}"},
      {field("w", decimal256(76, -5)),
       "{column_name: w, xdbc_data_type: 3, xdbc_column_size: 76, "
       "xdbc_decimal_digits: -5, xdbc_nullable: 1}"},
      {field("s", decimal64(18, 2)),
       "{column_name: s, xdbc_data_type: 3, xdbc_nullable: 1}"},
      {field("u", uint64()), "{column_name: u, xdbc_data_type: -5, xdbc_nullable: 1}"},
      {field("i", int32(), false),
       "{column_name: i, xdbc_data_type: 4, xdbc_nullable: 0}"},
      {field("b", boolean()), "{column_name: b, xdbc_data_type: -7, xdbc_nullable: 1}"},
      {field("t", utf8()), "{column_name: t, xdbc_data_type: 12, xdbc_nullable: 1}"},
      {field("lt", large_utf8()),
       "{column_name: lt, xdbc_data_type: -1, xdbc_nullable: 1}"},
      {field("fb", fixed_size_binary(4)),
       "{column_name: fb, xdbc_data_type: -2, xdbc_nullable: 1}"},
      {field("dt", date32()), "{column_name: dt, xdbc_data_type: 91, xdbc_nullable: 1}"},
      {field("tm", time64(TimeUnit::Micro)),
       "{column_name: tm, xdbc_data_type: 92, xdbc_nullable: 1}"},
      {field("iv", interval(IntervalUnit::MonthDayNano)),
       "{column_name: iv, xdbc_data_type: 10, xdbc_nullable: 1}"},
      {field("dict", dictionary(int32(), utf8())),
       "{column_name: dict, xdbc_data_type: 0, xdbc_nullable: 1}"},
      {field("l", list(int64())),
       "{column_name: l, xdbc_data_type: 0, xdbc_nullable: 1}"},
  };
  // A fresh builder for each case makes row 0 that case's column record.
  for (const auto& c : cases) {
    object_builders::MutableColumnArray builder;
    // Field names and nullability come from the field itself; unset attributes are left out of the
    // rendering.
    ASSERT_TRUE(builder.try_push(connection::field_to_column(*c.field)).ok());
    auto array = builder.finish();
    ASSERT_TRUE(array.ok());
    EXPECT_EQ(render(**array, 0), c.expected) << c.field->to_string();
  }
}

// One row per statistic: key 6 from `num_rows`, then 1024 to 1027 in field order. The boolean
// `is_external_rowid_alloc` is reported as int64 1. Each row is approximate and has no column
// name.
TEST(StatisticsBatch, RowsFollowTheTableStatistics) {
  protocol::messages::table_stats::TableStats stats;
  stats.num_rows = 42;
  stats.size_in_bytes = 4096;
  stats.write_amplification = 2;
  stats.acummulative_row_inserition_count = 50;
  stats.is_external_rowid_alloc = true;
  auto plain = statistics::table_statistics_batch("verodo", "b/s", "t", stats);
  ASSERT_TRUE(plain.ok()) << plain.error().message;
  EXPECT_THAT(
      render_rows(*plain),
      ElementsAre("verodo | [{db_schema_name: b/s, db_schema_statistics: ["
                  "{table_name: t, statistic_key: 6, statistic_value: int64=42, "
                  "statistic_is_approximate: true}, "
                  "{table_name: t, statistic_key: 1024, statistic_value: int64=4096, "
                  "statistic_is_approximate: true}, "
                  "{table_name: t, statistic_key: 1025, statistic_value: int64=2, "
                  "statistic_is_approximate: true}, "
                  "{table_name: t, statistic_key: 1026, statistic_value: int64=50, "
                  "statistic_is_approximate: true}, "
                  "{table_name: t, statistic_key: 1027, statistic_value: int64=1, "
                  "statistic_is_approximate: true}]}]"));
  // The built batch must carry the standard statistics schema exactly.
  EXPECT_TRUE(plain->schema()->equals(*get_statistics_schema()));

  // Sorting and partitioning add their rows, in this order.
  stats.sorting_info = protocol::messages::table_stats::SortingInfo{-5};
  stats.partitioning_info = protocol::messages::table_stats::PartitioningInfo{12};
  auto full = statistics::table_statistics_batch("verodo", "b/s", "t", stats);
  ASSERT_TRUE(full.ok());
  const std::string rendered = render_rows(*full)[0];
  EXPECT_THAT(rendered,
              ::testing::HasSubstr("statistic_key: 10000, statistic_value: int64=-5"));
  EXPECT_THAT(rendered,
              ::testing::HasSubstr("statistic_key: 10001, statistic_value: int64=1"));
  EXPECT_THAT(rendered, ::testing::EndsWith(
                            "{table_name: t, statistic_key: 11000, statistic_value: "
                            "uint64=12, statistic_is_approximate: true}]}]"));

  // With a score of 0, key 10001 becomes 0. With partitioning reset, no 11000 row follows, so
  // 10001 ends the list.
  stats.sorting_info->sorting_score = 0;
  stats.partitioning_info.reset();
  auto sorted = statistics::table_statistics_batch("verodo", "b/s", "t", stats);
  ASSERT_TRUE(sorted.ok());
  EXPECT_THAT(render_rows(*sorted)[0],
              ::testing::EndsWith("statistic_key: 10001, statistic_value: int64=0, "
                                  "statistic_is_approximate: true}]}]"));
}

// Rows are "name | key" in key order. Key 6 appears in table statistics but not in this list.
TEST(StatisticsBatch, NamesListTheDriversOwnKeys) {
  auto batch = statistics::statistic_names_batch();
  ASSERT_TRUE(batch.ok());
  EXPECT_THAT(render_rows(*batch),
              ElementsAre("zerv.db.statistic.size_in_bytes | 1024",
                          "zerv.db.statistic.write_amplification | 1025",
                          "zerv.db.statistic.acummulative_row_inserition_count | 1026",
                          "zerv.db.statistic.is_external_rowid_alloc | 1027",
                          "zerv.db.statistic.sorting_score | 10000",
                          "zerv.db.statistic.sorting_done | 10001",
                          "zerv.db.statistic.num_partitions | 11000"));
}

// An empty int32 array is not a struct array, so conversion fails with Internal and a fixed
// message.
TEST(StatisticsBatch, RefusesWhatIsNotAStructArray) {
  auto array = ArrayData::make(int32(), 0, {nullptr, nullptr}, 0);
  auto batch = statistics::record_batch_from_struct_array(
      array, statistics::StatisticName::arrow_schema());
  ASSERT_FALSE(batch.ok());
  EXPECT_EQ(batch.error().status, adbc::error::Status::Internal);
  EXPECT_EQ(batch.error().message,
            "Failed to take struct array out of statistics data, this is probably a bug");
  // A struct array of the wrong shape is an Arrow error: INTERNAL with its text.
  object_builders::MutableSchemaArray schemas;
  // An empty schema builder still yields a struct array, but its fields do not match the
  // statistic-name schema, so conversion fails with an Internal status.
  auto wrong = schemas.finish();
  ASSERT_TRUE(wrong.ok());
  auto mismatch = statistics::record_batch_from_struct_array(
      *wrong, statistics::StatisticName::arrow_schema());
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().status, adbc::error::Status::Internal);
}

}  // namespace
}  // namespace adbc
