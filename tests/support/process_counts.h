// What a test can count of its own process to show that nothing leaked: threads
// (/proc/self/task), open descriptors (/proc/self/fd) and thread stacks among the
// memory mappings (/proc/self/maps).
// Driver threads that are released rather than joined end a moment later, so checks
// wait for them, bounded.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace test_support {

size_t thread_count();
// The names of this process's threads, as the OS keeps them (15 characters).
std::multiset<std::string> thread_names();
size_t descriptor_count();
// The mappings shaped like the stack the C library maps for a thread of the default
// stack size: an anonymous read-write mapping of that size right above an anonymous
// inaccessible guard of the default guard size. That counts the stacks of running
// threads (not the main thread's), of ended threads not joined yet, and of joined
// threads kept for reuse; the allocators of plain and sanitizer builds map no such
// pairs.
size_t thread_stack_count();
// At most how many stacks of joined threads the C library keeps mapped for reuse
// (glibc: 40 MiB of stacks unless tuned otherwise).
size_t cached_thread_stack_limit();

// The open descriptors of this process that are TCP sockets (IPv4 or IPv6), and
// those among them connected to `peer_port` on the other side.
std::vector<int> tcp_sockets();
std::vector<int> tcp_sockets_to(uint16_t peer_port);

// Polls `done` until it holds or `limit` has passed; whether it held. The default
// limit allows for a sanitizer build on a busy machine, where what takes moments
// when idle may take many seconds; it only bounds how long a failing check takes.
bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(30));

// The thread count once it is at most `at_most`, or after eventually's wait.
size_t settled_thread_count(size_t at_most);

}  // namespace test_support
