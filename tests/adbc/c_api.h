// The driver as a host sees it: the ADBC 1.1.0 function table filled by the
// entry point, with small owning handles for the tests.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "adbc.h"
#include "capi/driver_table.h"
#include "src/adbc/driver.h"

namespace adbc::testing {

// An AdbcError released when the next call reuses it or at the end.
class ErrorBox {
 public:
  ErrorBox() = default;
  ErrorBox(const ErrorBox&) = delete;
  ~ErrorBox() { clear(); }
  AdbcError* get() {
    clear();
    return &error_;
  }
  std::string message() const { return error_.message ? error_.message : ""; }

 private:
  void clear() {
    if (error_.release) error_.release(&error_);
    error_ = AdbcError{};
  }
  AdbcError error_{};
};

// The outcome of one C call.
struct Outcome {
  AdbcStatusCode status;
  std::string message;
};

// The entry point of the driver linked into the test.
inline AdbcStatusCode linked_driver_init(int version, void* driver, AdbcError* error) {
  return capi::driver_init<adbc::driver::ZervDriver>(version, driver, error);
}

class CApi {
 public:
  // Fills the table through `init` (the linked driver's, or a loaded library's).
  explicit CApi(AdbcDriverInitFunc init = &linked_driver_init) {
    EXPECT_EQ(init(ADBC_VERSION_1_1_0, &driver_, error_.get()), ADBC_STATUS_OK)
        << error_.message();
  }
  ~CApi() {
    if (driver_.release) driver_.release(&driver_, nullptr);
  }
  const AdbcDriver& operator*() const { return driver_; }
  const AdbcDriver* operator->() const { return &driver_; }

  // Runs `call(args..., error)` and returns its status and message.
  template <class F, class... Args>
  Outcome run(F call, Args... args) {
    AdbcStatusCode status = call(args..., error_.get());
    return {status, error_.message()};
  }

  // A database with the given options, initialised.
  Outcome init_database(AdbcDatabase& db,
                        const std::map<std::string, std::string>& options) {
    if (auto o = run(driver_.DatabaseNew, &db); o.status != ADBC_STATUS_OK) return o;
    for (const auto& [key, value] : options) {
      auto o = run(driver_.DatabaseSetOption, &db, key.c_str(), value.c_str());
      if (o.status != ADBC_STATUS_OK) return o;
    }
    return run(driver_.DatabaseInit, &db);
  }

  // A connection with the given staged options, initialised on `db`.
  Outcome init_connection(AdbcConnection& conn, AdbcDatabase& db,
                          const std::map<std::string, std::string>& options = {}) {
    if (auto o = run(driver_.ConnectionNew, &conn); o.status != ADBC_STATUS_OK) return o;
    for (const auto& [key, value] : options) {
      auto o = run(driver_.ConnectionSetOption, &conn, key.c_str(), value.c_str());
      if (o.status != ADBC_STATUS_OK) return o;
    }
    return run(driver_.ConnectionInit, &conn, &db);
  }

  // Runs `sql` on a new statement and reads its results to the end; the number
  // of rows, or -1 when a call failed.
  int64_t query(AdbcConnection& conn, const char* sql) {
    AdbcStatement stmt{};
    if (run(driver_.StatementNew, &conn, &stmt).status != ADBC_STATUS_OK) return -1;
    int64_t rows = -1;
    ArrowArrayStream stream{};
    int64_t affected = -1;
    Outcome executed = run(driver_.StatementSetSqlQuery, &stmt, sql);
    if (executed.status == ADBC_STATUS_OK) {
      executed = run(driver_.StatementExecuteQuery, &stmt, &stream, &affected);
    }
    last_message_ = executed.message;
    if (executed.status == ADBC_STATUS_OK) {
      rows = 0;
      while (true) {
        ArrowArray batch{};
        if (stream.get_next(&stream, &batch) != 0) {
          const char* text = stream.get_last_error(&stream);
          last_message_ = text ? text : "";
          rows = -1;
          break;
        }
        if (batch.release == nullptr) break;
        rows += batch.length;
        batch.release(&batch);
      }
      stream.release(&stream);
    }
    run(driver_.StatementRelease, &stmt);
    return rows;
  }

  // The error of the last failed query call.
  const std::string& last_message() const { return last_message_; }

  // AdbcConnectionGetOption into a buffer large enough for these tests.
  Outcome get_option(AdbcConnection& conn, const char* key, std::string* value) {
    char buffer[256];
    size_t length = sizeof(buffer);
    auto o = run(driver_.ConnectionGetOption, &conn, key, buffer, &length);
    if (o.status == ADBC_STATUS_OK) *value = std::string(buffer, length - 1);
    return o;
  }

 private:
  AdbcDriver driver_{};
  ErrorBox error_;
  std::string last_message_;
};

}  // namespace adbc::testing
