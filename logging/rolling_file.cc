#include "logging/rolling_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace logging {
namespace {

// Opens `path` for appending; returns the descriptor and the size it holds.
util::Result<std::pair<int, uint64_t>, std::string> open_for_append(
    const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return util::Err{os_error_text(errno)};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int error = errno;
    ::close(fd);
    return util::Err{os_error_text(error)};
  }
  return std::pair<int, uint64_t>{fd, static_cast<uint64_t>(st.st_size)};
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

LocalDate local_today() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  return LocalDate{local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1),
                   static_cast<unsigned>(local.tm_mday)};
}

std::string os_error_text(int error_number) {
  char buffer[256];
  // The GNU strerror_r returns the text, which may or may not be in `buffer`.
  const char* text = ::strerror_r(error_number, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", text, error_number);
}

util::Result<RollingFile, std::string> RollingFile::open(std::string path,
                                                         RollingOptions options) {
  auto opened = open_for_append(path);
  if (!opened.ok()) return util::Err{std::move(opened).error()};
  return RollingFile(std::move(path), std::move(options), opened->first, opened->second);
}

RollingFile::RollingFile(std::string path, RollingOptions options, int fd, uint64_t size)
    : path_(std::move(path)),
      options_(std::move(options)),
      fd_(fd),
      size_(size),
      size_limit_(options_.max_file_size) {}

RollingFile::RollingFile(RollingFile&& other) noexcept
    : path_(std::move(other.path_)),
      options_(std::move(other.options_)),
      fd_(std::exchange(other.fd_, -1)),
      size_(other.size_),
      size_limit_(other.size_limit_),
      last_write_date_(other.last_write_date_) {}

RollingFile::~RollingFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::string RollingFile::numbered(int n) const { return fmt::format("{}.{}", path_, n); }

bool RollingFile::roll_due(const LocalDate& today) const {
  return (last_write_date_ && *last_write_date_ != today) || size_ >= size_limit_;
}

void RollingFile::write(std::string_view data) {
  const LocalDate today = options_.today();
  if (roll_due(today)) {
    if (auto rolled = roll(); rolled.ok()) {
      size_limit_ = options_.max_file_size;
    } else {
      std::fprintf(stderr, "WARNING: Failed to rotate logfile %s: %s\n", path_.c_str(),
                   rolled.error().c_str());
      // Retrying before every line would print a warning per line and, when the
      // renames fail half-way, delete one more rolled file each time: try again
      // after another full file's worth of lines (or at the next date change).
      size_limit_ = size_ + options_.max_file_size;
    }
  }
  last_write_date_ = today;
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere to report a failing log file; the line is lost
    data.remove_prefix(static_cast<size_t>(n));
    size_ += static_cast<uint64_t>(n);
  }
}

util::Result<void, std::string> RollingFile::roll() {
  // The open file keeps receiving writes until the new one is open, so a failure
  // at any step loses nothing.
  const std::string oldest = numbered(options_.max_files);
  if (::unlink(oldest.c_str()) != 0 && errno != ENOENT) {
    return util::Err{os_error_text(errno)};
  }
  for (int n = options_.max_files - 1; n >= 0; --n) {
    const std::string from = n == 0 ? path_ : numbered(n);
    if (!exists(from)) continue;
    if (::rename(from.c_str(), numbered(n + 1).c_str()) != 0) {
      return util::Err{os_error_text(errno)};
    }
  }
  auto opened = open_for_append(path_);
  if (!opened.ok()) return util::Err{std::move(opened).error()};
  ::close(fd_);
  fd_ = opened->first;
  size_ = opened->second;
  return {};
}

}  // namespace logging
