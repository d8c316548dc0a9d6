// The pooled HTTP/1.1 agent under the signed client: a pool of transfer handles
// (each keeping its own live connections), the TLS set-up on the trusted roots,
// and the "ipv4-" host-name rule that connects without asking DNS.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/src/http.h"
#include "src/client/http/trusted_roots.h"
#include "util/abort_deadline.h"
#include "util/result.h"

namespace client::http {

// A failure of the HTTP client itself (no reply was received).
struct TransportError {
  std::string message;
  // True when the failure happened before any byte of the request can have
  // reached the server (resolution, connection or TLS set-up): sending the request
  // again cannot make the server run it twice.
  bool before_request_sent = false;
  // True when the transfer was cut short by its deadline (see AbortScope):
  // the sender gave up on it, so it is never sent again.
  bool aborted = false;

  const std::string& to_string() const { return message; }
  friend void debug_fmt(util::DebugWriter& w, const TransportError& e);
};

// One endpoint of a client: the origin to which requests are sent.
struct Endpoint {
  std::string url;     // the endpoint URL as given
  std::string origin;  // scheme://host:port, without path
  std::string host;
  uint16_t port = 0;
  std::string netloc;  // host:port
  // "host:port:a.b.c.d:port" when the host follows the "ipv4-" rule, so that the
  // connection goes to that address without resolving the name.
  std::string connect_to;
};

// One outgoing request, fully signed; the views must outlive `Agent::send`
// (the body is sent by the time it returns).
struct OutgoingRequest {
  std::string_view method;
  std::string url;
  const Endpoint* endpoint = nullptr;
  std::vector<std::string> header_lines;  // "Name: value"
  std::span<const uint8_t> body;
  // The request must not reach the server twice (start a query, insert rows, ...):
  // the HTTP client's own resend after a reused connection closed unanswered is
  // prevented.
  bool send_once = false;
};

struct Reply {
  protocol::http::HttpResponse response;  // the body streams from the connection
  std::string status_text;
};

// Where the agent connects for a "host:port" text, and what it reports of it.
struct HostResolution {
  // The IPv4 address ("a.b.c.d") to connect to without resolving the name, or
  // nothing to let the system resolver decide. Asked once per endpoint.
  std::function<std::optional<std::string>(std::string_view netloc)> fixed_address;
  // Told of every new connection the agent opens, and of every failed system
  // resolution (with its error text). Either may be empty.
  std::function<void(std::string_view netloc)> on_new_connection;
  std::function<void(std::string_view netloc, std::string_view error)> on_resolve_failed;
};

struct AgentOptions {
  TrustedRoots roots;
  HostResolution resolution;
};

// Makes the requests that the calling thread sends while this lives abortable:
// once the deadline has passed, such a transfer (the reading of its reply's body
// included, on any thread) fails within a few tens of milliseconds with an
// aborted transport error, and a request not sent yet is not sent at all.
// Scopes nest, and every live scope of the thread applies: a commit sent under a
// release's time limit and under its cancel's grace stops at the earlier one.
class AbortScope {
 public:
  using Deadline = std::shared_ptr<const util::AbortDeadline>;
  using Deadlines = std::vector<Deadline>;
  // A null deadline adds nothing.
  explicit AbortScope(Deadline deadline);
  ~AbortScope();
  AbortScope(const AbortScope&) = delete;
  AbortScope& operator=(const AbortScope&) = delete;

  // The deadlines of the live scopes of the calling thread, innermost last.
  static const Deadlines& current();
  // Whether one of them has passed.
  static bool passed();
  static bool passed(const Deadlines& deadlines);
  // Sleeps for `delay`, or less once one of the calling thread's deadlines has
  // passed (a deadline moved by another thread is seen within a few ms).
  static void sleep_for(std::chrono::nanoseconds delay);

 private:
  bool pushed_ = false;
};

// Shared handle: copies use one pool of connections. Safe to use from several
// threads at once.
class Agent {
 public:
  static util::Result<Agent, std::string> create(AgentOptions options);

  // Parses `url` into an endpoint, applying the "ipv4-" host-name rule.
  // Error: the URL library's text.
  util::Result<Endpoint, std::string> endpoint(const std::string& url) const;
  // The same endpoint with its host replaced by `host`.
  util::Result<Endpoint, std::string> with_host(const Endpoint& base,
                                                const std::string& host) const;

  // Sends the request and returns once the reply's head has arrived; the body is
  // read from the connection as the caller consumes it.
  util::Result<Reply, TransportError> send(const OutgoingRequest& request) const;

  struct Impl;

 private:
  explicit Agent(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace client::http
