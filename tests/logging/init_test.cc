// The set-up of the process's log. It installs the process-wide subscriber, so
// these tests live in their own executable; each runs in a process of its own
// under ctest, and the one that installs is written to run last when run together.
#include "logging/init.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <thread>

#include "logging/log.h"
#include "logging/subscriber.h"
#include "tests/logging/temp_dir.h"

namespace logging {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// An environment made of `vars` and a user database that knows `user_home`.
Environment fake_env(std::map<std::string, std::string> vars,
                     std::optional<std::string> user_home = std::nullopt) {
  return Environment{[vars](const char* name) -> std::optional<std::string> {
                       const auto it = vars.find(name);
                       if (it == vars.end()) return std::nullopt;
                       return it->second;
                     },
                     [user_home] { return user_home; }};
}

struct DirCase {
  std::map<std::string, std::string> vars;
  std::optional<std::string> user_home;
  std::string expected;
};

TEST(LogDirectory, FromTheVariableOrTheHomeDirectory) {
  const DirCase cases[] = {
      {{{"ZERV_ADBC_LOG_DIR", "/var/log/x"}, {"HOME", "/home/a"}}, {}, "/var/log/x"},
      {{{"ZERV_ADBC_LOG_DIR", ""}}, {}, ""},  // the current directory
      {{{"HOME", "/home/a"}}, "/home/db", "/home/a/.local/share/ZervAdbcDriver"},
      {{{"HOME", "/home/a/"}}, {}, "/home/a/.local/share/ZervAdbcDriver"},
      {{{"HOME", ""}}, "/home/db", "/home/db/.local/share/ZervAdbcDriver"},
      {{}, "/home/db", "/home/db/.local/share/ZervAdbcDriver"},
      // A value that is not UTF-8 is not usable.
      {{{"ZERV_ADBC_LOG_DIR", "/tmp/\xff"}, {"HOME", "/home/a"}},
       {},
       "/home/a/.local/share/ZervAdbcDriver"},
  };
  for (const auto& c : cases) {
    auto dir = log_directory(fake_env(c.vars, c.user_home));
    ASSERT_TRUE(dir.ok()) << dir.error().message();
    EXPECT_EQ(*dir, c.expected);
  }
}

TEST(Init, FailsWithoutLogDirectoryVariableOrHome) {
  auto result = init(fake_env({{"ZERV_ADBC_LOG_DIR", "\xc3"}}));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, InitError::Kind::NoLogDirectory);
  EXPECT_EQ(
      result.error().message(),
      "Define either 'ZERV_ADBC_LOG_DIR' or 'HOME' evnironment variable for tracing");
}

TEST(Init, FailsWhenTheDirectoryCannotBeCreated) {
  testing::TempDir tmp;
  testing::write_file(tmp.path() / "file", "");
  const std::string dir = (tmp.path() / "file" / "logs").string();
  auto result = init(fake_env({{"ZERV_ADBC_LOG_DIR", dir}}));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, InitError::Kind::CreateDirectory);
  EXPECT_EQ(result.error().message(), "Failed to create log directory: \"" + dir +
                                          "\"\n    Not a directory (os error 20)");
}

TEST(Init, FailsWhenTheLogFileCannotBeOpened) {
  testing::TempDir tmp;
  // The log file's path names a directory, so opening it fails and nothing is installed.
  const auto dir = tmp.path() / "home" / ".local" / "share" / "ZervAdbcDriver";
  std::filesystem::create_directories(dir / "verodo_driver.log");
  auto result = init(fake_env({{"HOME", (tmp.path() / "home").string()}}));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, InitError::Kind::OpenLogFile);
  EXPECT_EQ(
      result.error().message(),
      "Failed to create daily rolling logger: log_file=\"" +
          (dir / "verodo_driver.log").string() +
          "\", max_files=10, max_file_size=104857600\n    Is a directory (os error 21)");
  EXPECT_FALSE(enabled(Level::Error, "x"));
}

// Threads still logging while the process exits must not trip the sanitizers, and
// the exit-time flush writes out what was queued. The child is forked from this
// process (the default "fast" death-test style), so it writes into this directory.
TEST(InitDeathTest, ProcessExitsCleanlyWhileThreadsAreLogging) {
  testing::TempDir tmp;
  const auto env = fake_env({{"ZERV_ADBC_LOG_DIR", tmp.path().string()}});
  EXPECT_EXIT(
      {
        if (!init(env).ok()) std::_Exit(3);
        for (int t = 0; t < 4; ++t) {
          std::thread([] {
            while (true) emit(Level::Info, "adbc_driver_verodo::t", "busy");
          }).detach();
        }
        emit(Level::Info, "adbc_driver_verodo::t", "last words");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_THAT(testing::read_file(tmp.path() / "verodo_driver.log"),
              HasSubstr("last words"));
}

// Runs last: installs the process's log for good.
TEST(Init, InstallsTheFileAndStandardOutputLayersOnce) {
  testing::TempDir tmp;
  const auto log_dir = tmp.path() / "missing" / "logs";  // made with its parents
  const auto env = fake_env({{"ZERV_ADBC_LOG_DIR", log_dir.string()},
                             {"ZERV_ADBC_STDOUT", ""},
                             {"ZERV_ADBC_LOG", "adbc_driver_verodo::client=trace,=bad"}});
  EXPECT_FALSE(enabled(Level::Info, "adbc_driver_verodo::x"));
  ::testing::internal::CaptureStderr();
  auto first = init(env);
  EXPECT_EQ(
      ::testing::internal::GetCapturedStderr(),
      "WARNING: ignoring ZERV_ADBC_LOG directive `=bad`: missing module path before "
      "'='\n");
  ASSERT_TRUE(first.ok()) << first.error().message();

  EXPECT_FALSE(enabled(Level::Debug, "adbc_driver_verodo::x"));
  EXPECT_TRUE(enabled(Level::Trace, "adbc_driver_verodo::client::zerv"));
  set_thread_name("host-thread");
  ::testing::internal::CaptureStdout();
  emit(Level::Info, "adbc_driver_verodo::adbc::driver", "Zerv ADBC driver",
       {{"driver_version", "0.0.32"}});
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(flush(std::chrono::seconds(30)));

  const std::string line_pattern =
      "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}Z  INFO "
      "host-thread "
      "adbc_driver_verodo::adbc::driver: Zerv ADBC driver driver_version=0\\.0\\.32\n";
  EXPECT_THAT(testing::read_file(log_dir / "verodo_driver.log"),
              MatchesRegex(line_pattern));
  EXPECT_THAT(out, HasSubstr("\x1b[32m INFO\x1b[0m"));
  EXPECT_THAT(out, HasSubstr("Zerv ADBC driver"));

  auto second = init(env);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().kind, InitError::Kind::AlreadyInstalled);
  EXPECT_EQ(second.error().message(),
            "Failed to attach a trace subscriber - it was probably already set\n"
            "    a global default trace dispatcher has already been set");
}

}  // namespace
}  // namespace logging
