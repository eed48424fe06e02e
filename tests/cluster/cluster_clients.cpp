/*
 * Accounts go straight into storage with one shared password. Posts report any failure to the
 * running test. Each sender retries one fixed body until the message is acknowledged. event_reader
 * parses server-sent events on its own thread, which shares mutex_ and got_ with the test threads
 * that wait on it.
 */
#include "tests/cluster/cluster_clients.h"

#include "server/chat/password.h"
#include "server/storage/open_storage.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <random>
#include <string_view>

using nlohmann::json;
using namespace std::chrono_literals;

namespace mek::test {

void add_accounts(const std::string& database_url, const std::vector<std::string>& numbers) {
  // One hash at the cheapest cost serves every account, since they all share the one password.
  const std::string hash = mek::hash_password(password, mek::password_cost::cheapest());
  std::vector<mek::new_account> accounts;
  for (const auto& number : numbers)
    accounts.push_back({number, hash});
  const auto clash = mek::open_storage(database_url)->add_accounts(accounts);
  // ASSERT_FALSE returns only from this helper; the calling test goes on after the failure is
  // recorded.
  ASSERT_FALSE(clash) << "account " << *clash << " exists already";
}

httplib::Client client(int port) {
  httplib::Client c("127.0.0.1", port);
  c.set_keep_alive(true);
  c.set_connection_timeout(5s);
  // A safety net against an answer that never comes, well above any wait
  // for the database.
  c.set_read_timeout(20s);
  c.set_write_timeout(5s);
  return c;
}

namespace {

// A refused connection or a non-200 status is recorded as a non-fatal failure and gives an empty
// object, so login and open_page return "" through value().
json post(int port, const std::string& path, const json& body, const std::string& token = "") {
  httplib::Headers headers;
  if (!token.empty())
    headers.emplace("Authorization", "Bearer " + token);
  auto answer = client(port).Post(path, headers, body.dump(), "application/json");
  if (!answer || answer->status != 200) {
    ADD_FAILURE() << path << ": "
                  << (answer ? std::to_string(answer->status) + " " + answer->body : "no answer");
    return json::object();
  }
  return json::parse(answer->body, nullptr, false);
}

} // namespace

std::string login(int port, const std::string& account) {
  return post(port, "/api/login", {{"account", account}, {"password", password}}).value("token", "");
}

std::string open_page(int port, const std::string& token, const std::string& peer) {
  return post(port, "/api/conversations", {{"peer", peer}}, token).value("path", "");
}

std::string new_client_id() {
  // thread_local gives each sender thread its own generator, seeded once, so the threads need no
  // lock to draw from it.
  thread_local std::mt19937_64 random{std::random_device{}()};
  static constexpr char digits[] = "0123456789abcdef";
  std::string id(32, '0');
  for (auto& c : id)
    c = digits[random() % 16];
  return id;
}

bool send_until_acknowledged(httplib::Client& client, const std::string& token, const std::string& to,
                             sent_message& message, std::chrono::steady_clock::time_point deadline,
                             send_tally& tally) {
  const httplib::Headers headers{{"Authorization", "Bearer " + token}};
  // The body is built once, so every retry carries the same id and text.
  const std::string body = json{{"id", message.client_id}, {"to", to}, {"text", message.text}}.dump();
  while (std::chrono::steady_clock::now() < deadline) {
    const auto answer = client.Post("/api/messages", headers, body, "application/json");
    if (!answer) {
      ++tally.connection_errors;
    } else if (answer->status == 200 || answer->status == 201) {
      message.id = json::parse(answer->body).at("id").get<std::int64_t>();
      if (answer->status == 200)
        ++tally.repeats;
      return true;
    } else if (answer->status >= 500) {
      // server_errors is atomic, but the map of statuses needs the mutex.
      ++tally.server_errors;
      std::lock_guard lock(tally.mutex);
      ++tally.by_status[answer->status];
    } else {
      std::lock_guard lock(tally.mutex);
      tally.unexpected.push_back(message.text + ": " + std::to_string(answer->status) + " " + answer->body);
      // A 409 ends the attempts at once; any other unexpected status is still retried until the
      // deadline.
      if (answer->status == 409)
        return false;
    }
    std::this_thread::sleep_for(20ms);
  }
  std::lock_guard lock(tally.mutex);
  tally.unexpected.push_back(message.text + ": never acknowledged");
  return false;
}

void progress::add() {
  std::lock_guard lock(mutex_);
  ++count_;
  grew_.notify_all();
}

bool progress::wait_for(int count, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  // The predicate is checked under the lock, so an add() made before the wait is not missed; false
  // means the deadline passed while still short of count.
  return grew_.wait_until(lock, deadline, [&] { return count_ >= count; });
}

int progress::count() {
  std::lock_guard lock(mutex_);
  return count_;
}

event_reader::event_reader(int port, std::string target, std::int64_t after)
    : target_(std::move(target)), client_("127.0.0.1", port), last_id_(after) {
  client_.set_connection_timeout(5s);
  // Above the server's 25 s heartbeat: a quiet stream is not a dead one.
  client_.set_read_timeout(60s);
  // The thread starts in the body, after every member it reads has been built.
  thread_ = std::thread([this] { run(); });
}

event_reader::~event_reader() {
  stop();
}

void event_reader::run() {
  // Each pass of the loop is one request. The parse state is cleared first, so half a line or half
  // an event left by a cut stream never joins the next stream's data.
  while (!stopping_) {
    httplib::Headers headers{{"Accept", "text/event-stream"}};
    {
      std::lock_guard lock(mutex_);
      pending_.clear();
      event_id_ = 0;
      event_data_.clear();
      // A reconnect resumes after the last event received; the first request resumes after
      // `after`.
      if (last_id_ > 0)
        headers.emplace("Last-Event-ID", std::to_string(last_id_));
    }
    bool opened = false;
    client_.Get(
        target_, headers,
        [&](const httplib::Response& head) {
          // Returning false here aborts the request, so the body of a non-200 answer is never
          // read.
          opened = head.status == 200;
          if (opened) {
            std::lock_guard lock(mutex_);
            ++opened_;
            got_.notify_all();
          }
          return opened && !stopping_;
        },
        [&](const char* data, std::size_t size) {
          take(data, size);
          return !stopping_;
        });
    // Only streams that were refused or never answered count as failed; one that opened and later
    // ended does not.
    if (!opened) {
      std::lock_guard lock(mutex_);
      ++failed_;
    }
    if (!stopping_)
      std::this_thread::sleep_for(100ms);
  }
  finished_ = true;
}

// Splits the stream into lines; an empty line ends an event.
void event_reader::take(const char* data, std::size_t size) {
  std::lock_guard lock(mutex_);
  pending_.append(data, size);
  std::size_t end;
  while ((end = pending_.find('\n')) != std::string::npos) {
    const std::string line = pending_.substr(0, end);
    pending_.erase(0, end + 1);
    if (line.empty()) {
      // Events with no id line, or with id 0, are dropped. An id that fails to parse gives -1,
      // which also becomes last_id_, so the next reconnect sends no Last-Event-ID.
      if (event_id_ != 0) {
        const json message = json::parse(event_data_, nullptr, false);
        events_.push_back({event_id_, message.is_object() ? message.value("text", "") : "(not JSON)"});
        last_id_ = event_id_;
        got_.notify_all();
      }
      event_id_ = 0;
      event_data_.clear();
    } else if (line.starts_with("id: ")) {
      // An id that is no number stands out as -1.
      const auto value = std::string_view(line).substr(4);
      if (std::from_chars(value.data(), value.data() + value.size(), event_id_).ec != std::errc())
        event_id_ = -1;
    } else if (line.starts_with("data: ")) {
      // Several data lines are joined directly, with nothing between them.
      event_data_ += line.substr(6);
    }
  }
}

bool event_reader::wait_opened(int count, std::chrono::seconds within) {
  std::unique_lock lock(mutex_);
  return got_.wait_for(lock, within, [&] { return opened_ >= count; });
}

bool event_reader::wait_for(std::int64_t id, std::chrono::seconds within) {
  std::unique_lock lock(mutex_);
  // last_id_ starts at `after`, so with after = 10 a wait for id 5 is met at once.
  return got_.wait_for(lock, within, [&] { return last_id_ >= id; });
}

// The client's stop() only cuts a request in flight: it is repeated until
// the thread has seen `stopping_`, whatever it was doing then.
void event_reader::stop() {
  // stopping_ is set before any cut, so a request opened again after a cut sees it in its handlers
  // or at the loop's check.
  stopping_ = true;
  while (!finished_) {
    client_.stop();
    std::this_thread::sleep_for(10ms);
  }
  if (thread_.joinable())
    thread_.join();
}

std::vector<received_event> event_reader::events() {
  std::lock_guard lock(mutex_);
  return events_;
}

int event_reader::streams_opened() {
  std::lock_guard lock(mutex_);
  return opened_;
}

int event_reader::attempts_failed() {
  std::lock_guard lock(mutex_);
  return failed_;
}

std::filesystem::path keep_logs(const std::filesystem::path& cluster_folder, const std::string& what) {
  // The folder name carries the current time in whole seconds, so two kept runs differ unless they
  // fall within the same second.
  const auto kept =
      std::filesystem::current_path() /
      ("kept-" + what + "-" + std::to_string(std::chrono::system_clock::now().time_since_epoch() / 1s));
  // Best effort: a log that cannot be copied must not hide the failure.
  std::error_code ignored;
  std::filesystem::create_directories(kept, ignored);
  // Files are copied flat by name, so logs with the same name in different subfolders overwrite
  // one another, and the last one visited stays.
  for (std::filesystem::recursive_directory_iterator entry(cluster_folder, ignored), end; entry != end;
       entry.increment(ignored)) {
    const auto name = entry->path().filename().string();
    if (entry->is_regular_file(ignored) &&
        (name.ends_with(".log") || name.ends_with(".exits") || name.ends_with(".cfg")))
      std::filesystem::copy_file(entry->path(), kept / name,
                                 std::filesystem::copy_options::overwrite_existing, ignored);
  }
  return kept;
}

} // namespace mek::test
