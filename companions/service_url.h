#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace companion {

// Where the service is reached: "http://host:port" or "https://host:port",
// optionally under a base path when a proxy serves it below the root.
struct service_url {
  std::string origin;    // scheme and authority, e.g. "http://127.0.0.1:8080"
  std::string base_path; // "" or e.g. "/mek", never ending in '/'

  std::string text() const { return origin + base_path; }
  // The address of `path` (which starts with '/') on the service.
  std::string join(std::string_view path) const { return text() + std::string(path); }
};

// The longest URL taken, and the longest host name (the most DNS allows).
// Longer text is refused before any HTTP library parses it: the libraries'
// parsers are not made for it (one recurses once per character).
inline constexpr std::size_t max_url_length = 2000;
inline constexpr std::size_t max_host_length = 253;

// Accepts http:// and https:// URLs (scheme in any case) with a host, an
// optional port from 1 to 65535 and an optional path; a trailing '/' is
// dropped. Refuses user information, a query, a fragment, blanks and control
// characters, and a URL or host longer than the limits above. On a refusal,
// `why` (when given) receives the reason, to follow "the URL ".
std::optional<service_url> parse_service_url(std::string_view text, std::string* why = nullptr);

} // namespace companion
