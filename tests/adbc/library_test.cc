// The built shared library as a host uses it: loaded with dlopen, initialised
// through AdbcDriverVerodoInit, connected to the emulator, every connection
// option read and set, commit and rollback under each transaction policy, and
// the log file written on the way.
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/adbc/c_api.h"
#include "tests/adbc/request_log.h"
#include "tests/support/emulator.h"
#include "tests/support/log_dir.h"

namespace adbc {
namespace {

using adbc::testing::CApi;
using adbc::testing::transaction_requests;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The emulator is configured to accept this value as the secret for the access key that SetUp
// passes. The log test then searches the whole log file for it, so both uses must stay in step.
constexpr const char* kSecret = "library-secret-5d1e";

class LibraryTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite. The log directory and the trace level are put in place before
  // dlopen and before any driver call. One emulator then serves every test.
  static void SetUpTestSuite() {
    log_dir_ = new test_support::TemporaryLogDir("adbc-library-test");
    ::setenv("ZERV_ADBC_LOG", "trace", 1);
    // RTLD_NOW resolves every symbol at load time, so an unresolved symbol fails here rather than
    // partway through a test. If loading fails, library_ stays null and each SetUp reports
    // dlerror().
    library_ = ::dlopen(VERODO_DRIVER_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    emulator_ = new test_support::Emulator();
    // Maps the access key name used in SetUp to kSecret, so the driver's signed requests are
    // accepted.
    emulator_->configure({{"credentials", {{"library-access-key", kSecret}}}});
  }
  // Frees the suite-wide objects made in SetUpTestSuite.
  static void TearDownTestSuite() {
    delete emulator_;
    delete log_dir_;
    log_dir_ = nullptr;
  }
  void SetUp() override {
    // An ASSERT in SetUp stops the test before its body runs, so no test touches a null library
    // handle.
    ASSERT_NE(library_, nullptr) << ::dlerror();
    // Clears the emulator's request record, so requests() shows only this test's traffic even
    // though the emulator is shared.
    emulator_->control_json("DELETE", "/requests");
    // Each test gets a fresh CApi, built from the init entry point looked up by name in the loaded
    // library.
    api_ = std::make_unique<CApi>(
        reinterpret_cast<AdbcDriverInitFunc>(::dlsym(library_, "AdbcDriverVerodoInit")));
    // A single retry attempt with a 5 ms initial delay keeps a failing request short. The bucket
    // option gives the database a default bucket.
    auto o = api_->init_database(db_, {{"zerv.db.endpoint", emulator_->endpoint()},
                                       {"zerv.db.access_key", "library-access-key"},
                                       {"zerv.db.secret_key", kSecret},
                                       {"zerv.db.retry.max_attempts", "1"},
                                       {"zerv.db.retry.initial_delay_millis", "5"},
                                       {"zerv.db.default_bucket", "bucket"}});
    ASSERT_EQ(o.status, ADBC_STATUS_OK) << o.message;
  }
  void TearDown() override {
    // private_data is set only once the database was created. If SetUp failed before that, it
    // stays null and no release is attempted.
    if (db_.private_data) {
      EXPECT_EQ(api_->run((*api_)->DatabaseRelease, &db_).status, ADBC_STATUS_OK);
    }
  }

  CApi& api() { return *api_; }
  // The emulator's log of requests received since SetUp cleared it.
  nlohmann::json requests() const { return emulator_->requests(); }

  // Waits for the writer thread to put `text` into the log file.
  static std::string log_once_it_holds(const std::string& text) {
    std::string log;
    // Polls at most 100 times, 50 ms apart, so for about 5 seconds, rereading the whole file each
    // time. If the text never appears, the last contents are returned and the caller's
    // expectations report the miss.
    for (int i = 0; i < 100; ++i) {
      std::ifstream file(log_dir_->path() / "verodo_driver.log");
      log.assign(std::istreambuf_iterator<char>(file), {});
      if (log.find(text) != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return log;
  }

  // These are shared by every test in the suite; api_ and db_ are made anew for each test.
  static inline void* library_ = nullptr;
  static inline test_support::Emulator* emulator_ = nullptr;
  static inline test_support::TemporaryLogDir* log_dir_ = nullptr;
  std::unique_ptr<CApi> api_;
  // Value-initialised, so private_data starts null, which TearDown relies on.
  AdbcDatabase db_{};
};

// With autocommit off, the first query opens a transaction and the queries after it join it. The
// expected sequence is: start, commit (explicit), start, rollback (explicit), and start, rollback
// (from release). The second rollback sends nothing.
TEST_F(LibraryTest, ManualCommitAndRollback) {
  AdbcConnection conn{};
  auto o = api().init_connection(conn, db_, {{"adbc.connection.autocommit", "false"}});
  ASSERT_EQ(o.status, ADBC_STATUS_OK) << o.message;
  std::string value;
  ASSERT_EQ(api().get_option(conn, "adbc.connection.autocommit", &value).status,
            ADBC_STATUS_OK);
  EXPECT_EQ(value, "false");

  // SELECT 1 and SELECT 2 share one transaction, so only a single "start" comes before the first
  // commit.
  EXPECT_EQ(api().query(conn, "SELECT 1"), 1) << api().last_message();
  EXPECT_EQ(api().query(conn, "SELECT 2"), 1);
  EXPECT_EQ(api().run(api()->ConnectionCommit, &conn).status, ADBC_STATUS_OK);
  EXPECT_EQ(api().query(conn, "SELECT 3"), 1);
  EXPECT_EQ(api().run(api()->ConnectionRollback, &conn).status, ADBC_STATUS_OK);
  // Nothing open: a warning only.
  EXPECT_EQ(api().run(api()->ConnectionRollback, &conn).status, ADBC_STATUS_OK);
  EXPECT_EQ(api().query(conn, "SELECT 4"), 1);
  // Release rolls the open transaction back.
  EXPECT_EQ(api().run(api()->ConnectionRelease, &conn).status, ADBC_STATUS_OK);
  // Commit and rollback entries are matched by prefix only, because more text follows the word.
  EXPECT_THAT(transaction_requests(requests()),
              ElementsAre("start", StartsWith("commit "), "start",
                          StartsWith("rollback "), "start", StartsWith("rollback ")));
}

// By default each query is started and committed on its own, so two queries give two start/commit
// pairs. The explicit commit adds no request.
TEST_F(LibraryTest, AutocommitCommitsEachQuery) {
  AdbcConnection conn{};
  ASSERT_EQ(api().init_connection(conn, db_).status, ADBC_STATUS_OK);
  EXPECT_EQ(api().query(conn, "SELECT 1"), 1) << api().last_message();
  EXPECT_EQ(api().query(conn, "SELECT 2"), 1);
  // Nothing is left to commit; but nothing can be rolled back either, and the
  // host must not believe its changes were undone.
  EXPECT_EQ(api().run(api()->ConnectionCommit, &conn).status, ADBC_STATUS_OK);
  // Kept whole so both the refusal status and its exact text can be checked.
  adbc::testing::Outcome rollback = api().run(api()->ConnectionRollback, &conn);
  EXPECT_EQ(rollback.status, ADBC_STATUS_INVALID_STATE);
  EXPECT_EQ(rollback.message,
            "Cannot roll back in auto-commit mode: every operation was committed when "
            "it ended; disable auto-commit to use transactions");
  EXPECT_EQ(api().run(api()->ConnectionRelease, &conn).status, ADBC_STATUS_OK);
  EXPECT_THAT(
      transaction_requests(requests()),
      ElementsAre("start", StartsWith("commit "), "start", StartsWith("commit ")));
}

TEST_F(LibraryTest, ExternalTransactionIsNeverStartedOrEnded) {
  // The transaction is created through the emulator's control interface, outside the driver, which
  // must neither start nor end it.
  const std::string txid =
      emulator_->control_json("POST", "/transactions")["txid"].get<std::string>();
  AdbcConnection conn{};
  auto o = api().init_connection(conn, db_, {{"zerv.db.external_txid", txid}});
  ASSERT_EQ(o.status, ADBC_STATUS_OK) << o.message;
  // Switching to autocommit is refused, and the option still reads "false".
  o = api().run(api()->ConnectionSetOption, &conn, "adbc.connection.autocommit", "true");
  EXPECT_EQ(o.status, ADBC_STATUS_NOT_IMPLEMENTED);
  EXPECT_THAT(o.message, StartsWith("This is a patch "));
  std::string value;
  ASSERT_EQ(api().get_option(conn, "adbc.connection.autocommit", &value).status,
            ADBC_STATUS_OK);
  EXPECT_EQ(value, "false");
  EXPECT_EQ(api().query(conn, "SELECT 1"), 1) << api().last_message();
  EXPECT_EQ(api().run(api()->ConnectionCommit, &conn).status, ADBC_STATUS_OK);
  EXPECT_EQ(api().run(api()->ConnectionRollback, &conn).status, ADBC_STATUS_OK);
  EXPECT_EQ(api().run(api()->ConnectionRelease, &conn).status, ADBC_STATUS_OK);
  // Commit, rollback and release all return OK, yet none of them reaches the server as a
  // transaction request.
  EXPECT_TRUE(transaction_requests(requests()).empty());
  int queries = 0;
  // dump() renders the JSON value as text, so HasSubstr finds the id whether it is stored as a
  // string or a number. Exactly one query is expected.
  for (const auto& entry : requests()) {
    if (entry["kind"] == "start-query") {
      ++queries;
      EXPECT_THAT(entry["txid"].dump(), HasSubstr(txid));
    }
  }
  EXPECT_EQ(queries, 1);
}

// After init, autocommit can be toggled both ways and any other string is invalid. Standard keys
// other than autocommit are not implemented. A mixed-case setting key and a variable are accepted.
// end_user is refused.
TEST_F(LibraryTest, ConnectionOptionsAfterInit) {
  AdbcConnection conn{};
  ASSERT_EQ(api().init_connection(conn, db_).status, ADBC_STATUS_OK);
  struct Case {
    const char* key;
    const char* value;
    AdbcStatusCode status;
  };
  const Case cases[] = {
      {"adbc.connection.autocommit", "false", ADBC_STATUS_OK},
      {"adbc.connection.autocommit", "true", ADBC_STATUS_OK},
      {"adbc.connection.autocommit", "yes", ADBC_STATUS_INVALID_ARGUMENT},
      {"adbc.connection.readonly", "true", ADBC_STATUS_NOT_IMPLEMENTED},
      {"adbc.connection.catalog", "verodo", ADBC_STATUS_NOT_IMPLEMENTED},
      {"adbc.connection.db_schema", "s", ADBC_STATUS_NOT_IMPLEMENTED},
      {"adbc.connection.transaction.isolation_level", "x", ADBC_STATUS_NOT_IMPLEMENTED},
      {"ZERV.DB.SETTING.Default_Order", "DESC", ADBC_STATUS_OK},
      {"zerv.db.variable.greeting", "Hello", ADBC_STATUS_OK},
      {"zerv.db.end_user", "bob", ADBC_STATUS_INVALID_ARGUMENT},
  };
  for (const auto& c : cases) {
    auto o = api().run(api()->ConnectionSetOption, &conn, c.key, c.value);
    EXPECT_EQ(o.status, c.status) << c.key << ": " << o.message;
  }
  // The parameters travel with the next query.
  EXPECT_EQ(api().query(conn, "SELECT getvariable('greeting')"), 1)
      << api().last_message();
  std::string value;
  // Setting the catalog was refused above, but reading it still returns the fixed name.
  EXPECT_EQ(api().get_option(conn, "adbc.connection.catalog", &value).status,
            ADBC_STATUS_OK);
  EXPECT_EQ(value, "verodo");
  int64_t number = 0;
  // The integer getter is refused even for autocommit, with the bare entry point name as its
  // message.
  auto o = api().run(api()->ConnectionGetOptionInt, &conn, "adbc.connection.autocommit",
                     &number);
  EXPECT_EQ(o.status, ADBC_STATUS_NOT_IMPLEMENTED);
  EXPECT_EQ(o.message, "AdbcConnectionGetOptionInt");
  EXPECT_EQ(api().run(api()->ConnectionRelease, &conn).status, ADBC_STATUS_OK);
  for (const auto& entry : requests()) {
    if (entry["kind"] == "start-query") {
      EXPECT_THAT(entry["body"].dump(), HasSubstr("default_order"));
      EXPECT_THAT(entry["body"].dump(), HasSubstr("greeting"));
    }
  }
}

TEST_F(LibraryTest, LogFileShowsTheCallsButNotTheSecret) {
  // Setting the secret again after init makes the driver log a set_option line for it, which must
  // show only the redacted form.
  ASSERT_EQ(
      api().run(api()->DatabaseSetOption, &db_, "zerv.db.secret_key", kSecret).status,
      ADBC_STATUS_OK);
  AdbcConnection conn{};
  ASSERT_EQ(api().init_connection(conn, db_).status, ADBC_STATUS_OK);
  EXPECT_EQ(api().run(api()->ConnectionRelease, &conn).status, ADBC_STATUS_OK);
  // Waits for the drop line, which comes after the other events checked here.
  const std::string log = log_once_it_holds("ZervConnection::drop");
  EXPECT_THAT(log, HasSubstr("AdbcDatabase::set_option key=Other(\"zerv.db.secret_key\") "
                             "value=\"<REDACTED>\""));
  EXPECT_THAT(log, HasSubstr("AdbcDatabase::new_connection_with_opts"));
  EXPECT_THAT(log,
              HasSubstr("adbc_driver_verodo::adbc::connection: ZervConnection::drop"));
  // The raw secret must appear nowhere in the file.
  EXPECT_EQ(log.find(kSecret), std::string::npos);
}

}  // namespace
}  // namespace adbc
