#pragma once

#include <cstdint>
#include <string>

// Times are whole seconds since 1970-01-01 UTC.
namespace mek {

// "2024-05-01T12:34:56Z"
std::string utc_iso_text(std::int64_t seconds);

// "2024-05-01 20:34:56" in the server's own time zone.
std::string local_text(std::int64_t seconds);

} // namespace mek
