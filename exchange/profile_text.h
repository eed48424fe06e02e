#pragma once

#include <optional>
#include <string>
#include <string_view>

// Reading and editing the text of a profile (INI) file, without any I/O.
//
// The text is in code page 936 and is read as Windows reads a profile: a line
// whose first non-blank character is '[' and that holds a ']' opens a section
// named by the text up to its last ']' (the second byte of a double-byte
// character is never taken for one). Any other non-blank line in a section is
// an entry whose key is the text before the first '=', or the whole line when
// it holds none. Section and key names match without regard to ASCII case
// after trimming blanks; the first matching section, and the first matching
// key in it, count.
namespace exchange {

// Returns `text` with `key` of `section` set to `value`. Every other line stays
// byte for byte as it was. A replaced entry becomes `key=value` with the key
// spelled as in the file; a new key follows the last non-blank line of its
// section; a new section goes at the end. New lines take the line ending of
// the first line (CRLF when there is none). `value` must not hold a line break.
std::string set_profile_entry(std::string_view text, std::string_view section, std::string_view key,
                              std::string_view value);

// Reads `key` of `section` as the Windows profile reader does: blanks around
// the value are trimmed and one pair of surrounding quotes is removed; a key
// line without '=' has no value.
std::optional<std::string> find_profile_entry(std::string_view text, std::string_view section,
                                              std::string_view key);

// Makes `value` safe to stand on one profile line: line breaks and NULs
// become blanks, so that a value can never add a line, a section or a key.
std::string single_line_value(std::string_view value);

} // namespace exchange
