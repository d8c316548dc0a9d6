// Request signing in the manner of AWS Signature Version 4, with the fixed
// region "zerv" and service "s3". Pure functions: no clock, no I/O, so that the
// signature of a request is reproducible from its parts and a given instant.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace client::http {

using Digest = std::array<uint8_t, 32>;

// SHA-256 of `data`.
Digest sha256(std::span<const uint8_t> data);
Digest sha256(std::string_view data);
// HMAC-SHA-256 (RFC 2104) of `data` under `key`; keys of any length are accepted.
Digest hmac256(std::string_view data, std::span<const uint8_t> key);
Digest hmac256(std::string_view data, std::string_view key);
// Lower-case hexadecimal, two digits per byte.
std::string hex(std::span<const uint8_t> bytes);

// Digest of the empty body, used without hashing for requests that have none.
inline constexpr std::string_view kEmptyPayloadHash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The parts of a request that the signature covers.
struct SigningInput {
  std::string_view method;        // GET, POST, PUT or DELETE
  std::string_view path;          // already normalised to start with "/"
  std::string_view query;         // the query key followed by "="
  std::string_view payload_hash;  // lower-case hex SHA-256 of the body
};

struct Signature {
  std::string amz_date;       // "%Y%m%dT%H%M%SZ"
  std::string authorization;  // the Authorization header value
};

// "/" in front of a path that is empty or does not start with one.
std::string normalize_path(std::string_view path);

// Lower-case hex SHA-256 of the body, or the constant digest of the empty body.
std::string payload_hash(std::span<const uint8_t> body);

// Signs `input` at instant `now` with the access key and the stored signing key
// ("AWS4" followed by the secret key).
Signature sign(const SigningInput& input, std::chrono::system_clock::time_point now,
               std::string_view access_key_id, std::string_view signing_key);

// The canonical request and string to sign, exposed for tests and diagnostics.
std::string canonical_request(const SigningInput& input, std::string_view amz_date);
std::string string_to_sign(std::string_view canonical, std::string_view amz_date);

}  // namespace client::http
