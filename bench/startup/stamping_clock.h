#pragma once

#include "client/clock.h"

#include <cstdint>

// The client's clock, noting when any of its timers last ticked. In the
// figures only one timer runs at a time, a window's answer poll, so the last
// tick before the window reacts is the one that found the answer.
class stamping_clock : public client::clock {
public:
  explicit stamping_clock(client::clock& clock) : clock_(clock) {}

  time_point now() const override { return clock_.now(); }
  std::unique_ptr<client::timer> make_timer(std::chrono::milliseconds interval,
                                            std::function<void()> tick) override;

  // Microseconds of the real-time clock at the last tick, 0 before any.
  std::int64_t last_tick_us() const { return last_tick_us_; }

private:
  client::clock& clock_;
  std::int64_t last_tick_us_ = 0;
};
