// The built shared library, loaded as a host loads it, and the driver's
// once-per-process start-up.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "adbc.h"
#include "src/adbc/startup.h"

namespace {

using adbc::error::Status;

// Loads the driver once for the whole suite; library_ stays null if loading fails, and each test
// asserts on it and prints dlerror.
class DriverLibrary : public ::testing::Test {
 protected:
  // The log directory variable is set before dlopen so that the driver sees it whenever its
  // start-up reads it; the pid keeps parallel test runs apart.
  static void SetUpTestSuite() {
    // Keep the driver's log out of the home directory.
    log_dir_ = std::filesystem::temp_directory_path() /
               ("verodo-capi-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(log_dir_);
    ::setenv("ZERV_ADBC_LOG_DIR", log_dir_.c_str(), 1);
    // RTLD_NOW resolves every symbol at load, so a missing dependency fails here rather than at a
    // later call.
    library_ = ::dlopen(VERODO_DRIVER_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  }
  static void TearDownTestSuite() {
    // Errors while removing the directory are ignored so that clean-up cannot fail the suite.
    std::error_code ignored;
    std::filesystem::remove_all(log_dir_, ignored);
  }

  static inline void* library_ = nullptr;
  static inline std::filesystem::path log_dir_;
};

TEST_F(DriverLibrary, EntryPointsFillTheTable) {
  ASSERT_NE(library_, nullptr) << ::dlerror();
  // Both exported entry points must fill the table and handle versions the same way.
  for (const char* name : {"AdbcDriverInit", "AdbcDriverVerodoInit"}) {
    auto init = reinterpret_cast<AdbcDriverInitFunc>(::dlsym(library_, name));
    ASSERT_NE(init, nullptr) << name;
    AdbcDriver driver{};
    EXPECT_EQ(init(ADBC_VERSION_1_1_0, &driver, nullptr), ADBC_STATUS_OK);
    EXPECT_NE(driver.StatementSetOptionInt, nullptr);
    EXPECT_EQ(driver.ErrorFromArrayStream, nullptr);
    ::AdbcError error{};
    // A second call with 1.0.0 on the filled table is refused; the message belongs to the driver,
    // so the test frees it through error.release.
    EXPECT_EQ(init(ADBC_VERSION_1_0_0, &driver, &error), ADBC_STATUS_NOT_IMPLEMENTED);
    EXPECT_STREQ(error.message, "Unsupported ADBC version: got=V100 expected=V110");
    error.release(&error);
  }
  // Internal functions stay hidden.
  EXPECT_EQ(::dlsym(library_, "AdbcDatabaseNew"), nullptr);
}

TEST_F(DriverLibrary, DatabasesInitialiseConcurrently) {
  ASSERT_NE(library_, nullptr) << ::dlerror();
  auto init =
      reinterpret_cast<AdbcDriverInitFunc>(::dlsym(library_, "AdbcDriverVerodoInit"));
  AdbcDriver driver{};
  ASSERT_EQ(init(ADBC_VERSION_1_1_0, &driver, nullptr), ADBC_STATUS_OK);

  // Four threads run DatabaseNew and DatabaseInit at once to race the driver's once-per-process
  // start-up.
  constexpr int kThreads = 4;
  std::vector<AdbcDatabase> databases(kThreads);
  std::vector<AdbcStatusCode> statuses(kThreads, ADBC_STATUS_UNKNOWN);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      databases[i] = AdbcDatabase{};
      driver.DatabaseNew(&databases[i], nullptr);
      statuses[i] = driver.DatabaseInit(&databases[i], nullptr);
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(statuses[i], ADBC_STATUS_OK);
    // The databases are real: without credentials a connection is refused
    // before anything is sent.
    AdbcConnection connection{};
    ::AdbcError error{};
    ASSERT_EQ(driver.ConnectionNew(&connection, nullptr), ADBC_STATUS_OK);
    // Refused for a missing access key, which shows each database came out of DatabaseInit usable.
    EXPECT_EQ(driver.ConnectionInit(&connection, &databases[i], &error),
              ADBC_STATUS_INVALID_STATE);
    EXPECT_STREQ(error.message,
                 "Missing database option 'zerv.db.access_key', please set it using "
                 "AdbcDatabaseSetOption");
    if (error.release) error.release(&error);
    EXPECT_EQ(driver.ConnectionRelease(&connection, nullptr), ADBC_STATUS_OK);
    EXPECT_EQ(driver.DatabaseRelease(&databases[i], nullptr), ADBC_STATUS_OK);
  }
  // The log file shows that start-up used the directory set in SetUpTestSuite.
  EXPECT_TRUE(std::filesystem::exists(log_dir_ / "verodo_driver.log"));
}

TEST(OnceCell, FailedStepRunsAgainAndSuccessIsFinal) {
  adbc::driver::OnceCell cell;
  int runs = 0;
  auto failing = [&]() -> adbc::error::Result<void> {
    ++runs;
    return util::Err{adbc::error::AdbcError::make(Status::Io, "no")};
  };
  auto succeeding = [&]() -> adbc::error::Result<void> {
    ++runs;
    return {};
  };
  // A failed step leaves the cell incomplete, so the next run calls its step again.
  EXPECT_FALSE(cell.run(failing).ok());
  EXPECT_FALSE(cell.complete());
  EXPECT_TRUE(cell.run(succeeding).ok());
  // After a success, run returns success without calling its step, so runs ends at 2: the failing
  // call and the succeeding one.
  EXPECT_TRUE(cell.run(failing).ok());
  EXPECT_EQ(runs, 2);
  EXPECT_TRUE(cell.complete());
}

TEST(OnceCell, ConcurrentCallersWaitForTheRunningStep) {
  adbc::driver::OnceCell cell;
  std::atomic<int> runs{0};
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  auto slow = [&]() -> adbc::error::Result<void> {
    // fetch_add returns the count from before this step entered, so any nonzero value means two
    // steps ran at the same time.
    if (running.fetch_add(1) != 0) overlapped = true;
    ++runs;
    // The sleep keeps the first step running while the other three threads call run.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    running.fetch_sub(1);
    return {};
  };
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      if (cell.run(slow).ok()) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  // One step ran yet all four callers got success, so the waiting callers took the result of the
  // running step.
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(ok.load(), 4);
  EXPECT_FALSE(overlapped);
}

}  // namespace
