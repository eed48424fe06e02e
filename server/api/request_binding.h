#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mek {

// What the handlers read out of a request, each nothing when it is not well
// formed.

std::string lower(std::string_view text);
// A body that is one JSON object nested no deeper than the service's bodies.
std::optional<nlohmann::json> json_object(const std::string& body);
// A message id as a client writes it: digits only.
std::optional<std::int64_t> parse_id(std::string_view text);
// The value of `name` in a query string, undecoded.
std::optional<std::string_view> query_value(std::string_view query, std::string_view name);
bool is_json_media_type(std::string_view content_type);

} // namespace mek
