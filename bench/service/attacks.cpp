// Attacks on the real mek_server (a fresh SQLite file, the descriptor limit
// it gets from this process), and what a person still gets meanwhile:
//  - 19 loopback addresses hold 1,000 kept-alive connections each, all the
//    room the service has: a fresh user's sign-in, with the standard
//    password hash, from another address;
//  - 2,000 event-stream readers that never read while 60 KB messages are
//    sent: the service's resident memory, and the delay of those messages
//    to a reader that reads;
//  - 8,000 connections that each send all but the last byte of the largest
//    body a message may have: the service's resident memory, during and
//    after;
//  - 64 addresses guessing one account's password back to back, each guess
//    an Argon2id check: the owner's sign-in from a device the account knows,
//    a new device's, and another account's.
//
//     bench_attacks [MEK_SERVER]

#include "bench/service/server_process.h"
#include "server/chat/password.h"
#include "server/chat/token.h"
#include "server/storage/sqlite_storage.h"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;
using json = nlohmann::json;

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * values.size()))];
}

// A loopback connection from `from`, written and read as raw HTTP.
class connection {
public:
  connection(int port, const std::string& from, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval safety{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &safety, sizeof safety);
    if (receive_buffer > 0)
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &source.sin_addr);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0 ||
        ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error("cannot connect from " + from);
  }
  ~connection() { ::close(fd_); }
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;

  // Sends what the service takes before it stops reading or closes.
  void send_some(const std::string& bytes) {
    timeval patience{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
    if (::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) <= 0)
      throw std::runtime_error("the service closed a connection");
  }
  void send(const std::string& request) {
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
      throw std::runtime_error("the service closed a connection");
  }
  // Reads until `text` has come; false when the connection ends first.
  bool read_until(const std::string& text) {
    char chunk[16384];
    while (seen_.find(text) == std::string::npos) {
      const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
      if (got <= 0)
        return false;
      seen_.append(chunk, static_cast<std::size_t>(got));
    }
    return true;
  }
  std::string take() { return std::exchange(seen_, {}); }

private:
  int fd_ = -1;
  std::string seen_;
};

std::string post(const std::string& path, const json& body, const std::string& token = "") {
  const std::string text = body.dump();
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
         (token.empty() ? "" : "Authorization: Bearer " + token + "\r\n") +
         "Content-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text;
}

// The body of the one answer read so far.
json answer_body(const std::string& answer) {
  const auto start = answer.find("\r\n\r\n");
  return json::parse(answer.substr(start == std::string::npos ? answer.size() : start + 4), nullptr, false);
}

// Signs in from `from` on a connection of its own, with a device token when
// `device` holds one; the time it took, or -1. `device` receives the one
// the service gives.
double sign_in(int port, const std::string& from, const std::string& account, std::string* token = nullptr,
               std::string* device = nullptr) {
  const auto start = clock_type::now();
  connection c(port, from);
  json request{{"account", account}, {"password", "bench password"}};
  if (device && !device->empty())
    request["device"] = *device;
  c.send(post("/api/login", request));
  if (!c.read_until("}"))
    return -1;
  const std::string answer = c.take();
  if (answer.rfind("HTTP/1.1 200", 0) != 0)
    return -1;
  if (token)
    *token = answer_body(answer).value("token", "");
  if (device)
    *device = answer_body(answer).value("device", "");
  return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

// "p50 … ms, p99 … ms, n of m failed", with the goal when one is given.
std::string latency_figures(const std::vector<double>& times, int tries, double goal_ms = 0) {
  char text[200];
  if (times.empty()) {
    std::snprintf(text, sizeof text, "failed every time%s", goal_ms > 0 ? " (goal not met)" : "");
    return text;
  }
  const double p99 = percentile(times, 0.99);
  const int failed = tries - static_cast<int>(times.size());
  std::snprintf(text, sizeof text, "p50 %.0f ms, p99 %.0f ms, %d of %d failed", percentile(times, 0.5), p99,
                failed, tries);
  std::string out = text;
  if (goal_ms > 0) {
    std::snprintf(text, sizeof text, " (goal: p99 under %.0f ms, none failed: %s)", goal_ms,
                  p99 < goal_ms && failed == 0 ? "met" : "not met");
    out += text;
  }
  return out;
}

void held_connections(int port) {
  std::vector<std::unique_ptr<connection>> held;
  std::size_t refused = 0;
  for (int a = 0; a < 19; ++a) {
    const std::string from = "127.0.1." + std::to_string(a + 1);
    for (int i = 0; i < 1000; ++i) {
      try {
        auto c = std::make_unique<connection>(port, from);
        c->send("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        if (!c->read_until("\r\n\r\n"))
          ++refused;
        else
          held.push_back(std::move(c));
      } catch (const std::exception&) {
        ++refused;
      }
    }
  }
  std::vector<double> times;
  int failed = 0;
  for (int i = 0; i < 50; ++i) {
    const double ms = sign_in(port, "127.0.2.1", "10001");
    if (ms < 0)
      ++failed;
    else
      times.push_back(ms);
  }
  std::printf("\n19 addresses holding up to 1,000 kept-alive connections each (%zu held, %zu not):\n",
              held.size(), refused);
  if (times.empty()) {
    std::printf("  a fresh user's sign-in failed every time (goal: p99 under 1 s, not met)\n");
    return;
  }
  const double p99 = percentile(times, 0.99);
  std::printf(
      "  a fresh user's sign-in: p50 %.0f ms, p99 %.0f ms, %d of 50 failed (goal: p99 under 1 s, %s)\n",
      percentile(times, 0.5), p99, failed, p99 < 1000 && failed == 0 ? "met" : "not met");
}

void stalled_readers(int port, pid_t server) {
  std::string alice, bob;
  sign_in(port, "127.0.3.1", "10001", &alice);
  sign_in(port, "127.0.3.1", "10002", &bob);
  connection opener(port, "127.0.3.1");
  opener.send(post("/api/conversations", {{"peer", "10002"}}, alice));
  opener.read_until("}");
  const std::string page = answer_body(opener.take()).value("path", "");
  connection other(port, "127.0.3.2");
  other.send(post("/api/conversations", {{"peer", "10001"}}, bob));
  other.read_until("}");
  const std::string bobs_page = answer_body(other.take()).value("path", "");

  std::vector<std::unique_ptr<connection>> stalled;
  for (int i = 0; i < 2000; ++i) {
    stalled.push_back(std::make_unique<connection>(port, "127.0.4." + std::to_string(1 + i / 900), 4096));
    stalled.back()->send("GET " + page + "/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  }
  connection reader(port, "127.0.3.3");
  reader.send("GET " + bobs_page + "/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  reader.read_until("retry:");
  const std::size_t before = bench::resident_bytes(server);
  bench::reset_peak_resident(server);

  std::vector<double> delays;
  connection sender(port, "127.0.3.4");
  for (int i = 0; i < 100; ++i) {
    const auto start = clock_type::now();
    sender.send(post("/api/messages",
                     {{"id", mek::random_hex(16)}, {"to", "10002"}, {"text", std::string(60'000, 'x')}},
                     alice));
    if (!sender.read_until("}") || !reader.read_until("\nid: "))
      throw std::runtime_error("a message did not arrive");
    sender.take();
    reader.read_until("\n\n");
    reader.take();
    delays.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - start).count());
  }
  const double peak_mib = double(bench::peak_resident_bytes(server)) / (1 << 20);
  std::printf("\n2,000 stalled event-stream readers, 100 messages of 60 KB (stream budget 256 MiB):\n");
  std::printf("  service RSS %.0f MiB before, peak %.0f MiB (goal: under 1 GiB, %s)\n",
              double(before) / (1 << 20), peak_mib, peak_mib < 1024 ? "met" : "not met");
  std::printf("  delivery to a reader that reads: p50 %.1f ms, p99 %.1f ms\n", percentile(delays, 0.5),
              percentile(delays, 0.99));
}

void half_sent_bodies(int port, pid_t server) {
  constexpr std::size_t largest_body = 6 * 65536 + 8192;
  const std::string head = "POST /api/messages HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                           "application/json\r\nContent-Length: " +
                           std::to_string(largest_body) + "\r\n\r\n";
  const std::string body(largest_body - 1, 'x');
  const std::size_t before = bench::resident_bytes(server);
  bench::reset_peak_resident(server);
  std::vector<std::unique_ptr<connection>> held;
  std::size_t refused = 0;
  for (int i = 0; i < 8000; ++i) {
    try {
      auto c = std::make_unique<connection>(port, "127.0.5." + std::to_string(1 + i / 1000));
      c->send_some(head + body);
      held.push_back(std::move(c));
    } catch (const std::exception&) {
      ++refused;
    }
  }
  std::vector<double> times;
  for (int i = 0; i < 20; ++i)
    if (const double ms = sign_in(port, "127.0.5.100", "10002"); ms >= 0)
      times.push_back(ms);
  const double peak_mib = double(bench::peak_resident_bytes(server)) / (1 << 20);
  held.clear();
  const double after_mib = double(bench::resident_bytes(server)) / (1 << 20);
  std::printf("\n8,000 connections sending all but the last byte of a %zu-byte body (%zu cut off early):\n",
              largest_body, refused);
  std::printf(
      "  service RSS %.0f MiB before, peak %.0f MiB (goal: under 1 GiB, %s), %.0f MiB once they closed\n",
      double(before) / (1 << 20), peak_mib, peak_mib < 1024 ? "met" : "not met", after_mib);
  std::printf("  a sign-in meanwhile: %s\n", latency_figures(times, 20, 1000).c_str());
}

void guessing_flood(int port) {
  std::string device;
  sign_in(port, "127.0.6.1", "10001", nullptr, &device);
  std::atomic<bool> stop = false;
  std::vector<std::thread> guessers;
  for (int a = 0; a < 64; ++a)
    guessers.emplace_back([&, a] {
      connection c(port, "127.0.7." + std::to_string(a + 1));
      while (!stop) {
        c.send(post("/api/login", {{"account", "10001"}, {"password", "a guess"}}));
        if (!c.read_until("}"))
          return;
        c.take();
      }
    });
  std::this_thread::sleep_for(std::chrono::seconds(2)); // let the queue of checks fill
  std::vector<double> own, fresh, other;
  for (int i = 0; i < 20; ++i) {
    std::string same = device;
    if (const double ms = sign_in(port, "127.0.6.2", "10001", nullptr, &same); ms >= 0)
      own.push_back(ms);
    std::string none;
    if (const double ms = sign_in(port, "127.0.6.3", "10002", nullptr, &none); ms >= 0)
      other.push_back(ms);
  }
  for (int i = 0; i < 5; ++i) {
    std::string none;
    if (const double ms = sign_in(port, "127.0.6.4", "10001", nullptr, &none); ms >= 0)
      fresh.push_back(ms);
  }
  stop = true;
  for (auto& guesser : guessers)
    guesser.join();
  std::printf("\n64 addresses guessing account 10001's password back to back:\n");
  std::printf("  its owner from a device it knows: %s\n", latency_figures(own, 20, 1000).c_str());
  std::printf("  another account's first sign-in on a device: %s\n", latency_figures(other, 20).c_str());
  std::printf("  its owner from a new device: %s (refused ones were told to wait)\n",
              latency_figures(fresh, 5).c_str());
}

} // namespace

int main(int argc, char** argv) {
  const std::filesystem::path program = argc > 1 ? argv[1] : MEK_SERVER_PROGRAM;
  const auto folder = std::filesystem::temp_directory_path() / ("mek_attacks_" + mek::random_hex(6));
  std::filesystem::create_directories(folder);
  const auto database = folder / "bench.sqlite";
  {
    mek::sqlite_storage store(database);
    const std::string hash = mek::hash_password("bench password", mek::password_cost::standard());
    for (const char* account : {"10001", "10002"})
      store.add_account(account, hash);
  }
  const rlim_t limit = bench::raise_own_descriptor_limit();
  int status = 0;
  {
    bench::server_process server(
        program, {"serve", "--listen", "127.0.0.1:0", "--database", database.string()}, folder, limit);
    try {
      const int port = server.wait_for_port(std::chrono::seconds(30));
      if (port == 0)
        throw std::runtime_error("mek_server did not start: " + server.log_tail(20));
      std::printf("mek_server with a descriptor limit of %s\n",
                  bench::descriptor_limit(server.pid()).c_str());
      held_connections(port);
      stalled_readers(port, server.pid());
      half_sent_bodies(port, server.pid());
      guessing_flood(port);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "bench_attacks: %s\n", e.what());
      status = 1;
    }
    server.stop(std::chrono::seconds(10));
  }
  std::filesystem::remove_all(folder);
  return status;
}
