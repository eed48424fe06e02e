#include "client/send_queue.h"

#include "client/answer_wait.h"
#include "tests/client/manual_clock.h"
#include "tests/client/scripted_exchange.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using client::send_queue;
using exchange::companion;

namespace {

// Ids that a test can name: id1, id2, ...
std::function<std::string()> counted_ids() {
  return [n = 0]() mutable { return "id" + std::to_string(++n); };
}

using strings = std::vector<std::string>;

} // namespace

// Only send.exe's receipt for the message under way settles it; any other
// line leaves the next message waiting until the patience of an answer runs
// out. A message send.exe could not keep comes back with those behind it.
TEST(send_queue, the_next_message_waits_for_the_receipt_of_the_one_before) {
  struct {
    const char* name;
    std::optional<std::string> receipt;
    bool settles_at_once;
    strings returned;
  } cases[] = {
      {"kept", "id1", true, {}},
      {"not kept", "id1 failed", true, {"一", "二"}},
      {"an earlier request's", "id0", false, {}},
      {"an earlier request's failure", "id0 failed", false, {}},
      {"none", std::nullopt, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scripted_exchange exchange;
    manual_clock clock;
    send_queue queue(exchange, clock, counted_ids());
    EXPECT_EQ(queue.send("一"), send_queue::taken::handed_over);
    EXPECT_EQ(queue.send("二"), send_queue::taken::waiting);
    EXPECT_EQ(exchange::read_send_request(exchange.folder()).text, "一");
    if (c.receipt)
      scripted_exchange::answer(exchange.folder().send_receipt(), *c.receipt);

    if (!c.settles_at_once) {
      clock.advance(client::answer_wait::patience - 1ms);
      EXPECT_FALSE(queue.check().settled);
      clock.advance(1ms);
    }
    const auto progress = queue.check();
    EXPECT_TRUE(progress.settled);
    EXPECT_EQ(progress.returned, c.returned);
    const bool next_went = c.returned.empty();
    EXPECT_EQ(queue.sending(), next_went);
    EXPECT_EQ(exchange.starts(companion::send), next_went ? 2 : 1);
    if (next_went) {
      const auto written = exchange::read_send_request(exchange.folder());
      EXPECT_EQ(written.id, "id2");
      EXPECT_EQ(written.text, "二");
    }
  }
}

// The next message cannot be written: it and those behind it come back, and
// nothing is started for them.
TEST(send_queue, messages_that_cannot_be_written_come_back) {
  scripted_exchange exchange;
  manual_clock clock;
  send_queue queue(exchange, clock, counted_ids());
  queue.send("一");
  queue.send("二");
  queue.send("三");
  exchange.fail_writes();
  EXPECT_EQ(queue.send("四"), send_queue::taken::waiting);
  scripted_exchange::answer(exchange.folder().send_receipt(), "id1");
  const auto progress = queue.check();
  EXPECT_TRUE(progress.settled);
  EXPECT_EQ(progress.returned, (strings{"二", "三", "四"}));
  EXPECT_FALSE(queue.sending());
  EXPECT_EQ(exchange.starts(companion::send), 1);
  EXPECT_EQ(queue.send("五"), send_queue::taken::not_written);
  EXPECT_FALSE(queue.sending());
}
