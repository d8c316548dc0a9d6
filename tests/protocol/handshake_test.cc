/*
 * Tests the handshake messages: the version probe that reads everything from the Server header,
 * the capabilities request and its protobuf reply, whose version text splits into release,
 * protocol and features hash, the conversion from a probe result to capabilities, the expansion of
 * per-environment VIP ranges into host names, and strict semantic version parsing. Capabilities
 * bodies are produced with the reference protobuf classes (ref), so decoding is checked against
 * real encoded messages. Error checks compare full error text: to_string-style text ends in the
 * cause as None or Some(...), while message() omits that suffix.
 */
#include "protocol/src/messages/handshake.h"

#include <gtest/gtest.h>

#include "queryengine.pb.h"
#include "tests/protocol/test_support.h"
#include "util/debug.h"

namespace protocol::messages::handshake {
namespace {

namespace ref = verodo::queryengine::protocol;
using testing::bytes;
using testing::Reply;

// The probe pattern requires the lowercase word, exactly one space, three dotted numbers for the
// release and a fourth for the protocol, anchored at both ends. Error messages quote this text
// verbatim, so it must match the implementation's pattern character for character.
const std::string kProbePattern = R"(^zerv (\d+\.\d+\.\d+)\.(\d+)$)";
// Five dotted numbers, anchored: for example "5.6.0.2.123" gives release 5.6.0, protocol 2 and
// features hash 123.
const std::string kCapsPattern = R"(^(\d+\.\d+\.\d+)\.(\d+)\.(\d+)$)";

// A version reply carries nothing in its body; the whole answer comes from the Server header.
auto probe(const std::string& server) {
  return GetVersionRequest::deserialize_response(
      Reply{200, {{"Server", server}}, {}}.reader());
}

// The probe is a GET on "/" with the transaction query key and exactly one header, which asks the
// server to report its version.
TEST(VersionProbeTest, Request) {
  auto r = GetVersionRequest{}.serialize();
  EXPECT_EQ(r.method, http::Method::Get);
  EXPECT_EQ(r.path, "/");
  EXPECT_EQ(r.query_key, http::QueryKey::Transaction);
  EXPECT_EQ(r.headers.at(http::Header::ServerVersionQuery), "true");
  EXPECT_EQ(r.headers.size(), 1u);
  EXPECT_EQ(util::debug_string(GetVersionRequest{}), "GetVersionRequest");
}

TEST(VersionProbeTest, Replies) {
  auto ok = probe("zerv 5.4.0.1");
  ASSERT_TRUE(ok.ok()) << testing::error_text(ok);
  EXPECT_EQ(ok->release, (Version{5, 4, 0}));
  EXPECT_EQ(ok->protocol, 1u);
  EXPECT_EQ(util::debug_string(*ok),
            "GetVersionResponse { release: Version { major: 5, minor: 4, patch: 0 }, "
            "protocol: 1 }");

  // Each case fails the regex itself: the protocol part is missing, the word is capitalised, there
  // are two spaces, or there is a suffix after the last number. The error quotes both the text and
  // the pattern and has no cause.
  for (std::string text :
       {"zerv 5.4.0", "Zerv 5.4.0.1", "zerv  5.4.0.1", "zerv 5.4.0.1-rc"}) {
    EXPECT_EQ(testing::error_text(probe(text)),
              "Server version: '" + text + "' doesn't match expected pattern: '" +
                  kProbePattern + "': None")
        << text;
  }
  // \d+ admits a leading zero, so "05.4.0" passes the regex and is rejected afterwards by the
  // semver parser, whose error becomes the cause.
  EXPECT_EQ(
      testing::error_text(probe("zerv 05.4.0.1")),
      "Invalid semantic version: 05.4.0: Some(Error(\"invalid leading zero in major "
      "version number\"))");
  // This value is one past the largest 64-bit unsigned number. It matches \d+ but overflows the
  // number parse, and the overflow is reported against the protocol part.
  EXPECT_EQ(
      testing::error_text(probe("zerv 5.4.0.18446744073709551616")),
      "Invalid protocol version, expected a single number but got: 18446744073709551616: "
      "Some(ParseIntError { kind: PosOverflow })");
  // A default Reply has no headers at all, so the probe fails with a missing-header error rather
  // than a pattern error.
  EXPECT_EQ(
      testing::error_text(GetVersionRequest::deserialize_response(Reply{}.reader())),
      "Missing header 'Server': None");
}

// Serializes a reference protobuf message to bytes and decodes those bytes through the message
// under test.
auto capabilities(const ref::GetCapabilitiesResponse& m) {
  return GetCapabilitiesRequest::deserialize_response(
      Reply{200, {}, bytes(std::string_view(m.SerializeAsString()))}.reader());
}

// The legacy request is a GET. The current one is a POST selected only by its query key, with no
// headers and an empty body.
TEST(CapabilitiesTest, Requests) {
  EXPECT_EQ(LegacyGetCapabilitiesRequest{}.serialize().method, http::Method::Get);
  auto current = GetCapabilitiesRequest{}.serialize();
  EXPECT_EQ(current.method, http::Method::Post);
  EXPECT_EQ(current.query_key, http::QueryKey::QueryEngineCapabilities);
  EXPECT_TRUE(current.headers.empty());
  EXPECT_TRUE(current.body.empty());
}

TEST(CapabilitiesTest, VersionText) {
  ref::GetCapabilitiesResponse m;
  m.set_server_version("5.6.0.2.123");
  m.set_supports_session_options(true);
  auto ok = capabilities(m);
  ASSERT_TRUE(ok.ok()) << testing::error_text(ok);
  EXPECT_EQ(ok->release, (Version{5, 6, 0}));
  EXPECT_EQ(ok->protocol, 2u);
  EXPECT_EQ(ok->features_hash, 123u);
  EXPECT_TRUE(ok->supports_session_options);
  EXPECT_TRUE(ok->vips_per_cnode.empty());

  // Only four parts, a leading space or a trailing newline each fail the anchored pattern; the
  // version text is not trimmed before matching.
  for (std::string text : {"5.6.0.2", " 5.6.0.2.123", "5.6.0.2.123\n"}) {
    m.set_server_version(text);
    EXPECT_EQ(testing::error_text(capabilities(m)),
              "Server version: '" + text + "' doesn't match expected pattern: '" +
                  kCapsPattern + "': None");
  }
  // Arabic-Indic digits match \d and then fail the ASCII number parsers.
  m.set_server_version("5.6.0.2.\xD9\xA1\xD9\xA2");
  // The regex accepts these digits, so the failure comes from the features-hash number parse and
  // names that part.
  EXPECT_EQ(testing::error_text(capabilities(m)),
            "Invalid features_hash, expected a single number but got: \xD9\xA1\xD9\xA2: "
            "Some(ParseIntError { kind: InvalidDigit })");
  // A non-ASCII digit in the major part fails at the semver step. message() leaves out the cause
  // suffix, so the comparison is on the message alone.
  m.set_server_version("\xD9\xA5.6.0.2.1");
  EXPECT_EQ(capabilities(m).error().message(), "Invalid semantic version: \xD9\xA5.6.0");

  // A bad version text is classed as a decode error, the same class as a body that fails protobuf
  // parsing.
  EXPECT_EQ(capabilities(m).error().is_decode(), true);
  auto bad_protobuf = GetCapabilitiesRequest::deserialize_response(
      Reply{200, {}, bytes({0x08})}.reader());
  // When protobuf parsing fails, the result is a generic decode message with no detail from the
  // parser.
  EXPECT_EQ(bad_protobuf.error().message(), "Failed to decode protobuf");
}

TEST(CapabilitiesTest, FromVersion) {
  // A probe result fills release and protocol. The features hash stays 0, session options stay off
  // and there are no VIPs, because the probe reply carries none of these.
  auto caps = GetCapabilitiesResponse::from(GetVersionResponse{{5, 4, 1}, 3});
  EXPECT_EQ(caps.release, (Version{5, 4, 1}));
  EXPECT_EQ(caps.protocol, 3u);
  EXPECT_EQ(caps.features_hash, 0u);
  EXPECT_FALSE(caps.supports_session_options);
  EXPECT_TRUE(caps.vips_per_cnode.empty());
}

// Expands one environment with the given (base, count) ranges.
error::Result<VipsPerCnode> expand(std::vector<std::pair<std::string, uint32_t>> ranges,
                                   uint32_t env = 1) {
  // The entry starts with no ranges and is filled from the given pairs, so a single call tests a
  // single environment.
  protobuf::CnodeVips entry{env, {}};
  for (auto& [base, count] : ranges) entry.vip_ranges.push_back({base, count});
  return expand_vips({entry});
}

// The part of the base before the last octet is copied as it stands (so "a.b.c" and "10-0:0"
// survive). The last octet is parsed as a number and printed again, so "007" and "+7" both become
// "7", and each further host adds one to it.
TEST(VipExpansionTest, Ranges) {
  using Hosts = std::vector<std::string>;
  struct Case {
    std::string base;
    uint32_t count;
    Hosts hosts;
  };
  for (const auto& [base, count, hosts] : std::vector<Case>{
           {"10.0.0.5", 3, {"10.0.0.5", "10.0.0.6", "10.0.0.7"}},
           {"ipv4-10-0-0-254", 2, {"ipv4-10-0-0-254", "ipv4-10-0-0-255"}},
           {"10.0.0.007", 1, {"10.0.0.7"}},
           {"10.0.0.+7", 1, {"10.0.0.7"}},
           {"10-0:0.5", 1, {"10-0:0.5"}},
           {"a.b.c.5", 2, {"a.b.c.5", "a.b.c.6"}},
       }) {
    auto r = expand({{base, count}});
    ASSERT_TRUE(r.ok()) << base << ": " << testing::error_text(r);
    EXPECT_EQ(r->at(EnvId{1}), hosts) << base;
  }
  auto all = expand({{"10.0.0.0", 256}});
  ASSERT_EQ(all->at(EnvId{1}).size(), 256u);
  EXPECT_EQ(all->at(EnvId{1}).back(), "10.0.0.255");
}

// ipv4-10-0-0-254 with count 3 would need octet 256, so it overflows. A count of 4294967295
// overflows as well. A base with too few parts, an unknown prefix, a trailing dot, an uppercase
// prefix or an empty string fails the format check. A last octet above 255, or an empty one, fails
// the uint8 parse with its cause.
TEST(VipExpansionTest, BadRanges) {
  const auto invalid_base = [](const std::string& b) {
    return "Invalid VIP base '" + b +
           "', expected format like 'ipv4-x-y-z-w' or 'x.y.z.w': None";
  };
  struct Case {
    std::string base;
    uint32_t count;
    std::string error;
  };
  for (const auto& [base, count, error] : std::vector<Case>{
           {"ipv4-10-0-0-254", 3,
            "VIP range overflow: base 'ipv4-10-0-0-254' with count 3: None"},
           {"10.0.0.1", 4294967295u,
            "VIP range overflow: base '10.0.0.1' with count 4294967295: None"},
           {"10.0.0", 1, invalid_base("10.0.0")},
           {"ipv6-1-2-3-4", 1, invalid_base("ipv6-1-2-3-4")},
           {"10.0.0.5.", 1, invalid_base("10.0.0.5.")},
           {"IPV4-10-0-0-5", 1, invalid_base("IPV4-10-0-0-5")},
           {"", 1, invalid_base("")},
           {"10.0.0.256", 1,
            "Invalid IPv4 octet '256' in VIP base, expected a uint8: "
            "Some(ParseIntError { kind: PosOverflow })"},
           {"10.0.0.", 1,
            "Invalid IPv4 octet '' in VIP base, expected a uint8: Some(ParseIntError { "
            "kind: Empty })"},
       }) {
    EXPECT_EQ(testing::error_text(expand({{base, count}})), error) << base;
  }
}

// Entries for environment 1 appear twice and are concatenated in input order, keeping duplicates.
// Environment 2 has no ranges and environment 3 has only zero-count ranges, so both are dropped;
// their invalid bases are never reported, which shows zero-count ranges are not parsed.
TEST(VipExpansionTest, EnvironmentsMergeAndEmptyOnesAreDropped) {
  std::vector<protobuf::CnodeVips> entries{
      {1, {{"10.0.0.1", 1}}},
      {2, {}},
      {3, {{"", 0}, {"garbage", 0}}},
      {1, {{"10.0.0.9", 1}, {"10.0.0.1", 1}}},
  };
  auto r = expand_vips(entries);
  ASSERT_TRUE(r.ok()) << testing::error_text(r);
  EXPECT_EQ(r->size(), 1u);
  EXPECT_EQ(r->at(EnvId{1}),
            (std::vector<std::string>{"10.0.0.1", "10.0.0.9", "10.0.0.1"}));
  EXPECT_EQ(util::debug_string(*r),
            R"({EnvId(1): ["10.0.0.1", "10.0.0.9", "10.0.0.1"]})");
}

TEST(VipExpansionTest, HostNamesOverAllEnvironmentsAreBounded) {
  // 256 full ranges spread over two environments reach the bound exactly; one
  // more host name anywhere is refused.
  const protobuf::VipRange full{"10.0.0.0", 256};
  // 128 full ranges in each of two environments give 256 × 256 = 65536 host names. The extra range
  // adds `extra` hosts to environment 1: a count of 0 adds nothing and 1 goes one past the bound.
  const auto entries = [&](uint32_t extra) {
    std::vector<protobuf::CnodeVips> e{{1, std::vector(128, full)},
                                       {2, std::vector(128, full)}};
    e.push_back({1, {{"10.0.0.0", extra}}});
    return e;
  };
  auto at_bound = expand_vips(entries(0));
  ASSERT_TRUE(at_bound.ok()) << testing::error_text(at_bound);
  // Expanding to exactly kMaxVipHosts (65536, as the error text below states) is allowed; only
  // going above it fails.
  EXPECT_EQ(at_bound->at(EnvId{1}).size() + at_bound->at(EnvId{2}).size(), kMaxVipHosts);
  EXPECT_EQ(
      testing::error_text(expand_vips(entries(1))),
      "Too many virtual IPs: the ranges expand to more than 65536 host names: None");
}

// Both the version text and the range base "x" are invalid, but only the version error is
// reported, so the version is checked before any range is expanded.
TEST(VipExpansionTest, VersionIsCheckedBeforeRanges) {
  ref::GetCapabilitiesResponse m;
  m.set_server_version("bad");
  auto* cnode = m.add_vips_per_cnode();
  cnode->add_vip_ranges()->set_base("x");
  cnode->mutable_vip_ranges(0)->set_count(1);
  EXPECT_EQ(
      capabilities(m).error().message(),
      "Server version: 'bad' doesn't match expected pattern: '" + kCapsPattern + "'");
}

// A version must be exactly three numeric parts with no leading zeros, no pre-release or build
// suffix and no surrounding space. Each part may go up to the 64-bit unsigned maximum, and one
// past it fails.
TEST(SemverTest, StrictParseAndOrder) {
  EXPECT_TRUE(Version::parse("0.0.0").ok());
  EXPECT_TRUE(Version::parse("18446744073709551615.0.1").ok());
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "1.02.3", "1.2.3-rc1", "1.2.3+b",
                          "a.b.c", "18446744073709551616.0.0", " 1.2.3"}) {
    EXPECT_FALSE(Version::parse(bad).ok()) << bad;
  }
  // Versions are ordered number by number, not as text, so 5.4.0 is below 5.10.0.
  EXPECT_LT((Version{5, 3, 99}), (Version{5, 4, 0}));
  EXPECT_LT((Version{5, 4, 0}), (Version{5, 10, 0}));
  EXPECT_EQ((Version{5, 4, 0}).to_string(), "5.4.0");
}

}  // namespace
}  // namespace protocol::messages::handshake
