#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace exchange {

// At most the first `max_bytes` of the file, or nothing when it is missing or
// unreadable.
std::optional<std::string> read_file_start(const std::filesystem::path& path, std::size_t max_bytes);

// The whole file, or nothing when it is missing, unreadable or larger than
// `limit` bytes.
std::optional<std::string> read_whole_file(const std::filesystem::path& path,
                                           std::size_t limit = std::size_t(16) << 20);

} // namespace exchange
