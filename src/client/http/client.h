// The signed HTTP client: signs each protocol request, sends it to the next
// endpoint of a list shared by all copies, and returns every HTTP status as a reply.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "protocol/src/http.h"
#include "src/client/error.h"
#include "src/client/http/agent.h"
#include "util/debug.h"

namespace client::http {

struct AccessKeyId {
  std::string value;
  // AccessKeyId("key")
  friend void debug_fmt(util::DebugWriter& w, const AccessKeyId& k) {
    w.tuple("AccessKeyId").value(k.value).finish();
  }
};

// The secret never reaches a log or an error: its debug form hides it.
struct SecretAccessKey {
  std::string value;
  // SecretAccessKey("<REDACTED>")
  friend void debug_fmt(util::DebugWriter& w, const SecretAccessKey&) {
    w.tuple("SecretAccessKey").value(std::string_view("<REDACTED>")).finish();
  }
};

struct Auth {
  AccessKeyId access_key_id;
  SecretAccessKey secret_access_key;

  friend void debug_fmt(util::DebugWriter& w, const Auth& a) {
    w.record("Auth")
        .field("access_key_id", a.access_key_id)
        .field("secret_access_key", a.secret_access_key)
        .finish();
  }
};

using CommonHeaders = std::map<protocol::http::Header, std::string>;

// Copies share the agent (one connection pool), the endpoint list and its
// round-robin counter; `clone_with_endpoints` starts a new list and counter.
class Client {
 public:
  // Error: InvalidArgument "At least one endpoint must be provided", for a URL
  // that does not parse "Invalid endpoint URL '{}': {}", or for an access key that
  // cannot go into a header "Invalid access key: ...".
  static error::Result<Client> create(Agent agent, Auth auth,
                                      const std::vector<std::string>& endpoint_urls,
                                      std::string driver_version);

  // A client of a new rotation group whose endpoints are the first endpoint with
  // its host replaced by each of `hosts`. Errors: InvalidArgument "At least one
  // endpoint must be provided" or "Invalid URL host '{}': {}".
  error::Result<Client> clone_with_endpoints(const std::vector<std::string>& hosts) const;

  // Signs and sends one request at the current time.
  util::Result<Reply, TransportError> send(const protocol::http::Request& request) const;
  // The same at a given instant (tests use a fixed clock).
  util::Result<Reply, TransportError> send_at(
      const protocol::http::Request& request,
      std::chrono::system_clock::time_point now) const;

  // Checks that the header values the request would go out with fit on their line:
  // the request's own headers and the common headers (the access key was checked
  // by `create`). Error: InvalidArgument "Invalid value for header '{}': ..." (a
  // client error, so a retried call does not try again).
  error::Result<void> check_header_values(const protocol::http::Request& request) const;

  // Adds or replaces a header sent with every request. A value holding CR, LF or
  // NUL is refused with InvalidArgument: it would end the header early.
  error::Result<void> set_common_header(protocol::http::Header header, std::string value);
  const CommonHeaders& common_headers() const { return common_headers_; }

  const std::vector<Endpoint>& endpoints() const { return group_->endpoints; }
  const Agent& agent() const { return agent_; }
  const Auth& auth() const { return auth_; }
  const std::string& driver_version() const { return driver_version_; }

  friend void debug_fmt(util::DebugWriter& w, const Client& c);

 private:
  // The endpoint list and the counter live and die together.
  struct EndpointGroup {
    std::vector<Endpoint> endpoints;
    std::atomic<uint64_t> next_endpoint_idx{0};
  };

  Client(Agent agent, Auth auth, std::shared_ptr<EndpointGroup> group,
         std::string driver_version, CommonHeaders common_headers)
      : agent_(std::move(agent)),
        auth_(std::move(auth)),
        group_(std::move(group)),
        driver_version_(std::move(driver_version)),
        common_headers_(std::move(common_headers)) {}

  const Endpoint& next_endpoint() const;

  Agent agent_;
  Auth auth_;  // secret_access_key holds the signing key "AWS4" + secret
  std::shared_ptr<EndpointGroup> group_;
  std::string driver_version_;
  CommonHeaders common_headers_;
};

// True when `value` can be sent as one header value (no CR, LF or NUL).
bool is_safe_header_value(std::string_view value);

// True when the reply's body has an explicit end: a Content-Length, the chunked
// transfer coding, or a status that carries no body. A body ended only by the
// connection's close cannot be told apart from one cut short.
bool has_delimited_body(const protocol::http::HttpResponse& reply);

}  // namespace client::http
