/*
 * Supplies the fallback bodies for the virtual methods of Statement, Connection and Database. Each
 * fallback returns a failed Result whose error has status NotImplemented and whose message is the
 * name of a C call, so a subclass overrides only what it supports. The small `unsupported` helper
 * builds each of these errors once and lets it convert into whatever Result type the method
 * declares. Driver has no fallback for creating databases, because that method is pure virtual.
 */
#include "capi/objects.h"

namespace capi {

// The call name is copied into a std::string, so the error holds its own message and does not
// depend on the storage behind the view.
Error not_implemented(std::string_view call) {
  return Error::make(Status::NotImplemented, std::string(call));
}

namespace {
// Default answer of a method the driver does not implement.
util::Err<Error> unsupported(std::string_view call) {
  // Wrapping the error in util::Err lets this one helper serve every return type below: Done,
  // Result<OwnedStream>, Result<std::optional<int64_t>> and the rest all accept it.
  return util::Err{not_implemented(call)};
}
}  // namespace

// The destructors are defined here, and the header declares them virtual. Destroying a subclass
// object through the unique_ptr<Statement>, <Connection> or <Database> the layer holds therefore
// runs the subclass destructor.
Statement::~Statement() = default;
Done Statement::set_sql_query(std::string) {
  return unsupported("AdbcStatementSetSqlQuery");
}
Done Statement::set_substrait_plan(std::vector<uint8_t>) {
  return unsupported("AdbcStatementSetSubtraitPlan");
}
Done Statement::prepare() { return unsupported("AdbcStatementPrepare"); }
Done Statement::set_option(StatementOptionKey, OptionValue) {
  return unsupported("AdbcStatementSetOption");
}
Result<std::string> Statement::get_option_string(const StatementOptionKey&) {
  return unsupported("AdbcStatementGetOption");
}
Result<std::vector<uint8_t>> Statement::get_option_bytes(const StatementOptionKey&) {
  return unsupported("AdbcStatementGetOptionBytes");
}
Result<int64_t> Statement::get_option_int(const StatementOptionKey&) {
  return unsupported("AdbcStatementGetOptionInt");
}
Result<double> Statement::get_option_double(const StatementOptionKey&) {
  return unsupported("AdbcStatementGetOptionDouble");
}
// Both handles are taken by value. When this fallback returns, their Owned destructors call the
// release callbacks, so the bound array and schema are released even though binding fails.
Done Statement::bind(OwnedArray, OwnedSchema) { return unsupported("AdbcStatementBind"); }
// The stream is moved in and released here on return, as with bind.
Done Statement::bind_stream(OwnedStream) {
  return unsupported("AdbcStatementBindStream");
}
Result<OwnedStream> Statement::execute() {
  return unsupported("AdbcStatementExecuteQuery");
}
// This shares the ExecuteQuery name with execute: the header maps both to that one call, with and
// without an output stream.
Result<std::optional<int64_t>> Statement::execute_update() {
  return unsupported("AdbcStatementExecuteQuery");
}
Result<PartitionedResult> Statement::execute_partitions() {
  return unsupported("AdbcStatementExecutePartitions");
}
Result<OwnedSchema> Statement::execute_schema() {
  return unsupported("AdbcStatementExecuteSchema");
}
Result<OwnedSchema> Statement::get_parameter_schema() {
  return unsupported("AdbcStatementGetParameterSchema");
}
Done Statement::cancel() { return unsupported("AdbcStatementCancel"); }

Connection::~Connection() = default;
Done Connection::set_option(ConnectionOptionKey, OptionValue) {
  return unsupported("AdbcConnectionSetOption");
}
Result<std::string> Connection::get_option_string(const ConnectionOptionKey&) {
  return unsupported("AdbcConnectionGetOption");
}
Result<std::vector<uint8_t>> Connection::get_option_bytes(const ConnectionOptionKey&) {
  return unsupported("AdbcConnectionGetOptionBytes");
}
Result<int64_t> Connection::get_option_int(const ConnectionOptionKey&) {
  return unsupported("AdbcConnectionGetOptionInt");
}
Result<double> Connection::get_option_double(const ConnectionOptionKey&) {
  return unsupported("AdbcConnectionGetOptionDouble");
}
Result<std::unique_ptr<Statement>> Connection::new_statement() {
  return unsupported("AdbcStatementNew");
}
Done Connection::commit() { return unsupported("AdbcConnectionCommit"); }
Done Connection::rollback() { return unsupported("AdbcConnectionRollback"); }
Done Connection::cancel() { return unsupported("AdbcConnectionCancel"); }
Result<OwnedStream> Connection::get_info(std::optional<std::vector<uint32_t>>) {
  return unsupported("AdbcConnectionGetInfo");
}
Result<OwnedStream> Connection::get_objects(GetObjectsRequest) {
  return unsupported("AdbcConnectionGetObjects");
}
Result<OwnedSchema> Connection::get_table_schema(std::optional<std::string>,
                                                 std::optional<std::string>,
                                                 std::string) {
  return unsupported("AdbcConnectionGetTableSchema");
}
Result<OwnedStream> Connection::get_table_types() {
  return unsupported("AdbcConnectionGetTableTypes");
}
Result<OwnedStream> Connection::get_statistics(std::optional<std::string>,
                                               std::optional<std::string>,
                                               std::optional<std::string>, bool) {
  return unsupported("AdbcConnectionGetStatistics");
}
Result<OwnedStream> Connection::get_statistic_names() {
  return unsupported("AdbcConnectionGetStatisticNames");
}
Result<OwnedStream> Connection::read_partition(std::span<const uint8_t>) {
  return unsupported("AdbcConnectionReadPartition");
}

Database::~Database() = default;
Done Database::set_option(DatabaseOptionKey, OptionValue) {
  return unsupported("AdbcDatabaseSetOption");
}
Result<std::string> Database::get_option_string(const DatabaseOptionKey&) {
  return unsupported("AdbcDatabase::get_option_string");
}
Result<std::vector<uint8_t>> Database::get_option_bytes(const DatabaseOptionKey&) {
  return unsupported("AdbcDatabase::get_option_bytes");
}
Result<int64_t> Database::get_option_int(const DatabaseOptionKey&) {
  return unsupported("AdbcDatabase::get_option_int");
}
Result<double> Database::get_option_double(const DatabaseOptionKey&) {
  return unsupported("AdbcDatabase::get_option_double");
}
// The staged options are dropped unused, and the caller gets no connection.
Result<std::unique_ptr<Connection>> Database::new_connection_with_opts(
    ConnectionOptions) {
  return unsupported("AdbcConnectionInit");
}

// Only the destructor has a body here. Because new_database_with_opts is pure virtual, every
// concrete driver must implement it, and Driver itself cannot be instantiated.
Driver::~Driver() = default;

}  // namespace capi
