#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace companion {

// An exclusive lock on a file, shared by all processes of the machine (flock
// on POSIX systems, LockFileEx on Windows), released when the object goes or
// the process ends.
class file_lock {
public:
  // Locks `path`, creating the file when it is missing, waiting at most
  // `patience` for another holder to let go. Nothing when the lock stays held
  // or the file cannot be opened.
  static std::optional<file_lock> acquire(const std::filesystem::path& path,
                                          std::chrono::milliseconds patience);

  file_lock(file_lock&& other) noexcept;
  file_lock& operator=(file_lock&&) = delete;
  ~file_lock();

private:
  explicit file_lock(std::intptr_t handle) : handle_(handle) {}
  static constexpr std::intptr_t none = -1;
  std::intptr_t handle_; // a file descriptor, or a Windows HANDLE
};

} // namespace companion
