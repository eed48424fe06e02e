#pragma once

#include "server/http/http_server.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace mek {

// Bytes of randomness in a page's script nonce.
constexpr std::size_t nonce_bytes = 16;

// An answer with the headers every answer of the service carries.
http_response make_response(int status, std::string_view content_type, std::string body);
http_response json_response(int status, const nlohmann::json& body);
// A page whose scripts and styles run only with `nonce`.
http_response html_response(int status, const std::string& nonce, std::string html);
// An error answer: JSON under /api/, a short page elsewhere; `text` in place
// of the status's usual words.
http_response error_response(std::string_view path, int status, std::string_view text = {});

} // namespace mek
