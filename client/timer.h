#pragma once

namespace client {

// A repeating timer made by a clock (clock.h). It starts stopped.
class timer {
public:
  virtual ~timer() = default;
  // Starts the timer, or restarts its interval when it is running.
  virtual void start() = 0;
  virtual void stop() = 0;
};

} // namespace client
