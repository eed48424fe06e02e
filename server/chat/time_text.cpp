/*
 * Formats whole seconds since 1970 as text through one strftime helper, either in UTC with
 * gmtime_r or in the server's zone with localtime_r.
 */
#include "server/chat/time_text.h"

#include <ctime>

namespace mek {

namespace {

std::string format(const std::tm& parts, const char* pattern) {
  // 32 bytes hold the 19 or 20 characters the two patterns give for four-digit years. strftime
  // returns 0 when the text does not fit, which yields an empty string.
  char text[32];
  const std::size_t length = std::strftime(text, sizeof text, pattern, &parts);
  return std::string(text, length);
}

std::tm local_parts(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm parts{};
  localtime_r(&t, &parts);
  return parts;
}

} // namespace

std::string utc_iso_text(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm parts{};
  gmtime_r(&t, &parts);
  return format(parts, "%Y-%m-%dT%H:%M:%SZ");
}

std::string local_text(std::int64_t seconds) {
  return format(local_parts(seconds), "%Y-%m-%d %H:%M:%S");
}

} // namespace mek
