/*
 * Runs the service under test in this process: a SQLite store in a fresh scratch folder, the chat
 * service over it with the cheapest password cost and an adjustable clock, and the HTTP server on
 * a loopback port the system picks. restart reuses the folder, so the database, the request log
 * and the clock offset outlive it. Each request helper opens a new client on that port, and the
 * helpers fail the running test when a sign-in or a conversation cannot be opened.
 */
#include "tests/server/test_server.h"

#include "server/api/api_server.h"
#include "server/chat/password.h"
#include "server/chat/token.h"

#include <gtest/gtest.h>

#include <csignal>

namespace {

// A peer that hangs up mid-write (a server under test, or a program whose
// input the test writes) must fail that write, not end the test program.
const bool broken_pipes_ignored = [] {
  // Runs during static initialisation, before any test starts; with SIGPIPE ignored, such a write
  // returns an error (EPIPE) instead.
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

} // namespace

temp_folder::temp_folder() {
  // The random suffix keeps folders apart when several test programs run at once.
  path_ = std::filesystem::temp_directory_path() / ("mek_server_test_" + mek::random_hex(8));
  std::filesystem::create_directories(path_);
}

temp_folder::~temp_folder() {
  // The error_code overload reports failures instead of throwing, which a destructor must not do.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

namespace {

test_server_settings with_login_limits(mek::login_limits limits) {
  test_server_settings settings;
  settings.login = limits;
  return settings;
}

} // namespace

test_server::test_server(mek::login_limits limits) : test_server(with_login_limits(limits)) {}

test_server::test_server(test_server_settings settings) : settings_(settings) {
  start();
}

test_server::~test_server() {
  stop();
}

void test_server::start() {
  storage_ = std::make_unique<mek::sqlite_storage>(database_file());
  mek::service_options options;
  options.limits = settings_.login;
  options.cost = mek::password_cost::cheapest();
  // Hold and offset combine: after hold_clock at time T and advance_clock(30s), the service sees
  // T+30 s however long the test runs, while with held_at_ at 0 it sees the real time plus the
  // offset. The hold has whole-second resolution, because it goes through time_t.
  options.clock = [this] {
    const long long held = held_at_.load();
    const auto base = held ? std::chrono::system_clock::from_time_t(held) : std::chrono::system_clock::now();
    return base + std::chrono::seconds(clock_offset_.load());
  };
  options.metrics = std::make_shared<mek::service_metrics>();
  service_ = std::make_unique<mek::chat_service>(*storage_, options);

  mek::http_options http;
  http.io_threads = 2;
  http.limits = settings_.http;
  http.streams_per_account = settings_.streams_per_account;
  http.stream_recheck = settings_.stream_recheck;
  http.proxies = settings_.proxies;
  http.log_policy = settings_.log_policy;
  http.metrics = options.metrics;
  http.metrics_from = settings_.metrics_from;
  // Called from the server's threads, so it appends under log_mutex_ and wakes any log_lines call
  // waiting for its count.
  http.log = [this](std::string_view line) {
    std::lock_guard lock(log_mutex_);
    log_.emplace_back(line);
    log_grew_.notify_all();
  };
  http_ = std::make_unique<mek::api_server>(*service_, http);
  // Port 0 lets the system pick a free port; a failed ASSERT returns from start before the server
  // is started.
  port_ = http_->bind("127.0.0.1", 0);
  ASSERT_GT(port_, 0);
  http_->start();
}

void test_server::stop() {
  // The server was given the service and the service the storage, so each goes before what it was
  // built on.
  http_.reset();
  service_.reset();
  storage_.reset();
}

void test_server::restart() {
  stop();
  start();
}

httplib::Client test_server::client() const {
  httplib::Client client("127.0.0.1", port_);
  client.set_connection_timeout(std::chrono::seconds(5));
  client.set_read_timeout(std::chrono::seconds(10));
  return client;
}

void test_server::add_account(const std::string& account, const std::string& password) {
  ASSERT_TRUE(storage_->add_account(account, mek::hash_password(password, mek::password_cost::cheapest())));
}

std::string test_server::login(const std::string& account, const std::string& password) {
  auto res = post("/api/login", {{"account", account}, {"password", password}});
  EXPECT_TRUE(res);
  if (!res || res->status != 200) {
    ADD_FAILURE() << "sign-in of " << account << " failed";
    return {};
  }
  return nlohmann::json::parse(res->body).at("token");
}

std::vector<std::string> test_server::log_lines(std::size_t count) {
  std::unique_lock lock(log_mutex_);
  // Returns whatever has been logged when the 5 s run out, so callers check the size themselves.
  log_grew_.wait_for(lock, std::chrono::seconds(5), [&] { return log_.size() >= count; });
  return log_;
}

httplib::Result test_server::post_raw(const std::string& path, const std::string& body,
                                      const std::string& token) {
  httplib::Headers headers;
  // An empty token means no Authorization header at all.
  if (!token.empty())
    headers.emplace("Authorization", "Bearer " + token);
  return client().Post(path, headers, body, "application/json");
}

httplib::Result test_server::post(const std::string& path, const nlohmann::json& body,
                                  const std::string& token) {
  return post_raw(path, body.dump(), token);
}

httplib::Result test_server::send(const std::string& token, const std::string& id, const std::string& to,
                                  const std::string& text) {
  return post("/api/messages", {{"id", id}, {"to", to}, {"text", text}}, token);
}

std::string test_server::open_page(const std::string& token, const std::string& peer) {
  auto res = post("/api/conversations", {{"peer", peer}}, token);
  if (!res || res->status != 200) {
    ADD_FAILURE() << "opening the conversation with " << peer << " failed";
    return {};
  }
  return nlohmann::json::parse(res->body).at("path");
}

std::string new_message_id() {
  return mek::random_hex(16);
}
