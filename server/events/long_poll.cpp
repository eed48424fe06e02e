/*
 * Fires waiting long polls at their deadlines using one steady_timer, set for the earliest entry
 * of a multimap ordered by deadline. add inserts a weak pointer and re-arms only for an earlier
 * deadline. expire collects what is due, re-arms and fires outside the lock. stop clears
 * everything and cancels the timer.
 */
#include "server/events/long_poll.h"

#include <vector>

namespace mek {

long_poll_deadlines::long_poll_deadlines(boost::asio::any_io_executor executor)
    : timer_(std::move(executor)) {}

long_poll_deadlines::~long_poll_deadlines() {
  stop();
}

void long_poll_deadlines::add(std::weak_ptr<long_poll> poll, clock::time_point deadline) {
  std::lock_guard lock(mutex_);
  if (stopped_)
    return;
  waiting_.emplace(deadline, std::move(poll));
  // armed_for_ is max when nothing waits, so the first add always arms.
  if (deadline < armed_for_)
    arm_locked();
}

void long_poll_deadlines::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  waiting_.clear();
  timer_.cancel();
}

// Sets the timer for the earliest deadline; a wait cancelled by this returns
// with an error and does nothing.
void long_poll_deadlines::arm_locked() {
  if (waiting_.empty()) {
    armed_for_ = clock::time_point::max();
    return;
  }
  armed_for_ = waiting_.begin()->first;
  timer_.expires_at(armed_for_);
  timer_.async_wait([this](boost::system::error_code ec) {
    if (!ec)
      expire();
  });
}

void long_poll_deadlines::expire() {
  std::vector<std::shared_ptr<long_poll>> due;
  {
    std::lock_guard lock(mutex_);
    if (stopped_)
      return;
    const auto now = clock::now();
    // upper_bound takes every deadline at or before now; polls already destroyed are skipped.
    auto end = waiting_.upper_bound(now);
    for (auto it = waiting_.begin(); it != end; ++it)
      if (auto poll = it->second.lock())
        due.push_back(std::move(poll));
    waiting_.erase(waiting_.begin(), end);
    arm_locked();
  }
  for (const auto& poll : due)
    poll->fire();
}

} // namespace mek
