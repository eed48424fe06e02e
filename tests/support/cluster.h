#pragma once

#include <sys/types.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace mek::test {

struct cluster_options {
  int instances = 0;     // mek_server instances; 0: PostgreSQL alone
  bool balancer = false; // HAProxy in front of the instances
};

// A private PostgreSQL (and optionally mek_server instances and a balancer) on loopback,
// started by scripts/cluster in a scratch folder and stopped when this is destroyed.
// Create it on a thread that outlives it (a test's own thread does): the
// script is told to stop when that thread ends, so that a test program that
// dies leaves nothing running.
class cluster {
public:
  explicit cluster(cluster_options options = {}); // waits until ready; throws std::runtime_error (with the
                                                  // script's output) on failure
  ~cluster();
  cluster(const cluster&) = delete;
  cluster& operator=(const cluster&) = delete;

  std::string database_url() const; // postgresql://postgres@127.0.0.1:PORT/mek
  std::string new_database();       // creates an empty database of its own; its URL
  int instance_port(int n) const;   // 1-based
  int balancer_port() const;
  void kill_instance(int n); // SIGKILL; the cluster starts it again by itself
  void wait_instance(int n); // until instance n answers GET /healthz with 200
  void restart_database();   // PostgreSQL fast restart, while everything else runs
  // Instance n's mek_server process as its supervisor last wrote it; 0 when
  // not written yet.
  pid_t instance_pid(int n) const;
  // The script's folder: data, pid files and logs (instance-N.log,
  // haproxy.log, pg/postgres.log); removed with the cluster.
  std::filesystem::path folder() const { return folder_ / "cluster"; }

private:
  void stop();

  std::filesystem::path folder_;
  pid_t script_ = -1;
  int output_ = -1; // the script's stdout and stderr
  std::string database_url_;
  int database_port_ = 0;
  std::vector<int> instance_ports_;
  int balancer_port_ = 0;
  std::mutex databases_mutex_;
  int databases_ = 0;
};

// PostgreSQL alone, shared by a whole test program, started on first use.
cluster& shared_postgres();

} // namespace mek::test
