// The page's two ways of hearing of new messages, against the real mek_server
// on a fresh SQLite file: the delay from a send to its arrival, one message
// in flight, on an event stream and on a long-poll; then what requests
// waiting on long-polls cost the service while nothing happens.
//
//     bench_long_poll [MEK_SERVER]

#include "bench/service/server_process.h"
#include "server/chat/password.h"
#include "server/chat/token.h"
#include "server/storage/sqlite_storage.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;
using json = nlohmann::json;

constexpr int rounds = 300;
constexpr int waiting_requests = 2000;
constexpr auto idle_time = std::chrono::seconds(10);

double ms(clock_type::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * values.size()))];
}

// A loopback connection that sends one request and reads what comes back.
class raw_connection {
public:
  raw_connection(int port, const std::string& target) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
      throw std::runtime_error("cannot reach the service");
  }
  ~raw_connection() { ::close(fd_); }
  raw_connection(const raw_connection&) = delete;
  raw_connection& operator=(const raw_connection&) = delete;

  // Reads until `text` has come.
  void read_until(const std::string& text) {
    char chunk[4096];
    while (seen_.find(text) == std::string::npos) {
      const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
      if (got <= 0)
        throw std::runtime_error("the service closed a connection");
      seen_.append(chunk, static_cast<std::size_t>(got));
    }
  }

private:
  int fd_ = -1;
  std::string seen_;
};

struct service {
  int port;
  std::string alice, bob, page;
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port);
    c.set_keep_alive(true);
    return c;
  }
};

std::string sign_in(httplib::Client& c, const std::string& account) {
  const auto res =
      c.Post("/api/login", json{{"account", account}, {"password", "bench"}}.dump(), "application/json");
  if (!res || res->status != 200)
    throw std::runtime_error("cannot sign in");
  return json::parse(res->body).at("token").get<std::string>();
}

void send(httplib::Client& c, const std::string& token, const std::string& to, int n) {
  const httplib::Headers auth = {{"Authorization", "Bearer " + token}};
  const auto res =
      c.Post("/api/messages", auth,
             json{{"id", mek::random_hex(16)}, {"to", to}, {"text", "消息 " + std::to_string(n)}}.dump(),
             "application/json");
  if (!res || res->status != 201)
    throw std::runtime_error("a send failed");
}

// From each send to its event on an open stream.
std::vector<double> stream_delivery(const service& s, int& sent) {
  auto c = s.client();
  raw_connection stream(s.port, s.page + "/events?after=" + std::to_string(sent));
  stream.read_until("retry:");
  std::vector<double> delays;
  for (int i = 0; i < rounds; ++i) {
    const auto start = clock_type::now();
    send(c, s.bob, "10001", ++sent);
    stream.read_until("\nid: " + std::to_string(sent) + "\n");
    delays.push_back(ms(clock_type::now() - start));
  }
  return delays;
}

// From each send to the answer of the long-poll that waited for it. The
// poll is given a moment to be waiting before the send.
std::vector<double> poll_delivery(const service& s, int& sent) {
  auto c = s.client();
  std::vector<double> delays;
  for (int i = 0; i < rounds; ++i) {
    auto answer = std::async(std::launch::async, [&s, after = sent] {
      auto poll = s.client();
      return poll.Get(s.page + "/messages?after=" + std::to_string(after) + "&wait=25");
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto start = clock_type::now();
    send(c, s.bob, "10001", ++sent);
    const auto res = answer.get();
    delays.push_back(ms(clock_type::now() - start));
    if (!res || res->status != 200 || json::parse(res->body).at("messages").size() != 1)
      throw std::runtime_error("a long-poll did not answer with the message");
  }
  return delays;
}

std::size_t threads_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("Threads:"))
      return std::stoul(line.substr(8));
  return 0;
}

void print(const char* name, const std::vector<double>& delays) {
  std::printf("  %-14s p50 %6.2f ms   p99 %6.2f ms\n", name, percentile(delays, 0.5),
              percentile(delays, 0.99));
}

} // namespace

int main(int argc, char** argv) {
  const std::filesystem::path program = argc > 1 ? argv[1] : MEK_SERVER_PROGRAM;
  const auto folder = std::filesystem::temp_directory_path() / ("mek_long_poll_" + mek::random_hex(6));
  std::filesystem::create_directories(folder);
  const auto database = folder / "bench.sqlite";
  {
    mek::sqlite_storage store(database);
    const std::string hash = mek::hash_password("bench", mek::password_cost::cheapest());
    for (const char* account : {"10001", "10002"})
      store.add_account(account, hash);
  }
  bench::raise_own_descriptor_limit();
  int status = 0;
  bench::server_process server(program,
                               {"serve", "--listen", "127.0.0.1:0", "--database", database.string(),
                                "--streams-per-account", std::to_string(waiting_requests + 10)},
                               folder, 20000);
  try {
    service s{server.wait_for_port(std::chrono::seconds(30)), {}, {}, {}};
    if (s.port == 0)
      throw std::runtime_error("mek_server did not start: " + server.log_tail(20));
    auto c = s.client();
    s.alice = sign_in(c, "10001");
    s.bob = sign_in(c, "10002");
    const auto opened = c.Post("/api/conversations", {{"Authorization", "Bearer " + s.alice}},
                               json{{"peer", "10002"}}.dump(), "application/json");
    s.page = json::parse(opened->body).at("path").get<std::string>();

    int sent = 0;
    stream_delivery(s, sent); // warms both the service and the file
    const auto stream = stream_delivery(s, sent);
    const auto poll = poll_delivery(s, sent);
    std::printf("\nfrom a send to its arrival on the page, one message in flight, %d each:\n", rounds);
    print("event stream", stream);
    print("long-poll", poll);
    const double ratio = percentile(poll, 0.99) / percentile(stream, 0.99);
    std::printf("  long-poll p99 / event stream p99 = %.2f (goal: at most 2, %s)\n", ratio,
                ratio <= 2 ? "met" : "not met");

    const std::size_t threads_before = threads_of(server.pid());
    std::vector<std::unique_ptr<raw_connection>> waiting;
    for (int i = 0; i < waiting_requests; ++i)
      waiting.push_back(std::make_unique<raw_connection>(
          s.port, s.page + "/messages?after=" + std::to_string(sent) + "&wait=25"));
    std::this_thread::sleep_for(std::chrono::seconds(1)); // until they have all been read and wait
    const double cpu_before = bench::cpu_seconds(server.pid());
    std::this_thread::sleep_for(idle_time);
    const double cpu = bench::cpu_seconds(server.pid()) - cpu_before;
    const std::size_t threads_after = threads_of(server.pid());
    std::printf("\n%d long-polls waiting for %lld s with nothing sent:\n", waiting_requests,
                static_cast<long long>(idle_time.count()));
    std::printf("  service CPU %.1f ms in all, %.3f ms per waiting request per second\n", cpu * 1000,
                cpu * 1000 / waiting_requests / idle_time.count());
    std::printf("  service threads %zu before, %zu while they wait (goal: no thread or timer per waiting "
                "request, %s)\n",
                threads_before, threads_after, threads_after == threads_before ? "met" : "not met");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_long_poll: %s\n", e.what());
    status = 1;
  }
  server.stop(std::chrono::seconds(10));
  std::filesystem::remove_all(folder);
  return status;
}
