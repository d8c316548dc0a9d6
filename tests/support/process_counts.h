// What a test can count of its own process to show that nothing leaked: threads
// (/proc/self/task) and open descriptors (/proc/self/fd). Driver threads that are
// released rather than joined end a moment later, so checks wait for them, bounded.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

namespace test_support {

size_t thread_count();
size_t descriptor_count();

// Polls `done` until it holds or `limit` has passed; whether it held.
bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(10));

// The thread count once it is at most `at_most`, or after the bounded wait.
size_t settled_thread_count(size_t at_most);

}  // namespace test_support
