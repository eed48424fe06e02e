#pragma once

#include "client/clock.h"

// The client's clock in the program: the steady clock, and timers of the
// window system that tick on the window thread.
class window_clock : public client::clock {
public:
  time_point now() const override;
  std::unique_ptr<client::timer> make_timer(std::chrono::milliseconds interval,
                                            std::function<void()> tick) override;
};
