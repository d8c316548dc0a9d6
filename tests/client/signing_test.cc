// Signing vectors. The expected signatures were computed independently with
// Python's hashlib/hmac from the same canonical-request rules (secret "secret",
// access key "AKID", instant 2026-01-02T03:04:05Z).
#include "src/client/http/signing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace client::http {
namespace {

using namespace std::chrono;

// A fixed instant, so the date header and credential scope are reproducible.
const system_clock::time_point kInstant =
    sys_days{year{2026} / 1 / 2} + hours{3} + minutes{4} + seconds{5};

// Views a string's characters as bytes without copying; the view is only valid while the string's
// storage lives.
std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(Signing, DigestsMatchKnownVectors) {
  // Hashing empty input gives kEmptyPayloadHash, the hash used for requests without a body.
  EXPECT_EQ(hex(sha256(std::string_view(""))), kEmptyPayloadHash);
  EXPECT_EQ(hex(sha256(std::string_view("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 4231-style check with the classic sentence.
  EXPECT_EQ(hex(hmac256("The quick brown fox jumps over the lazy dog",
                        std::string_view("key"))),
            "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8");
  // Keys longer than a block are hashed first and still accepted.
  EXPECT_EQ(hex(hmac256("x", std::string(200, 'k'))).size(), 64u);
}

TEST(Signing, PathAndPayloadNormalisation) {
  // normalize_path adds a missing leading slash and turns an empty path into the root.
  EXPECT_EQ(normalize_path(""), "/");
  EXPECT_EQ(normalize_path("s/t"), "/s/t");
  EXPECT_EQ(normalize_path("/s/t"), "/s/t");
  // An empty body gives the empty-payload constant, and any other body hashes like its raw bytes.
  EXPECT_EQ(payload_hash({}), kEmptyPayloadHash);
  EXPECT_EQ(payload_hash(bytes("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

struct SigningCase {
  const char* method;
  const char* path;
  const char* query;
  std::string_view body;
  const char* signature;
};

TEST(Signing, SignaturesMatchIndependentImplementation) {
  const SigningCase cases[] = {
      {"GET", "/", "transaction=", "",
       "93602c889f75e0b848540a5b5032bb9968c35711ada9ab3fbab2bdf42125689f"},
      {"POST", "/s/t", "rows=", "0123456789",
       "6ddef3678e71180d0b77993599a07b33f272263396fdd752f61028873bfe59d5"},
      // The raw path is signed, without percent-encoding.
      {"DELETE", "/a b/c%", "table=", "",
       "ee2e25a246fdd160e96bd56dd12337a7ce129b92c471bfe0d5b2f791d38f2eea"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The body enters the signature only through this hex hash.
    const std::string hash = payload_hash(bytes(c.body));
    // Takes method, path, query and payload hash, then the instant, the access key and the signing
    // key.
    const Signature sig = sign(SigningInput{c.method, c.path, c.query, hash}, kInstant,
                               "AKID", "AWS4secret");
    // amz_date is the instant in compact UTC form: date, a literal T, the time, and a Z.
    EXPECT_EQ(sig.amz_date, "20260102T030405Z");
    // The credential scope is access key, day, region, service and a fixed terminator, joined by
    // slashes. The three signed headers are listed in sorted order, separated by semicolons.
    EXPECT_EQ(
        sig.authorization,
        std::string("AWS4-HMAC-SHA256 Credential=AKID/20260102/zerv/s3/aws4_request, "
                    "SignedHeaders=host;x-amz-content-sha256;x-amz-date, Signature=") +
            c.signature);
  }
}

TEST(Signing, CanonicalRequestLayout) {
  const SigningInput input{"PUT", "/", "transaction=", kEmptyPayloadHash};
  // Line by line: method, path, query, the three canonical headers, a blank line ending the
  // headers, the signed header list, and the payload hash. The host header carries the value
  // "host" here.
  EXPECT_EQ(
      canonical_request(input, "20260102T030405Z"),
      std::string("PUT\n/\ntransaction=\nhost:host\nx-amz-content-sha256:") +
          std::string(kEmptyPayloadHash) +
          "\nx-amz-date:20260102T030405Z\n\nhost;x-amz-content-sha256;x-amz-date\n" +
          std::string(kEmptyPayloadHash));
}

}  // namespace
}  // namespace client::http
