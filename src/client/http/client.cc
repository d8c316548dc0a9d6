/*
 * Client turns protocol requests into signed requests for the shared Agent. create checks the
 * endpoint list and access key and fixes the signing key once, and clone_with_endpoints swaps in
 * new hosts on the first endpoint while keeping the agent, auth and common headers. send_at hashes
 * and signs the request at a given time, then picks the next endpoint round-robin, builds the URL
 * and header lines, refuses any unsafe line and hands the result to the agent. The endpoint list
 * and its rotation counter sit in an EndpointGroup held by shared_ptr, so copies of one client
 * share a rotation while a clone starts its own.
 */
#include "src/client/http/client.h"

#include <cctype>

#include "logging/log.h"
#include "src/client/http/signing.h"

namespace client::http {
namespace {

// Built on first use; the function-local static is initialised once even when several threads log
// at the same time.
const std::string& log_target() {
  static const std::string target = logging::target("client::http");
  return target;
}

constexpr std::string_view kNoEndpoints = "At least one endpoint must be provided";

// Percent-encodes the bytes that a URL path cannot hold (the URL standard's path
// set); everything else, "%" included, goes out as signed.
void append_url_path(std::string& out, std::string_view path) {
  // Each encoded byte becomes "%" plus its high and low nibble: a space (0x20) gives "%20", a byte
  // 0xC3 gives "%C3".
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    // Testing the unsigned byte makes every byte of 0x80 and above, such as those of UTF-8 text,
    // fall under the >= 0x7F test; a signed char would be negative there.
    const bool encode = byte <= 0x20 || byte >= 0x7F || c == '"' || c == '#' ||
                        c == '<' || c == '>' || c == '?' || c == '`' || c == '{' ||
                        c == '}';
    if (encode) {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xF]);
    } else {
      out.push_back(c);
    }
  }
}

// "Name: value"; curl reads "Name:" as "remove the header", so an empty value is
// written in its "Name;" form.
std::string header_line(std::string_view name, std::string_view value) {
  // Example: ("X-Tag", "") gives "X-Tag;", and ("Accept", "a/b") gives "Accept: a/b".
  std::string line(name);
  if (value.empty()) return line.append(";");
  return line.append(": ").append(value);
}

error::Error unsafe_header(std::string_view name) {
  return error::Error::invalid_argument("Invalid value for header '" + std::string(name) +
                                        "': it must not contain a line break or NUL "
                                        "character");
}

// Whether running the request twice is harmless: reads, query status and data
// requests, and ending a query. Everything else starts or changes something.
bool may_be_resent(const protocol::http::Request& request) {
  using protocol::http::Method;
  using protocol::http::QueryKey;
  // Any GET may be resent whatever its key; on the RunQuery key only DELETE qualifies. Every other
  // case makes send_at mark the request send_once.
  if (request.method == Method::Get) return true;
  switch (request.query_key) {
    case QueryKey::QueryStatus:
    case QueryKey::Data:
      return true;
    case QueryKey::RunQuery:
      return request.method == Method::Delete;
    default:
      return false;
  }
}

}  // namespace

bool is_safe_header_value(std::string_view value) {
  // The explicit length 3 is needed: built from the literal alone, the view would stop at the
  // embedded NUL and never look for it.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool has_delimited_body(const protocol::http::HttpResponse& reply) {
  // True when the reply's end is known without the connection closing: 1xx, 204 and 304 carry no
  // body, and otherwise a Content-Length or a final chunked coding marks the end.
  if (reply.status < 200 || reply.status == 204 || reply.status == 304) return true;
  auto lower = [](std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  // Names and values are compared lower-cased, so "Transfer-Encoding: gzip, Chunked" counts, while
  // "chunked, gzip" does not.
  for (const auto& [name, value] : reply.headers) {
    const std::string key = lower(name);
    if (key == "content-length") return true;
    // Chunked must be the last coding for the body to end by itself.
    if (key == "transfer-encoding" && lower(value).ends_with("chunked")) return true;
  }
  return false;
}

error::Result<Client> Client::create(Agent agent, Auth auth,
                                     const std::vector<std::string>& endpoint_urls,
                                     std::string driver_version) {
  if (endpoint_urls.empty())
    return util::Err{error::Error::invalid_argument(std::string(kNoEndpoints))};
  // The key is part of the Authorization header of every request.
  if (!is_safe_header_value(auth.access_key_id.value)) {
    return util::Err{error::Error::invalid_argument(
        "Invalid access key: it must not contain a line break or NUL character")};
  }
  // URLs are parsed in order and the first bad one fails the whole call, so no client is made from
  // part of the list.
  auto group = std::make_shared<EndpointGroup>();
  for (const auto& url : endpoint_urls) {
    auto endpoint = agent.endpoint(url);
    if (!endpoint.ok()) {
      return util::Err{error::Error::invalid_argument("Invalid endpoint URL '" + url +
                                                      "': " + endpoint.error())};
    }
    group->endpoints.push_back(std::move(*endpoint));
  }
  // The signing key is derived once per client, never per request.
  auth.secret_access_key.value = "AWS4" + auth.secret_access_key.value;
  // The trailing {} starts the client with no common headers.
  return Client(std::move(agent), std::move(auth), std::move(group),
                std::move(driver_version), {});
}

error::Result<Client> Client::clone_with_endpoints(
    const std::vector<std::string>& hosts) const {
  if (hosts.empty())
    return util::Err{error::Error::invalid_argument(std::string(kNoEndpoints))};
  auto group = std::make_shared<EndpointGroup>();
  // The scheme, port and the rest of the URL come from the first endpoint; the group is never
  // empty, since create and this method both refuse an empty list.
  const Endpoint& base = group_->endpoints.front();
  for (const auto& host : hosts) {
    auto endpoint = agent_.with_host(base, host);
    if (!endpoint.ok()) {
      return util::Err{error::Error::invalid_argument("Invalid URL host '" + host +
                                                      "': " + endpoint.error())};
    }
    group->endpoints.push_back(std::move(*endpoint));
  }
  // A fresh group gives the clone its own rotation counter starting at zero, while the copied
  // agent keeps using the same connection pool.
  return Client(agent_, auth_, std::move(group), driver_version_, common_headers_);
}

error::Result<void> Client::check_header_values(
    const protocol::http::Request& request) const {
  // Reports the wire name of the first offending header, looking at the request's own headers
  // before the common ones.
  for (const auto& [header, value] : request.headers) {
    if (!is_safe_header_value(value))
      return util::Err{unsafe_header(protocol::http::wire_name(header))};
  }
  for (const auto& [header, value] : common_headers_) {
    if (!is_safe_header_value(value))
      return util::Err{unsafe_header(protocol::http::wire_name(header))};
  }
  return {};
}

error::Result<void> Client::set_common_header(protocol::http::Header header,
                                              std::string value) {
  if (!is_safe_header_value(value))
    return util::Err{unsafe_header(protocol::http::wire_name(header))};
  // A header already set is overwritten, not added a second time.
  common_headers_[header] = std::move(value);
  return {};
}

const Endpoint& Client::next_endpoint() const {
  // Relaxed ordering suffices because only distinct counter values matter. With three endpoints,
  // calls 0, 1, 2, 3 use endpoints 0, 1, 2, 0.
  const uint64_t index =
      group_->next_endpoint_idx.fetch_add(1, std::memory_order_relaxed);
  return group_->endpoints[index % group_->endpoints.size()];
}

util::Result<Reply, TransportError> Client::send(
    const protocol::http::Request& request) const {
  // Signs with the current clock; send_at takes the time explicitly so a signature can be made for
  // a fixed moment.
  return send_at(request, std::chrono::system_clock::now());
}

util::Result<Reply, TransportError> Client::send_at(
    const protocol::http::Request& request,
    std::chrono::system_clock::time_point now) const {
  const std::span<const uint8_t> body = request.body.bytes();
  const std::string method(protocol::http::method_name(request.method));
  const std::string query = protocol::http::url_query(request.query_key);
  // A caller that already knows the body's hash can pass it to skip hashing the body again; an
  // empty hash means compute it here.
  const std::string hash =
      request.payload_hash.empty() ? payload_hash(body) : request.payload_hash;
  const std::string path = normalize_path(request.path);
  const Signature signature =
      sign(SigningInput{method, path, query, hash}, now, auth_.access_key_id.value,
           auth_.secret_access_key.value);

  // The endpoint is chosen only after signing: the signature does not cover it.
  const Endpoint& endpoint = next_endpoint();
  // The method and body are views into locals and the request, which stay alive until agent_.send
  // below returns, as OutgoingRequest requires.
  OutgoingRequest out;
  out.method = method;
  out.endpoint = &endpoint;
  out.body = body;
  out.send_once = !may_be_resent(request);
  // Only an estimate: percent-encoding can make the path longer. The + 1 is for the "?".
  out.url.reserve(endpoint.origin.size() + path.size() + query.size() + 1);
  out.url.append(endpoint.origin);
  append_url_path(out.url, path);
  // The "?" is appended even when the query is empty.
  out.url.append("?").append(query);

  auto& lines = out.header_lines;
  // The 8 covers the six fixed lines plus the two added when there is a body.
  lines.reserve(8 + request.headers.size() + common_headers_.size());
  lines.push_back(header_line("Authorization", signature.authorization));
  lines.push_back(header_line("Host", "host"));
  lines.push_back(header_line("tabular-api-version-id", "1"));
  lines.push_back(
      header_line("tabular-client-name", "DivodiRiduDuzodo-" + driver_version_));
  lines.push_back(header_line("x-amz-content-sha256", hash));
  lines.push_back(header_line("x-amz-date", signature.amz_date));
  // Content-Length and Content-Type are sent only for a non-empty body.
  if (!body.empty()) {
    lines.push_back(header_line("Content-Length", std::to_string(body.size())));
    lines.push_back(header_line("Content-Type", "application/octet-stream"));
  }
  for (const auto& [header, value] : request.headers) {
    lines.push_back(header_line(protocol::http::wire_name(header), value));
  }
  for (const auto& [header, value] : common_headers_) {
    lines.push_back(header_line(protocol::http::wire_name(header), value));
  }
  // The last line of defence against header injection; callers check the values
  // first (check_header_values), so that a refusal is their client error.
  for (const auto& line : lines) {
    if (!is_safe_header_value(line)) {
      // Flagged as before_request_sent because nothing has left the process yet, so sending again
      // cannot run the request twice.
      return util::Err{
          TransportError{"refused to send a header value holding a line break", true}};
    }
  }

  // Checking the level first means the trace text is only built when it will be written.
  if (logging::enabled(logging::Level::Trace, log_target())) {
    logging::emit(logging::Level::Trace, log_target(),
                  "sending " + method + " to " + out.url + " " +
                      util::debug_string(request.headers));
  }
  // On success the reply's body still streams from the agent's connection as the caller reads it.
  auto reply = agent_.send(out);
  if (reply.ok() && logging::enabled(logging::Level::Trace, log_target())) {
    logging::emit(logging::Level::Trace, log_target(),
                  "received status=" + std::to_string(reply->response.status) + " (" +
                      reply->status_text + ")");
  }
  return reply;
}

void debug_fmt(util::DebugWriter& w, const Client& c) {
  std::vector<std::string> urls;
  // Only the URLs given to create or built by with_host are listed; the other endpoint fields are
  // left out.
  for (const auto& endpoint : c.group_->endpoints) urls.push_back(endpoint.url);
  // The agent is shown as a fixed placeholder, and the counter as a relaxed snapshot that other
  // threads may already have moved on.
  w.record("Client")
      .field("agent", util::DebugRaw{"Agent { .. }"})
      .field("auth", c.auth_)
      .field("endpoints", urls)
      .field("next_endpoint_idx",
             c.group_->next_endpoint_idx.load(std::memory_order_relaxed))
      .field("driver_version", util::DebugRaw{c.driver_version_})
      .field("common_headers", c.common_headers_)
      .finish();
}

}  // namespace client::http
