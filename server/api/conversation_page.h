#pragma once

#include "server/storage/storage.h"

#include <string>
#include <string_view>
#include <vector>

// The HTML pages the service shows in the client's web view: the conversation
// page and the short notices (no such user, a dead link). Every page carries
// its own style and script, marked with a per-response nonce, so the security
// policy can refuse anything else.
namespace mek {

struct conversation_view {
  std::string owner;
  std::string peer;
  bool peer_exists = false;
  std::vector<message_record> messages; // oldest first
  bool complete = true;                 // nothing older than `messages` is left
};

std::string render_conversation(const conversation_view& view, std::string_view nonce);

// A plain page holding a heading and one line of text.
std::string render_notice(std::string_view heading, std::string_view text, std::string_view nonce);

// The Content-Security-Policy for a page built with `nonce`: its own style and
// script, and requests back to the service, nothing else.
std::string page_security_policy(std::string_view nonce);

} // namespace mek
