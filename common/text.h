#pragma once

#include <cstddef>
#include <string_view>

namespace mek {

// `text` without the blanks (spaces and tabs) at either end, as HTTP fields,
// settings lines and address lists are read.
std::string_view trim(std::string_view text);

// Whether `text` is `length` lowercase hex digits: how tokens, their digests
// and client ids are written.
bool is_lower_hex(std::string_view text, std::size_t length);

} // namespace mek
