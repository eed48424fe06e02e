#include "common/data_home.h"

#include <cstdlib>

namespace mek {

std::filesystem::path data_home() {
  // A relative or empty XDG_DATA_HOME is ignored; with an unset or empty HOME the result is
  // /.local/share.
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && std::filesystem::path(data).is_absolute())
    return data;
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home && *home ? home : "/") / ".local" / "share";
}

} // namespace mek
