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

// How many request lines the log gets: every request's; only refusals,
// server errors (5xx) and slow requests'; or only refusals'. A refusal (a
// request turned away by a limit, a deadline or a rule of the service) is
// logged once, with its reason, at every level.
enum class request_log_level { all, errors, none };

// "all", "errors" or "none"; nothing for any other word.
std::optional<request_log_level> parse_request_log_level(std::string_view word);

struct request_log_policy {
  request_log_level level = request_log_level::all;
  // At `errors`, a request that took at least this long is logged too.
  std::chrono::milliseconds slow{1000};

  // Whether the line of a request answered `status` after `elapsed` is
  // written; `refusal` when the service turned it away itself.
  bool keeps(int status, std::chrono::steady_clock::duration elapsed, bool refusal) const;
};

} // namespace mek
