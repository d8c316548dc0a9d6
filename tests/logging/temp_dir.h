// A fresh directory under the system's temporary directory, removed afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace logging::testing {

class TempDir {
 public:
  // mkdtemp replaces the XXXXXX suffix with a unique name and creates the directory, so each test
  // gets a fresh location.
  TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "verodo-log-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void write_file(const std::filesystem::path& path, const std::string& text) {
  // The unnamed stream creates or truncates the file and is flushed and closed at the end of the
  // statement.
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace logging::testing
