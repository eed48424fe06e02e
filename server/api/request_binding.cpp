/*
 * Turns the raw parts of a request into checked values: a lowercased string, a JSON object of
 * bounded nesting, a digits-only id, one undecoded query parameter, and whether a content type is
 * JSON. Each reader answers nothing instead of throwing when its input is not well formed.
 */
#include "server/api/request_binding.h"

#include "common/text.h"

#include <algorithm>
#include <cctype>

namespace mek {

namespace {

// Whether `text` nests arrays and objects no deeper than `most`: every body
// this service takes is one flat object, and a parse of deep nesting costs
// far more than this scan.
bool nests_at_most(std::string_view text, int most) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // A backslash skips the next character, so an escaped quote does not end the string, and
      // brackets inside strings are never counted.
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++depth > most)
        return false;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return true;
}

} // namespace

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char keeps std::tolower defined for bytes above 127.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::optional<nlohmann::json> json_object(const std::string& body) {
  if (!nests_at_most(body, 4))
    return std::nullopt;
  nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object())
    return std::nullopt;
  return parsed;
}

std::optional<std::int64_t> parse_id(std::string_view text) {
  // At most 18 digits always fits an int64 (whose maximum has 19), so std::stoll below cannot
  // overflow; "007" gives 7.
  if (text.empty() || text.size() > 18 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return std::stoll(std::string(text));
}

std::optional<std::string_view> query_value(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    if (pair.substr(0, eq) == name)
      return eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (amp == std::string_view::npos)
      break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

bool is_json_media_type(std::string_view content_type) {
  return lower(trim(content_type.substr(0, content_type.find(';')))) == "application/json";
}

} // namespace mek
