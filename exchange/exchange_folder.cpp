#include "exchange_folder.h"

#include <cstdlib>

namespace exchange {

exchange_folder::exchange_folder(std::filesystem::path root) : root_(std::move(root)) {}

exchange_folder exchange_folder::standard() {
#ifdef _WIN32
  return exchange_folder("D:\\mek");
#else
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/')
    return exchange_folder(std::filesystem::path(data) / "mek");
  const char* home = std::getenv("HOME");
  return exchange_folder(std::filesystem::path(home ? home : "/") / ".local" / "share" / "mek");
#endif
}

} // namespace exchange
