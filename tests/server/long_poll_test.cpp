#include "server/storage/sqlite_connection.h"
#include "tests/server/three_accounts.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <string>
#include <vector>

using nlohmann::json;

namespace {

std::vector<std::string> texts(const httplib::Result& res) {
  std::vector<std::string> found;
  if (!res || res->status != 200)
    return found;
  const json body = json::parse(res->body);
  for (const auto& m : body.at("messages"))
    found.push_back(m.at("text").get<std::string>());
  return found;
}

// An event stream held open on a socket of its own; status() is its answer's.
class held_stream {
public:
  held_stream(int port, const std::string& target) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval safety{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &safety, sizeof safety);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    char head[12] = {};
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size()) &&
        ::recv(fd_, head, sizeof head, MSG_WAITALL) == sizeof head)
      status_ = std::atoi(head + 9);
  }
  ~held_stream() { ::close(fd_); }
  held_stream(const held_stream&) = delete;
  held_stream& operator=(const held_stream&) = delete;
  int status() const { return status_; }

private:
  int fd_ = -1;
  int status_ = 0;
};

// Alice's page of her conversation with bob, asked for new messages the way
// a browser without event streams asks.
struct long_poll_page : three_signed_in {
  explicit long_poll_page(test_server_settings settings = {}) : three_signed_in(settings) {}

  std::future<httplib::Result> ask(const std::string& query) {
    return std::async(std::launch::async,
                      [this, path = page + "/messages?" + query] { return server.client().Get(path); });
  }
  void send(const std::string& from, const std::string& to, const std::string& text) {
    const auto res = server.send(from, new_message_id(), to, text);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 201);
  }

  std::string page = server.open_page(alice, "10002");
};

TEST(LongPoll, AnswersAtOnceWithNewsElseWithTheNextMessageElseEmpty) {
  long_poll_page p;
  p.send(p.bob, "10001", "一");
  EXPECT_EQ(texts(p.ask("after=0&wait=25").get()), std::vector<std::string>{"一"}) << "news: at once";

  // From either side, the next message answers whoever waits after the last.
  auto waiting = p.ask("after=1&wait=25");
  p.send(p.alice, "10002", "二");
  EXPECT_EQ(texts(waiting.get()), std::vector<std::string>{"二"});
  waiting = p.ask("after=2&wait=25");
  p.send(p.carol, "10001", "不相干"); // another conversation's message answers no one here
  p.send(p.bob, "10001", "三");
  EXPECT_EQ(texts(waiting.get()), std::vector<std::string>{"三"});

  const auto quiet = p.ask("after=3&wait=1").get();
  ASSERT_TRUE(quiet);
  EXPECT_EQ(quiet->status, 200);
  EXPECT_EQ(texts(quiet), std::vector<std::string>{}) << "nothing new within the wait";
}

// A wait that the database fails gives its stream place back: with one place
// an account, a stream still opens after two such failures.
TEST(LongPoll, AWaitTheDatabaseFailsGivesItsPlaceBack) {
  test_server_settings settings;
  settings.streams_per_account = 1;
  long_poll_page p(settings);
  const auto rename_messages = [&](const char* from, const char* to) {
    mek::sqlite_connection(p.server.database_file())
        .execute((std::string("ALTER TABLE ") + from + " RENAME TO " + to).c_str());
  };
  rename_messages("messages", "hidden");
  for (int i = 0; i < 2; ++i) {
    const auto failed = p.ask("after=0&wait=25").get();
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->status, 500);
  }
  rename_messages("hidden", "messages");
  held_stream stream(p.server.port(), p.page + "/events");
  EXPECT_EQ(stream.status(), 200);
}

TEST(LongPoll, RefusedRequests) {
  test_server_settings settings;
  settings.streams_per_account = 1;
  long_poll_page p(settings);
  for (const char* query : {"after=0&wait=x", "after=0&wait=-1", "before=5&wait=3"}) {
    const auto res = p.ask(query).get();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << query;
  }

  // A waiting request needs one of the owner's stream places.
  const held_stream stream(p.server.port(), p.page + "/events");
  ASSERT_EQ(stream.status(), 200);
  const auto res = p.ask("after=0&wait=25").get();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 429);
}

} // namespace
