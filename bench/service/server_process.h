#pragma once

// The real mek_server as a child process, and what /proc tells about it.

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace bench {

class server_process {
public:
  // Starts `program` with `arguments`, its standard output and error going
  // to files in `folder`, with `descriptor_soft_limit` as a service manager
  // would give it (so the server has to raise its own limit). The child gets
  // SIGTERM if this process dies first.
  server_process(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                 const std::filesystem::path& folder, rlim_t descriptor_soft_limit);
  ~server_process();
  server_process(const server_process&) = delete;
  server_process& operator=(const server_process&) = delete;

  // The port from the "listening on HOST:PORT" line; 0 when the process ends
  // or prints none within `timeout`.
  int wait_for_port(std::chrono::milliseconds timeout);
  pid_t pid() const { return pid_; }
  // False once the process has ended; how it ended is then in ending().
  bool running();
  const std::string& ending() const { return ending_; }
  // SIGTERM, then up to `grace` for it to end (SIGKILL after that). Returns
  // the milliseconds it took, or a negative number when it had to be killed.
  double stop(std::chrono::milliseconds grace);
  // The last lines the server wrote to standard error.
  std::string log_tail(std::size_t lines) const;

private:
  void note_ending(int status);

  pid_t pid_ = -1;
  std::string ending_;
  std::filesystem::path output_path_;
  std::filesystem::path log_path_;
};

// From /proc/<pid>/status, in bytes: VmRSS and VmHWM (its peak).
std::size_t resident_bytes(pid_t pid);
std::size_t peak_resident_bytes(pid_t pid);
// Starts the peak over from the current size; false when the kernel refuses.
bool reset_peak_resident(pid_t pid);
// User and system CPU time the process has used, from /proc/<pid>/stat.
double cpu_seconds(pid_t pid);
// Entries in /proc/<pid>/fd.
std::size_t open_descriptors(pid_t pid);
// The soft limit on open files from /proc/<pid>/limits, as written there.
std::string descriptor_limit(pid_t pid);

// Raises this process's soft limit on descriptors to the hard one and
// returns the soft limit it had.
rlim_t raise_own_descriptor_limit();

} // namespace bench
