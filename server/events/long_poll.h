#pragma once

#include "server/events/event_stream.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace mek {

// A request that waits for the next message of a conversation: it joins the
// conversation's streams in the event hub like an event stream, and fires,
// once, at the first message after the one it asked from, when the hub closes
// it, or when its time is up, but not before it is armed: whoever registers
// it arms it once the registration is complete. Firing only calls `fire`,
// which must not block: the hub may be holding its lock.
class long_poll final : public event_stream {
public:
  long_poll(std::int64_t after, std::function<void()> fire) : after_(after), fire_(std::move(fire)) {}

  void push(std::shared_ptr<const std::string>, std::int64_t id) override {
    if (id > after_)
      fire();
  }
  void start(std::string, std::int64_t, bool) override {}
  void on_close(std::function<void()>) override {}
  void close() override { fire(); }

  void fire() {
    std::lock_guard lock(mutex_);
    if (fired_)
      return;
    fired_ = true;
    if (armed_)
      fire_();
  }
  void arm() {
    std::lock_guard lock(mutex_);
    armed_ = true;
    if (fired_)
      fire_();
  }

private:
  const std::int64_t after_;
  const std::function<void()> fire_;
  std::mutex mutex_;
  bool fired_ = false;
  bool armed_ = false;
};

// When waiting requests' time is up: one timer for all of them, set for the
// earliest, so that a waiting request costs no thread and no timer of its own.
class long_poll_deadlines {
public:
  using clock = std::chrono::steady_clock;
  explicit long_poll_deadlines(boost::asio::any_io_executor executor);
  ~long_poll_deadlines();

  // Fires `poll` at `deadline` unless it has fired (or gone) before.
  void add(std::weak_ptr<long_poll> poll, clock::time_point deadline);
  // Cancels the timer; what still waits is not fired.
  void stop();

private:
  void arm_locked();
  void expire();

  std::mutex mutex_;
  boost::asio::steady_timer timer_;
  std::multimap<clock::time_point, std::weak_ptr<long_poll>> waiting_;
  clock::time_point armed_for_ = clock::time_point::max();
  bool stopped_ = false;
};

} // namespace mek
