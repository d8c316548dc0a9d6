// The log file, rolled by local date and by size. Before each write the file is
// rolled when the local date differs from that of the previous write (the first
// write never rolls on date) or when it already holds `max_file_size` bytes or
// more. Rolling renames "<file>.9" to "<file>.10" (deleting the old 10) and so on
// down to "<file>" itself becoming "<file>.1", then starts a new empty file.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace logging {

struct LocalDate {
  int year = 0;
  unsigned month = 0;
  unsigned day = 0;
  bool operator==(const LocalDate&) const = default;
};

// Today in the process's local time zone.
LocalDate local_today();

// "<strerror text> (os error N)".
std::string os_error_text(int error_number);

struct RollingOptions {
  uint64_t max_file_size = 100 * 1024 * 1024;
  int max_files = 10;
  std::function<LocalDate()> today = local_today;
};

class RollingFile {
 public:
  // Opens `path` for appending, creating it when missing; the error is the OS text.
  static util::Result<RollingFile, std::string> open(std::string path,
                                                     RollingOptions options = {});

  RollingFile(RollingFile&& other) noexcept;
  RollingFile& operator=(RollingFile&&) = delete;
  ~RollingFile();

  // Rolls when due, then appends `data`. A failed roll is reported on the standard
  // error stream and the data goes into the file that is open.
  void write(std::string_view data);

  const std::string& path() const { return path_; }

 private:
  RollingFile(std::string path, RollingOptions options, int fd, uint64_t size);
  bool roll_due(const LocalDate& today) const;
  // Renames the numbered files and opens a new file; on failure keeps the open one.
  util::Result<void, std::string> roll();
  std::string numbered(int n) const;

  std::string path_;
  RollingOptions options_;
  int fd_ = -1;
  uint64_t size_ = 0;        // size at opening + bytes written since
  uint64_t size_limit_ = 0;  // rolls at this size; moved up after a failed roll
  std::optional<LocalDate> last_write_date_;
};

}  // namespace logging
