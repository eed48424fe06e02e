// Two mek_server instances behind HAProxy while something breaks: 64 senders
// through the balancer, each resending a message with the same id until it
// is acknowledged, and two event-stream readers per conversation that come
// back after a cut. Whatever broke, every message ends up stored once, in
// its sender's order, under the id it was acknowledged with, and every
// reader sees each id of its conversation once, in order.
#include "server/storage/open_storage.h"
#include "tests/cluster/cluster_clients.h"
#include "tests/support/cluster.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

namespace {

constexpr int sender_count = 64;
constexpr int messages_each = 40;
constexpr int planned = sender_count * messages_each;
// Safety nets for a run that hangs, far beyond what a healthy run takes.
constexpr auto run_deadline = 150s;
constexpr auto catch_up_deadline = 60s;

// Sender i and sender i^1 write to each other: each conversation has two
// senders whose messages share one sequence of ids.
struct sender {
  std::string account;
  std::string peer;
  std::string token;
  std::vector<mek::test::sent_message> sent;
};

class faults : public ::testing::Test {
protected:
  void SetUp() override {
    std::vector<std::string> numbers;
    for (int i = 0; i < sender_count; ++i)
      numbers.push_back(std::to_string(30000 + i));
    mek::test::add_accounts(cluster.database_url(), numbers);
    const int port = cluster.balancer_port();
    for (int i = 0; i < sender_count; ++i) {
      sender s{numbers[i], numbers[i ^ 1], mek::test::login(port, numbers[i]), {}};
      ASSERT_FALSE(s.token.empty());
      const std::string page = mek::test::open_page(port, s.token, s.peer);
      ASSERT_FALSE(page.empty());
      readers.push_back(std::make_unique<mek::test::event_reader>(port, page + "/events"));
      senders.push_back(std::move(s));
    }
    for (auto& r : readers)
      ASSERT_TRUE(r->wait_opened(1, 30s));
  }

  // Runs every sender to its last message while `fault` runs on this thread,
  // timed by `acknowledged`.
  void send_all(const std::function<void()>& fault) {
    const auto started = clock_type::now();
    deadline = started + run_deadline;
    {
      std::vector<std::jthread> threads;
      for (auto& s : senders)
        threads.emplace_back([this, &s] {
          auto client = mek::test::client(cluster.balancer_port());
          for (int i = 0; i < messages_each; ++i) {
            s.sent.push_back({mek::test::new_client_id(), s.account + " #" + std::to_string(i), 0});
            if (!mek::test::send_until_acknowledged(client, s.token, s.peer, s.sent.back(), deadline, tally))
              return;
            acknowledged.add();
          }
        });
      fault();
    }
    elapsed = clock_type::now() - started;
  }

  // Reads each conversation from the database and from its readers; every
  // problem found, and the logs kept when there is one.
  void check_everything(const std::string& what) {
    std::vector<std::string> problems;
    {
      std::lock_guard lock(tally.mutex);
      problems = tally.unexpected;
    }
    const auto checks_started = clock_type::now();
    auto store = mek::open_storage(cluster.database_url());
    for (int i = 0; i < sender_count; i += 2)
      check_conversation(*store, i, problems);
    const auto checked = clock_type::now() - checks_started;
    for (auto& r : readers)
      r->stop();
    std::ostringstream numbers;
    int reconnects = 0, refused = 0;
    for (auto& r : readers) {
      reconnects += r->streams_opened() - 1;
      refused += r->attempts_failed();
    }
    numbers << what << ": " << planned << " messages in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() << " ms; retried after "
            << tally.connection_errors << " connection errors and " << tally.server_errors << " 5xx (";
    for (const auto& [status, count] : tally.by_status)
      numbers << status << ": " << count << " ";
    numbers << "); " << tally.repeats << " retries answered 200 (stored already); streams came back "
            << reconnects << " times, " << refused << " attempts refused; checks and readers' catch-up took "
            << std::chrono::duration_cast<std::chrono::milliseconds>(checked).count() << " ms";
    std::cout << numbers.str() << std::endl;
    RecordProperty("numbers", numbers.str());

    if (!problems.empty()) {
      std::ostringstream listing;
      const std::size_t shown = std::min<std::size_t>(problems.size(), 30);
      for (std::size_t i = 0; i < shown; ++i)
        listing << "\n  " << problems[i];
      if (problems.size() > shown)
        listing << "\n  ... and " << problems.size() - shown << " more";
      ADD_FAILURE() << problems.size() << " problems:" << listing.str();
    }
    // The cluster's folder goes with it: what explains a failure is copied.
    if (HasFailure())
      std::cout << "logs kept in " << mek::test::keep_logs(cluster.folder(), what).string() << std::endl;
  }

  // Senders i and i+1 and the two readers of their conversation.
  void check_conversation(mek::storage& store, int i, std::vector<std::string>& problems) {
    const std::string& a = senders[i].account;
    const std::string& b = senders[i + 1].account;
    const std::string name = a + "/" + b + ": ";
    std::vector<mek::message_record> stored;
    for (;;) {
      const auto page = store.messages_after(a, b, stored.empty() ? 0 : stored.back().id, 500);
      if (page.empty())
        break;
      stored.insert(stored.end(), page.begin(), page.end());
    }
    const auto n = static_cast<std::int64_t>(stored.size());
    std::map<std::string, const mek::message_record*> by_text;
    for (std::int64_t k = 0; k < n; ++k) {
      const auto& m = stored[static_cast<std::size_t>(k)];
      if (m.id != k + 1)
        problems.push_back(name + "stored id " + std::to_string(m.id) + " at place " + std::to_string(k + 1));
      if (!by_text.emplace(m.text, &m).second)
        problems.push_back(name + "\"" + m.text + "\" stored twice (again as " + std::to_string(m.id) + ")");
    }

    std::size_t sent = 0;
    for (const auto* s : {&senders[i], &senders[i + 1]}) {
      std::int64_t previous = 0;
      for (const auto& message : s->sent) {
        ++sent;
        const auto found = by_text.find(message.text);
        if (found == by_text.end()) {
          problems.push_back(name + "\"" + message.text + "\" (acknowledged as " +
                             std::to_string(message.id) + ") is not stored");
          continue;
        }
        const auto& m = *found->second;
        if (m.id != message.id || m.sender != s->account)
          problems.push_back(name + "\"" + message.text + "\" acknowledged as " + std::to_string(message.id) +
                             " but stored as " + std::to_string(m.id) + " from " + m.sender);
        if (m.id <= previous)
          problems.push_back(name + "\"" + message.text + "\" stored before its sender's previous message");
        previous = m.id;
      }
    }
    if (stored.size() != sent)
      problems.push_back(name + std::to_string(stored.size()) + " stored, " + std::to_string(sent) + " sent");

    for (int r = i; r <= i + 1; ++r) {
      auto& reader = *readers[static_cast<std::size_t>(r)];
      if (!reader.wait_for(n, catch_up_deadline))
        problems.push_back(name + "reader " + std::to_string(r) + " never got id " + std::to_string(n));
      const auto events = reader.events();
      std::size_t k = 0;
      while (k < events.size() && k < stored.size() && events[k].id == stored[k].id &&
             events[k].text == stored[k].text)
        ++k;
      if (k < events.size() || k < stored.size())
        problems.push_back(
            name + "reader " + std::to_string(r) + " got " + std::to_string(events.size()) + " events of " +
            std::to_string(n) + "; the first that differs, at place " + std::to_string(k + 1) + ": " +
            (k < events.size() ? "id " + std::to_string(events[k].id) + " \"" + events[k].text + "\""
                               : "none"));
    }
  }

  mek::test::cluster cluster{{.instances = 2, .balancer = true}};
  std::vector<sender> senders;
  std::vector<std::unique_ptr<mek::test::event_reader>> readers;
  mek::test::send_tally tally;
  mek::test::progress acknowledged;
  clock_type::time_point deadline;
  clock_type::duration elapsed{};
};

// Instance 1, then 2, then 1 again is killed after each quarter of the
// acknowledgements; the next kill waits until the instance answers again.
TEST_F(faults, instances_killed_while_sending) {
  std::vector<pid_t> killed;
  send_all([&] {
    for (int quarter = 1; quarter <= 3; ++quarter) {
      if (!acknowledged.wait_for(planned * quarter / 4, deadline)) {
        ADD_FAILURE() << "only " << acknowledged.count() << " acknowledged before quarter " << quarter;
        return;
      }
      const int n = quarter % 2 ? 1 : 2;
      const pid_t before = cluster.instance_pid(n);
      cluster.kill_instance(n);
      killed.push_back(before);
      // Its supervisor starts a new process, which is the one to wait for.
      while (cluster.instance_pid(n) == before || cluster.instance_pid(n) == 0) {
        if (clock_type::now() > deadline) {
          ADD_FAILURE() << "instance " << n << " was not started again";
          return;
        }
        std::this_thread::sleep_for(50ms);
      }
      try {
        cluster.wait_instance(n);
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
        return;
      }
    }
  });
  EXPECT_EQ(killed.size(), 3u);
  check_everything("instances_killed");
}

// PostgreSQL restarts once a third of the messages are acknowledged; the
// instances ride it out without being restarted themselves.
TEST_F(faults, database_restarted_while_sending) {
  const pid_t first = cluster.instance_pid(1);
  const pid_t second = cluster.instance_pid(2);
  send_all([&] {
    if (!acknowledged.wait_for(planned / 3, deadline)) {
      ADD_FAILURE() << "only " << acknowledged.count() << " acknowledged before the restart";
      return;
    }
    cluster.restart_database();
  });
  EXPECT_EQ(cluster.instance_pid(1), first) << "instance 1 was restarted";
  EXPECT_EQ(cluster.instance_pid(2), second) << "instance 2 was restarted";
  check_everything("database_restarted");
}

} // namespace
