#pragma once

#include "exchange_folder.h"

#include <optional>
#include <string>
#include <string_view>

namespace exchange {

// Writes one entry of the information file, creating the file where it is
// missing. `value` is UTF-8 and is stored in the ANSI code page; a line break
// in it becomes a blank, so a value stays on its line. A failed write leaves
// the file as it was and is not reported: the request goes on regardless.
void write_information(const exchange_folder& folder, std::string_view section, std::string_view key,
                       std::string_view value);

// Reads one entry of the information file as UTF-8, as the Windows profile
// reader would; nothing when the file or the entry is missing.
std::optional<std::string> read_information(const exchange_folder& folder, std::string_view section,
                                            std::string_view key);

// The message text travels on one line: each backslash as "\\" and each line
// break (CRLF, CR or LF) as "\n".
std::string encode_message(std::string_view text);
// The reverse of encode_message; a line break comes back as LF, and a
// backslash before anything else stays as it is.
std::string decode_message(std::string_view line);

} // namespace exchange
