/*
 * Builds and reads the JSON shapes sent over HTTP, using nlohmann::json.
 */
#include "common/wire.h"

namespace mek::wire {

using nlohmann::json;

std::string text_of(const json& value) {
  // Compact output with no indentation, non-ASCII kept as UTF-8 rather than escaped, and invalid
  // UTF-8 replaced instead of throwing.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<std::string> string_field(const json& object, const char* name) {
  // Arrays, strings, numbers and null yield nothing.
  if (!object.is_object())
    return std::nullopt;
  const auto it = object.find(name);
  if (it == object.end() || !it->is_string())
    return std::nullopt;
  return it->get<std::string>();
}

json to_json(const message_request& m) {
  return {{"id", m.id}, {"to", m.to}, {"text", m.text}};
}

std::optional<message_request> message_request_of(const json& object) {
  auto id = string_field(object, "id");
  auto to = string_field(object, "to");
  auto text = string_field(object, "text");
  // One missing or non-string field rejects the whole request; extra fields are ignored.
  if (!id || !to || !text)
    return std::nullopt;
  return message_request{std::move(*id), std::move(*to), std::move(*text)};
}

json stored_message(std::int64_t id, const std::string& from, const std::string& time,
                    const std::string& text) {
  return {{"id", id}, {"from", from}, {"time", time}, {"text", text}};
}

} // namespace mek::wire
