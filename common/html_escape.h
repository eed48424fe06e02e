#pragma once

#include <string>
#include <string_view>

namespace mek {

// Makes text safe inside HTML elements and quoted attributes.
std::string html_escape(std::string_view text);

} // namespace mek
