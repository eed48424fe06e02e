#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace mek {

// The path as it may be logged: a page token (the segment after "/c/") is
// masked, control characters become '?' so a decoded path cannot forge log
// lines, and a very long path is cut short.
std::string loggable_path(std::string_view path);

// One line per request: "<UTC time> <client> <method> <path> <status> <ms>".
// `elapsed` is missing for requests turned away before routing.
std::string request_log_line(std::chrono::system_clock::time_point when, std::string_view client,
                             std::string_view method, std::string_view path, int status,
                             std::optional<std::chrono::steady_clock::duration> elapsed);

} // namespace mek
