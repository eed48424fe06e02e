#include "client_address.h"

#include "text.h"

#include <algorithm>
#include <stdexcept>

namespace mek {

namespace {

namespace ip = boost::asio::ip;

// This is a linear search for an exact address match; no ranges are involved.
bool is_trusted(const ip::address& address, const trusted_proxies& trusted) {
  return std::find(trusted.begin(), trusted.end(), address) != trusted.end();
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

// A blank list gives no proxies. Otherwise every entry must parse, so "a,,b" or a trailing comma
// throws, naming the bad entry.
trusted_proxies parse_trusted_proxies(std::string_view list) {
  trusted_proxies addresses;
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

// Repeated headers are joined with commas in their order, so they read as one list.
std::string forwarded_for(const http_request& request) {
  std::string joined;
  const auto [first, last] = request.equal_range("X-Forwarded-For");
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
    if (!address)
      break;
    if (!is_trusted(*address, trusted))
      return address->to_string();
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(0, comma);
  }
  return peer_address->to_string();
}

} // namespace mek
