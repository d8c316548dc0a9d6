/*
 * Builds the Arrow field lists for each level of the GetObjects record tree, and turns one field
 * of a table's schema into a column record. Each level's fields() lists its members in the same
 * order its visit() names them. A child level appears as a list of the child's struct type, so
 * Catalog::arrow_schema() carries the whole tree down to Usage. field_to_column picks an XDBC code
 * through xdbc_type and fills in size and digits where the type carries them.
 */
#include "src/adbc/object_builders.h"

namespace adbc::object_builders {

using arrow_records::data_type;
using arrow_records::item_list;
using columnar::field;

// The third argument is nullability. Wherever it is passed, it matches whether the record member
// is std::optional, so a change to one side must be made on both.
std::vector<FieldPtr> Usage::fields() {
  return {
      field("fk_catalog", columnar::utf8(), true),
      field("fk_db_schema", columnar::utf8(), true),
      field("fk_table", columnar::utf8(), false),
      field("fk_column_name", columnar::utf8(), false),
  };
}

// constraint_column_usage nests the Usage struct, so Usage::fields() shapes this level too.
std::vector<FieldPtr> Constraint::fields() {
  return {
      field("constraint_name", columnar::utf8(), true),
      field("constraint_type", columnar::utf8(), false),
      field("constraint_column_names", item_list(columnar::utf8()), false),
      field("constraint_column_usage", item_list(data_type<Usage>()), true),
  };
}

// Only column_name is marked not null. The other fields take field()'s default nullability, and
// their order must stay the order that visit() uses.
std::vector<FieldPtr> Column::fields() {
  using columnar::boolean;
  using columnar::int16;
  using columnar::int32;
  using columnar::utf8;
  return {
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
  };
}

// table_columns nests the Column struct; Schema in turn nests this Table struct in
// db_schema_tables.
std::vector<FieldPtr> Table::fields() {
  return {
      field("table_name", columnar::utf8(), false),
      field("table_type", columnar::utf8(), false),
      field("table_columns", item_list(data_type<Column>()), true),
      field("table_constraints", item_list(data_type<Constraint>()), true),
  };
}

std::vector<FieldPtr> Schema::fields() {
  return {
      field("db_schema_name", columnar::utf8(), true),
      field("db_schema_tables", item_list(data_type<Table>()), true),
  };
}

std::vector<FieldPtr> Catalog::fields() {
  return {
      field("catalog_name", columnar::utf8(), true),
      field("catalog_db_schemas", item_list(data_type<Schema>()), true),
  };
}

// Built anew on each call from Catalog's two fields.
columnar::SchemaPtr Catalog::arrow_schema() { return columnar::schema(fields()); }

}  // namespace adbc::object_builders

namespace adbc::connection {

namespace {

using columnar::TypeId;

// XDBC (JDBC java.sql.Types) codes.
struct XdbcType {
  // A java.sql.Types value.
  int16_t code;
  // Set only for Decimal128 and Decimal256, which makes field_to_column copy their precision and
  // scale.
  bool with_precision_and_scale = false;
};

XdbcType xdbc_type(TypeId id) {
  switch (id) {
    case TypeId::Bool:
      return {-7};
    case TypeId::Int8:
      return {-6};
    case TypeId::Int16:
    case TypeId::UInt8:
      return {5};
    case TypeId::Int32:
    case TypeId::UInt16:
      return {4};
    case TypeId::Int64:
    case TypeId::UInt32:
    case TypeId::UInt64:
      return {-5};
    case TypeId::Float16:
      return {6};
    case TypeId::Float32:
      return {7};
    case TypeId::Float64:
      return {8};
    case TypeId::Timestamp:
      return {93};
    case TypeId::Date32:
    case TypeId::Date64:
      return {91};
    case TypeId::Time32:
    case TypeId::Time64:
      return {92};
    case TypeId::Duration:
    case TypeId::Interval:
      return {10};
    case TypeId::Binary:
    case TypeId::BinaryView:
      return {-3};
    case TypeId::FixedSizeBinary:
      return {-2};
    case TypeId::LargeBinary:
      return {-4};
    case TypeId::Utf8:
    case TypeId::Utf8View:
      return {12};
    case TypeId::LargeUtf8:
      return {-1};
    case TypeId::Decimal32:
    case TypeId::Decimal64:
      return {3};
    case TypeId::Decimal128:
    case TypeId::Decimal256:
      return {3, true};
    // Every type not listed above gets code 0 and no size or digits.
    default:
      return {0};
  }
}

// Fractional digits of a timestamp unit: 0, 3, 6 or 9.
int16_t unit_digits(columnar::TimeUnit unit) { return 3 * static_cast<int16_t>(unit); }

}  // namespace

// Only the name, nullability, type code and, for some types, size or digits are set. Members such
// as ordinal_position and xdbc_type_name stay unset here.
object_builders::Column field_to_column(const columnar::Field& field) {
  const columnar::DataType& type = *field.type();
  const XdbcType xdbc = xdbc_type(type.id());
  object_builders::Column column;
  column.column_name = field.name();
  // 1 for a nullable field, 0 otherwise.
  column.xdbc_nullable = field.nullable() ? 1 : 0;
  column.xdbc_data_type = xdbc.code;
  // For example, a Decimal128 of precision 10 and scale 2 gives code 3, column size 10 and decimal
  // digits 2. A Decimal64 gives code 3 and leaves both unset.
  if (xdbc.with_precision_and_scale) {
    column.xdbc_column_size = type.precision();
    column.xdbc_decimal_digits = static_cast<int16_t>(type.scale());
  }
  // Timestamps carry no precision flag, so this is the only place their digits are set. The value
  // is 3 times the unit's enumerator; for example, enumerator 2 gives 6.
  if (type.id() == TypeId::Timestamp)
    column.xdbc_decimal_digits = unit_digits(type.unit());
  return column;
}

}  // namespace adbc::connection
