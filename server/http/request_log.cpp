/*
 * Formats one access-log line per request and decides which lines a policy keeps. Paths are masked
 * and shortened before logging, and control bytes in every logged text become '?'.
 */
#include "server/http/request_log.h"

#include "server/chat/time_text.h"

#include <cstdio>

namespace mek {

namespace {

constexpr std::size_t max_logged_path = 200;
constexpr std::string_view page_prefix = "/c/";

std::string printable(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      c = '?';
  return out;
}

} // namespace

std::string loggable_path(std::string_view path) {
  std::string out;
  if (path.starts_with(page_prefix)) {
    const auto end = path.find('/', page_prefix.size());
    out = std::string(page_prefix) + "***";
    if (end != std::string_view::npos)
      out += path.substr(end);
  } else {
    out = path;
  }
  // Cut to 200 characters after masking, then marked with "...".
  if (out.size() > max_logged_path)
    out = out.substr(0, max_logged_path) + "...";
  return printable(out);
}

std::string request_log_line(std::chrono::system_clock::time_point when, std::string_view client,
                             std::string_view method, std::string_view path, int status,
                             std::optional<std::chrono::steady_clock::duration> elapsed) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
  // The method is cut to 16 characters; the time is whole UTC seconds.
  std::string line = utc_iso_text(seconds) + " " + printable(client) + " " + printable(method.substr(0, 16)) +
                     " " + loggable_path(path) + " " + std::to_string(status);
  if (elapsed) {
    char ms[32];
    std::snprintf(ms, sizeof ms, " %.1fms", std::chrono::duration<double, std::milli>(*elapsed).count());
    line += ms;
  } else {
    // "-" stands for an answer whose duration is not known.
    line += " -";
  }
  return line;
}

std::optional<request_log_level> parse_request_log_level(std::string_view word) {
  if (word == "all")
    return request_log_level::all;
  if (word == "errors")
    return request_log_level::errors;
  if (word == "none")
    return request_log_level::none;
  return std::nullopt;
}

bool request_log_policy::keeps(int status, std::chrono::steady_clock::duration elapsed, bool refusal) const {
  switch (level) {
  case request_log_level::all:
    return true;
  case request_log_level::errors:
    // Refusals are kept at every level; errors also keeps 5xx answers and any request lasting at
    // least slow.
    return refusal || status >= 500 || elapsed >= slow;
  case request_log_level::none:
    return refusal;
  }
  return true;
}

} // namespace mek
