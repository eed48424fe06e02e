/*
 * Picks the database from the "database" option, else the default location as a string.
 */
#include "server/cli/commands.h"
#include "server/storage/open_storage.h"

namespace mek {

std::string database_location(const command_line& line) {
  const auto it = line.options.find("database");
  return it != line.options.end() ? it->second : default_database().string();
}

} // namespace mek
