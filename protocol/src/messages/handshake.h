// The version probe and the capability requests with which a connection learns
// which server it talks to.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "protocol/src/error.h"
#include "protocol/src/http.h"
#include "protocol/src/messages/mod.h"
#include "protocol/src/protobuf.h"
#include "protocol/src/semver.h"
#include "util/debug.h"

namespace protocol::messages::handshake {

using semver::Version;

// The version-probe pattern: "zerv", a blank, release (group 1), protocol (group 2).
inline constexpr std::string_view kServerVersionPattern =
    R"(^zerv (\d+\.\d+\.\d+)\.(\d+)$)";
// The capabilities pattern: release (group 1), protocol (2), features hash (3).
inline constexpr std::string_view kCapabilitiesVersionPattern =
    R"(^(\d+\.\d+\.\d+)\.(\d+)\.(\d+)$)";

struct GetVersionResponse {
  Version release;
  uint64_t protocol = 0;

  // Parses the "Server" header text of the probe reply.
  static error::Result<GetVersionResponse> from_version_string(std::string_view text);

  friend void debug_fmt(util::DebugWriter& w, const GetVersionResponse& r) {
    w.record("GetVersionResponse")
        .field("release", r.release)
        .field("protocol", r.protocol)
        .finish();
  }
};

// The id of one server environment.
struct EnvId {
  uint32_t value = 0;

  friend bool operator==(const EnvId&, const EnvId&) = default;
  friend void debug_fmt(util::DebugWriter& w, const EnvId& id) {
    w.tuple("EnvId").value(id.value).finish();
  }
};

struct EnvIdHash {
  size_t operator()(const EnvId& id) const { return std::hash<uint32_t>{}(id.value); }
};

using VipsPerCnode = std::unordered_map<EnvId, std::vector<std::string>, EnvIdHash>;

struct GetCapabilitiesResponse {
  Version release;
  uint64_t protocol = 0;
  uint64_t features_hash = 0;
  bool supports_session_options = false;
  // Host names per environment; every list holds at least one name.
  VipsPerCnode vips_per_cnode;

  // For servers without a capabilities endpoint: no features, no session
  // options, no virtual IPs.
  static GetCapabilitiesResponse from(const GetVersionResponse& version);

  friend void debug_fmt(util::DebugWriter& w, const GetCapabilitiesResponse& r) {
    w.record("GetCapabilitiesResponse")
        .field("release", r.release)
        .field("protocol", r.protocol)
        .field("features_hash", r.features_hash)
        .field("supports_session_options", r.supports_session_options)
        .field("vips_per_cnode", r.vips_per_cnode)
        .finish();
  }
};

// Decodes the protobuf capabilities reply (both capability requests).
error::Result<GetCapabilitiesResponse> deserialize_capabilities_response(
    http::ResponseReader reader);
// The conversion of a decoded capabilities message (version checks, then the
// virtual-IP expansion).
error::Result<GetCapabilitiesResponse> capabilities_from_proto(
    const protobuf::GetCapabilitiesResponse& message);
// The most host names the virtual-IP ranges of one reply may expand to, over all
// environments. Each range costs a few bytes and yields up to 256 names, so
// without a bound a reply of a few megabytes would expand to hundreds of
// megabytes of host names.
inline constexpr size_t kMaxVipHosts = 65'536;

// Expands the virtual-IP ranges into host names per environment.
error::Result<VipsPerCnode> expand_vips(const std::vector<protobuf::CnodeVips>& entries);

struct GetVersionRequest {
  using Response = GetVersionResponse;
  http::Request serialize() const;
  static error::Result<GetVersionResponse> deserialize_response(
      http::ResponseReader reader);
  friend void debug_fmt(util::DebugWriter& w, const GetVersionRequest&) {
    w.raw("GetVersionRequest");
  }
};

struct LegacyGetCapabilitiesRequest {
  using Response = GetCapabilitiesResponse;
  http::Request serialize() const;
  static error::Result<GetCapabilitiesResponse> deserialize_response(
      http::ResponseReader reader) {
    return deserialize_capabilities_response(std::move(reader));
  }
  friend void debug_fmt(util::DebugWriter& w, const LegacyGetCapabilitiesRequest&) {
    w.raw("LegacyGetCapabilitiesRequest");
  }
};

struct GetCapabilitiesRequest {
  using Response = GetCapabilitiesResponse;
  http::Request serialize() const;
  static error::Result<GetCapabilitiesResponse> deserialize_response(
      http::ResponseReader reader) {
    return deserialize_capabilities_response(std::move(reader));
  }
  friend void debug_fmt(util::DebugWriter& w, const GetCapabilitiesRequest&) {
    w.raw("GetCapabilitiesRequest");
  }
};

}  // namespace protocol::messages::handshake
