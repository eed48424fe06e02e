/*
 * Wraps the service's JSON endpoints. Each call posts a JSON body through service_client and
 * returns the raw reply. Parsed fields are added only when the status is 200 and the field passes
 * its format check, so callers can tell a refusal from a malformed answer.
 */
#include "companions/service_api.h"

#include "common/text.h"
#include "common/wire.h"

#include <algorithm>

namespace companion {
namespace {

using nlohmann::json;

std::optional<std::string> string_field(const std::string& body, const char* name) {
  // With exceptions disabled, a body that is not JSON parses to a discarded value instead of
  // throwing.
  return mek::wire::string_field(json::parse(body, nullptr, false), name);
}

// A page path goes into an address on one line: it must start with '/' and
// hold only printable ASCII without blanks.
bool is_page_path(std::string_view path) {
  // A size above 1 rejects a bare "/".
  return path.size() > 1 && path.front() == '/' &&
         std::all_of(path.begin(), path.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

} // namespace

login_reply log_in(service_client& client, std::string_view account, std::string_view password,
                   std::string_view device) {
  json request{{"account", account}, {"password", password}};
  // The device is sent only when known, so a first sign-in carries no device field.
  if (!device.empty())
    request["device"] = device;
  login_reply result{client.post_json("/api/login", mek::wire::text_of(request)), std::nullopt, std::nullopt};
  if (result.answer.status != 200)
    return result;
  if (auto token = string_field(result.answer.body, "token"); token && mek::is_lower_hex(*token, 64))
    result.token = std::move(token);
  // When the device is absent or malformed it stays empty, and sign_in then keeps the device it
  // sent.
  if (auto given = string_field(result.answer.body, "device"); given && mek::is_lower_hex(*given, 64))
    result.device = std::move(given);
  return result;
}

conversation_reply open_conversation(service_client& client, std::string_view token, std::string_view peer) {
  conversation_reply result{
      client.post_json("/api/conversations", mek::wire::text_of({{"peer", peer}}), token), std::nullopt};
  if (result.answer.status == 200)
    if (auto path = string_field(result.answer.body, "path"); path && is_page_path(*path))
      result.path = std::move(path);
  return result;
}

reply post_message(service_client& client, std::string_view token, std::string_view client_id,
                   std::string_view to, std::string_view text) {
  // No fields are parsed here: outbox::deliver judges the reply by its status alone.
  return client.post_json("/api/messages",
                          mek::wire::text_of(to_json(mek::wire::message_request{
                              std::string(client_id), std::string(to), std::string(text)})),
                          token);
}

} // namespace companion
