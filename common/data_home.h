#pragma once

#include <filesystem>

namespace mek {

// Where a user's programs keep their data: $XDG_DATA_HOME when it is an
// absolute path, else ~/.local/share, as the XDG base directory rules say.
std::filesystem::path data_home();

} // namespace mek
