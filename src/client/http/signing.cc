/*
 * Turns a request's parts and an instant into a SigV4-style Authorization value. format_time gives
 * the UTC stamp, canonical_request lays out the signed parts, and string_to_sign hashes that
 * layout under the day's scope. sign then derives a per-day key through a chain of HMACs and signs
 * with it. The stamp is returned with the header because the signature covers it: the x-amz-date
 * sent with the request has to be this same stamp.
 */
#include "src/client/http/signing.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <ctime>

namespace client::http {
namespace {

// Appended after the 8-digit date, e.g. "20260102/zerv/s3/aws4_request"; its three names must
// match the strings chained into the key in sign.
constexpr std::string_view kScopeSuffix = "/zerv/s3/aws4_request";
// Lists the same three headers, in the same order, as the header lines written in
// canonical_request; the two must agree or the signature will not verify.
constexpr std::string_view kSignedHeaders = "host;x-amz-content-sha256;x-amz-date";

std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

struct SigningTime {
  std::string amz_date;  // 20260102T030405Z
  std::string date;      // 20260102
};

SigningTime format_time(std::chrono::system_clock::time_point now) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm utc{};
  // UTC conversion, so the stamp does not depend on the machine's time zone.
  gmtime_r(&seconds, &utc);
  char buffer[32];
  const size_t n = std::strftime(buffer, sizeof buffer, "%Y%m%dT%H%M%SZ", &utc);
  std::string amz_date(buffer, n);
  // The stamp has 16 characters, so its first 8 are the date: 20260102T030405Z gives 20260102.
  return {amz_date, amz_date.substr(0, 8)};
}

}  // namespace

Digest sha256(std::span<const uint8_t> data) {
  Digest out;
  SHA256(data.data(), data.size(), out.data());
  return out;
}

Digest sha256(std::string_view data) { return sha256(bytes_of(data)); }

Digest hmac256(std::string_view data, std::span<const uint8_t> key) {
  Digest out;
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(),
       &len);
  return out;
}

Digest hmac256(std::string_view data, std::string_view key) {
  return hmac256(data, bytes_of(key));
}

std::string hex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    // High nibble first, then low: the byte 0xa5 becomes "a5".
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0xf];
  }
  return out;
}

std::string normalize_path(std::string_view path) {
  // An empty path becomes "/", "a/b" becomes "/a/b", and "/x" is kept as is.
  if (!path.empty() && path.front() == '/') return std::string(path);
  std::string out = "/";
  out.append(path);
  return out;
}

std::string payload_hash(std::span<const uint8_t> body) {
  if (body.empty()) return std::string(kEmptyPayloadHash);
  return hex(sha256(body));
}

std::string canonical_request(const SigningInput& input, std::string_view amz_date) {
  std::string out;
  out.reserve(256);
  out.append(input.method).append("\n");
  out.append(input.path).append("\n");
  out.append(input.query).append("\n");
  // The signed host is the literal word, not the endpoint's name: requests may be
  // sent to any endpoint of a group without signing again.
  out.append("host:host\n");
  out.append("x-amz-content-sha256:").append(input.payload_hash).append("\n");
  out.append("x-amz-date:").append(amz_date).append("\n");
  // The blank line ends the header block before the signed-header list, as the layout requires.
  out.append("\n");
  out.append(kSignedHeaders).append("\n");
  out.append(input.payload_hash);
  return out;
}

std::string string_to_sign(std::string_view canonical, std::string_view amz_date) {
  std::string out = "AWS4-HMAC-SHA256\n";
  out.append(amz_date).append("\n");
  // The scope date is cut from the same stamp as in sign, so the scope and the key cannot name
  // different days.
  out.append(amz_date.substr(0, 8)).append(kScopeSuffix).append("\n");
  out.append(hex(sha256(canonical)));
  return out;
}

Signature sign(const SigningInput& input, std::chrono::system_clock::time_point now,
               std::string_view access_key_id, std::string_view signing_key) {
  const SigningTime time = format_time(now);
  const std::string to_sign =
      string_to_sign(canonical_request(input, time.amz_date), time.amz_date);
  // Each HMAC keys the next, so the final key depends on the day, region, service and terminator.
  // For 2026-01-02, k1 is HMAC("20260102") under "AWS4" followed by the secret.
  const Digest k1 = hmac256(time.date, signing_key);
  const Digest k2 = hmac256("zerv", k1);
  const Digest k3 = hmac256("s3", k2);
  const Digest k4 = hmac256("aws4_request", k3);
  const std::string signature = hex(hmac256(to_sign, k4));

  // Credential names the same scope as the string to sign, so a verifier can rebuild the day's key
  // from it.
  std::string authorization = "AWS4-HMAC-SHA256 Credential=";
  authorization.append(access_key_id)
      .append("/")
      .append(time.date)
      .append(kScopeSuffix)
      .append(", SignedHeaders=")
      .append(kSignedHeaders)
      .append(", Signature=")
      .append(signature);
  return {time.amz_date, std::move(authorization)};
}

}  // namespace client::http
