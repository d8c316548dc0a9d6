/*
 * Maps "host:port" names to addresses. A name that matches the "ipv4-" rule gets its address
 * straight from its own text; any other name falls back to getaddrinfo. zerv_address is the lookup
 * alone, log_resolution and log_system_failure only log, and resolve combines the rule with the
 * system lookup. Whether the rule applies also decides which debug events log_resolution emits.
 */
#include "src/client/zerv/resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include "logging/log.h"

namespace client::zerv {
namespace {

const std::string& log_target() {
  static const std::string target = logging::target("client::zerv");
  return target;
}

// Adds decimal digits one at a time and fails as soon as the value passes `max`; since max is at
// most 65535, value * 10 + 9 stays far below the uint64_t limit. For example, "300" with max 255
// fails at the third digit, and "007" gives 7.
util::Result<uint64_t, ParseNumberError> parse_bounded(std::string_view text,
                                                       uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty())
    return util::Err{ParseNumberError{"cannot parse integer from empty string"}};
  uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9')
      return util::Err{ParseNumberError{"invalid digit found in string"}};
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > max) {
      return util::Err{ParseNumberError{"number too large to fit in target type"}};
    }
  }
  return value;
}

// Splits at every "-", "." and ":", keeping empty pieces.
std::vector<std::string_view> split_netloc(std::string_view text) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  // Running on to i == size flushes the last piece, so "a..b:" gives "a", "", "b" and "".
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '-' || text[i] == '.' || text[i] == ':') {
      pieces.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return pieces;
}

std::optional<SocketAddressV4> apply_rule(std::string_view netloc) {
  const auto pieces = split_netloc(netloc);
  // "ipv4-10-0-0-1.db:443" splits into 7 pieces: octets 10, 0, 0 and 1 come from pieces 1 to 4,
  // the port 443 from the last piece, and any pieces between are ignored. Fewer than 6 pieces
  // leave no room for four octets and a port.
  if (pieces.size() < 6 || pieces[0] != "ipv4") return std::nullopt;
  SocketAddressV4 address;
  for (size_t i = 0; i < 4; ++i) {
    auto octet = parse_u8(pieces[i + 1]);
    if (!octet.ok()) return std::nullopt;
    address.octets[i] = *octet;
  }
  auto port = parse_u16(pieces.back());
  if (!port.ok()) return std::nullopt;
  address.port = *port;
  return address;
}

}  // namespace

util::Result<uint8_t, ParseNumberError> parse_u8(std::string_view text) {
  UTIL_ASSIGN_OR_RETURN(uint64_t value, parse_bounded(text, UINT8_MAX));
  return static_cast<uint8_t>(value);
}

util::Result<uint16_t, ParseNumberError> parse_u16(std::string_view text) {
  UTIL_ASSIGN_OR_RETURN(uint64_t value, parse_bounded(text, UINT16_MAX));
  return static_cast<uint16_t>(value);
}

std::string SocketAddressV4::ip() const {
  return std::to_string(octets[0]) + "." + std::to_string(octets[1]) + "." +
         std::to_string(octets[2]) + "." + std::to_string(octets[3]);
}

std::string SocketAddressV4::to_string() const {
  return ip() + ":" + std::to_string(port);
}

std::optional<SocketAddressV4> ZervResolver::zerv_address(std::string_view netloc) const {
  if (!try_zerv_domain_resolution_) return std::nullopt;
  return apply_rule(netloc);
}

void ZervResolver::log_resolution(std::string_view netloc) const {
  logging::emit(logging::Level::Debug, log_target(), "Attempting domain resolution.",
                {{"netloc", std::string(netloc)},
                 {"self.try_zerv_domain_resolution",
                  try_zerv_domain_resolution_ ? "true" : "false"}});
  // Applies the rule again, so the fallback notice appears only when the rule was on and did not
  // match.
  if (try_zerv_domain_resolution_ && !apply_rule(netloc)) {
    logging::emit(logging::Level::Debug, log_target(),
                  "Failed to resolve via ZERV resolution. Will attempt dns resolution");
  }
}

void ZervResolver::log_system_failure(std::string_view error) const {
  logging::emit(logging::Level::Debug, log_target(),
                "Failed to resolve via standard DNS.", {{"err", std::string(error)}});
}

util::Result<std::vector<std::string>, util::IoError> ZervResolver::resolve(
    std::string_view netloc) const {
  if (auto address = zerv_address(netloc))
    return std::vector<std::string>{address->to_string()};

  // With no colon, rfind gives npos, the whole text is the host, and getaddrinfo gets no service.
  const size_t colon = netloc.rfind(':');
  std::string host(netloc.substr(0, colon));
  const std::string port(colon == std::string_view::npos ? "" : netloc.substr(colon + 1));
  // "[::1]:8080" gives the host "[::1]" after the port split, then "::1" here, the form
  // getaddrinfo takes.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // Zeroed hints leave the address family unspecified, so both IPv4 and IPv6 answers come back;
  // SOCK_STREAM keeps one entry per address instead of one per socket type.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc =
      getaddrinfo(host.c_str(), port.empty() ? nullptr : port.c_str(), &hints, &found);
  if (rc != 0) {
    util::IoError error{util::IoError::Kind::Other, gai_strerror(rc)};
    logging::emit(logging::Level::Debug, log_target(),
                  "Failed to resolve via standard DNS.", {{"err", error.message}});
    return util::Err{std::move(error)};
  }
  std::vector<std::string> addresses;
  // Entries of any other family are skipped.
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    if (ai->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
      addresses.push_back(std::string(text) + ":" + std::to_string(ntohs(in->sin_port)));
    } else if (ai->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
      addresses.push_back(std::string("[") + text +
                          "]:" + std::to_string(ntohs(in6->sin6_port)));
    }
  }
  freeaddrinfo(found);
  return addresses;
}

}  // namespace client::zerv
