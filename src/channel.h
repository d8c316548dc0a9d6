// Multi-producer, multi-consumer channels between the threads of one query: an
// unbounded one for the ticket work queue and a bounded one (capacity one) for the
// decoded record batches.
//
// Senders and receivers are cheap, copyable handles on one shared buffer. A send
// fails once every receiver is gone, and a receive reports disconnection once
// every sender is gone and the buffer is empty, so either side notices when the
// other has stopped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace channel {

inline constexpr const char* kDisconnectedText = "sending on a disconnected channel";

namespace detail {

template <class T>
struct Shared {
  explicit Shared(size_t capacity) : capacity(capacity) {}

  std::mutex mutex;
  std::condition_variable not_empty;  // receivers wait here
  std::condition_variable not_full;   // senders of a bounded channel wait here
  std::deque<T> items;                // guarded by mutex
  size_t senders = 0;                 // guarded by mutex
  size_t receivers = 0;               // guarded by mutex
  const size_t capacity;              // 0: unbounded
};

// Counts the live handles of one side; the count drops when a handle goes.
template <class T, bool kSender>
class Handle {
 public:
  explicit Handle(std::shared_ptr<Shared<T>> shared) : shared_(std::move(shared)) {
    attach();
  }
  Handle(const Handle& other) : shared_(other.shared_) { attach(); }
  Handle(Handle&& other) noexcept = default;
  Handle& operator=(Handle other) noexcept {
    std::swap(shared_, other.shared_);
    return *this;
  }
  ~Handle() { detach(); }

 protected:
  std::shared_ptr<Shared<T>> shared_;

 private:
  size_t& count() { return kSender ? shared_->senders : shared_->receivers; }
  void attach() {
    std::lock_guard lock(shared_->mutex);
    ++count();
  }
  void detach() {
    if (!shared_) return;  // moved from
    bool last;
    {
      std::lock_guard lock(shared_->mutex);
      last = --count() == 0;
    }
    // The other side may be waiting for this side to go away.
    if (last) {
      shared_->not_empty.notify_all();
      shared_->not_full.notify_all();
    }
  }
};

}  // namespace detail

template <class T>
class Sender : public detail::Handle<T, true> {
 public:
  using detail::Handle<T, true>::Handle;

  // Puts `item` in the buffer, waiting while a bounded channel is full. When no
  // receiver is left the item comes back unsent.
  std::optional<T> send(T item) {
    auto& s = *this->shared_;
    std::unique_lock lock(s.mutex);
    s.not_full.wait(lock, [&] {
      return s.receivers == 0 || s.capacity == 0 || s.items.size() < s.capacity;
    });
    if (s.receivers == 0) return std::optional<T>(std::move(item));
    s.items.push_back(std::move(item));
    lock.unlock();
    s.not_empty.notify_one();
    return std::nullopt;
  }
};

enum class RecvStatus { Item, TimedOut, Disconnected };

template <class T>
class Receiver : public detail::Handle<T, false> {
 public:
  using detail::Handle<T, false>::Handle;

  // The next item, waiting without limit; nullopt once every sender is gone and
  // the buffer is empty.
  std::optional<T> recv() {
    std::optional<T> item;
    receive(item, std::nullopt);
    return item;
  }

  // The next item, waiting at most `timeout`.
  RecvStatus recv_timeout(std::optional<T>& item, std::chrono::nanoseconds timeout) {
    return receive(item, timeout);
  }

 private:
  RecvStatus receive(std::optional<T>& item,
                     std::optional<std::chrono::nanoseconds> timeout) {
    auto& s = *this->shared_;
    std::unique_lock lock(s.mutex);
    auto ready = [&] { return !s.items.empty() || s.senders == 0; };
    if (timeout) {
      if (!s.not_empty.wait_for(lock, *timeout, ready)) return RecvStatus::TimedOut;
    } else {
      s.not_empty.wait(lock, ready);
    }
    if (s.items.empty()) return RecvStatus::Disconnected;
    item.emplace(std::move(s.items.front()));
    s.items.pop_front();
    lock.unlock();
    s.not_full.notify_one();
    return RecvStatus::Item;
  }
};

// A channel whose sends never wait.
template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded() {
  auto shared = std::make_shared<detail::Shared<T>>(0);
  return {Sender<T>(shared), Receiver<T>(shared)};
}

// A channel holding at most `capacity` (at least one) items; sends wait for room.
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded(size_t capacity) {
  auto shared = std::make_shared<detail::Shared<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(shared), Receiver<T>(shared)};
}

}  // namespace channel
