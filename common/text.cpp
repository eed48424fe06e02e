/*
 * Small text checks used while parsing fields and ids.
 */
#include "common/text.h"

#include <algorithm>

namespace mek {

namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

} // namespace

// Only spaces and tabs are stripped; CR, LF and other whitespace stay, and all-blank text becomes
// empty.
std::string_view trim(std::string_view text) {
  while (!text.empty() && is_blank(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back()))
    text.remove_suffix(1);
  return text;
}

bool is_lower_hex(std::string_view text, std::size_t length) {
  // Uppercase hex digits fail, as does any length other than the one asked for.
  return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

} // namespace mek
