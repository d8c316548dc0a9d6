// Threads with a name, visible to debuggers and in log lines, whose join tells
// whether the thread ended by a fault (an exception escaping its body) instead of
// returning.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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
  // Whether this is the thread that calls: it cannot join itself.
  bool is_calling_thread() const {
    return thread_.get_id() == std::this_thread::get_id();
  }

  // Waits for the thread; a fault if its body ended by an exception.
  util::Result<void, Fault> join();
  // Waits at most `timeout` for the body to end (a join then returns at once);
  // whether it has. True for a thread joined or released already.
  bool wait_until_ended(std::chrono::nanoseconds timeout) const;
  // Lets the thread run on without ever being joined.
  void release();

 private:
  struct Outcome {
    bool faulted = false;  // read after join only
    std::string payload;
    std::mutex mutex;
    std::condition_variable ended_changed;
    bool ended = false;  // guarded by mutex
  };

  std::string name_;
  std::thread thread_;
  std::shared_ptr<Outcome> outcome_;
};

// Threads that their owners let run on (a result reader released early leaves
// its fetchers to stop on their own) and that must still end before a larger
// owner goes: the last holder of the shared collection waits for them, at most
// `wait_limit` in all, when it destroys it (one still running then ends on its
// own; the library stays loaded for it, see the link options). Whoever adopts a thread has told it
// to stop. A thread that has ended is joined soon, not at the end: each adoption
// joins those that have ended, and while some are left a reaper thread looks
// again every `reap_interval`, so that an ended thread's stack does not stay
// mapped for the owner's whole life. The reaper ends once none is left. Safe to
// use from several threads at once.
class ReleasedThreads {
 public:
  static constexpr std::chrono::milliseconds kReapInterval{200};

  explicit ReleasedThreads(std::chrono::nanoseconds wait_limit,
                           std::chrono::nanoseconds reap_interval = kReapInterval)
      : wait_limit_(wait_limit), reap_interval_(reap_interval) {}
  ~ReleasedThreads();
  ReleasedThreads(const ReleasedThreads&) = delete;
  ReleasedThreads& operator=(const ReleasedThreads&) = delete;

  void adopt(std::vector<NamedThread> threads);
  // How many adopted threads are not joined yet.
  size_t unjoined() const;

 private:
  void join_ended();            // with mutex_ held
  void start_reaper_if_idle();  // with mutex_ held
  void reap_until_none_left();
  void stop_reaper();

  const std::chrono::nanoseconds wait_limit_;
  const std::chrono::nanoseconds reap_interval_;
  mutable std::mutex mutex_;
  std::condition_variable stopping_changed_;
  std::vector<NamedThread> threads_;  // guarded by mutex_
  NamedThread reaper_;                // guarded by mutex_
  bool reaper_running_ = false;       // guarded by mutex_
  bool stopping_ = false;             // guarded by mutex_
};
using SharedReleasedThreads = std::shared_ptr<ReleasedThreads>;

// The name of the calling thread as the platform keeps it (at most 15 characters).
std::string current_os_thread_name();

namespace testing {
// Makes every later spawn of a thread whose name starts with `prefix` fail, until
// cleared with an empty prefix.
void fail_spawns_starting_with(std::string prefix);
// Makes every later thread whose name starts with `prefix` end by a fault once its
// body has returned, until cleared with an empty prefix.
void fault_threads_starting_with(std::string prefix);
}  // namespace testing

}  // namespace named_thread
