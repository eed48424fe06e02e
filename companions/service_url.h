#pragma once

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

// Accepts http:// and https:// URLs (scheme in any case) with a host, an
// optional port and an optional path; a trailing '/' is dropped. Refuses user
// information, a query, a fragment, blanks and control characters.
std::optional<service_url> parse_service_url(std::string_view text);

} // namespace companion
