#include "bench/service/cluster_processes.h"

#include <unistd.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace bench {

namespace {

std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct process_stat {
  bool found = false;
  pid_t parent = -1;
  std::string name;
  double own = 0;    // user and system CPU seconds of the process
  double reaped = 0; // and of its children that have ended and been waited for
};

process_stat stat_of(pid_t pid) {
  process_stat s;
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  // The name is in parentheses and may hold spaces; the fields after it
  // start with the state, the parent, ... and have utime, stime, cutime
  // and cstime as their 12th to 15th.
  const auto name_begin = stat.find('(');
  const auto name_end = stat.rfind(')');
  if (name_begin == std::string::npos || name_end == std::string::npos || name_end < name_begin)
    return s;
  s.name = stat.substr(name_begin + 1, name_end - name_begin - 1);
  std::istringstream fields(stat.substr(name_end + 1));
  std::string field;
  static const double ticks_per_second = static_cast<double>(sysconf(_SC_CLK_TCK));
  for (int i = 1; i <= 15 && fields >> field; ++i) {
    if (i == 2)
      s.parent = static_cast<pid_t>(std::stol(field));
    else if (i == 12 || i == 13)
      s.own += std::stod(field) / ticks_per_second;
    else if (i == 14 || i == 15)
      s.reaped += std::stod(field) / ticks_per_second;
  }
  s.found = true;
  return s;
}

// Every process now running with its stat.
std::vector<std::pair<pid_t, process_stat>> all_processes() {
  std::vector<std::pair<pid_t, process_stat>> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    pid_t pid = 0;
    const auto [end, failed] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (failed != std::errc() || end != name.data() + name.size())
      continue;
    if (auto s = stat_of(pid); s.found)
      found.emplace_back(pid, std::move(s));
  }
  return found;
}

pid_t pid_in_file(const std::filesystem::path& file) {
  std::istringstream in(read_text(file));
  long pid = -1;
  in >> pid;
  if (pid <= 0)
    throw std::runtime_error("no pid in " + file.string());
  return static_cast<pid_t>(pid);
}

// The first line of /proc/stat: "cpu user nice system idle iowait irq
// softirq steal ...", in ticks summed over the cores.
void machine_times(double& busy, double& io_wait) {
  std::istringstream line(read_text("/proc/stat"));
  std::string name;
  double ticks[8] = {};
  line >> name;
  for (double& t : ticks)
    line >> t;
  const double ticks_per_second = static_cast<double>(sysconf(_SC_CLK_TCK));
  busy = (ticks[0] + ticks[1] + ticks[2] + ticks[5] + ticks[6] + ticks[7]) / ticks_per_second;
  io_wait = ticks[4] / ticks_per_second;
}

} // namespace

cluster_processes::cluster_processes(const std::filesystem::path& folder, int instances) : folder_(folder) {
  for (int i = 1; i <= instances; ++i)
    instances_.push_back(pid_in_file(folder_ / ("instance-" + std::to_string(i) + ".pid")));
  postmaster_ = pid_in_file(folder_ / "pg" / "data" / "postmaster.pid");
  if (std::filesystem::exists(folder_ / "haproxy.pid"))
    balancer_ = pid_in_file(folder_ / "haproxy.pid");
}

cpu_sample cluster_processes::sample() const {
  cpu_sample sample;
  sample.at = std::chrono::steady_clock::now();
  // PostgreSQL: the postmaster, what its ended children used, and each
  // child now running. A child that ends between two samples moves from the
  // last sum to the second, so nothing is lost or counted twice.
  const auto postmaster = stat_of(postmaster_);
  sample.postgres = postmaster.own + postmaster.reaped;
  for (const auto& [pid, s] : all_processes())
    if (s.parent == postmaster_)
      sample.postgres += s.own;
  for (const pid_t pid : instances_)
    sample.instances.push_back(stat_of(pid).own);
  if (balancer_ > 0)
    sample.balancer = stat_of(balancer_).own;
  sample.bench = stat_of(getpid()).own;
  machine_times(sample.machine_busy, sample.machine_io_wait);
  return sample;
}

cpu_share cluster_processes::share(const cpu_sample& from, const cpu_sample& to) {
  cpu_share share;
  share.seconds = std::chrono::duration<double>(to.at - from.at).count();
  const double machine = share.seconds * std::max(1u, std::thread::hardware_concurrency()) / 100;
  if (machine <= 0)
    return share;
  share.postgres_cpu = to.postgres - from.postgres;
  share.postgres = share.postgres_cpu / machine;
  for (std::size_t i = 0; i < to.instances.size() && i < from.instances.size(); ++i) {
    const double used = to.instances[i] - from.instances[i];
    share.instances_cpu += used;
    share.instances.push_back(used / machine);
  }
  share.balancer_cpu = to.balancer - from.balancer;
  share.balancer = share.balancer_cpu / machine;
  share.bench = (to.bench - from.bench) / machine;
  share.machine_busy = (to.machine_busy - from.machine_busy) / machine;
  share.machine_io_wait = (to.machine_io_wait - from.machine_io_wait) / machine;
  return share;
}

std::string cluster_processes::description() const {
  std::string text = "postgres " + std::to_string(postmaster_) + ", instances";
  for (const pid_t pid : instances_)
    text += " " + std::to_string(pid);
  if (balancer_ > 0)
    text += ", haproxy " + std::to_string(balancer_);
  return text;
}

} // namespace bench
