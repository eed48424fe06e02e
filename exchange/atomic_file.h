#pragma once

#include <filesystem>
#include <string_view>

namespace exchange {

// Replaces `path` with `content` so that a reader sees either the old file or
// the whole new one, never a part. A new file is readable by its owner alone
// when `owner_only` is set; a replaced file keeps its permissions. Returns
// false when the file could not be written; the old file then stands as it was.
// On Windows "its owner alone" is a DACL granting the current user only, and
// a replaced file takes the new file's DACL.
bool write_file_atomically(const std::filesystem::path& path, std::string_view content, bool owner_only);

#ifdef _WIN32
// Creates `path` empty, with a DACL that grants the current user alone, where
// it does not exist yet (the counterpart of mode 0600). False when it is
// missing and could not be created.
bool create_owner_only_file(const std::filesystem::path& path);
#endif

} // namespace exchange
