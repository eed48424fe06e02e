#pragma once

#include <filesystem>
#include <string_view>

namespace exchange {

// Replaces `path` with `content` so that a reader sees either the old file or
// the whole new one, never a part. A new file is readable by its owner alone
// when `owner_only` is set; a replaced file keeps its permissions. Returns
// false when the file could not be written; the old file then stands as it was.
bool write_file_atomically(const std::filesystem::path& path, std::string_view content, bool owner_only);

} // namespace exchange
