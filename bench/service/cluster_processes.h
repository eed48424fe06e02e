#pragma once

// The processes of a cluster started by scripts/cluster, found from /proc
// and the files the script leaves in its folder, and the CPU they use.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace bench {

// CPU seconds used so far by each part of a cluster and by this program.
struct cpu_sample {
  std::chrono::steady_clock::time_point at;
  double postgres = 0;
  std::vector<double> instances; // by instance
  double balancer = 0;
  double bench = 0;
  // The whole machine, from /proc/stat: every core's busy and disk-waiting
  // time.
  double machine_busy = 0;
  double machine_io_wait = 0;
};

// Each part's share of the whole machine (every core) between two samples,
// in percent.
struct cpu_share {
  double seconds = 0;
  double postgres = 0;
  std::vector<double> instances;
  double balancer = 0;
  double bench = 0;
  double machine_busy = 0;
  double machine_io_wait = 0;
  // CPU seconds, for costs per message.
  double postgres_cpu = 0;
  double instances_cpu = 0;
  double balancer_cpu = 0;
};

class cluster_processes {
public:
  // Reads the pids of a scripts/cluster run from its folder. Throws
  // std::runtime_error when one is missing.
  cluster_processes(const std::filesystem::path& folder, int instances);

  cpu_sample sample() const;
  static cpu_share share(const cpu_sample& from, const cpu_sample& to);
  const std::filesystem::path& folder() const { return folder_; }
  // "postgres 1234, instances 1240 1244, haproxy 1250"
  std::string description() const;

private:
  std::filesystem::path folder_;
  pid_t postmaster_ = -1;
  std::vector<pid_t> instances_;
  pid_t balancer_ = -1;
};

} // namespace bench
