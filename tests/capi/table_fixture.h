// A function table filled with the fake driver, and handles on it.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tests/capi/fake_driver.h"

namespace capi::testing {

// An AdbcError owned by the test, released at the end.
struct ErrorBox {
  AdbcError error{};
  ErrorBox() = default;
  ErrorBox(const ErrorBox&) = delete;
  ~ErrorBox() { clear(); }
  // Each call releases whatever an earlier call left in the error before handing out the pointer,
  // so every driver call starts from an empty AdbcError and an old message can't show up in a
  // later assertion.
  AdbcError* get() {
    clear();
    return &error;
  }
  std::string message() const { return error.message ? error.message : ""; }
  void clear() {
    // A zero-initialized AdbcError has no release callback, so only an error the driver actually
    // filled gets released; resetting to {} afterwards makes a second clear(), including the one
    // in the destructor, a no-op.
    if (error.release) error.release(&error);
    error = AdbcError{};
  }
};

class TableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The call log and the FakeConnection switches are static, so they outlive a test; each test
    // resets them here before the driver table is filled.
    call_log().clear();
    FakeConnection::throwing_statements = false;
    FakeConnection::bare_statements = false;
    FakeConnection::racing_statements = false;
    ASSERT_EQ(driver_init<FakeDriver>(ADBC_VERSION_1_1_0, &driver, error.get()),
              ADBC_STATUS_OK);
  }
  void TearDown() override {
    // Handles are released child first (statement, connection, database), and only those whose
    // private_data shows they were created.
    if (statement.private_data) driver.StatementRelease(&statement, nullptr);
    if (connection.private_data) driver.ConnectionRelease(&connection, nullptr);
    if (database.private_data) driver.DatabaseRelease(&database, nullptr);
  }

  void init_database() {
    ASSERT_EQ(driver.DatabaseNew(&database, error.get()), ADBC_STATUS_OK);
    ASSERT_EQ(driver.DatabaseInit(&database, error.get()), ADBC_STATUS_OK)
        << error.message();
  }
  void init_connection() {
    init_database();
    ASSERT_EQ(driver.ConnectionNew(&connection, error.get()), ADBC_STATUS_OK);
    ASSERT_EQ(driver.ConnectionInit(&connection, &database, error.get()), ADBC_STATUS_OK)
        << error.message();
  }
  // Each helper builds on the one before it: new_statement opens a connection, which first opens
  // the database, so a test calls only the deepest helper it needs.
  void new_statement() {
    init_connection();
    ASSERT_EQ(driver.StatementNew(&connection, &statement, error.get()), ADBC_STATUS_OK)
        << error.message();
  }

  AdbcDriver driver{};
  AdbcDatabase database{};
  AdbcConnection connection{};
  AdbcStatement statement{};
  ErrorBox error;
};

}  // namespace capi::testing
