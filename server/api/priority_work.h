#pragma once

#include <boost/asio/thread_pool.hpp>

#include <deque>
#include <functional>
#include <mutex>

namespace mek {

// Runs tasks on a thread pool, each urgent one before every ordinary one
// still waiting, so that a queue of slow ordinary work cannot hold up the few
// tasks that must not wait behind it.
class priority_work {
public:
  explicit priority_work(boost::asio::thread_pool& pool) : pool_(pool) {}

  void post(bool urgent, std::function<void()> task);

private:
  void run_next();

  boost::asio::thread_pool& pool_;
  std::mutex mutex_;
  std::deque<std::function<void()>> urgent_;
  std::deque<std::function<void()>> ordinary_;
};

} // namespace mek
