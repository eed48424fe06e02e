// Sends messages to the service from 1, 16 and 64 concurrent senders, each a
// thread with its own keep-alive connection, and compares the rate with a
// cpp-httplib server in the same process that answers every POST with a
// fixed "ok": the most this framework can do on this machine.

#include "chat_service.h"
#include "http_api.h"
#include "password.h"
#include "sqlite_storage.h"
#include "token.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

constexpr auto run_time = std::chrono::seconds(2);
constexpr std::size_t max_messages_per_sender = 50000;
constexpr std::size_t server_workers = 64;
const std::vector<std::size_t> sender_counts = {1, 16, 64};

struct figures {
  double per_second = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  std::size_t failures = 0;
};

// A server answering on its own thread until destroyed.
class running_server {
public:
  explicit running_server(httplib::Server& server) : server_(server) {
    port_ = mek::bind_http_server(server_, "127.0.0.1", 0);
    if (port_ <= 0)
      throw std::runtime_error("cannot listen on loopback");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~running_server() {
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }

private:
  httplib::Server& server_;
  int port_ = 0;
  std::thread thread_;
};

double percentile(std::vector<double>& sorted, double p) {
  if (sorted.empty())
    return 0;
  const auto index = static_cast<std::size_t>(p * (sorted.size() - 1));
  return sorted[index];
}

// `senders` threads post messages for `run_time` (or their message limit).
// Each connects and sends one message before the clock starts.
figures measure(int port, std::size_t senders, const std::vector<std::string>& tokens) {
  std::vector<std::vector<double>> latencies(senders);
  std::atomic<std::size_t> failures{0};
  std::barrier start(static_cast<std::ptrdiff_t>(senders + 1));
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;

  for (std::size_t s = 0; s < senders; ++s)
    threads.emplace_back([&, s] {
      httplib::Client client("127.0.0.1", port);
      client.set_keep_alive(true);
      client.set_tcp_nodelay(true);
      const httplib::Headers headers{{"Authorization", "Bearer " + tokens[s]}};
      auto post = [&](std::size_t n) {
        const nlohmann::json body = {{"id", mek::random_hex(16)},
                                     {"to", "10000"},
                                     {"text", "benchmark message " + std::to_string(n) + " from sender " +
                                                  std::to_string(s) + ", with some ordinary length to it"}};
        auto res = client.Post("/api/messages", headers, body.dump(), "application/json");
        return res && (res->status == 200 || res->status == 201);
      };
      post(0);
      latencies[s].reserve(max_messages_per_sender);
      start.arrive_and_wait();
      for (std::size_t n = 1; n <= max_messages_per_sender && !stop.load(std::memory_order_relaxed); ++n) {
        const auto before = clock_type::now();
        const bool ok = post(n);
        latencies[s].push_back(std::chrono::duration<double, std::milli>(clock_type::now() - before).count());
        if (!ok)
          ++failures;
      }
    });

  start.arrive_and_wait();
  const auto began = clock_type::now();
  std::this_thread::sleep_for(run_time);
  stop = true;
  for (auto& t : threads)
    t.join();
  const double seconds = std::chrono::duration<double>(clock_type::now() - began).count();

  std::vector<double> all;
  for (auto& l : latencies)
    all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  return {all.size() / seconds, percentile(all, 0.50), percentile(all, 0.99), failures.load()};
}

// Log lines are formatted and written as the service does, to /dev/null.
void discard_line(std::string_view line) {
  static std::FILE* sink = std::fopen("/dev/null", "w");
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::fwrite(line.data(), 1, line.size(), sink);
  std::fputc('\n', sink);
}

} // namespace

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  const auto folder = std::filesystem::temp_directory_path() / ("mek_bench_" + mek::random_hex(8));
  std::filesystem::create_directories(folder);
  const std::size_t most_senders = *std::max_element(sender_counts.begin(), sender_counts.end());

  std::vector<figures> ceiling;
  std::vector<figures> service_figures;
  {
    httplib::Server bare;
    mek::configure_http_server(bare, server_workers);
    bare.Post("/api/messages",
              [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
    running_server running(bare);
    const std::vector<std::string> no_tokens(most_senders, "none");
    for (std::size_t senders : sender_counts)
      ceiling.push_back(measure(running.port(), senders, no_tokens));
  }
  {
    mek::sqlite_storage storage(folder / "bench.sqlite");
    mek::service_options options;
    options.cost = mek::password_cost::cheapest();
    options.limits.per_address = 1000;
    mek::chat_service service(storage, options);
    httplib::Server http;
    mek::install_http_api(http, service, {server_workers, discard_line});
    running_server running(http);

    const std::string hash = mek::hash_password("bench", mek::password_cost::cheapest());
    storage.add_account("10000", hash);
    std::vector<std::string> tokens;
    httplib::Client login("127.0.0.1", running.port());
    for (std::size_t s = 0; s < most_senders; ++s) {
      const std::string account = std::to_string(20000 + s);
      storage.add_account(account, hash);
      auto res = login.Post("/api/login", nlohmann::json{{"account", account}, {"password", "bench"}}.dump(),
                            "application/json");
      if (!res || res->status != 200) {
        std::fprintf(stderr, "bench_service: sign-in failed\n");
        return 1;
      }
      tokens.push_back(nlohmann::json::parse(res->body).at("token"));
    }
    for (std::size_t senders : sender_counts)
      service_figures.push_back(measure(running.port(), senders, tokens));
  }
  std::filesystem::remove_all(folder);

  std::printf("POST /api/messages, %lld s per run, keep-alive, %zu server workers, %u cores\n\n",
              static_cast<long long>(run_time.count()), server_workers, std::thread::hardware_concurrency());
  std::printf("%7s | %21s | %21s | %8s\n", "", "framework ceiling", "mek_server (SQLite)", "");
  std::printf("%7s | %9s %5s %5s | %9s %5s %5s | %8s\n", "senders", "msg/s", "p50", "p99", "msg/s", "p50",
              "p99", "ratio");
  std::printf("--------+-----------------------+-----------------------+---------\n");
  for (std::size_t i = 0; i < sender_counts.size(); ++i) {
    const auto& c = ceiling[i];
    const auto& m = service_figures[i];
    std::printf("%7zu | %9.0f %5.2f %5.2f | %9.0f %5.2f %5.2f | %8.2f\n", sender_counts[i], c.per_second,
                c.p50_ms, c.p99_ms, m.per_second, m.p50_ms, m.p99_ms, m.per_second / c.per_second);
    if (c.failures || m.failures)
      std::printf("        (failed requests: ceiling %zu, service %zu)\n", c.failures, m.failures);
  }
  std::printf("\nlatencies in ms; ratio = service msg/s / ceiling msg/s\n");
  const auto& last = service_figures.back();
  const double ratio = last.per_second / ceiling.back().per_second;
  std::printf("goal at %zu senders (ratio >= 0.50, p99 < 20 ms): %s\n", sender_counts.back(),
              ratio >= 0.5 && last.p99_ms < 20 ? "met" : "not met");
  return 0;
}
