// Two mek_server instances on one PostgreSQL, no balancer: what one instance
// stores reaches the streams another holds, and a reader that comes back to
// the other instance gets exactly what it missed.
#include "tests/cluster/cluster_clients.h"
#include "tests/support/cluster.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Sends through the instance on `port`; the id it was stored under, or -1.
std::int64_t send(int port, const std::string& token, const std::string& to, const std::string& text) {
  const auto answer = mek::test::client(port).Post(
      "/api/messages", {{"Authorization", "Bearer " + token}},
      json{{"id", mek::test::new_client_id()}, {"to", to}, {"text", text}}.dump(), "application/json");
  if (!answer || answer->status != 201) {
    ADD_FAILURE() << text << ": "
                  << (answer ? std::to_string(answer->status) + " " + answer->body : "no answer");
    return -1;
  }
  return json::parse(answer->body).at("id").get<std::int64_t>();
}

std::vector<std::int64_t> ids_of(const std::vector<mek::test::received_event>& events) {
  std::vector<std::int64_t> ids;
  for (const auto& e : events)
    ids.push_back(e.id);
  return ids;
}

TEST(cross_instance, streams_and_resumed_readers_get_what_another_instance_stored) {
  mek::test::cluster cluster({.instances = 2});
  const int a = cluster.instance_port(1);
  const int b = cluster.instance_port(2);
  mek::test::add_accounts(cluster.database_url(), {"2001", "2002"});
  // Sessions made on A serve on B: both read them from the database.
  const std::string alice = mek::test::login(a, "2001");
  const std::string bob = mek::test::login(a, "2002");
  ASSERT_FALSE(alice.empty());
  ASSERT_FALSE(bob.empty());
  const std::string page = mek::test::open_page(b, alice, "2002");
  ASSERT_FALSE(page.empty());

  mek::test::event_reader on_b(b, page + "/events");
  ASSERT_TRUE(on_b.wait_opened(1, 30s));
  const std::int64_t first = send(a, bob, "2001", "through A");
  ASSERT_EQ(first, 1);
  ASSERT_TRUE(on_b.wait_for(first, 30s)) << "B's stream never heard of A's message";

  // Sent through B while a reader is away; it comes back to A.
  const std::vector<std::int64_t> missed = {send(b, alice, "2002", "through B, 1"),
                                            send(b, bob, "2001", "through B, 2")};
  mek::test::event_reader on_a(a, page + "/events", first);
  ASSERT_TRUE(on_a.wait_opened(1, 30s));
  const std::int64_t marker = send(b, alice, "2002", "through B, live");
  ASSERT_TRUE(on_a.wait_for(marker, 30s));
  ASSERT_TRUE(on_b.wait_for(marker, 30s));
  on_a.stop();
  on_b.stop();

  EXPECT_EQ(ids_of(on_a.events()), (std::vector<std::int64_t>{missed[0], missed[1], marker}));
  EXPECT_EQ(ids_of(on_b.events()), (std::vector<std::int64_t>{first, missed[0], missed[1], marker}));
  const auto events = on_b.events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].text, "through A");
  EXPECT_EQ(events[3].text, "through B, live");
  // Neither stream was cut and come back.
  EXPECT_EQ(on_a.streams_opened(), 1);
  EXPECT_EQ(on_b.streams_opened(), 1);
}

} // namespace
