#pragma once

#include "server/api/api_server.h"
#include "server/chat/chat_service.h"
#include "server/storage/sqlite_storage.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A folder under the system's temporary folder, removed with everything in it.
class temp_folder {
public:
  temp_folder();
  ~temp_folder();
  const std::filesystem::path& path() const { return path_; }

private:
  std::filesystem::path path_;
};

// What a test may change about the service it runs.
struct test_server_settings {
  mek::login_limits login;
  mek::http_limits http;
  std::size_t streams_per_account = 100;
  std::chrono::milliseconds stream_recheck{60'000};
  // Balancers whose X-Forwarded-For is believed; 127.0.0.1 lets a test
  // speak for any client address.
  mek::trusted_proxies proxies;
  mek::request_log_policy log_policy;
  mek::address_ranges metrics_from = mek::loopback_ranges();
};

// The service running in this process on a free loopback port, with a fresh
// SQLite file, a clock the test can move forward and a captured request log.
class test_server {
public:
  explicit test_server(mek::login_limits limits = {});
  explicit test_server(test_server_settings settings);
  ~test_server();

  // Stops the service and starts it again on the same database.
  void restart();

  httplib::Client client() const;
  int port() const { return port_; }
  mek::storage& storage() { return *storage_; }
  std::filesystem::path database_file() const { return folder_.path() / "mek.sqlite"; }

  // Adds an account directly to storage, with the cheapest password hash.
  void add_account(const std::string& account, const std::string& password);
  // Signs in and returns the token; fails the test when that does not work.
  std::string login(const std::string& account, const std::string& password);
  void advance_clock(std::chrono::seconds by) { clock_offset_ += by.count(); }
  // Stops the service's clock where it is, so that only advance_clock moves
  // it: for counts that the passing seconds would change.
  void hold_clock() { held_at_ = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()); }
  // The request log once it holds `count` lines (it is written just after
  // each answer goes out), or as it is after 5 s.
  std::vector<std::string> log_lines(std::size_t count);

  // POSTs JSON, with a bearer token when one is given.
  httplib::Result post(const std::string& path, const nlohmann::json& body, const std::string& token = "");
  httplib::Result post_raw(const std::string& path, const std::string& body, const std::string& token = "");
  // Sends a message and returns the answer.
  httplib::Result send(const std::string& token, const std::string& id, const std::string& to,
                       const std::string& text);
  // Opens the conversation with `peer` and returns the page's path.
  std::string open_page(const std::string& token, const std::string& peer);

private:
  void start();
  void stop();

  temp_folder folder_;
  test_server_settings settings_;
  std::atomic<long long> clock_offset_{0};
  std::atomic<long long> held_at_{0}; // 0 while the clock runs
  std::mutex log_mutex_;
  std::condition_variable log_grew_;
  std::vector<std::string> log_;
  std::unique_ptr<mek::sqlite_storage> storage_;
  std::unique_ptr<mek::chat_service> service_;
  std::unique_ptr<mek::api_server> http_;
  int port_ = 0;
};

// A fresh client id for a message.
std::string new_message_id();
