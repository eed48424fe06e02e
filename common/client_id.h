#pragma once

#include <chrono>
#include <string>

namespace mek {

// A new client id for a message: 32 lowercase hex digits, the first 12 the
// milliseconds since 1970 (48 bits, as a version 7 UUID has them), the other
// 20 random. Ids made later sort later, so storage appends to its index of
// client ids rather than writing a page at random for each message. Any 32
// hex digits stay a valid id.
std::string new_client_id(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

} // namespace mek
