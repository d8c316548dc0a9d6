// What a test can count of its own process to show that nothing leaked: threads
// (/proc/self/task), open descriptors (/proc/self/fd), memory mappings
// (/proc/self/maps) and address space (VmSize of /proc/self/status). Driver threads that
// are released rather than joined end a moment later, so checks wait for them, bounded.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace test_support {

size_t thread_count();
size_t descriptor_count();
size_t mapping_count();
// The process's virtual memory size in KiB; 0 when it cannot be read.
size_t virtual_memory_kib();

// The open descriptors of this process that are TCP sockets (IPv4 or IPv6), and
// those among them connected to `peer_port` on the other side.
std::vector<int> tcp_sockets();
std::vector<int> tcp_sockets_to(uint16_t peer_port);

// Polls `done` until it holds or `limit` has passed; whether it held.
bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(10));

// The thread count once it is at most `at_most`, or after the bounded wait.
size_t settled_thread_count(size_t at_most);

}  // namespace test_support
