#pragma once

#include <string_view>

namespace mek {

// An account number is 1 to 20 ASCII digits.
bool is_account_number(std::string_view text);

} // namespace mek
