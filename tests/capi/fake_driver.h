// A driver made of fakes: every object records the calls that reach it, so
// tests can check where each entry of the function table lands.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "adbc.h"
#include "capi/driver_table.h"
#include "capi/objects.h"

namespace capi::testing {

// The calls that reached the fake objects, as "Kind::method".
inline std::vector<std::string>& call_log() {
  // There is one vector per process, and all fakes and all tests share it. Nothing here clears it,
  // so tests that compare the whole log call clear() first. It is not synchronized, which is why
  // RacingStatement stays away from it.
  static std::vector<std::string> log;
  return log;
}

// What the fakes received at their last Init.
inline DatabaseOptions& last_database_options() {
  // Each new_database_with_opts call overwrites this, including a refused one, so a test sees the
  // options from the most recent attempt.
  static DatabaseOptions options;
  return options;
}
inline ConnectionOptions& last_connection_options() {
  static ConnectionOptions options;
  return options;
}

inline void note(std::string call) { call_log().push_back(std::move(call)); }
// Returns an empty Done, so every fake that logs through here reports success.
inline Done record(std::string call) {
  note(std::move(call));
  return {};
}

// Arrow structures with a release callback that only marks them released.
template <class T>
Owned<T> fake_owned() {
  T raw{};
  // A captureless lambda converts to the function pointer that release expects. It frees nothing
  // and only clears release, the marker that Arrow structs use for "already released". Tests can
  // therefore see whether release ran, without any allocation to leak.
  raw.release = [](T* self) { self->release = nullptr; };
  return Owned<T>(&raw);
}

// Any option key "fail" makes the Init that receives it fail.
template <class Key>
bool asks_to_fail(const Options<Key>& options) {
  // Only the key text is compared, exactly and case-sensitively. The value is ignored, and "fail"
  // may appear at any position.
  for (const auto& [key, value] : options) {
    if (key.text() == "fail") return true;
  }
  return false;
}

class FakeStatement : public Statement {
 public:
  Done set_sql_query(std::string query) override {
    // The query text goes into the log entry, so a test can check that the SQL passed through
    // unchanged.
    return record("Statement::set_sql_query:" + query);
  }
  Done set_substrait_plan(std::vector<uint8_t>) override {
    return record("Statement::set_substrait_plan");
  }
  Done prepare() override { return record("Statement::prepare"); }
  Done set_option(StatementOptionKey key, OptionValue value) override {
    // Uses the debug forms checked in options_test. For example, key TargetTable with a string
    // value "t" logs "Statement::set_option:TargetTable=String(\"t\")".
    return record("Statement::set_option:" + util::debug_string(key) + "=" +
                  util::debug_string(value));
  }
  Result<std::string> get_option_string(const StatementOptionKey&) override {
    note("Statement::get_option_string");
    // Each object kind returns its own fixed value ("statement-value", "connection-value",
    // "database-value"). A test can then tell which object answered a GetOption call.
    return std::string("statement-value");
  }
  Result<std::vector<uint8_t>> get_option_bytes(const StatementOptionKey&) override {
    note("Statement::get_option_bytes");
    return std::vector<uint8_t>{1, 2};
  }
  Result<int64_t> get_option_int(const StatementOptionKey&) override {
    note("Statement::get_option_int");
    return int64_t{7};
  }
  Result<double> get_option_double(const StatementOptionKey&) override {
    note("Statement::get_option_double");
    return 1.5;
  }
  Done bind(OwnedArray, OwnedSchema) override { return record("Statement::bind"); }
  Done bind_stream(OwnedStream) override { return record("Statement::bind_stream"); }
  Result<OwnedStream> execute() override {
    note("Statement::execute");
    return fake_owned<ArrowArrayStream>();
  }
  Result<std::optional<int64_t>> execute_update() override {
    note("Statement::execute_update");
    // A present count of 42, as opposed to an empty optional, so the caller's path for a known row
    // count is exercised.
    return std::optional<int64_t>(42);
  }
  Result<PartitionedResult> execute_partitions() override {
    note("Statement::execute_partitions");
    return PartitionedResult{fake_owned<ArrowSchema>(), fake_owned<AdbcPartitions>(), 3};
  }
  Result<OwnedSchema> execute_schema() override {
    note("Statement::execute_schema");
    return fake_owned<ArrowSchema>();
  }
  Result<OwnedSchema> get_parameter_schema() override {
    note("Statement::get_parameter_schema");
    return fake_owned<ArrowSchema>();
  }
  Done cancel() override { return record("Statement::cancel"); }
};

// A statement whose calls throw, to check that nothing escapes the table.
class ThrowingStatement : public Statement {
 public:
  // One throws a std::exception subclass and the other throws a plain int, so both kinds of thrown
  // value reach the table's handling. Every other method falls back to the base Statement.
  Result<OwnedStream> execute() override { throw std::runtime_error("boom"); }
  Done prepare() override { throw 17; }
};

// A statement for races between threads: its cancel takes a moment and notes
// whether the statement was destroyed meanwhile; a test can hook its
// destruction. It touches no call log, which is for one thread only.
class RacingStatement : public Statement {
 public:
  ~RacingStatement() override {
    // The flag is set only if destruction happens while cancel is between its two stores, meaning
    // the object was freed under a running cancel.
    if (being_canceled.load() == this) destroyed_while_canceled = true;
    if (on_destroy) on_destroy();
  }
  Done cancel() override {
    being_canceled = this;
    // The short sleep widens the window in which another thread could destroy the statement.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    being_canceled = nullptr;
    return {};
  }

  // These are static, so all RacingStatement instances share them. A test has to reset them;
  // nothing here does.
  static inline std::atomic<const Statement*> being_canceled{nullptr};
  static inline std::atomic<bool> destroyed_while_canceled{false};
  // This is a plain std::function and not atomic, so a test sets it before any threads start.
  static inline std::function<void()> on_destroy;
};

class FakeConnection : public Connection {
 public:
  Done set_option(ConnectionOptionKey key, OptionValue value) override {
    return record("Connection::set_option:" + util::debug_string(key) + "=" +
                  util::debug_string(value));
  }
  Result<std::string> get_option_string(const ConnectionOptionKey&) override {
    note("Connection::get_option_string");
    return std::string("connection-value");
  }
  Result<std::vector<uint8_t>> get_option_bytes(const ConnectionOptionKey&) override {
    note("Connection::get_option_bytes");
    return std::vector<uint8_t>{3};
  }
  Result<int64_t> get_option_int(const ConnectionOptionKey&) override {
    note("Connection::get_option_int");
    return int64_t{8};
  }
  Result<double> get_option_double(const ConnectionOptionKey&) override {
    note("Connection::get_option_double");
    return 2.5;
  }
  Result<std::unique_ptr<Statement>> new_statement() override {
    note("Connection::new_statement");
    // The static flags are checked in this order, so throwing wins over bare and bare wins over
    // racing. They persist across tests until reset.
    if (throwing_statements) return std::unique_ptr<Statement>(new ThrowingStatement());
    // A plain base Statement exposes whatever default behaviour the base class gives each method.
    if (bare_statements) return std::make_unique<Statement>();
    if (racing_statements) return std::unique_ptr<Statement>(new RacingStatement());
    return std::unique_ptr<Statement>(new FakeStatement());
  }
  Done commit() override { return record("Connection::commit"); }
  Done rollback() override { return record("Connection::rollback"); }
  Done cancel() override { return record("Connection::cancel"); }
  Result<OwnedStream> get_info(std::optional<std::vector<uint32_t>> codes) override {
    // 999 marks an absent code list, so it differs from an empty list, which logs 0.
    note("Connection::get_info:" + std::to_string(codes ? codes->size() : 999));
    return fake_owned<ArrowArrayStream>();
  }
  Result<OwnedStream> get_objects(GetObjectsRequest request) override {
    // The log entry holds the depth as a number, the catalog or "-" when absent, and the count of
    // table types or 999 when absent.
    note("Connection::get_objects:" + std::to_string(static_cast<int>(request.depth)) +
         ":" + request.catalog.value_or("-") + ":" +
         std::to_string(request.table_types ? request.table_types->size() : 999));
    return fake_owned<ArrowArrayStream>();
  }
  Result<OwnedSchema> get_table_schema(std::optional<std::string>,
                                       std::optional<std::string>,
                                       std::string table) override {
    note("Connection::get_table_schema:" + table);
    return fake_owned<ArrowSchema>();
  }
  Result<OwnedStream> get_table_types() override {
    note("Connection::get_table_types");
    return fake_owned<ArrowArrayStream>();
  }
  Result<OwnedStream> get_statistics(std::optional<std::string>,
                                     std::optional<std::string>,
                                     std::optional<std::string>,
                                     bool approximate) override {
    note(std::string("Connection::get_statistics:") + (approximate ? "approx" : "exact"));
    return fake_owned<ArrowArrayStream>();
  }
  Result<OwnedStream> get_statistic_names() override {
    note("Connection::get_statistic_names");
    return fake_owned<ArrowArrayStream>();
  }
  Result<OwnedStream> read_partition(std::span<const uint8_t> partition) override {
    // Only the partition's byte length is logged, which is enough to confirm the descriptor
    // arrived intact.
    note("Connection::read_partition:" + std::to_string(partition.size()));
    return fake_owned<ArrowArrayStream>();
  }

  static inline bool throwing_statements = false;
  static inline bool bare_statements = false;
  static inline bool racing_statements = false;
};

class FakeDatabase : public Database {
 public:
  Done set_option(DatabaseOptionKey key, OptionValue value) override {
    return record("Database::set_option:" + util::debug_string(key) + "=" +
                  util::debug_string(value));
  }
  Result<std::string> get_option_string(const DatabaseOptionKey&) override {
    note("Database::get_option_string");
    return std::string("database-value");
  }
  Result<std::vector<uint8_t>> get_option_bytes(const DatabaseOptionKey&) override {
    note("Database::get_option_bytes");
    return std::vector<uint8_t>{4, 5, 6};
  }
  Result<int64_t> get_option_int(const DatabaseOptionKey&) override {
    note("Database::get_option_int");
    return int64_t{9};
  }
  Result<double> get_option_double(const DatabaseOptionKey&) override {
    note("Database::get_option_double");
    return 3.5;
  }
  Result<std::unique_ptr<Connection>> new_connection_with_opts(
      ConnectionOptions options) override {
    note("Database::new_connection_with_opts");
    // The options are recorded before the fail check, so a test can still inspect what a refused
    // connection was given.
    last_connection_options() = options;
    if (asks_to_fail(options)) {
      return util::Err{Error::make(Status::InvalidArgument, "connection refused")};
    }
    return std::unique_ptr<Connection>(new FakeConnection());
  }
};

class FakeDriver : public Driver {
 public:
  // Logging on destruction lets a test see the driver dropped, for example right after a refused
  // DatabaseInit.
  ~FakeDriver() override { note("Driver::drop"); }
  Result<std::unique_ptr<Database>> new_database_with_opts(
      DatabaseOptions options) override {
    note("Driver::new_database_with_opts");
    last_database_options() = options;
    if (asks_to_fail(options)) {
      return util::Err{Error::make(Status::InvalidArgument, "database refused")};
    }
    return std::unique_ptr<Database>(new FakeDatabase());
  }
};

}  // namespace capi::testing
