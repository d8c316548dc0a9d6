#include "tests/support/process_counts.h"

#include <dirent.h>

#include <thread>

namespace test_support {
namespace {

// Entries of a /proc folder, "." and ".." included: the counts are compared only
// with each other.
size_t entries_in(const char* dir) {
  size_t n = 0;
  if (DIR* d = opendir(dir)) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n;
}

}  // namespace

size_t thread_count() { return entries_in("/proc/self/task"); }
size_t descriptor_count() { return entries_in("/proc/self/fd"); }

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

size_t settled_thread_count(size_t at_most) {
  eventually([&] { return thread_count() <= at_most; });
  return thread_count();
}

}  // namespace test_support
