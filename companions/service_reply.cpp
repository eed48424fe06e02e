/*
 * Builds one line for stderr from a reply: the failure when no answer came, else the status plus
 * the JSON error text cut to 200 characters and Retry-After cut to 20.
 */
#include "companions/service_client.h"

#include <nlohmann/json.hpp>

namespace companion {

std::string describe(const reply& r) {
  if (!r.reached())
    return "no answer from the service (" + r.failure + ")";
  std::string text = "the service answered " + std::to_string(r.status);
  const auto json = nlohmann::json::parse(r.body, nullptr, false);
  if (json.is_object() && json.contains("error") && json["error"].is_string())
    text += ": " + json["error"].get<std::string>().substr(0, 200);
  if (!r.retry_after.empty())
    text += " (retry after " + r.retry_after.substr(0, 20) + " s)";
  return text;
}

} // namespace companion
