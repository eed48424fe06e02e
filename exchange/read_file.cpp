/*
 * Reads files in bounded chunks; a whole-file read is a capped read with one spare byte.
 */
#include "exchange/read_file.h"

#include <algorithm>
#include <fstream>

namespace exchange {

std::optional<std::string> read_file_start(const std::filesystem::path& path, std::size_t max_bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::nullopt;
  std::string text;
  char buffer[8192];
  while (text.size() < max_bytes) {
    in.read(buffer, std::streamsize(std::min(sizeof buffer, max_bytes - text.size())));
    if (in.gcount() <= 0)
      break;
    text.append(buffer, std::size_t(in.gcount()));
  }
  // End of file sets only failbit, not badbit.
  if (in.bad())
    return std::nullopt;
  return text;
}

std::optional<std::string> read_whole_file(const std::filesystem::path& path, std::size_t limit) {
  // One byte past the limit tells a file of exactly `limit` bytes from a larger one.
  auto text = read_file_start(path, limit + 1);
  if (text && text->size() > limit)
    return std::nullopt;
  return text;
}

} // namespace exchange
