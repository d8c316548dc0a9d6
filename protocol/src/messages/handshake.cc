/*
 * Builds the handshake requests and parses their replies. The version probe is answered in a
 * header, and the capabilities requests are answered in a protobuf body. Both version strings go
 * through `match`, which caches compiled regexes, and then through parse_release and parse_number.
 * Capabilities also expand compact virtual-IP ranges into host names per environment, with one cap
 * on the total over all environments. The capabilities request differs from the legacy one only in
 * its method.
 */
#include "protocol/src/messages/handshake.h"

#include <re2/re2.h>

#include <array>
#include <optional>

namespace protocol::messages::handshake {
namespace {

// The patterns as RE2 compiles them: `\d` of the published patterns means any
// Unicode decimal digit, which RE2 spells \p{Nd}.
std::string to_re2(std::string_view pattern) {
  // Copies the pattern and replaces each `\d` with `\p{Nd}`, so `(\d+)` becomes `(\p{Nd}+)`.
  std::string out;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\' && i + 1 < pattern.size() && pattern[i + 1] == 'd') {
      out += "\\p{Nd}";
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

// Compiled once; a compile failure is reported (never aborts) with `what`.
template <size_t Groups>
error::Result<std::array<std::string, Groups>> match(std::string_view pattern,
                                                     std::string_view what,
                                                     std::string_view text) {
  // At most three groups, because the FullMatch calls below pass either two or three capture
  // pointers.
  static_assert(Groups <= 3);
  // These are function-local statics, so each instantiation (match<2>, match<3>) compiles both
  // patterns once, on its first call. A bad pattern yields an RE2 whose ok() is false instead of a
  // crash, and logging of compile errors is turned off.
  static const auto compile = [](std::string_view p) {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingUTF8);
    options.set_log_errors(false);
    return std::make_unique<RE2>(to_re2(p), options);
  };
  static const std::unique_ptr<RE2> probe = compile(kServerVersionPattern);
  static const std::unique_ptr<RE2> capabilities = compile(kCapabilitiesVersionPattern);
  // Selection compares the string contents, so any pattern other than the probe pattern uses the
  // capabilities regex.
  const RE2& re = pattern == kServerVersionPattern ? *probe : *capabilities;
  if (!re.ok()) {
    return util::Err{error::Error::decode(
        std::string(what) + " '" + std::string(pattern) + "' because: " + re.error())};
  }
  std::array<std::string, Groups> groups;
  bool matched = false;
  if constexpr (Groups == 2) {
    matched = RE2::FullMatch(text, re, &groups[0], &groups[1]);
  } else {
    matched = RE2::FullMatch(text, re, &groups[0], &groups[1], &groups[2]);
  }
  if (!matched) {
    return util::Err{error::Error::decode("Server version: '" + std::string(text) +
                                          "' doesn't match expected pattern: '" +
                                          std::string(pattern) + "'")};
  }
  return groups;
}

// Keeps the semver parser's error as the cause and adds the rejected text.
error::Result<Version> parse_release(const std::string& text) {
  auto version = Version::parse(text);
  if (!version.ok()) {
    return util::Err{
        error::Error::decode("Invalid semantic version: " + text, version.error())};
  }
  return *version;
}

// `what` names the field in the error message, for example "protocol version" or "features_hash".
error::Result<uint64_t> parse_number(const std::string& text, std::string_view what) {
  auto number = parse_u64(text);
  if (!number.ok()) {
    return util::Err{error::Error::decode(
        "Invalid " + std::string(what) + ", expected a single number but got: " + text,
        number.error())};
  }
  return *number;
}

bool is_separator(char c) { return c == '.' || c == '-' || c == ':'; }

// Appends the host names of one range to `hosts`; `expanded` counts the host
// names of all environments so far.
error::Result<void> expand_range(const protobuf::VipRange& range,
                                 std::vector<std::string>& hosts, size_t& expanded) {
  // A zero count appends nothing and returns before the base is checked, so an invalid base with
  // count 0 is accepted.
  if (range.count == 0) return {};
  const std::string& base = range.base;
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= base.size(); ++i) {
    if (i == base.size() || is_separator(base[i])) {
      parts.emplace_back(base.data() + start, i - start);
      start = i + 1;
    }
  }
  // Only the number of parts is checked. Separators may be mixed, and only the last part is parsed
  // as a number below.
  const bool valid = parts.size() == 4 || (parts.size() == 5 && parts[0] == "ipv4");
  if (!valid) {
    return util::Err{
        error::Error::decode("Invalid VIP base '" + base +
                             "', expected format like 'ipv4-x-y-z-w' or 'x.y.z.w'")};
  }
  const std::string_view octet_text = parts.back();
  auto octet = parse_unsigned(octet_text, 255);
  if (!octet.ok()) {
    return util::Err{error::Error::decode("Invalid IPv4 octet '" +
                                              std::string(octet_text) +
                                              "' in VIP base, expected a uint8",
                                          octet.error())};
  }
  // The last octet of the range must stay within 255. Base octet 250 with count 6 ends at 255 and
  // passes, while count 7 would reach 256 and fails.
  if (*octet + range.count - 1 > 255) {
    return util::Err{error::Error::decode("VIP range overflow: base '" + base +
                                          "' with count " + std::to_string(range.count))};
  }
  // Written as a subtraction so that `expanded + count` is never formed. `expanded` never exceeds
  // kMaxVipHosts, so the subtraction cannot wrap.
  if (range.count > kMaxVipHosts - expanded) {
    return util::Err{
        error::Error::decode("Too many virtual IPs: the ranges expand to more than " +
                             std::to_string(kMaxVipHosts) + " host names")};
  }
  expanded += range.count;
  // The prefix keeps everything up to and including the last separator. "ipv4-10-0-0-5" with count
  // 3 yields ipv4-10-0-0-5, ipv4-10-0-0-6 and ipv4-10-0-0-7.
  const std::string prefix = base.substr(0, base.size() - octet_text.size());
  for (uint64_t i = 0; i < range.count; ++i)
    hosts.push_back(prefix + std::to_string(*octet + i));
  return {};
}

}  // namespace

// Group 0 is the release and group 1 the protocol, and either parse failure is returned as is.
error::Result<GetVersionResponse> GetVersionResponse::from_version_string(
    std::string_view text) {
  UTIL_ASSIGN_OR_RETURN(
      auto groups, match<2>(kServerVersionPattern,
                            "Failed to compile server version regex from const", text));
  UTIL_ASSIGN_OR_RETURN(Version release, parse_release(groups[0]));
  UTIL_ASSIGN_OR_RETURN(uint64_t protocol, parse_number(groups[1], "protocol version"));
  return GetVersionResponse{release, protocol};
}

// Copies only release and protocol. features_hash, session options and VIPs keep their empty
// defaults.
GetCapabilitiesResponse GetCapabilitiesResponse::from(const GetVersionResponse& version) {
  GetCapabilitiesResponse response;
  response.release = version.release;
  response.protocol = version.protocol;
  return response;
}

// One counter spans every entry, so the cap applies to the whole reply. Entries that share an
// env_id are appended to the same list.
error::Result<VipsPerCnode> expand_vips(const std::vector<protobuf::CnodeVips>& entries) {
  VipsPerCnode vips;
  size_t expanded = 0;
  for (const auto& entry : entries) {
    std::vector<std::string> hosts;
    for (const auto& range : entry.vip_ranges)
      UTIL_TRY(expand_range(range, hosts, expanded));
    // An entry that yields no host names adds no key, which keeps every stored list non-empty.
    if (hosts.empty()) continue;
    auto& list = vips[EnvId{entry.env_id}];
    list.insert(list.end(), std::make_move_iterator(hosts.begin()),
                std::make_move_iterator(hosts.end()));
  }
  return vips;
}

error::Result<GetCapabilitiesResponse> capabilities_from_proto(
    const protobuf::GetCapabilitiesResponse& message) {
  // The version string is checked first, then each number in order, then the VIPs. Any failure
  // returns at once, with no partially filled response.
  UTIL_ASSIGN_OR_RETURN(auto groups,
                        match<3>(kCapabilitiesVersionPattern,
                                 "Failed to compile server sys version regex from const",
                                 message.server_version));
  GetCapabilitiesResponse response;
  UTIL_ASSIGN_OR_RETURN(response.release, parse_release(groups[0]));
  UTIL_ASSIGN_OR_RETURN(response.protocol, parse_number(groups[1], "protocol version"));
  UTIL_ASSIGN_OR_RETURN(response.features_hash, parse_number(groups[2], "features_hash"));
  response.supports_session_options = message.supports_session_options;
  UTIL_ASSIGN_OR_RETURN(response.vips_per_cnode, expand_vips(message.vips_per_cnode));
  return response;
}

error::Result<GetCapabilitiesResponse> deserialize_capabilities_response(
    http::ResponseReader reader) {
  // The whole body is read into memory before it is decoded.
  UTIL_ASSIGN_OR_RETURN(auto body, std::move(reader).into_bytes());
  UTIL_ASSIGN_OR_RETURN(auto message,
                        protobuf::decode<protobuf::GetCapabilitiesResponse>(body));
  return capabilities_from_proto(message);
}

http::Request GetVersionRequest::serialize() const {
  // The reply to this probe is read only from its ServerVersion header, and its body is ignored.
  auto request = http::Request::to_root(http::Method::Get, http::QueryKey::Transaction);
  request.headers.emplace(http::Header::ServerVersionQuery, "true");
  return request;
}

error::Result<GetVersionResponse> GetVersionRequest::deserialize_response(
    http::ResponseReader reader) {
  // A missing header fails here, before any pattern is tried.
  UTIL_ASSIGN_OR_RETURN(std::string_view text,
                        reader.header(http::Header::ServerVersion));
  return GetVersionResponse::from_version_string(text);
}

http::Request LegacyGetCapabilitiesRequest::serialize() const {
  return http::Request::to_root(http::Method::Get,
                                http::QueryKey::QueryEngineCapabilities);
}

http::Request GetCapabilitiesRequest::serialize() const {
  // Reuses the legacy request's path and query key, changing only the method to POST.
  http::Request request = LegacyGetCapabilitiesRequest{}.serialize();
  request.method = http::Method::Post;
  return request;
}

}  // namespace protocol::messages::handshake
