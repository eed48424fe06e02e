#include "server/api/priority_work.h"

#include <boost/asio/post.hpp>

namespace mek {

void priority_work::post(bool urgent, std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    (urgent ? urgent_ : ordinary_).push_back(std::move(task));
  }
  // One run per task posted: whichever task is first when a thread is free
  // runs then.
  boost::asio::post(pool_, [this] { run_next(); });
}

void priority_work::run_next() {
  std::function<void()> task;
  {
    std::lock_guard lock(mutex_);
    auto& queue = urgent_.empty() ? ordinary_ : urgent_;
    task = std::move(queue.front());
    queue.pop_front();
  }
  task();
}

} // namespace mek
