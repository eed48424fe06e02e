#include "server/events/event_hub.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using mek::message_record;

// A stream that keeps the ids it would write, skipping what is not above the
// last one, as a real stream does.
class recording_stream : public mek::event_stream {
public:
  void push(std::shared_ptr<const std::string>, std::int64_t id) override {
    if (id > last_)
      written.push_back(last_ = id);
  }
  void start(std::string, std::int64_t last_id, bool) override { last_ = last_id; }
  void on_close(std::function<void()>) override {}
  void close() override {}

  std::vector<std::int64_t> written;

private:
  std::int64_t last_ = 0;
};

// The conversation between 1 and 2 as the database holds it, and a hub whose
// reads of it wait in a queue until the test runs them.
struct hub_fixture : ::testing::Test {
  std::vector<message_record> database;
  std::deque<std::function<void()>> queued;
  int reads = 0;
  bool database_down = false;
  mek::event_hub hub{10,
                     [this](const std::string&, const std::string&, std::int64_t after, std::size_t limit) {
                       ++reads;
                       if (database_down)
                         throw std::runtime_error("the database is down");
                       std::vector<message_record> found;
                       for (const auto& m : database)
                         if (m.id > after && found.size() < limit)
                           found.push_back(m);
                       return found;
                     },
                     [this](std::function<void()> task) { queued.push_back(std::move(task)); }};
  mek::page_grant grant{"1", "2", 1'000'000};

  message_record store() {
    database.push_back({static_cast<std::int64_t>(database.size()) + 1, "1", 0, "hi"});
    return database.back();
  }
  std::shared_ptr<recording_stream> open() {
    auto stream = std::make_shared<recording_stream>();
    hub.reserve("1");
    hub.add(grant, "page", stream, static_cast<std::int64_t>(database.size()));
    stream->start({}, static_cast<std::int64_t>(database.size()), false);
    return stream;
  }
  void run_queued() {
    while (!queued.empty()) {
      auto task = std::move(queued.front());
      queued.pop_front();
      task();
    }
  }
  static std::vector<std::int64_t> ids(std::int64_t from, std::int64_t to) {
    std::vector<std::int64_t> all;
    for (auto id = from; id <= to; ++id)
      all.push_back(id);
    return all;
  }
};

TEST_F(hub_fixture, MessagesStoredHereInOrderArePushedWithoutReadingTheDatabase) {
  store();
  auto stream = open();
  for (int i = 0; i < 3; ++i) {
    const auto m = store();
    hub.stored("2", "1", m, m.id - 1);
  }
  EXPECT_EQ(stream->written, ids(2, 4));
  EXPECT_EQ(reads, 0);
  EXPECT_TRUE(queued.empty());
}

TEST_F(hub_fixture, AMessageAfterAGapIsReadWithWhatCameBeforeIt) {
  auto stream = open();
  const auto first = store();  // stored by another instance, not heard of yet
  const auto second = store(); // stored here
  hub.stored("1", "2", second, first.id);
  EXPECT_TRUE(stream->written.empty());
  run_queued();
  EXPECT_EQ(stream->written, ids(1, 2));
}

TEST_F(hub_fixture, NewsFromAnotherInstanceWakesOneReadThatCatchesUpInBatches) {
  auto stream = open();
  for (int i = 0; i < 1200; ++i)
    store();
  hub.changed("2", "1", 1200);
  hub.changed("1", "2", 1200); // the same news twice: still one read on its way
  EXPECT_EQ(queued.size(), 1u);
  run_queued();
  EXPECT_EQ(stream->written, ids(1, 1200));
  hub.changed("1", "2", 1200); // old news: nothing to read
  hub.changed("1", "3", 5);    // no stream here for it: nothing to read
  EXPECT_TRUE(queued.empty());
}

TEST_F(hub_fixture, NewsDuringAReadIsReadAfterIt) {
  auto stream = open();
  store();
  hub.changed("1", "2", 1);
  const auto local = store();
  // Stored here while the read is on its way: the read's cursor may be
  // behind it, so it waits for the read rather than jumping ahead.
  hub.stored("1", "2", local, 1);
  run_queued();
  EXPECT_EQ(stream->written, ids(1, 2));
}

TEST_F(hub_fixture, AFailedReadIsTriedAgainAndLosesNothing) {
  auto stream = open();
  store();
  database_down = true;
  hub.changed("1", "2", 1);
  run_queued();
  EXPECT_TRUE(stream->written.empty());
  database_down = false;
  hub.retry_failed_reads();
  run_queued();
  EXPECT_EQ(stream->written, ids(1, 1));
  hub.retry_failed_reads(); // nothing failed since: no read
  EXPECT_TRUE(queued.empty());
}

TEST_F(hub_fixture, ResyncReadsEveryConversationWithStreams) {
  auto stream = open();
  store();
  store();
  hub.resync();
  run_queued();
  EXPECT_EQ(stream->written, ids(1, 2));
}

TEST_F(hub_fixture, AReadForAConversationWhoseStreamsAllLeftPushesNothing) {
  auto stream = open();
  store();
  hub.changed("1", "2", 1);
  hub.close_all();
  run_queued();
  EXPECT_TRUE(stream->written.empty());
}

} // namespace
