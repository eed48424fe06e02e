#include "atomic_file.h"

#include <random>
#include <string>

#ifdef _WIN32
#include <fstream>
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace exchange {
namespace {

std::filesystem::path temporary_beside(const std::filesystem::path& path) {
  std::random_device rd;
  return path.parent_path() / (path.filename().string() + ".tmp" + std::to_string(rd()));
}

} // namespace

#ifdef _WIN32

bool write_file_atomically(const std::filesystem::path& path, std::string_view content, bool) {
  // On Windows the folder's permissions govern who reads the file.
  const auto temp = temporary_beside(path);
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(content.data(), std::streamsize(content.size()));
    out.flush();
    if (!out) {
      std::error_code ec;
      std::filesystem::remove(temp, ec);
      return false;
    }
  }
  if (!MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DeleteFileW(temp.c_str());
    return false;
  }
  return true;
}

#else

bool write_file_atomically(const std::filesystem::path& path, std::string_view content, bool owner_only) {
  mode_t mode = owner_only ? 0600 : 0644;
  struct stat existing {};
  if (::stat(path.c_str(), &existing) == 0)
    mode = existing.st_mode & 07777;

  const auto temp = temporary_beside(path);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0)
    return false;
  bool ok = true;
  for (std::size_t done = 0; ok && done < content.size();) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    ok = n > 0;
    done += ok ? std::size_t(n) : 0;
  }
  ok = ok && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

#endif

} // namespace exchange
