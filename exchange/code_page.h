#pragma once

#include <string>
#include <string_view>

// The exchange files hold text in the system's ANSI code page: the ANSI code
// page itself on Windows, code page 936 elsewhere. The client's own text is
// UTF-8.
namespace exchange {

// A character that the code page cannot hold becomes '?', one for each UTF-16
// unit it takes, as Windows does.
std::string to_ansi(std::string_view utf8);

// A byte sequence that the code page does not define becomes '?'.
std::string from_ansi(std::string_view ansi);

// Whether the code page holds the one character encoded in `utf8_character`.
bool fits_code_page(std::string_view utf8_character);

} // namespace exchange
