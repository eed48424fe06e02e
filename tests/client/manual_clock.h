#pragma once

#include "client/clock.h"

#include <chrono>
#include <vector>

// A clock that stands still until the test moves it on. Its timers tick as
// the time passes them, so a test goes through seconds of waiting in no
// time at all. It outlives the timers it makes.
class manual_clock : public client::clock {
public:
  manual_clock() = default;
  manual_clock(const manual_clock&) = delete;
  manual_clock& operator=(const manual_clock&) = delete;

  time_point now() const override { return now_; }
  std::unique_ptr<client::timer> make_timer(std::chrono::milliseconds interval,
                                            std::function<void()> tick) override;

  // Moves the time on by `step`, ticking each running timer whenever it
  // falls due on the way, in the order they fall due.
  void advance(std::chrono::nanoseconds step);
  // How many of its timers are running.
  int running_timers() const;

private:
  class manual_timer;

  time_point now_{};
  std::vector<manual_timer*> timers_;
};
