/*
 * Shared helpers for the benchmark phases: millisecond clock arithmetic, nearest-rank percentiles,
 * printf-style formatting into strings, lines printed and flushed at once, a per-kind failure
 * count and the table of goals. The coroutine helpers assume one io_context thread. wait_group
 * counts the coroutines it spawns and, when the last one ends, cancels a timer parked at the far
 * future; that cancellation is what wakes wait(). watchdog arms a timer once at construction, and
 * its destructor cancels it.
 */
#include "bench/service/bench_support.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <exception>

namespace bench {

double ms_between(clock_type::time_point from, clock_type::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

double ms_since(clock_type::time_point from) {
  return ms_between(from, clock_type::now());
}

double seconds_since(clock_type::time_point from) {
  return ms_since(from) / 1000;
}

// Sorts a copy and picks by nearest rank; an empty set gives the all-zero distribution.
distribution distribution_of(std::vector<double> values) {
  if (values.empty())
    return {};
  std::sort(values.begin(), values.end());
  const auto rank = [&](double p) {
    // Rank index is ceil(p·n), clamped to 1..n and made zero-based. With 200 values p99 is
    // ceil(198) = 198, so values[197]; with one value p50 is ceil(0.5) = 1, so values[0].
    const auto index = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size())));
    return values[std::clamp<std::size_t>(index, 1, values.size()) - 1];
  };
  return {values.size(), rank(0.50), rank(0.99), values.back()};
}

std::string format(const char* pattern, ...) {
  char text[1024];
  va_list arguments;
  va_start(arguments, pattern);
  // vsnprintf stops at the buffer's end and still writes the terminator, so text longer than 1023
  // characters is cut off, not overflowed.
  std::vsnprintf(text, sizeof text, pattern, arguments);
  va_end(arguments);
  return text;
}

std::string mib(std::size_t bytes) {
  // 1 << 20 is the number of bytes in a MiB.
  return format("%.1f MiB", static_cast<double>(bytes) / (1 << 20));
}

std::string kib(double bytes) {
  return format("%.2f KiB", bytes / 1024);
}

void say(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void tally::add(const std::string& kind, std::size_t times) {
  counts_[kind] += times;
}

std::size_t tally::total() const {
  std::size_t sum = 0;
  for (const auto& [kind, count] : counts_)
    sum += count;
  return sum;
}

std::string tally::text() const {
  std::string text;
  // counts_ is an ordered map, so kinds appear alphabetically: {"HTTP 429": 3, "reset": 1} gives
  // "HTTP 429 x3, reset x1"; an empty tally reads "none".
  for (const auto& [kind, count] : counts_)
    text += (text.empty() ? "" : ", ") + kind + " x" + std::to_string(count);
  return text.empty() ? "none" : text;
}

void goal_board::add(const std::string& goal, const std::string& figure, bool met) {
  rows_.push_back({goal, figure, met});
  say(format("   goal: %-44s figure: %-28s %s", goal.c_str(), figure.c_str(), met ? "met" : "not met"));
}

void goal_board::print_summary() const {
  say("\nGoals");
  // Columns as wide as their longest entry, so that the verdicts line up.
  int goal_width = 0;
  int figure_width = 0;
  for (const auto& r : rows_) {
    goal_width = std::max(goal_width, static_cast<int>(r.goal.size()));
    figure_width = std::max(figure_width, static_cast<int>(r.figure.size()));
  }
  for (const auto& r : rows_)
    say(format("  %-*s %-*s %s", goal_width, r.goal.c_str(), figure_width, r.figure.c_str(),
               r.met ? "met" : "not met"));
  const auto met = std::count_if(rows_.begin(), rows_.end(), [](const row& r) { return r.met; });
  say(format("  %ld of %zu goals met", static_cast<long>(met), rows_.size()));
}

wait_group::wait_group(const asio::any_io_executor& executor) : executor_(executor), done_(executor) {}

void wait_group::spawn(task<void> work) {
  // Counted before co_spawn, so pending_ covers the work for as long as it may still run.
  ++pending_;
  asio::co_spawn(executor_, std::move(work), [this](std::exception_ptr error) {
    // A std::exception thrown by the work is recorded by its message rather than ending the run.
    if (error) {
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        errors_.add(e.what());
      }
    }
    // Cancelling the timer completes the wait() parked on it; if nobody is waiting, pending_ is
    // already 0 and wait() returns without waiting.
    if (--pending_ == 0)
      done_.cancel();
  });
}

task<void> wait_group::wait() {
  while (pending_ > 0) {
    // Cancellation is redirected into an error code instead of thrown, and the loop rechecks
    // pending_ after each wake-up.
    done_.expires_at(clock_type::time_point::max());
    boost::system::error_code cancelled;
    co_await done_.async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
  }
}

watchdog::watchdog(const asio::any_io_executor& executor, clock_type::duration after,
                   std::function<void()> expire)
    : timer_(executor, after) {
  // The handler captures only expire, not this, so it can still run after the watchdog is
  // destroyed; it calls expire only when the timer actually ran out.
  timer_.async_wait([expire = std::move(expire)](boost::system::error_code error) {
    if (!error)
      expire();
  });
}

watchdog::~watchdog() {
  // A cancelled wait completes with an error, so expire is not called.
  timer_.cancel();
}

task<void> pause(clock_type::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

} // namespace bench
