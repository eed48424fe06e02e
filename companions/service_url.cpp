#include "service_url.h"

#include <algorithm>
#include <cctype>

namespace companion {
namespace {

bool is_printable_ascii(char c) {
  return c > 0x20 && c < 0x7f;
}

std::string lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

} // namespace

std::optional<service_url> parse_service_url(std::string_view text) {
  const auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos)
    return std::nullopt;
  const std::string scheme = lowercase(text.substr(0, scheme_end));
  if (scheme != "http" && scheme != "https")
    return std::nullopt;
  const std::string_view rest = text.substr(scheme_end + 3);
  if (!std::all_of(rest.begin(), rest.end(), is_printable_ascii) ||
      rest.find_first_of("?#") != std::string_view::npos)
    return std::nullopt;

  const auto path_start = std::min(rest.find('/'), rest.size());
  const std::string_view authority = rest.substr(0, path_start);
  if (authority.empty() || authority.find('@') != std::string_view::npos)
    return std::nullopt;
  std::string_view path = rest.substr(path_start);
  while (!path.empty() && path.back() == '/')
    path.remove_suffix(1);
  return service_url{scheme + "://" + std::string(authority), std::string(path)};
}

} // namespace companion
