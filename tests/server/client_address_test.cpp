/*
 * Checks how the server decides which address a request comes from. client_address believes an
 * X-Forwarded-For list only when the peer is a trusted proxy. forwarded_for joins repeated headers
 * into one list. parse_trusted_proxies and parse_address_ranges turn comma lists into addresses or
 * prefixes, and in_ranges matches a peer against those prefixes. connection_key groups peers for
 * per-connection counting. Case tables drive most checks, and each case carries a name so a
 * failure reports which case broke.
 */
#include "server/http/client_address.h"
#include "server/http/connection_registry.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

TEST(ClientAddress, BelievesForwardedForOnlyFromTrustedProxies) {
  // Entries may be separated by a comma followed by spaces, and IPv4 and IPv6 proxies can be
  // mixed.
  const auto trusted = mek::parse_trusted_proxies("10.0.0.1, 10.0.0.2, fd00::1");
  struct example {
    const char* name;
    const char* peer;
    const char* forwarded_for;
    const char* client;
  };
  // The header is read from its right end: trusted entries are stepped over and the first
  // untrusted one is the client, so whatever the client itself wrote further left is ignored. A
  // malformed, empty or port-bearing entry met on the way makes the peer the answer, as does a
  // list holding only proxies. Results are canonical: IPv4-mapped addresses become plain IPv4, and
  // IPv6 is lower-case and compressed.
  const std::vector<example> examples = {
      {"untrusted peer with a forged header", "203.0.113.5", "198.51.100.7", "203.0.113.5"},
      {"untrusted IPv4-mapped peer", "::ffff:203.0.113.5", "", "203.0.113.5"},
      {"trusted peer without the header", "10.0.0.1", "", "10.0.0.1"},
      {"one hop", "10.0.0.1", "198.51.100.7", "198.51.100.7"},
      {"one hop after the client's own claim", "10.0.0.1", "1.2.3.4, 198.51.100.7", "198.51.100.7"},
      {"two hops", "10.0.0.1", "1.2.3.4,198.51.100.7 , 10.0.0.2", "198.51.100.7"},
      {"only proxies", "10.0.0.1", "10.0.0.2", "10.0.0.1"},
      {"malformed nearest entry", "10.0.0.1", "198.51.100.7, unknown", "10.0.0.1"},
      {"malformed entry behind a proxy", "10.0.0.1", "garbage, 10.0.0.2", "10.0.0.1"},
      {"address with a port", "10.0.0.1", "198.51.100.7:4431", "10.0.0.1"},
      {"empty entry", "10.0.0.1", "198.51.100.7,", "10.0.0.1"},
      {"IPv6 client, normalised", "10.0.0.1", "2001:DB8:0::1", "2001:db8::1"},
      {"IPv4-mapped client", "10.0.0.1", "::ffff:198.51.100.7", "198.51.100.7"},
      {"trusted peer seen IPv4-mapped", "::ffff:10.0.0.2", "198.51.100.7", "198.51.100.7"},
      {"IPv6 proxy", "fd00::1", "2001:db8::9", "2001:db8::9"},
  };
  for (const auto& e : examples)
    EXPECT_EQ(mek::client_address(e.peer, e.forwarded_for, trusted), e.client) << e.name;
  // With an empty trusted list the header is never believed.
  EXPECT_EQ(mek::client_address("10.0.0.1", "198.51.100.7", {}), "10.0.0.1") << "nothing trusted";
}

TEST(ClientAddress, RepeatedHeadersAreReadInOrder) {
  mek::http_request request;
  request.insert("X-Forwarded-For", "1.2.3.4, 198.51.100.7");
  request.insert("Host", "example.org");
  request.insert("x-forwarded-for", "10.0.0.2");
  // Header names match regardless of case, values are joined by a bare comma in insertion order,
  // and the unrelated Host header is left out.
  EXPECT_EQ(mek::forwarded_for(request), "1.2.3.4, 198.51.100.7,10.0.0.2");
}

TEST(ClientAddress, TrustedProxyListsAreIpAddressesOnly) {
  EXPECT_TRUE(mek::parse_trusted_proxies("").empty());
  EXPECT_EQ(mek::parse_trusted_proxies("10.0.0.1,::1").size(), 2u);
  // Each list is refused: an empty item, a wrong separator, a host name, a port, or an octet above
  // 255.
  for (const char* bad :
       {"10.0.0.1,,10.0.0.2", "10.0.0.1;10.0.0.2", "proxy.local", "10.0.0.1:80", "10.0.0.256"}) {
    try {
      mek::parse_trusted_proxies(bad);
      ADD_FAILURE() << bad << " was taken";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find("is not an IP address"), std::string::npos) << e.what();
    }
  }
}

TEST(ClientAddress, RangesMatchTheirLeadingBits) {
  struct example {
    const char* ranges;
    const char* peer;
    bool in;
  };
  // A bare address is a one-host range. For fe80::/10 the first ten bits are 1111111010: febf
  // starts 1111 1110 1011 and matches, while fec0 starts 1111 1110 1100 and does not. IPv4 ranges
  // match an IPv4-mapped peer but no other IPv6 peer, and an unparsable peer matches nothing.
  const std::vector<example> examples = {
      {"127.0.0.0/8,::1", "127.4.5.6", true},
      {"127.0.0.0/8,::1", "128.0.0.1", false},
      {"127.0.0.0/8,::1", "::1", true},
      {"127.0.0.0/8,::1", "::2", false},
      {"127.0.0.0/8,::1", "::ffff:127.0.0.1", true},
      {"127.0.0.1", "127.0.0.2", false},
      {"10.1.0.0/16", "10.1.255.255", true},
      {"10.1.0.0/16", "10.2.0.0", false},
      {"10.0.0.128/25", "10.0.0.127", false},
      {"fe80::/10", "febf::1", true},
      {"fe80::/10", "fec0::1", false},
      {"0.0.0.0/0", "203.0.113.5", true},
      {"0.0.0.0/0", "::1", false},
      {"", "127.0.0.1", false},
      {"127.0.0.1", "not an address", false},
  };
  for (const auto& e : examples)
    EXPECT_EQ(mek::in_ranges(e.peer, mek::parse_address_ranges(e.ranges)), e.in) << e.ranges << " " << e.peer;
  // Refused: prefix lengths above 32 or 128, prefixes that are missing, negative or followed by
  // junk, host names, and empty items.
  for (const char* bad : {"127.0.0.1/33", "::1/129", "localhost", "10.0.0.0/", "10.0.0.0/8x", "10.0.0.0/-1",
                          "10.0.0.1,,10.0.0.2"})
    EXPECT_THROW(mek::parse_address_ranges(bad), std::invalid_argument) << bad;
}

// What a connection counts against: one subscriber's IPv6 /64 is one address.
TEST(ConnectionKey, IPv4AsItIsAndIPv6ByItsSlash64) {
  const auto key = [](const char* text) { return mek::connection_key(boost::asio::ip::make_address(text)); };
  EXPECT_EQ(key("198.51.100.7"), "198.51.100.7");
  EXPECT_EQ(key("::ffff:198.51.100.7"), "198.51.100.7");
  // Only the first four groups count, so these two share a key, while a different fourth group
  // gives a different key.
  EXPECT_EQ(key("2001:db8:1:2:aaaa::1"), key("2001:db8:1:2:ffff:1:2:3"));
  EXPECT_NE(key("2001:db8:1:2::1"), key("2001:db8:1:3::1"));
}

} // namespace
