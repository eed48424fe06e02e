#include "server/api/priority_work.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <future>
#include <string>

namespace {

// With the pool's one thread busy, tasks queue; once it is free the urgent
// ones run first, each kind in the order it came.
TEST(PriorityWork, UrgentTasksOvertakeWaitingOrdinaryOnes) {
  boost::asio::thread_pool pool(1);
  mek::priority_work work(pool);
  std::promise<void> release;
  std::promise<void> busy;
  boost::asio::post(pool, [&] {
    busy.set_value();
    release.get_future().wait();
  });
  busy.get_future().wait();

  std::string order;
  for (const auto& [urgent, name] : {std::pair{false, 'a'}, {true, 'B'}, {false, 'c'}, {true, 'D'}})
    work.post(urgent, [&order, name = name] { order += name; });
  release.set_value();
  pool.join();
  EXPECT_EQ(order, "BDac");
}

} // namespace
