/*
 * Checks a configured service address by hand before any HTTP library sees it, and splits it into
 * origin and base path. Each check refuses through refuse, which leaves the reason in why when
 * given. The scheme is lowercased in the result, while the authority and path keep their case.
 */
#include "companions/service_url.h"

#include <algorithm>
#include <cctype>

namespace companion {
namespace {

// Excludes space, DEL and control characters, and, whether char is signed or not, every byte from
// 0x80 up.
bool is_printable_ascii(char c) {
  return c > 0x20 && c < 0x7f;
}

std::string lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// 1 to 65535 in decimal digits; a longer or larger number would overflow the
// HTTP library's conversion.
bool is_port(std::string_view text) {
  // Five digits at most keeps stoi in range; 0 and 65536 to 99999 pass here and fail the range
  // test.
  if (text.empty() || text.size() > 5 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  const int port = std::stoi(std::string(text));
  return port >= 1 && port <= 65535;
}

std::optional<service_url> refuse(std::string* why, std::string reason) {
  if (why)
    *why = std::move(reason);
  return std::nullopt;
}

} // namespace

std::optional<service_url> parse_service_url(std::string_view text, std::string* why) {
  if (text.size() > max_url_length)
    return refuse(why, "is longer than " + std::to_string(max_url_length) + " characters");
  const std::string not_usable = "is not an http:// or https:// URL";
  const auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos)
    return refuse(why, not_usable);
  const std::string scheme = lowercase(text.substr(0, scheme_end));
  if (scheme != "http" && scheme != "https")
    return refuse(why, not_usable);
  const std::string_view rest = text.substr(scheme_end + 3);
  if (!std::all_of(rest.begin(), rest.end(), is_printable_ascii) ||
      rest.find_first_of("?#") != std::string_view::npos)
    return refuse(why, not_usable);

  // With no '/', find gives npos, so the whole rest is the authority and the path is empty.
  const auto path_start = std::min(rest.find('/'), rest.size());
  const std::string_view authority = rest.substr(0, path_start);
  if (authority.empty() || authority.find('@') != std::string_view::npos)
    return refuse(why, not_usable);

  // The host, in brackets for an IPv6 address, then an optional ":port".
  std::string_view host = authority;
  std::optional<std::string_view> port;
  // For "[::1]:8080" host is "::1" and port "8080"; anything after ']' that does not start with
  // ':' is refused.
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos)
      return refuse(why, not_usable);
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':')
      return refuse(why, not_usable);
    if (!after.empty())
      port = after.substr(1);
  } else if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
    // Outside brackets the first colon splits, so "a:b:c" gives port "b:c", which is_port refuses.
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty())
    return refuse(why, not_usable);
  if (host.size() > max_host_length)
    return refuse(why, "names a host longer than " + std::to_string(max_host_length) + " characters");
  if (port && !is_port(*port))
    return refuse(why, "has a port that is not a number from 1 to 65535");

  std::string_view path = rest.substr(path_start);
  while (!path.empty() && path.back() == '/')
    path.remove_suffix(1);
  return service_url{scheme + "://" + std::string(authority), std::string(path)};
}

} // namespace companion
