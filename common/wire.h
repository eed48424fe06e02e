#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

// What the companions and the service say to each other over HTTP, written
// and read in one place.
namespace mek::wire {

// JSON text of `value`; text that is not valid UTF-8 goes with replacement
// characters rather than not at all.
std::string text_of(const nlohmann::json& value);

// The string `name` of an object, nothing when it is missing or no string.
std::optional<std::string> string_field(const nlohmann::json& object, const char* name);

// A message as it is sent (POST /api/messages and the companions' outbox):
// the client id that makes a retry harmless, the recipient and the text.
struct message_request {
  std::string id;
  std::string to;
  std::string text;
};
nlohmann::json to_json(const message_request& m);
// Nothing unless all three fields are strings.
std::optional<message_request> message_request_of(const nlohmann::json& object);

// A stored message as pages and event streams receive it; `time` is its
// UTC time as ISO 8601 text.
nlohmann::json stored_message(std::int64_t id, const std::string& from, const std::string& time,
                              const std::string& text);

} // namespace mek::wire
