/*
 * Covers the strict u8/u16 number parsers and ZervResolver, which resolves host:port strings. With
 * its rule on, a name starting with lowercase "ipv4-" and four dash-separated octets maps straight
 * to that IPv4 address and port. Any other name, or any name when the rule is off, goes to system
 * resolution.
 */
#include "src/client/zerv/resolver.h"

#include <gtest/gtest.h>

namespace client::zerv {
namespace {

TEST(ParseNumber, DigitsWithOptionalPlus) {
  EXPECT_EQ(*parse_u8("255"), 255);
  // A leading plus and leading zeros are accepted. Minus signs, a lone plus, empty input,
  // surrounding spaces, hex prefixes, trailing letters and values over 255 are all refused.
  EXPECT_EQ(*parse_u8("+007"), 7);
  EXPECT_EQ(*parse_u16("65535"), 65535);
  for (const char* bad : {"", "+", "-1", "256", " 1", "1 ", "0x1", "1a"}) {
    EXPECT_FALSE(parse_u8(bad).ok()) << bad;
  }
  // 65536 is one past the u16 maximum.
  EXPECT_FALSE(parse_u16("65536").ok());
}

TEST(ZervResolver, Ipv4RuleGivesAddressWithoutDns) {
  const ZervResolver on(true);
  struct Case {
    const char* netloc;
    std::optional<SocketAddressV4> address;
  };
  // A domain suffix after the four octets is allowed. Any of these gives no address: an octet over
  // 255, only three octets, an uppercase prefix, an empty port, or a plain dotted address.
  const Case cases[] = {
      {"ipv4-192-168-0-7:8080", SocketAddressV4{{192, 168, 0, 7}, 8080}},
      {"ipv4-10-1-2-3.nodes.example:443", SocketAddressV4{{10, 1, 2, 3}, 443}},
      {"ipv4-300-1-1-1:80", std::nullopt},
      {"ipv4-10-1-2:80", std::nullopt},
      {"IPV4-10-1-2-3:80", std::nullopt},
      {"ipv4-10-1-2-3:", std::nullopt},
      {"10.1.2.3:80", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(on.zerv_address(c.netloc), c.address) << c.netloc;
  }
  // With the rule off, even a well-formed name gets no address from the rule.
  EXPECT_EQ(ZervResolver(false).zerv_address("ipv4-10-1-2-3:443"), std::nullopt);
}

TEST(ZervResolver, FallsBackToSystemResolution) {
  const ZervResolver on(true);
  auto rule = on.resolve("ipv4-10-1-2-3:443");
  ASSERT_TRUE(rule.ok());
  // The rule's answer is a single address:port string.
  EXPECT_EQ(*rule, std::vector<std::string>{"10.1.2.3:443"});

  auto system = on.resolve("127.0.0.1:80");
  ASSERT_TRUE(system.ok());
  // A numeric address goes through system resolution and comes back first in the list.
  EXPECT_EQ(system->front(), "127.0.0.1:80");

  // With the rule off the name goes to the system resolver, which does not know it.
  EXPECT_FALSE(ZervResolver(false).resolve("ipv4-10-1-2-3.invalid:443").ok());
}

}  // namespace
}  // namespace client::zerv
