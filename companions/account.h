#pragma once

#include <string_view>

namespace companion {

// Whether `text` is an account number as the service knows them: 1 to 20
// ASCII digits.
bool is_account_number(std::string_view text);

} // namespace companion
