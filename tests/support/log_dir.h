// A temporary folder for the driver's log file, for the life of a test suite, so
// that tests keep the log out of the home directory and can read it back.
#pragma once

#include <filesystem>
#include <string_view>

namespace test_support {

class TemporaryLogDir {
 public:
  // Creates "<temp>/verodo-<name>-<pid>" and points ZERV_ADBC_LOG_DIR at it.
  explicit TemporaryLogDir(std::string_view name);
  // Removes the folder and what it holds.
  ~TemporaryLogDir();
  TemporaryLogDir(const TemporaryLogDir&) = delete;
  TemporaryLogDir& operator=(const TemporaryLogDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace test_support
