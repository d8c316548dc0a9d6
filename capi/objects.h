// The driver's objects as the C-interface layer sees them. The driver
// implements these classes; every method that a subclass does not override
// answers NOT_IMPLEMENTED naming its call, so a partial driver is still a
// complete one.
//
// Object lifetimes: the layer owns every object it receives (unique_ptr) and
// drops it at the matching Release call. A `Driver` is made for one database
// initialisation and dropped when that call ends.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "capi/handles.h"
#include "capi/option.h"
#include "src/adbc/error.h"

namespace capi {

using Error = adbc::error::AdbcError;
using Status = adbc::error::Status;
template <class T>
using Result = util::Result<T, Error>;
using Done = Result<void>;

// NOT_IMPLEMENTED with `call` as the message.
Error not_implemented(std::string_view call);

// GetObjects depth.
enum class ObjectDepth { All, Catalogs, DbSchemas, Tables };

struct GetObjectsRequest {
  ObjectDepth depth = ObjectDepth::All;
  std::optional<std::string> catalog;
  std::optional<std::string> db_schema;
  std::optional<std::string> table_name;
  std::optional<std::vector<std::string>> table_types;
  std::optional<std::string> column_name;
};

struct PartitionedResult {
  OwnedSchema schema;
  OwnedPartitions partitions;
  std::optional<int64_t> rows_affected;
};

class Statement {
 public:
  virtual ~Statement();

  virtual Done set_sql_query(std::string query);
  virtual Done set_substrait_plan(std::vector<uint8_t> plan);
  virtual Done prepare();

  virtual Done set_option(StatementOptionKey key, OptionValue value);
  virtual Result<std::string> get_option_string(const StatementOptionKey& key);
  virtual Result<std::vector<uint8_t>> get_option_bytes(const StatementOptionKey& key);
  virtual Result<int64_t> get_option_int(const StatementOptionKey& key);
  virtual Result<double> get_option_double(const StatementOptionKey& key);

  // `values` is a struct array (checked by the layer) described by `schema`.
  virtual Done bind(OwnedArray values, OwnedSchema schema);
  virtual Done bind_stream(OwnedStream stream);

  // ExecuteQuery with an output stream.
  virtual Result<OwnedStream> execute();
  // ExecuteQuery without one: the affected-row count when known.
  virtual Result<std::optional<int64_t>> execute_update();
  virtual Result<PartitionedResult> execute_partitions();
  virtual Result<OwnedSchema> execute_schema();
  virtual Result<OwnedSchema> get_parameter_schema();

  // May be called from another thread while the statement is in use.
  virtual Done cancel();
};

class Connection {
 public:
  virtual ~Connection();

  virtual Done set_option(ConnectionOptionKey key, OptionValue value);
  virtual Result<std::string> get_option_string(const ConnectionOptionKey& key);
  virtual Result<std::vector<uint8_t>> get_option_bytes(const ConnectionOptionKey& key);
  virtual Result<int64_t> get_option_int(const ConnectionOptionKey& key);
  virtual Result<double> get_option_double(const ConnectionOptionKey& key);

  virtual Result<std::unique_ptr<Statement>> new_statement();

  virtual Done commit();
  virtual Done rollback();
  // May be called from another thread while the connection is in use.
  virtual Done cancel();

  // `codes` absent: every code the driver knows.
  virtual Result<OwnedStream> get_info(std::optional<std::vector<uint32_t>> codes);
  virtual Result<OwnedStream> get_objects(GetObjectsRequest request);
  virtual Result<OwnedSchema> get_table_schema(std::optional<std::string> catalog,
                                               std::optional<std::string> db_schema,
                                               std::string table_name);
  virtual Result<OwnedStream> get_table_types();
  virtual Result<OwnedStream> get_statistics(std::optional<std::string> catalog,
                                             std::optional<std::string> db_schema,
                                             std::optional<std::string> table_name,
                                             bool approximate);
  virtual Result<OwnedStream> get_statistic_names();
  virtual Result<OwnedStream> read_partition(std::span<const uint8_t> partition);
};

class Database {
 public:
  virtual ~Database();

  virtual Done set_option(DatabaseOptionKey key, OptionValue value);
  virtual Result<std::string> get_option_string(const DatabaseOptionKey& key);
  virtual Result<std::vector<uint8_t>> get_option_bytes(const DatabaseOptionKey& key);
  virtual Result<int64_t> get_option_int(const DatabaseOptionKey& key);
  virtual Result<double> get_option_double(const DatabaseOptionKey& key);

  // AdbcConnectionInit, with the options staged on the connection.
  virtual Result<std::unique_ptr<Connection>> new_connection_with_opts(
      ConnectionOptions options);
};

class Driver {
 public:
  virtual ~Driver();
  // AdbcDatabaseInit, with the options staged on the database.
  virtual Result<std::unique_ptr<Database>> new_database_with_opts(
      DatabaseOptions options) = 0;
};

}  // namespace capi
