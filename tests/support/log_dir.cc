/*
 * Creates a per-process temporary log folder and points ZERV_ADBC_LOG_DIR at it; destruction
 * deletes the folder.
 */
#include "tests/support/log_dir.h"

#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <system_error>

namespace test_support {

TemporaryLogDir::TemporaryLogDir(std::string_view name)
    : path_(std::filesystem::temp_directory_path() /
            ("verodo-" + std::string(name) + "-" + std::to_string(::getpid()))) {
  std::filesystem::create_directories(path_);
  ::setenv("ZERV_ADBC_LOG_DIR", path_.c_str(), 1);
}

TemporaryLogDir::~TemporaryLogDir() {
  // Errors are collected rather than thrown, so a failed removal never throws from the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace test_support
