#pragma once

#include "exchange/exchange_folder.h"

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace exchange {

// Writes one entry of the information file, creating the file where it is
// missing. `value` is UTF-8 and is stored in the ANSI code page; a line break
// in it becomes a blank, so a value stays on its line. Returns false when the
// entry could not be written (no folder, no permission, a full disk): the file
// then stands as it was, and the request must not go on.
bool write_information(const exchange_folder& folder, std::string_view section, std::string_view key,
                       std::string_view value);

// Writes several entries of one section as write_information does. Outside
// Windows they land in one replacement of the file, so a companion reading
// at the same moment sees all of them or none.
using information_entry = std::pair<std::string_view, std::string_view>; // key, value
bool write_information(const exchange_folder& folder, std::string_view section,
                       std::initializer_list<information_entry> entries);

// Reads one entry of the information file as UTF-8, as the Windows profile
// reader would; nothing when the file or the entry is missing.
std::optional<std::string> read_information(const exchange_folder& folder, std::string_view section,
                                            std::string_view key);

// The message text travels on one line: each backslash as "\\", each line
// break (CRLF, CR or LF) as "\n", and each character that the ANSI code page
// cannot hold (an emoji, say) as "\u{<hex code point>}", e.g. "\u{1F600}".
// So does a blank or a quote at either end, which a profile reader would
// drop, e.g. " hi" as "\u{20}hi".
std::string encode_message(std::string_view text);
// The reverse of encode_message; a line break comes back as LF, and a
// backslash before anything else (or before a malformed "\u{...}") stays as
// it is.
std::string decode_message(std::string_view line);

} // namespace exchange
