/*
 * Takes an exclusive lock on a file across processes, retrying every 20 ms until a deadline. The
 * platform part opens the lock file, creating it when missing, tries a non-blocking exclusive
 * lock, and closes the file. acquire ties these into a polling loop and hands the open handle to a
 * file_lock, whose destructor closes it and so releases the lock. Moving a file_lock passes the
 * handle on and leaves the source holding none.
 */
#include "companions/file_lock.h"

#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace companion {
namespace {

constexpr std::chrono::milliseconds retry_interval{20};

#ifdef _WIN32

std::intptr_t open_lock_file(const std::filesystem::path& path) {
  // Sharing every kind of access lets other processes open the same file and contend for the lock
  // instead of failing at the open.
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  return file == INVALID_HANDLE_VALUE ? -1 : reinterpret_cast<std::intptr_t>(file);
}

bool try_lock(std::intptr_t handle) {
  OVERLAPPED whole_file{};
  // The largest byte range is locked, so the whole file is covered; fail-immediately keeps the
  // call from blocking.
  return LockFileEx(reinterpret_cast<HANDLE>(handle), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                    MAXDWORD, MAXDWORD, &whole_file) != 0;
}

// Closing the handle releases the lock.
void close_lock_file(std::intptr_t handle) {
  CloseHandle(reinterpret_cast<HANDLE>(handle));
}

#else

std::intptr_t open_lock_file(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
}

bool try_lock(std::intptr_t handle) {
  int result;
  // A signal interrupting the call only causes a retry; any other failure, such as the lock
  // already being held, returns false.
  do
    result = ::flock(int(handle), LOCK_EX | LOCK_NB);
  while (result != 0 && errno == EINTR);
  return result == 0;
}

// Closing the descriptor releases the lock.
void close_lock_file(std::intptr_t handle) {
  ::close(int(handle));
}

#endif

} // namespace

std::optional<file_lock> file_lock::acquire(const std::filesystem::path& path,
                                            std::chrono::milliseconds patience) {
  const std::intptr_t handle = open_lock_file(path);
  if (handle == none)
    return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + patience;
  // The lock is tried before the deadline is checked, so zero patience still gives exactly one
  // try.
  while (!try_lock(handle)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      // The handle is closed on timeout so it does not leak.
      close_lock_file(handle);
      return std::nullopt;
    }
    std::this_thread::sleep_for(retry_interval);
  }
  return file_lock(handle);
}

file_lock::file_lock(file_lock&& other) noexcept : handle_(other.handle_) {
  // The source gets none so its destructor does not close the handle now owned here.
  other.handle_ = none;
}

file_lock::~file_lock() {
  if (handle_ != none)
    close_lock_file(handle_);
}

} // namespace companion
