#include "server/storage/open_storage.h"

#include "common/data_home.h"

#include "server/storage/postgres_storage.h"
#include "server/storage/sqlite_storage.h"

#include <fcntl.h>
#include <unistd.h>

#include <system_error>

namespace mek {

namespace {

namespace fs = std::filesystem;

void create_private_file(const fs::path& file) {
  if (!file.parent_path().empty() && !fs::exists(file.parent_path())) {
    fs::create_directories(file.parent_path());
    // Only a folder made here is restricted to its owner; an existing folder keeps its
    // permissions.
    fs::permissions(file.parent_path(), fs::perms::owner_all);
  }
  // Mode 0600 applies only when open creates the file, and the descriptor is closed at once
  // because only the file's existence and mode matter.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0)
    throw storage_error("cannot create " + file.string() + ": " + std::generic_category().message(errno));
  ::close(fd);
}

} // namespace

fs::path default_database() {
  return data_home() / "mek_server" / "mek.sqlite";
}

std::unique_ptr<storage> open_storage(const std::string& location) {
  if (location.starts_with("postgresql://") || location.starts_with("postgres://"))
    return std::make_unique<postgres_storage>(location);
  const fs::path file(location);
  if (!fs::exists(file))
    create_private_file(file);
  return std::make_unique<sqlite_storage>(file);
}

} // namespace mek
