// A TCP port on 127.0.0.1 that never answers: a place where requests must not go.
// Tests point redirects or foreign-protocol endpoints at it and then check that no
// connection ever arrived. The kernel completes the connections it queues, so a
// request to it is sent and then waits for ever, the way it does on a server that
// accepted and hangs. Header-only.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace test_support {

class LoopbackListener {
 public:
  // `backlog`: how many connections the kernel queues (see fill_backlog).
  explicit LoopbackListener(int backlog = 8) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(fd_, backlog) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
  }
  ~LoopbackListener() {
    close();
    for (int fd : fillers_) ::close(fd);
  }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  uint16_t port() const { return port_; }  // 0 when the set-up failed
  std::string origin() const { return "127.0.0.1:" + std::to_string(port_); }

  // Whether a connection is waiting to be accepted.
  bool was_connected() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
  }

  // Stops listening: the connections waiting in the queue are reset, and later
  // connection attempts are refused.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Fills the queue of connections with connections of its own, after which the
  // kernel drops every new connection attempt: a client's connect neither
  // completes nor fails, as with a server that never accepts. Use a small
  // backlog. False when the queue did not fill.
  bool fill_backlog() {
    constexpr int kMaxFillers = 64;
    constexpr int kConnectWaitMs = 200;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port_);
    for (int i = 0; i < kMaxFillers; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0) return false;
      ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, kConnectWaitMs) == 0) {
        ::close(fd);  // its attempt was dropped: the queue is full
        return true;
      }
      fillers_.push_back(fd);
    }
    return false;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::vector<int> fillers_;  // connections that keep the queue full
};

}  // namespace test_support
