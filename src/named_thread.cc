/*
 * Starts threads that set their OS and log names, catch any exception escaping their body into an
 * Outcome shared with the handle, and mark their end under that Outcome's mutex so that waiters
 * can poll or time out. Join then reports a caught exception as a Fault. ReleasedThreads holds
 * handles that owners gave up. Adoption and a reaper thread, which wakes every reap interval, both
 * join the threads that have ended, under one mutex. The destructor stops the reaper and then
 * waits for the rest within one shared deadline. Test hooks make spawns fail, or bodies fault, by
 * name prefix.
 */
#include "src/named_thread.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "logging/log.h"

namespace named_thread {
namespace {

// The platform keeps 15 characters plus the terminating null; a longer name is cut before it is
// set.
constexpr size_t kOsNameLimit = 15;

std::mutex g_fail_mutex;
std::string g_fail_prefix;   // guarded by g_fail_mutex; empty: spawns succeed
std::string g_fault_prefix;  // guarded by g_fail_mutex; empty: bodies end normally

// Takes the lock because the prefixes passed in are the guarded globals. An empty prefix never
// matches, so clearing a hook disables it: "fetch" matches "fetcher-1" but not "fetc".
bool starts_with(std::string_view name, const std::string& prefix) {
  std::lock_guard lock(g_fail_mutex);
  return !prefix.empty() && name.substr(0, prefix.size()) == prefix;
}

// Rethrows only to reach what(); an exception not derived from std::exception gets fixed text.
std::string describe(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

util::Result<NamedThread, util::IoError> NamedThread::spawn(std::string name,
                                                            std::function<void()> body) {
  if (starts_with(name, g_fail_prefix)) {
    return util::Err{util::IoError{util::IoError::Kind::Other, std::strerror(EAGAIN)}};
  }
  NamedThread t;
  t.name_ = std::move(name);
  t.outcome_ = std::make_shared<Outcome>();
  // Decided at spawn, so a later change of the prefix does not affect a thread already running.
  const bool injected_fault = starts_with(t.name_, g_fault_prefix);
  try {
    // The thread owns copies of the name and of the shared Outcome, so it runs on unharmed when
    // the handle is moved or released.
    t.thread_ = std::thread(
        [name = t.name_, outcome = t.outcome_, body = std::move(body),
         injected_fault]() mutable {
          pthread_setname_np(pthread_self(), name.substr(0, kOsNameLimit).c_str());
          logging::set_thread_name(name);
          try {
            body();
            // Thrown after a normal return, so the same handler records it like any other fault.
            if (injected_fault) throw std::runtime_error("injected fault");
          } catch (...) {
            outcome->faulted = true;
            outcome->payload = describe(std::current_exception());
          }
          // Whatever the body captured goes now, on this thread, not at join.
          body = nullptr;
          {
            // Setting the flag under the mutex keeps a waiter from checking it just before the
            // notify and then sleeping past it.
            std::lock_guard lock(outcome->mutex);
            outcome->ended = true;
          }
          outcome->ended_changed.notify_all();
        });
  } catch (const std::system_error& e) {
    return util::Err{util::IoError{util::IoError::Kind::Other, e.what()}};
  }
  return t;
}

NamedThread& NamedThread::operator=(NamedThread&& other) noexcept {
  if (this != &other) {
    // Detaches what this handle held first; move-assigning onto a joinable std::thread would call
    // std::terminate.
    release();
    name_ = std::move(other.name_);
    thread_ = std::move(other.thread_);
    outcome_ = std::move(other.outcome_);
  }
  return *this;
}

util::Result<void, Fault> NamedThread::join() {
  // A default, moved-from, released or already joined handle joins successfully with no fault.
  if (!thread_.joinable()) return {};
  thread_.join();
  if (outcome_->faulted) return util::Err{Fault{outcome_->payload}};
  return {};
}

bool NamedThread::wait_until_ended(std::chrono::nanoseconds timeout) const {
  // Also keeps a default handle, whose outcome_ is null, from being dereferenced.
  if (!thread_.joinable()) return true;
  std::unique_lock lock(outcome_->mutex);
  return outcome_->ended_changed.wait_for(lock, timeout, [&] { return outcome_->ended; });
}

void NamedThread::release() {
  if (thread_.joinable()) thread_.detach();
}

// ---- ReleasedThreads ----

namespace {

// Nobody waits for a released thread's outcome any more, so a fault is only told
// in the log.
void join_released(NamedThread& thread) {
  auto joined = thread.join();
  if (!joined.ok()) {
    LOGGING_WARN(LOGGING_TARGET("named_thread"), "A released thread ended by a fault",
                 logging::text_field("name", thread.name()),
                 logging::text_field("err", joined.error().payload));
  }
}

}  // namespace

void ReleasedThreads::adopt(std::vector<NamedThread> threads) {
  std::lock_guard lock(mutex_);
  for (auto& thread : threads) {
    if (thread.joinable()) threads_.push_back(std::move(thread));
  }
  join_ended();
  if (!threads_.empty()) start_reaper_if_idle();
}

size_t ReleasedThreads::unjoined() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

void ReleasedThreads::join_ended() {
  // An ended thread's join returns at once, so it is done under the lock.
  std::erase_if(threads_, [](NamedThread& thread) {
    // A zero timeout only checks the ended flag, so no thread is waited for here.
    if (!thread.wait_until_ended(std::chrono::nanoseconds::zero())) return false;
    join_released(thread);
    return true;
  });
}

void ReleasedThreads::start_reaper_if_idle() {
  // stopping_ keeps a new reaper from starting once destruction has begun.
  if (reaper_running_ || stopping_) return;
  // A reaper that has stopped looking touches nothing guarded any more: its join
  // cannot wait for this lock.
  join_released(reaper_);
  auto reaper = NamedThread::spawn("thread-reaper", [this] { reap_until_none_left(); });
  if (!reaper.ok()) {
    // The next adoption joins what has ended by then and tries again.
    LOGGING_WARN(LOGGING_TARGET("named_thread"), "Failed to start the thread reaper",
                 logging::text_field("err", reaper.error().message));
    return;
  }
  reaper_ = std::move(*reaper);
  reaper_running_ = true;
}

void ReleasedThreads::reap_until_none_left() {
  std::unique_lock lock(mutex_);
  // wait_for releases the lock while sleeping, so adopt can run meanwhile. It returns true once
  // stopping_ is set, which ends the loop.
  while (!stopping_changed_.wait_for(lock, reap_interval_, [&] { return stopping_; })) {
    join_ended();
    if (threads_.empty()) break;
  }
  // Cleared under the lock, so the next adoption that sees false knows this reaper has stopped
  // looking.
  reaper_running_ = false;
}

void ReleasedThreads::stop_reaper() {
  NamedThread reaper;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // The reaper is taken under the lock but joined outside it, because the reaper needs the lock
    // to leave its loop.
    reaper = std::move(reaper_);
  }
  stopping_changed_.notify_all();
  join_released(reaper);
}

ReleasedThreads::~ReleasedThreads() {
  stop_reaper();
  // One deadline for all threads: with a 1 s limit, a first thread ending after 0.7 s leaves 0.3 s
  // for the second and none for the rest, which are only checked.
  const auto deadline = std::chrono::steady_clock::now() + wait_limit_;
  for (auto& thread : threads_) {
    const auto left = std::max(deadline - std::chrono::steady_clock::now(),
                               std::chrono::steady_clock::duration::zero());
    if (thread.wait_until_ended(left)) {
      join_released(thread);
    } else {
      LOGGING_WARN(LOGGING_TARGET("named_thread"),
                   "A released thread did not end in time; it is left to end on its own",
                   logging::text_field("name", thread.name()));
    }
  }
}

std::string current_os_thread_name() {
  char buffer[32] = {};
  // Zero-filled and larger than the 16 bytes the platform writes, so the result is terminated even
  // if the call fails.
  pthread_getname_np(pthread_self(), buffer, sizeof buffer);
  return buffer;
}

namespace testing {
void fail_spawns_starting_with(std::string prefix) {
  std::lock_guard lock(g_fail_mutex);
  g_fail_prefix = std::move(prefix);
}
void fault_threads_starting_with(std::string prefix) {
  std::lock_guard lock(g_fail_mutex);
  g_fault_prefix = std::move(prefix);
}
}  // namespace testing

}  // namespace named_thread
