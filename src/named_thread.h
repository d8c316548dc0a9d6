// Threads with a name, visible to debuggers and in log lines, whose join tells
// whether the thread ended by a fault (an exception escaping its body) instead of
// returning.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "util/io.h"
#include "util/result.h"

namespace named_thread {

// What a faulted thread left behind: the text of the escaped exception.
struct Fault {
  std::string payload;
};

class NamedThread {
 public:
  // Starts `body` on a new thread with the platform's default stack size. The OS
  // name is `name` cut to the platform's 15 characters; log lines show it whole.
  // Fails with the platform's error when no thread can be started.
  static util::Result<NamedThread, util::IoError> spawn(std::string name,
                                                        std::function<void()> body);

  NamedThread() = default;
  NamedThread(NamedThread&&) noexcept = default;
  NamedThread& operator=(NamedThread&& other) noexcept;
  // Releases a thread not joined: it runs on and cleans up after itself.
  ~NamedThread() { release(); }

  const std::string& name() const { return name_; }
  bool joinable() const { return thread_.joinable(); }

  // Waits for the thread; a fault if its body ended by an exception.
  util::Result<void, Fault> join();
  // Lets the thread run on without ever being joined.
  void release();

 private:
  struct Outcome {
    bool faulted = false;
    std::string payload;
  };

  std::string name_;
  std::thread thread_;
  std::shared_ptr<Outcome> outcome_;
};

// The name of the calling thread as the platform keeps it (at most 15 characters).
std::string current_os_thread_name();

namespace testing {
// Makes every later spawn of a thread whose name starts with `prefix` fail, until
// cleared with an empty prefix.
void fail_spawns_starting_with(std::string prefix);
}  // namespace testing

}  // namespace named_thread
