// Starts the loopback cluster that scripts/cluster makes (a private
// PostgreSQL, mek_server instances and HAProxy) and checks that its parts
// work together. Needs PostgreSQL 15 and HAProxy installed.
#include "tests/support/cluster.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <libpq-fe.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Runs `argv` with `input` on its standard input; its exit status.
int run_with_input(std::vector<std::string> argv, const std::string& input) {
  int in[2];
  if (pipe(in) != 0)
    return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], STDIN_FILENO);
    close(in[0]);
    close(in[1]);
    std::vector<char*> words;
    for (auto& a : argv)
      words.push_back(a.data());
    words.push_back(nullptr);
    execv(words[0], words.data());
    _exit(127);
  }
  close(in[0]);
  const bool written = write(in[1], input.data(), input.size()) == static_cast<ssize_t>(input.size());
  close(in[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  return written && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

httplib::Client client(int port) {
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(5s);
  c.set_read_timeout(30s);
  return c;
}

// POSTs JSON with a bearer token when one is given; the answer's JSON, or
// a failure of the test.
json post(int port, const std::string& path, const json& body, const std::string& token = "") {
  httplib::Headers headers;
  if (!token.empty())
    headers.emplace("Authorization", "Bearer " + token);
  auto answer = client(port).Post(path, headers, body.dump(), "application/json");
  EXPECT_TRUE(answer) << path;
  if (!answer)
    return {};
  EXPECT_TRUE(answer->status == 200 || answer->status == 201)
      << path << ": " << answer->status << " " << answer->body;
  return json::parse(answer->body, nullptr, false);
}

// An event stream read on a thread of its own until the text it waits for
// arrives, or until the stream ends.
class stream_watch {
public:
  stream_watch(int port, std::string target, std::string awaited) : awaited_(std::move(awaited)) {
    reader_ = std::thread([this, port, target = std::move(target)] {
      auto c = client(port);
      c.Get(target, {{"Accept", "text/event-stream"}}, [this](const char* data, std::size_t size) {
        std::lock_guard lock(mutex_);
        text_.append(data, size);
        changed_.notify_all();
        return text_.find(awaited_) == std::string::npos;
      });
      std::lock_guard lock(mutex_);
      ended_ = true;
      changed_.notify_all();
    });
  }
  ~stream_watch() { reader_.join(); }

  // Until the stream has sent something: its answer's head is through.
  bool wait_open() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [this] { return !text_.empty() || ended_; }) && !text_.empty();
  }
  // Until the awaited text arrived; the stream is closed then.
  bool wait_awaited() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 30s, [this] { return ended_; });
    return text_.find(awaited_) != std::string::npos;
  }

private:
  std::string awaited_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string text_;
  bool ended_ = false;
  std::thread reader_;
};

TEST(cluster, postgres_alone_gives_fresh_databases) {
  auto& postgres = mek::test::shared_postgres();
  const std::string first = postgres.new_database();
  const std::string second = postgres.new_database();
  EXPECT_NE(first, second);
  for (const auto& url : {postgres.database_url(), first, second}) {
    std::unique_ptr<PGconn, decltype(&PQfinish)> connection(PQconnectdb(url.c_str()), &PQfinish);
    EXPECT_EQ(PQstatus(connection.get()), CONNECTION_OK) << url << ": " << PQerrorMessage(connection.get());
  }
}

TEST(cluster, streams_through_the_balancer_get_messages_sent_to_an_instance) {
  mek::test::cluster cluster({.instances = 2, .balancer = true});
  const int balancer = cluster.balancer_port();
  auto health = client(balancer).Get("/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);

  for (const auto& account : {"1001", "1002"})
    ASSERT_EQ(
        run_with_input({MEK_SERVER_PROGRAM, "add-account", "--database", cluster.database_url(), account},
                       "secret\n"),
        0);
  const std::string reader =
      post(balancer, "/api/login", {{"account", "1001"}, {"password", "secret"}})["token"];
  const std::string sender =
      post(balancer, "/api/login", {{"account", "1002"}, {"password", "secret"}})["token"];
  const std::string page = post(balancer, "/api/conversations", {{"peer", "1002"}}, reader)["path"];

  // Two streams held at once: the balancer sends them to different
  // instances, so the message reaches an instance it was not sent to.
  const std::string text = "across the cluster";
  stream_watch first(balancer, page + "/events", text);
  ASSERT_TRUE(first.wait_open());
  stream_watch second(balancer, page + "/events", text);
  ASSERT_TRUE(second.wait_open());

  post(cluster.instance_port(1), "/api/messages",
       {{"id", "0123456789abcdef0123456789abcdef"}, {"to", "1001"}, {"text", text}}, sender);
  EXPECT_TRUE(first.wait_awaited());
  EXPECT_TRUE(second.wait_awaited());
}

// What operators count on: an instance that dies is started again, and
// instances carry on over a database restart.
TEST(cluster, recovers_from_a_killed_instance_and_a_database_restart) {
  mek::test::cluster cluster({.instances = 2, .balancer = false});
  ASSERT_EQ(run_with_input({MEK_SERVER_PROGRAM, "add-account", "--database", cluster.database_url(), "1001"},
                           "secret\n"),
            0);
  cluster.kill_instance(1);
  cluster.wait_instance(1);
  cluster.restart_database();
  for (int n : {1, 2}) {
    const json answer =
        post(cluster.instance_port(n), "/api/login", {{"account", "1001"}, {"password", "secret"}});
    EXPECT_TRUE(answer.contains("token")) << "instance " << n;
  }
}

} // namespace
