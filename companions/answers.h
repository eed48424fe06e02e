#pragma once

#include <filesystem>
#include <string_view>

namespace companion {

// Writes an answer file whole: `line` (UTF-8) in the ANSI code page, then CRLF.
// A reader sees the old file or the new one, never a part. Returns false, with
// a message on stderr, when the file could not be written.
bool write_answer(const std::filesystem::path& file, std::string_view line, bool owner_only = false);

} // namespace companion
