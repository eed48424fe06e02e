#pragma once

#include "server/storage/storage.h"

#include <filesystem>
#include <memory>
#include <string>

namespace mek {

// $XDG_DATA_HOME/mek_server/mek.sqlite, or ~/.local/share/mek_server/mek.sqlite.
std::filesystem::path default_database();

// Opens the database that `location` names: a postgresql:// (or postgres://)
// URL, or the path of a SQLite file, made (with its folder) when missing and
// readable by its owner only, since it holds password hashes. Throws
// storage_error when it cannot be opened.
std::unique_ptr<storage> open_storage(const std::string& location);

} // namespace mek
