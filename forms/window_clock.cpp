/*
 * Implements the client clock with std::chrono::steady_clock and hands out timers backed by a
 * QTimer whose timeout calls the given tick. Once started, each timer repeats at its interval
 * until it is stopped.
 */
#include "forms/window_clock.h"

#include <QTimer>

namespace {

class window_timer : public client::timer {
public:
  window_timer(std::chrono::milliseconds interval, std::function<void()> tick) {
    timer_.setInterval(interval);
    QObject::connect(&timer_, &QTimer::timeout, std::move(tick));
  }
  void start() override { timer_.start(); }
  void stop() override { timer_.stop(); }

private:
  QTimer timer_;
};

} // namespace

client::clock::time_point window_clock::now() const {
  return std::chrono::steady_clock::now();
}

std::unique_ptr<client::timer> window_clock::make_timer(std::chrono::milliseconds interval,
                                                        std::function<void()> tick) {
  return std::make_unique<window_timer>(interval, std::move(tick));
}
