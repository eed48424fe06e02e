#include "bench/startup/process_figures.h"

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#ifdef _WIN32
#include <windows.h>
// psapi.h needs windows.h first.
#include <psapi.h>
#else
#include <unistd.h>
#endif

namespace process_figures {
namespace {

#ifdef _WIN32

// A FILETIME (100 ns since 1601) as microseconds since the Unix epoch.
std::int64_t unix_us(const FILETIME& time) {
  const auto ticks = (std::int64_t(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  return ticks / 10 - 11'644'473'600'000'000;
}

} // namespace

std::int64_t realtime_us() {
  FILETIME now;
  GetSystemTimePreciseAsFileTime(&now);
  return unix_us(now);
}

double ms_since_start() {
  if (const char* launch = std::getenv("MEK_BENCH_LAUNCH_US"); launch && *launch)
    return double(realtime_us() - std::strtoll(launch, nullptr, 10)) / 1000.0;
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user))
    fail("cannot read the process start time");
  return double(realtime_us() - unix_us(created)) / 1000.0;
}

// Windows tells the peak working set; it has no proportional set size.
memory read_memory() {
  PROCESS_MEMORY_COUNTERS counters{};
  if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters))
    return {};
  return {long(counters.PeakWorkingSetSize / 1024), -1};
}

#else

std::int64_t clock_us(clockid_t clock) {
  timespec now{};
  ::clock_gettime(clock, &now);
  return std::int64_t(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000;
}

// The 22nd field of /proc/self/stat, counted after the command name, which
// may itself hold blanks and parentheses.
std::optional<long long> start_ticks() {
  std::ifstream in("/proc/self/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos)
    return std::nullopt;
  std::istringstream fields(stat.substr(name_end + 1));
  std::string field;
  for (int i = 3; i < 22 && fields >> field; ++i) {
  }
  long long ticks = 0;
  if (!(fields >> ticks))
    return std::nullopt;
  return ticks;
}

// The value in kB of a "Key:   value kB" line of a /proc status file.
long field_kb(const char* file, std::string_view key) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':')
      return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
  return -1;
}

} // namespace

std::int64_t realtime_us() {
  return clock_us(CLOCK_REALTIME);
}

double ms_since_start() {
  if (const char* launch = std::getenv("MEK_BENCH_LAUNCH_US"); launch && *launch)
    return double(realtime_us() - std::strtoll(launch, nullptr, 10)) / 1000.0;
  const auto ticks = start_ticks();
  if (!ticks)
    fail("cannot read the process start time from /proc/self/stat");
  const double start_us = double(*ticks) * 1e6 / double(::sysconf(_SC_CLK_TCK));
  return (double(clock_us(CLOCK_BOOTTIME)) - start_us) / 1000.0;
}

memory read_memory() {
  return {field_kb("/proc/self/status", "VmHWM"), field_kb("/proc/self/smaps_rollup", "Pss")};
}

#endif

std::optional<std::int64_t> read_stamp(const std::filesystem::path& file) {
  std::ifstream in(file);
  long long us = 0;
  if (!(in >> us))
    return std::nullopt;
  return us;
}

void print_time(std::string_view name, double ms) {
  std::printf("%.*s ms=%.1f\n", int(name.size()), name.data(), ms);
  std::fflush(stdout);
}

void print_time_and_memory(std::string_view name, double ms) {
  const memory used = read_memory();
  std::printf("%.*s ms=%.1f hwm_kb=%ld pss_kb=%ld\n", int(name.size()), name.data(), ms, used.peak_kb,
              used.pss_kb);
  std::fflush(stdout);
}

void fail(std::string_view what, int code) {
  std::fprintf(stderr, "%.*s\n", int(what.size()), what.data());
  std::fflush(stdout);
  std::_Exit(code);
}

void give_up_after(std::chrono::seconds limit) {
  QTimer::singleShot(limit, qApp, [] { fail("no figure in time: giving up", 3); });
}

} // namespace process_figures
