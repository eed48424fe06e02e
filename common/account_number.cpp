/*
 * An empty string, a sign, a blank or a 21st digit fails.
 */
#include "common/account_number.h"

#include <algorithm>

namespace mek {

bool is_account_number(std::string_view text) {
  return !text.empty() && text.size() <= 20 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

} // namespace mek
