#pragma once

#include "client/clock.h"
#include "client/companion_exchange.h"

#include <chrono>
#include <string>

namespace client {

// A wait for a companion's fresh answer that gives up after its patience, so
// that a companion that never answers holds up nothing for long.
class answer_wait {
public:
  static constexpr std::chrono::milliseconds patience{5000};

  enum class outcome { waiting, answered, timed_out };
  struct result {
    outcome state;
    std::string line; // the answer's first line, when answered
  };

  answer_wait(companion_exchange& exchange, const clock& clock, answer which);

  // Sets the old answer aside; the wait runs for `patience` from now.
  void start();
  // Looks for the answer once.
  result check();

private:
  companion_exchange& exchange_;
  const clock& clock_;
  answer which_;
  clock::time_point deadline_{};
};

} // namespace client
