/*
 * Measures the process through /proc and the socket API so tests can compare resource use before
 * and after. It counts open TCP sockets (optionally by peer port), threads and their names, file
 * descriptors, and thread stacks found in the memory map. Stacks are recognised by matching
 * mappings against glibc's default stack and guard sizes, and cached_thread_stack_limit bounds how
 * many stacks glibc keeps after joins. eventually polls a condition every 5 ms until a deadline,
 * and settled_thread_count uses it to wait for exiting threads to leave /proc/self/task.
 */
#include "tests/support/process_counts.h"

#include <dirent.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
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

// glibc's default for the stacks it keeps after a join (glibc.pthread.stack_cache_size).
constexpr size_t kStackCacheBytes = 40 * 1024 * 1024;

struct StackShape {
  size_t stack = 0;
  size_t guard = 0;
};

StackShape default_stack_shape() {
  StackShape shape;
  pthread_attr_t attr;
  // Without default attributes the shape stays zero, which callers take to mean no stacks can be
  // recognised.
  if (pthread_getattr_default_np(&attr) != 0) return shape;
  pthread_attr_getstacksize(&attr, &shape.stack);
  pthread_attr_getguardsize(&attr, &shape.guard);
  pthread_attr_destroy(&attr);
  return shape;
}

struct Mapping {
  uintptr_t begin = 0;
  uintptr_t end = 0;
  char permissions[5] = {};
  bool anonymous = false;

  size_t size() const { return end - begin; }
  bool inaccessible() const { return std::string_view(permissions).starts_with("---"); }
  bool read_write() const { return std::string_view(permissions).starts_with("rw"); }
};

// A line of /proc/self/maps: "begin-end perms offset dev inode [path]". Anonymous
// mappings have inode 0 and no path.
std::optional<Mapping> parse_mapping(const std::string& line) {
  Mapping m;
  unsigned long long inode = 0;
  int path_at = 0;
  // %4s reads at most four permission characters into the 5-byte array, and %*s skips offset and
  // device. %n stores where a path would start and is not counted in the return value, so four
  // conversions mean success.
  if (std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR " %4s %*s %*s %llu %n", &m.begin,
                  &m.end, m.permissions, &inode, &path_at) != 4) {
    return std::nullopt;
  }
  // Only spaces after the inode means no path, so "rw-p 00000000 00:00 0" with nothing after it is
  // anonymous, while a "[stack]" line is not.
  m.anonymous = inode == 0 && line.find_first_not_of(' ', path_at) == std::string::npos;
  return m;
}

// glibc maps the guard and the stack as one and makes only the stack accessible;
// since 2.27 it adds the guard to the stack size, where older ones took it out.
bool is_thread_stack(const Mapping& below, const Mapping& m, const StackShape& shape) {
  const bool stack_sized =
      m.size() == shape.stack || m.size() == shape.stack - shape.guard;
  return m.anonymous && m.read_write() && stack_sized && below.anonymous &&
         below.inaccessible() && below.end == m.begin && below.size() == shape.guard;
}

}  // namespace

std::vector<int> tcp_sockets() {
  std::vector<int> out;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return out;
  // The directory stream holds a descriptor of its own, which is skipped so it is not reported.
  const int own = dirfd(d);
  while (const dirent* entry = readdir(d)) {
    const int fd = std::atoi(entry->d_name);
    // atoi returns 0 for "." and "..", hence the check of the first character.
    if (entry->d_name[0] == '.' || fd == own) continue;
    int domain = 0;
    int type = 0;
    socklen_t length = sizeof(int);
    // getsockopt fails for descriptors that are not sockets, which are skipped.
    if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0) continue;
    length = sizeof(int);
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0) continue;
    if ((domain == AF_INET || domain == AF_INET6) && type == SOCK_STREAM) out.push_back(fd);
  }
  closedir(d);
  return out;
}

std::vector<int> tcp_sockets_to(uint16_t peer_port) {
  std::vector<int> out;
  for (int fd : tcp_sockets()) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    // Sockets without a peer, such as listening ones, fail getpeername and are skipped.
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) continue;
    uint16_t port = 0;
    if (peer.ss_family == AF_INET) port = ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port);
    if (peer.ss_family == AF_INET6) port = ntohs(reinterpret_cast<sockaddr_in6*>(&peer)->sin6_port);
    if (port == peer_port) out.push_back(fd);
  }
  return out;
}

size_t thread_count() { return entries_in("/proc/self/task"); }

std::multiset<std::string> thread_names() {
  std::multiset<std::string> names;
  if (DIR* d = opendir("/proc/self/task")) {
    while (const dirent* e = readdir(d)) {
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      if (std::getline(comm, name)) names.insert(name);
    }
    closedir(d);
  }
  return names;
}

size_t descriptor_count() { return entries_in("/proc/self/fd"); }

size_t thread_stack_count() {
  const StackShape shape = default_stack_shape();
  if (shape.stack == 0) return 0;
  std::ifstream maps("/proc/self/maps");
  size_t n = 0;
  // The first mapping is compared with a zeroed one, which never matches.
  Mapping below;
  for (std::string line; std::getline(maps, line);) {
    const auto m = parse_mapping(line);
    if (!m) continue;
    if (is_thread_stack(below, *m, shape)) ++n;
    // Each mapping becomes the one below the next, as /proc/self/maps lists mappings in ascending
    // address order.
    below = *m;
  }
  return n;
}

size_t cached_thread_stack_limit() {
  const StackShape shape = default_stack_shape();
  if (shape.stack == 0) return 0;
  // Integer division: 40 MiB over an 8 MiB stack plus a 4 KiB guard gives 4.
  return kStackCacheBytes / (shape.stack + shape.guard);
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    // done is checked before the deadline, so a condition met on the last check still returns
    // true.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

size_t settled_thread_count(size_t at_most) {
  // If the wait times out, the thread count current at that moment is returned anyway.
  eventually([&] { return thread_count() <= at_most; });
  return thread_count();
}

}  // namespace test_support
