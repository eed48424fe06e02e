#pragma once

#include "client/timer.h"

#include <chrono>
#include <functional>
#include <memory>

namespace client {

// The time the flows measure their waits by, and the timers of the windows:
// in the program the steady clock and the window system's timers, in a test
// a clock that the test moves on.
class clock {
public:
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~clock() = default;
  virtual time_point now() const = 0;
  // A stopped timer that, while it runs, calls `tick` every `interval`.
  virtual std::unique_ptr<timer> make_timer(std::chrono::milliseconds interval,
                                            std::function<void()> tick) = 0;
};

} // namespace client
