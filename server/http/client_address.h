#pragma once

#include "server/http/http_server.h"

#include <boost/asio/ip/address.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mek {

// The addresses of the balancers in front of the service, whose
// X-Forwarded-For headers are believed.
using trusted_proxies = std::vector<boost::asio::ip::address>;

// The address in `text`, with an IPv4-mapped IPv6 address as plain IPv4;
// nothing when `text` is no IP address.
std::optional<boost::asio::ip::address> parse_ip_address(std::string_view text);

// The addresses of a comma-separated list (none for an empty one); throws
// std::invalid_argument naming the first entry that is no IP address.
trusted_proxies parse_trusted_proxies(std::string_view list);

// Addresses written ADDR or ADDR/BITS: an address is in the range when its
// first BITS bits are those of ADDR (all of them without /BITS).
struct address_range {
  boost::asio::ip::address address;
  unsigned prefix = 0;
};
using address_ranges = std::vector<address_range>;

// The ranges of a comma-separated list (none for an empty one); throws
// std::invalid_argument naming the first entry that is no range.
address_ranges parse_address_ranges(std::string_view list);

// 127.0.0.0/8 and ::1.
address_ranges loopback_ranges();

// Whether `peer`, an address as a connection gives it, is in one of `ranges`.
bool in_ranges(std::string_view peer, const address_ranges& ranges);

// Every X-Forwarded-For header of `request`, joined by commas in order.
std::string forwarded_for(const http_request& request);

// The client's address as the service sees it: `peer` (the connection's
// address) unless it is a trusted proxy; then the rightmost address of
// `x_forwarded_for` that is not itself a trusted proxy. A malformed entry
// stops the walk and `peer` is taken, so that a client cannot choose its own
// address by sending the header itself. Always normalised.
std::string client_address(std::string_view peer, std::string_view x_forwarded_for,
                           const trusted_proxies& trusted);

} // namespace mek
