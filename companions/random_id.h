#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace companion {

// 128 random bits as 32 lowercase hex digits, from the system's random source.
std::string random_hex_id();

} // namespace companion
