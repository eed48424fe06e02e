#pragma once

// What all of the service benchmark shares: the clock, coroutine
// helpers on one io_context thread, figures and the table of goals.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace bench {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using clock_type = std::chrono::steady_clock;
template <class T = void> using task = asio::awaitable<T>;

double ms_between(clock_type::time_point from, clock_type::time_point to);
double ms_since(clock_type::time_point from);
double seconds_since(clock_type::time_point from);

// Nearest-rank percentiles of a set of latencies in milliseconds.
struct distribution {
  std::size_t count = 0;
  double p50 = 0;
  double p99 = 0;
  double max = 0;
};
distribution distribution_of(std::vector<double> values);

std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
std::string mib(std::size_t bytes);
std::string kib(double bytes);

// Prints a line at once: the run is long and is often watched.
void say(const std::string& line);

// How often each kind of failure happened, e.g. "HTTP 429 x3, Connection reset x1".
class tally {
public:
  void add(const std::string& kind, std::size_t times = 1);
  std::size_t total() const;
  std::string text() const;
  const std::map<std::string, std::size_t>& counts() const { return counts_; }

private:
  std::map<std::string, std::size_t> counts_;
};

// The goals, each printed beside its figure as it is measured and again in
// the closing summary.
class goal_board {
public:
  void add(const std::string& goal, const std::string& figure, bool met);
  void print_summary() const;

private:
  struct row {
    std::string goal;
    std::string figure;
    bool met;
  };
  std::vector<row> rows_;
};

// Starts coroutines and lets one wait until all of them have finished.
// Everything runs on one thread, so plain counters are enough.
class wait_group {
public:
  explicit wait_group(const asio::any_io_executor& executor);
  void spawn(task<void> work);
  task<void> wait();
  const tally& errors() const { return errors_; }

private:
  asio::any_io_executor executor_;
  asio::steady_timer done_;
  std::size_t pending_ = 0;
  tally errors_;
};

// Calls `expire` once `after` has passed, unless destroyed first: bounds a
// phase whose peer might never answer.
class watchdog {
public:
  watchdog(const asio::any_io_executor& executor, clock_type::duration after, std::function<void()> expire);
  ~watchdog();
  watchdog(const watchdog&) = delete;
  watchdog& operator=(const watchdog&) = delete;

private:
  asio::steady_timer timer_;
};

task<void> pause(clock_type::duration duration);

} // namespace bench
