/*
 * Replaces a file by writing the whole content to a randomly named temporary beside it, flushing
 * it and renaming it over the target, so the target holds either the old content or the new. On
 * Windows an owner-only DACL can be set when the temporary is created; elsewhere the temporary is
 * made 0600 and given its final mode before the rename. Any failure deletes the temporary and
 * returns false.
 */
#include "exchange/atomic_file.h"

#include <random>
#include <string>

#ifdef _WIN32
#include <algorithm>
#include <vector>
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace exchange {
namespace {

// A random suffix keeps concurrent writers apart; a clash makes the exclusive create fail rather
// than share a file.
std::filesystem::path temporary_beside(const std::filesystem::path& path) {
  std::random_device rd;
  return path.parent_path() / (path.filename().string() + ".tmp" + std::to_string(rd()));
}

} // namespace

#ifdef _WIN32

namespace {

// A security descriptor whose DACL grants full access to the current user
// and to no one else, with nothing inherited from the folder.
class owner_only_security {
public:
  owner_only_security() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
      return;
    DWORD size = 0;
    // This first call only learns the size of the TOKEN_USER data.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    user_.resize(size);
    const bool have_user = size > 0 && GetTokenInformation(token, TokenUser, user_.data(), size, &size);
    CloseHandle(token);
    if (!have_user)
      return;
    const PSID sid = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;
    acl_.resize(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid));
    auto* acl = reinterpret_cast<ACL*>(acl_.data());
    // SE_DACL_PROTECTED keeps the folder's inheritable entries out, so the single ACE for the user
    // is the whole DACL.
    ok_ = InitializeAcl(acl, DWORD(acl_.size()), ACL_REVISION) &&
          AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid) &&
          InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) &&
          SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) &&
          SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
    attributes_.lpSecurityDescriptor = &descriptor_;
  }
  owner_only_security(const owner_only_security&) = delete;
  owner_only_security& operator=(const owner_only_security&) = delete;

  // Nothing when the descriptor could not be made: the file must then not be created.
  SECURITY_ATTRIBUTES* attributes() { return ok_ ? &attributes_ : nullptr; }

private:
  std::vector<unsigned char> user_;
  std::vector<unsigned char> acl_;
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
  bool ok_ = false;
};

} // namespace

bool create_owner_only_file(const std::filesystem::path& path) {
  owner_only_security security;
  if (!security.attributes())
    return false;
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, security.attributes(), CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    CloseHandle(file);
    return true;
  }
  // A file already at the path also counts as success.
  return GetLastError() == ERROR_FILE_EXISTS;
}

bool write_file_atomically(const std::filesystem::path& path, std::string_view content, bool owner_only) {
  const auto temp = temporary_beside(path);
  owner_only_security security;
  if (owner_only && !security.attributes())
    return false;
  const HANDLE file =
      CreateFileW(temp.c_str(), GENERIC_WRITE, 0, owner_only ? security.attributes() : nullptr, CREATE_NEW,
                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return false;
  bool ok = true;
  // Each write takes at most 1 MiB so its length fits a DWORD; a write of zero bytes ends the loop
  // as a failure.
  for (std::size_t done = 0; ok && done < content.size();) {
    DWORD written = 0;
    ok = WriteFile(file, content.data() + done, DWORD(std::min<std::size_t>(content.size() - done, 1 << 20)),
                   &written, nullptr) &&
         written > 0;
    done += written;
  }
  // Flush and close run even after a failed write, so the handle is closed before the temporary is
  // deleted.
  ok = FlushFileBuffers(file) && ok;
  ok = CloseHandle(file) && ok;
  if (!ok || !MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DeleteFileW(temp.c_str());
    return false;
  }
  return true;
}

#else

bool write_file_atomically(const std::filesystem::path& path, std::string_view content, bool owner_only) {
  // An existing target's mode bits, setuid, setgid and sticky included, override the default.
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
    // A write interrupted by a signal before any byte is written is tried again.
    if (n < 0 && errno == EINTR)
      continue;
    ok = n > 0;
    done += ok ? std::size_t(n) : 0;
  }
  // fchmod precedes the rename, so the target never shows the temporary's 0600 when another mode
  // was chosen, and fsync makes the content durable first.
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
