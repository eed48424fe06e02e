/*
 * Wraps each timer's tick so the real-time clock is noted just before the wrapped tick runs, for
 * last_tick_us to report.
 */
#include "bench/startup/stamping_clock.h"

#include "bench/startup/process_figures.h"

std::unique_ptr<client::timer> stamping_clock::make_timer(std::chrono::milliseconds interval,
                                                          std::function<void()> tick) {
  return clock_.make_timer(interval, [this, tick = std::move(tick)] {
    last_tick_us_ = process_figures::realtime_us();
    tick();
  });
}
