// Host-name resolution of the API client: names of the form
// "ipv4-A-B-C-D[suffix]:PORT" give their address without asking DNS.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/io.h"
#include "util/result.h"

namespace client::zerv {

struct ParseNumberError {
  std::string message;
};

// Decimal digits with an optional leading "+", leading zeros allowed, no "-", no
// blanks, within the type's range; an empty text fails.
util::Result<uint8_t, ParseNumberError> parse_u8(std::string_view text);
util::Result<uint16_t, ParseNumberError> parse_u16(std::string_view text);

struct SocketAddressV4 {
  std::array<uint8_t, 4> octets{};
  uint16_t port = 0;

  // "a.b.c.d" and "a.b.c.d:port"
  std::string ip() const;
  std::string to_string() const;
  friend bool operator==(const SocketAddressV4&, const SocketAddressV4&) = default;
};

class ZervResolver {
 public:
  explicit ZervResolver(bool try_zerv_domain_resolution)
      : try_zerv_domain_resolution_(try_zerv_domain_resolution) {}

  // The address that the "ipv4-" rule gives for "host:port", or nothing when the
  // rule is off, does not apply, or a number does not parse. Logs nothing.
  std::optional<SocketAddressV4> zerv_address(std::string_view netloc) const;
  // The DEBUG events of one resolution of `netloc` (a new connection).
  void log_resolution(std::string_view netloc) const;
  void log_system_failure(std::string_view error) const;

  // The rule, then the system resolver: the addresses ("a.b.c.d:port" or
  // "[v6]:port") in the order given, or the resolver's error.
  util::Result<std::vector<std::string>, util::IoError> resolve(
      std::string_view netloc) const;

  bool try_zerv_domain_resolution() const { return try_zerv_domain_resolution_; }

 private:
  bool try_zerv_domain_resolution_;
};

}  // namespace client::zerv
