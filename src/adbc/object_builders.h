// The GetObjects result as a tree of plain records, one type per nesting level
// (catalog, schema, table, column, constraint, usage), with the Arrow struct type
// of each level and their row builders. The records are filled from the server's
// listings and then written in one go into the standard ADBC GetObjects layout.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "columnar/type.h"
#include "src/adbc/arrow_records.h"

namespace adbc::object_builders {

using columnar::FieldPtr;

// A foreign-key reference of a constraint.
struct Usage {
  std::optional<std::string> fk_catalog;
  std::optional<std::string> fk_db_schema;
  std::string fk_table;
  std::string fk_column_name;

  static constexpr std::string_view kName = "Usage";
  static std::vector<FieldPtr> fields();
  template <class V>
  static void visit(const Usage& r, V&& v) {
    v("fk_catalog", r.fk_catalog);
    v("fk_db_schema", r.fk_db_schema);
    v("fk_table", r.fk_table);
    v("fk_column_name", r.fk_column_name);
  }
};

// This driver never reports constraints; the type completes the layout.
struct Constraint {
  std::optional<std::string> constraint_name;
  std::string constraint_type;
  std::vector<std::string> constraint_column_names;
  std::optional<std::vector<Usage>> constraint_column_usage;

  static constexpr std::string_view kName = "Constraint";
  static std::vector<FieldPtr> fields();
  template <class V>
  static void visit(const Constraint& r, V&& v) {
    v("constraint_name", r.constraint_name);
    v("constraint_type", r.constraint_type);
    v("constraint_column_names", r.constraint_column_names);
    v("constraint_column_usage", r.constraint_column_usage);
  }
};

struct Column {
  std::string column_name;
  std::optional<int32_t> ordinal_position;
  std::optional<std::string> remarks;
  std::optional<int16_t> xdbc_data_type;
  std::optional<std::string> xdbc_type_name;
  std::optional<int32_t> xdbc_column_size;
  std::optional<int16_t> xdbc_decimal_digits;
  std::optional<int16_t> xdbc_num_prec_radix;
  std::optional<int16_t> xdbc_nullable;
  std::optional<std::string> xdbc_column_def;
  std::optional<int16_t> xdbc_sql_data_type;
  std::optional<int16_t> xdbc_datetime_sub;
  std::optional<int32_t> xdbc_char_octet_length;
  std::optional<std::string> xdbc_is_nullable;
  std::optional<std::string> xdbc_scope_catalog;
  std::optional<std::string> xdbc_scope_schema;
  std::optional<std::string> xdbc_scope_table;
  std::optional<bool> xdbc_is_autoincrement;
  std::optional<bool> xdbc_is_generatedcolumn;

  static constexpr std::string_view kName = "Column";
  static std::vector<FieldPtr> fields();
  template <class V>
  static void visit(const Column& r, V&& v) {
    v("column_name", r.column_name);
    v("ordinal_position", r.ordinal_position);
    v("remarks", r.remarks);
    v("xdbc_data_type", r.xdbc_data_type);
    v("xdbc_type_name", r.xdbc_type_name);
    v("xdbc_column_size", r.xdbc_column_size);
    v("xdbc_decimal_digits", r.xdbc_decimal_digits);
    v("xdbc_num_prec_radix", r.xdbc_num_prec_radix);
    v("xdbc_nullable", r.xdbc_nullable);
    v("xdbc_column_def", r.xdbc_column_def);
    v("xdbc_sql_data_type", r.xdbc_sql_data_type);
    v("xdbc_datetime_sub", r.xdbc_datetime_sub);
    v("xdbc_char_octet_length", r.xdbc_char_octet_length);
    v("xdbc_is_nullable", r.xdbc_is_nullable);
    v("xdbc_scope_catalog", r.xdbc_scope_catalog);
    v("xdbc_scope_schema", r.xdbc_scope_schema);
    v("xdbc_scope_table", r.xdbc_scope_table);
    v("xdbc_is_autoincrement", r.xdbc_is_autoincrement);
    v("xdbc_is_generatedcolumn", r.xdbc_is_generatedcolumn);
  }
};

struct Table {
  std::string table_name;
  std::string table_type;
  std::optional<std::vector<Column>> table_columns;
  std::optional<std::vector<Constraint>> table_constraints;

  static constexpr std::string_view kName = "Table";
  static std::vector<FieldPtr> fields();
  template <class V>
  static void visit(const Table& r, V&& v) {
    v("table_name", r.table_name);
    v("table_type", r.table_type);
    v("table_columns", r.table_columns);
    v("table_constraints", r.table_constraints);
  }
};

struct Schema {
  std::optional<std::string> db_schema_name;
  std::optional<std::vector<Table>> db_schema_tables;

  static constexpr std::string_view kName = "Schema";
  static std::vector<FieldPtr> fields();
  template <class V>
  static void visit(const Schema& r, V&& v) {
    v("db_schema_name", r.db_schema_name);
    v("db_schema_tables", r.db_schema_tables);
  }
};

// One row of the result.
struct Catalog {
  std::optional<std::string> catalog_name;
  std::optional<std::vector<Schema>> catalog_db_schemas;

  static constexpr std::string_view kName = "Catalog";
  static std::vector<FieldPtr> fields();
  template <class V>
  static void visit(const Catalog& r, V&& v) {
    v("catalog_name", r.catalog_name);
    v("catalog_db_schemas", r.catalog_db_schemas);
  }

  // The result schema: the two Catalog fields, without metadata.
  static columnar::SchemaPtr arrow_schema();
};

template <arrow_records::Record R>
void debug_fmt(util::DebugWriter& w, const R& record) {
  arrow_records::write_debug(w, record);
}

using MutableCatalogArray = arrow_records::MutableRecordArray<Catalog>;
using MutableSchemaArray = arrow_records::MutableRecordArray<Schema>;
using MutableTableArray = arrow_records::MutableRecordArray<Table>;
using MutableColumnArray = arrow_records::MutableRecordArray<Column>;
using MutableConstraintArray = arrow_records::MutableRecordArray<Constraint>;
using MutableUsageArray = arrow_records::MutableRecordArray<Usage>;

}  // namespace adbc::object_builders

namespace adbc::connection {

// A column record for one field of a table's schema: its name, nullability and
// XDBC type code (with size and digits for timestamps and wide decimals).
object_builders::Column field_to_column(const columnar::Field& field);

}  // namespace adbc::connection
