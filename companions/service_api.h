#pragma once

#include "companions/service_client.h"

#include <optional>
#include <string>
#include <string_view>

// The three requests the companions make of the service.
namespace companion {

struct login_reply {
  reply answer;
  std::optional<std::string> token;  // set on 200 with a well-formed token
  std::optional<std::string> device; // set on 200 with a well-formed device token
};
// POST /api/login, with the device token of an earlier sign-in when there is
// one (else empty).
login_reply log_in(service_client& client, std::string_view account, std::string_view password,
                   std::string_view device);

struct conversation_reply {
  reply answer;
  std::optional<std::string> path; // set on 200 with a well-formed path
};
// POST /api/conversations: the path of the conversation page with `peer`.
conversation_reply open_conversation(service_client& client, std::string_view token, std::string_view peer);

// POST /api/messages. The client id makes a retry harmless: the service stores
// a message once per sender and id.
reply post_message(service_client& client, std::string_view token, std::string_view client_id,
                   std::string_view to, std::string_view text);

} // namespace companion
