/*
 * Checks a log file that is appended to and rolled. A roll shifts each existing numbered file up
 * by one, drops the one at .10, renames the current file to .1 and starts it afresh. It happens
 * before a write once the file holds at least the size limit, or once the date from the options'
 * callback differs from the one taken at open. A failed roll is reported once on standard error
 * and writing goes on into the open file.
 */
#include "logging/rolling_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/logging/temp_dir.h"

namespace logging {
namespace {

using testing::read_file;
using testing::write_file;

class RollingFileTest : public ::testing::Test {
 protected:
  // A file rolled at `max_size` bytes, on the test's date.
  RollingFile open(uint64_t max_size) {
    // The options are the size limit, ten rolled files to keep, and a date callback that reads
    // today_, so a test moves the date by assigning to it.
    auto file = RollingFile::open(
        log_.string(), RollingOptions{max_size, 10, [this] { return today_; }});
    EXPECT_TRUE(file.ok()) << file.error();
    // Moving out of the result hands the open file to the caller.
    return std::move(file).value();
  }
  std::filesystem::path rolled(int n) const {
    return log_.string() + "." + std::to_string(n);
  }

  testing::TempDir dir_;
  std::filesystem::path log_ = dir_.path() / "verodo_driver.log";
  LocalDate today_{2026, 1, 2};
};

TEST_F(RollingFileTest, AppendsToAnExistingFile) {
  write_file(log_, "old\n");
  open(100).write("new\n");
  EXPECT_EQ(read_file(log_), "old\nnew\n");
  EXPECT_FALSE(std::filesystem::exists(rolled(1)));
}

TEST_F(RollingFileTest, RollsBeforeTheWriteThatFindsTheFileFull) {
  write_file(log_, "0123456789");  // already at the limit: rolled before the first line
  RollingFile file = open(10);
  file.write("abcd\n");
  file.write("efgh\n");  // 10 bytes now: the next write rolls
  file.write("ijkl\n");
  EXPECT_EQ(read_file(log_), "ijkl\n");
  // The second roll first shifts the earlier rolled file from .1 to .2, then renames the current
  // file to .1.
  EXPECT_EQ(read_file(rolled(1)), "abcd\nefgh\n");
  EXPECT_EQ(read_file(rolled(2)), "0123456789");
}

TEST_F(RollingFileTest, RollsWhenTheLocalDateChangesButNotAtTheFirstWrite) {
  write_file(log_, "yesterday's process\n");
  // The date taken at open is today_, so text left by an earlier process causes no roll at the
  // first write; only the change of today_ before "c" does.
  RollingFile file = open(1000);
  file.write("a\n");
  EXPECT_FALSE(std::filesystem::exists(rolled(1)));
  file.write("b\n");
  today_ = LocalDate{2026, 1, 3};
  file.write("c\n");
  file.write("d\n");
  EXPECT_EQ(read_file(log_), "c\nd\n");
  EXPECT_EQ(read_file(rolled(1)), "yesterday's process\na\nb\n");
}

TEST_F(RollingFileTest, KeepsTenRolledFilesAndDeletesTheOldest) {
  for (int n = 1; n <= 10; ++n) write_file(rolled(n), "rolled " + std::to_string(n));
  write_file(log_, "current");
  open(1).write("next");
  EXPECT_EQ(read_file(log_), "next");
  EXPECT_EQ(read_file(rolled(1)), "current");
  // Every older file moved up by one number, and the one that was at .10 is gone rather than moved
  // to .11.
  for (int n = 2; n <= 10; ++n)
    EXPECT_EQ(read_file(rolled(n)), "rolled " + std::to_string(n - 1));
  EXPECT_FALSE(std::filesystem::exists(rolled(11)));
}

TEST_F(RollingFileTest, SkipsMissingNumbers) {
  write_file(rolled(2), "two");
  write_file(log_, "current");
  open(1).write("next");
  EXPECT_EQ(read_file(rolled(1)), "current");
  EXPECT_FALSE(std::filesystem::exists(rolled(2)));
  // Gaps are kept: only existing numbers shift, so .2 moves to .3 and .2 is left empty.
  EXPECT_EQ(read_file(rolled(3)), "two");
}

TEST_F(RollingFileTest, AFailedRollKeepsWritingIntoTheOpenFileAndRetriesLater) {
  RollingFile file = open(10);
  file.write("first line\n");  // 11 bytes: full
  // A directory named like the oldest rolled file cannot be deleted as a file.
  std::filesystem::create_directory(rolled(10));
  // The child makes removing it as a file fail, so the roll fails even though no lower-numbered
  // rolled files exist.
  std::filesystem::create_directory(rolled(10) / "keep");
  ::testing::internal::CaptureStderr();
  file.write("second\n");
  file.write("third\n");  // not retried at once: one warning
  const std::string warning = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(read_file(log_), "first line\nsecond\nthird\n");
  EXPECT_EQ(warning, "WARNING: Failed to rotate logfile " + log_.string() +
                         ": Is a directory (os error 21)\n");

  // Retried once another full file's worth was written.
  std::filesystem::remove_all(rolled(10));
  file.write("fourth\n");
  EXPECT_EQ(read_file(log_), "fourth\n");
  // "second\n" and "third\n" add 13 bytes after the failed roll, past the 10-byte limit, so
  // "fourth\n" triggers the retry, which now succeeds.
  EXPECT_EQ(read_file(rolled(1)), "first line\nsecond\nthird\n");
}

TEST_F(RollingFileTest, OpeningFailsWithTheOperatingSystemText) {
  // The one-argument open uses default options and does not create the missing parent directory;
  // the error is the system's text followed by the errno value.
  auto file = RollingFile::open((dir_.path() / "missing" / "verodo_driver.log").string());
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace logging
