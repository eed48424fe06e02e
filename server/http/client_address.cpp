/*
 * Parses IP addresses, proxy lists and ADDR/BITS ranges from text, tests an address against
 * ranges, and derives a client's address from the connection peer and its X-Forwarded-For headers.
 * Every text address goes through parse_ip_address, which turns IPv4-mapped IPv6 into IPv4, so
 * lists, ranges and peers compare alike. client_address walks the joined header from the right,
 * past trusted proxies.
 */
#include "server/http/client_address.h"

#include "common/text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <stdexcept>

namespace mek {

namespace {

namespace ip = boost::asio::ip;

bool is_trusted(const ip::address& address, const trusted_proxies& trusted) {
  return std::find(trusted.begin(), trusted.end(), address) != trusted.end();
}

// An address's bytes, an IPv4 address's in the first four.
std::array<unsigned char, 16> bytes_of(const ip::address& address) {
  // Placing IPv4 at the front of a 16-byte array lets in_ranges index both families the same way;
  // an IPv4 prefix never passes 32 bits.
  if (address.is_v6())
    return address.to_v6().to_bytes();
  std::array<unsigned char, 16> bytes{};
  const auto v4 = address.to_v4().to_bytes();
  std::copy(v4.begin(), v4.end(), bytes.begin());
  return bytes;
}

} // namespace

std::optional<ip::address> parse_ip_address(std::string_view text) {
  boost::system::error_code error;
  const auto address = ip::make_address(std::string(text), error);
  if (error)
    return std::nullopt;
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return ip::make_address_v4(ip::v4_mapped, address.to_v6());
  return address;
}

trusted_proxies parse_trusted_proxies(std::string_view list) {
  trusted_proxies addresses;
  // A blank list gives none; otherwise every entry must parse, so a trailing comma throws on its
  // empty last entry.
  if (trim(list).empty())
    return addresses;
  while (true) {
    const auto comma = list.find(',');
    const std::string_view entry = trim(list.substr(0, comma));
    const auto address = parse_ip_address(entry);
    if (!address)
      throw std::invalid_argument("\"" + std::string(entry) + "\" is not an IP address");
    addresses.push_back(*address);
    if (comma == std::string_view::npos)
      return addresses;
    list.remove_prefix(comma + 1);
  }
}

address_ranges parse_address_ranges(std::string_view list) {
  address_ranges ranges;
  if (trim(list).empty())
    return ranges;
  while (true) {
    const auto comma = list.find(',');
    const std::string_view entry = trim(list.substr(0, comma));
    const auto slash = entry.find('/');
    const auto address = parse_ip_address(entry.substr(0, slash));
    if (!address)
      throw std::invalid_argument("\"" + std::string(entry) + "\" is not an IP address or ADDR/BITS");
    // Without /BITS the whole address must match: 32 bits for IPv4, 128 for IPv6.
    const unsigned bits = address->is_v4() ? 32 : 128;
    address_range range{*address, bits};
    if (slash != std::string_view::npos) {
      const std::string_view digits = entry.substr(slash + 1);
      const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), range.prefix);
      // from_chars must consume every digit: /24 is taken, while /24x, /-1, an empty prefix or /33
      // on IPv4 throws.
      if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() ||
          range.prefix > bits)
        throw std::invalid_argument("\"" + std::string(entry) + "\" has no prefix length from 0 to " +
                                    std::to_string(bits));
    }
    ranges.push_back(range);
    if (comma == std::string_view::npos)
      return ranges;
    list.remove_prefix(comma + 1);
  }
}

address_ranges loopback_ranges() {
  return parse_address_ranges("127.0.0.0/8,::1");
}

bool in_ranges(std::string_view peer, const address_ranges& ranges) {
  const auto address = parse_ip_address(peer);
  if (!address)
    return false;
  const auto peer_bytes = bytes_of(*address);
  return std::any_of(ranges.begin(), ranges.end(), [&](const address_range& range) {
    // An IPv4 range never matches an IPv6 peer, nor the reverse.
    if (range.address.is_v4() != address->is_v4())
      return false;
    const auto range_bytes = bytes_of(range.address);
    for (unsigned bit = 0; bit < range.prefix; ++bit) {
      const unsigned mask = 0x80u >> (bit % 8);
      if ((peer_bytes[bit / 8] & mask) != (range_bytes[bit / 8] & mask))
        return false;
    }
    return true;
  });
}

std::string forwarded_for(const http_request& request) {
  std::string joined;
  const auto [first, last] = request.equal_range("X-Forwarded-For");
  // Several header lines are joined in order and read as one list.
  for (auto it = first; it != last; ++it) {
    if (!joined.empty())
      joined += ',';
    joined.append(it->value().data(), it->value().size());
  }
  return joined;
}

std::string client_address(std::string_view peer, std::string_view x_forwarded_for,
                           const trusted_proxies& trusted) {
  const auto peer_address = parse_ip_address(peer);
  // A peer that is no IP address is returned unchanged.
  if (!peer_address)
    return std::string(peer);
  if (!is_trusted(*peer_address, trusted))
    return peer_address->to_string();
  // Each proxy appends the address it was reached from: walk back from the
  // nearest one until an address that is no trusted proxy of ours.
  std::string_view rest = x_forwarded_for;
  while (!trim(rest).empty()) {
    const auto comma = rest.rfind(',');
    const std::string_view entry = trim(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
    const auto address = parse_ip_address(entry);
    // A malformed entry ends the walk, and the peer's address is returned.
    if (!address)
      break;
    if (!is_trusted(*address, trusted))
      return address->to_string();
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(0, comma);
  }
  // Reached when the header is blank or every entry is a trusted proxy.
  return peer_address->to_string();
}

} // namespace mek
