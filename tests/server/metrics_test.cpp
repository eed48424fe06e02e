#include "tests/server/test_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <sstream>

namespace {

struct answer {
  int status = 0;
  std::string body;
};

// Sends `request` over a new connection from the loopback address `from`,
// and returns the connection. Its reads give up after 5 s: a safety net, not
// a measure.
int send_from(int port, const char* from, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval safety{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &safety, sizeof safety);
  sockaddr_in source{};
  source.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &source.sin_addr);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(static_cast<std::uint16_t>(port));
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source) == 0 &&
      ::connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) == 0)
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  return fd;
}

// Reads from `fd` until `enough` says so or the connection ends.
std::string read_until(int fd, const std::function<bool(const std::string&)>& enough) {
  std::string received;
  char chunk[16384];
  for (ssize_t got; !enough(received) && (got = ::recv(fd, chunk, sizeof chunk, 0)) > 0;)
    received.append(chunk, static_cast<std::size_t>(got));
  return received;
}

// A request from the loopback address `from`, its answer read to the end
// (the request asks the server to close).
answer request_from(int port, const char* from, const std::string& request) {
  const int fd = send_from(port, from, request);
  const std::string received = read_until(fd, [](const std::string&) { return false; });
  ::close(fd);
  const auto head_end = received.find("\r\n\r\n");
  if (!received.starts_with("HTTP/1.1 ") || head_end == std::string::npos)
    return {};
  return {std::atoi(received.c_str() + 9), received.substr(head_end + 4)};
}

answer metrics_from(int port, const char* from, const std::string& fields = "") {
  return request_from(port, from,
                      "GET /metrics HTTP/1.1\r\nHost: mek\r\nConnection: close\r\n" + fields + "\r\n");
}

// The samples of a scrape, by name and labels as written.
std::map<std::string, double> scrape(test_server& server) {
  const auto res = server.client().Get("/metrics");
  EXPECT_TRUE(res && res->status == 200);
  if (!res)
    return {};
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  std::map<std::string, double> samples;
  std::istringstream lines(res->body);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty() && line.front() != '#') {
      const auto space = line.rfind(' ');
      samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
    }
  return samples;
}

TEST(Metrics, CountersMoveByWhatWasDone) {
  test_server_settings settings;
  settings.login.per_address = 1; // the first failure from an address makes it wait
  test_server server(settings);
  server.add_account("10001", "pw");
  server.add_account("10002", "pw");
  const auto before = scrape(server);

  const std::string alice = server.login("10001", "pw");
  server.login("10002", "pw");
  EXPECT_EQ(server.post("/api/login", {{"account", "10002"}, {"password", "wrong"}})->status, 401);
  EXPECT_EQ(server.post("/api/login", {{"account", "10002"}, {"password", "pw"}})->status, 429);
  const std::string first = new_message_id();
  EXPECT_EQ(server.send(alice, first, "10002", "一")->status, 201);
  for (const char* text : {"二", "三"})
    EXPECT_EQ(server.send(alice, new_message_id(), "10002", text)->status, 201);
  EXPECT_EQ(server.send(alice, first, "10002", "一")->status, 200) << "a resend stores nothing new";
  EXPECT_EQ(server.client().Get("/healthz", {{"X-Big", std::string(17 * 1024, 'a')}})->status, 431);
  // An event stream, open until the end of the test once its head is read.
  const std::string page = server.open_page(alice, "10002");
  const int stream =
      send_from(server.port(), "127.0.0.1", "GET " + page + "/events HTTP/1.1\r\nHost: mek\r\n\r\n");
  const std::string head =
      read_until(stream, [](const std::string& got) { return got.find("\r\n\r\n") != std::string::npos; });
  ASSERT_TRUE(head.starts_with("HTTP/1.1 200")) << head;

  auto after = scrape(server);
  ::close(stream);
  const auto moved = [&](const std::string& sample) {
    const auto it = before.find(sample);
    return after[sample] - (it == before.end() ? 0 : it->second);
  };
  struct expectation {
    std::string sample;
    double moved;
  };
  const std::vector<expectation> expected = {
      {"mek_sign_ins_total{outcome=\"signed_in\"}", 2},
      {"mek_sign_ins_total{outcome=\"wrong_password\"}", 1},
      {"mek_sign_ins_total{outcome=\"limited\"}", 1},
      {"mek_sign_in_duration_seconds_count", 4},
      {"mek_sign_in_duration_seconds_bucket{le=\"+Inf\"}", 4},
      {"mek_requests_refused_total{code=\"429\",reason=\"too many sign-in attempts\"}", 1},
      {"mek_requests_refused_total{code=\"431\",reason=\"request head too large\"}", 1},
      {"mek_messages_stored_total", 3},
      {"mek_delivery_duration_seconds_count", 3},
      // Each send waited for its answer: one batch each, the resend too.
      {"mek_store_batch_messages_count", 4},
      {"mek_store_batch_messages_sum", 4},
      {"mek_store_batch_messages_bucket{le=\"1\"}", 4},
      {"mek_store_batch_duration_seconds_count", 4},
      {"mek_http_responses_total{code=\"201\"}", 3},
      {"mek_http_responses_total{code=\"401\"}", 1},
      {"mek_http_responses_total{code=\"429\"}", 1},
      {"mek_http_responses_total{code=\"431\"}", 1},
      {"mek_storage_errors_total", 0},
      {"mek_event_streams_open", 1},
  };
  for (const auto& e : expected)
    EXPECT_EQ(moved(e.sample), e.moved) << e.sample;
  EXPECT_GE(after["mek_connections_open"], 2) << "the stream's and the scrape's";
  EXPECT_GT(after["process_open_fds"], 0);
  EXPECT_GE(after["process_max_fds"], after["process_open_fds"]);
}

// Only the addresses named may read the metrics, judged by the connection's
// own address: a forwarded one is never believed, and a relayed request is
// refused whoever relays it.
TEST(Metrics, OnlyTheAddressesNamedMayReadThem) {
  test_server_settings settings;
  settings.metrics_from = mek::parse_address_ranges("127.0.0.1");
  settings.proxies = {*mek::parse_ip_address("127.0.0.3")};
  test_server server(settings);
  struct reader_case {
    const char* name;
    const char* from;
    std::string fields;
    int status;
  };
  const std::vector<reader_case> cases = {
      {"the address named", "127.0.0.1", "", 200},
      {"another loopback address", "127.0.0.2", "", 403},
      {"claiming the address named", "127.0.0.2", "X-Forwarded-For: 127.0.0.1\r\n", 403},
      {"a trusted balancer for the address named", "127.0.0.3", "X-Forwarded-For: 127.0.0.1\r\n", 403},
      {"relayed from the address named", "127.0.0.1", "X-Forwarded-For: 203.0.113.5\r\n", 403},
      {"relayed with Forwarded", "127.0.0.1", "Forwarded: for=203.0.113.5\r\n", 403},
  };
  for (const auto& c : cases) {
    const auto got = metrics_from(server.port(), c.from, c.fields);
    EXPECT_EQ(got.status, c.status) << c.name;
    EXPECT_EQ(got.body.find("# TYPE mek_connections_open gauge") != std::string::npos, c.status == 200)
        << c.name;
  }
}

} // namespace
