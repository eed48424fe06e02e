/*
 * Each timer adds itself to its clock's list when made and removes itself when destroyed.
 * advance() moves the simulated time from one due timer to the next, calling each tick in the
 * order the ticks fall due.
 */
#include "tests/client/manual_clock.h"

#include <algorithm>

class manual_clock::manual_timer : public client::timer {
public:
  manual_timer(manual_clock& clock, std::chrono::milliseconds interval, std::function<void()> tick)
      : clock_(&clock), interval_(interval), tick_(std::move(tick)) {
    clock_->timers_.push_back(this);
  }
  // Taking the timer out of the list keeps advance() from reaching a destroyed timer; the clock
  // must still be alive here.
  ~manual_timer() override { std::erase(clock_->timers_, this); }
  void start() override {
    running_ = true;
    due_ = clock_->now_ + interval_;
  }
  void stop() override { running_ = false; }

  bool running_ = false;
  time_point due_{};
  manual_clock* clock_;
  std::chrono::milliseconds interval_;
  std::function<void()> tick_;
};

std::unique_ptr<client::timer> manual_clock::make_timer(std::chrono::milliseconds interval,
                                                        std::function<void()> tick) {
  return std::make_unique<manual_timer>(*this, interval, std::move(tick));
}

void manual_clock::advance(std::chrono::nanoseconds step) {
  const time_point end = now_ + step;
  for (;;) {
    manual_timer* next = nullptr;
    for (manual_timer* t : timers_)
      if (t->running_ && t->due_ <= end && (!next || t->due_ < next->due_))
        next = t;
    if (!next)
      break;
    // Time is set to the due point before the tick, so a tick that calls now() sees that moment.
    // Rescheduling first lets the tick stop or restart the timer. A 50 ms timer advanced by 120 ms
    // ticks at 50 and 100.
    now_ = next->due_;
    next->due_ = now_ + next->interval_;
    next->tick_();
  }
  now_ = end;
}

int manual_clock::running_timers() const {
  return int(
      std::count_if(timers_.begin(), timers_.end(), [](const manual_timer* t) { return t->running_; }));
}
