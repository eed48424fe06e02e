#pragma once

// Clients of a mek_server cluster as the tests drive them: accounts made
// straight in the database, sign-ins, senders that retry until a message is
// acknowledged, and event-stream readers that come back after a cut.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mek::test {

inline const std::string password = "secret";

// Adds the accounts, all with `password`, through the storage layer.
void add_accounts(const std::string& database_url, const std::vector<std::string>& numbers);

// A keep-alive client of 127.0.0.1:port with safety timeouts.
httplib::Client client(int port);

// Signs in; the token, or empty with a test failure.
std::string login(int port, const std::string& account);
// Opens the conversation with `peer`; the page's path, or empty with a test failure.
std::string open_page(int port, const std::string& token, const std::string& peer);

// A fresh client id: 32 random hex digits.
std::string new_client_id();

// How the answers to sends that were tried again went.
struct send_tally {
  std::atomic<int> connection_errors{0}; // no answer: refused, cut or timed out
  std::atomic<int> server_errors{0};     // 5xx
  std::atomic<int> repeats{0};           // 200: a retry of what was stored already
  std::mutex mutex;
  std::map<int, int> by_status;        // each 5xx status, counted
  std::vector<std::string> unexpected; // any other answer: a failure of the test
};

// A message as its sender saw it.
struct sent_message {
  std::string client_id;
  std::string text;
  std::int64_t id = 0; // as acknowledged; 0 while not
};

// Sends `message` until it is acknowledged (200 or 201), with the same id
// and text each time, or until `deadline`. Anything but a connection error,
// a 5xx or an acknowledgement goes into tally.unexpected; a 409 ends the
// attempts.
bool send_until_acknowledged(httplib::Client& client, const std::string& token, const std::string& to,
                             sent_message& message, std::chrono::steady_clock::time_point deadline,
                             send_tally& tally);

// Counts acknowledgements, so that a fault can be timed by progress.
class progress {
public:
  void add();
  // Until `count` were made or `deadline` passed; whether they were.
  bool wait_for(int count, std::chrono::steady_clock::time_point deadline);
  int count();

private:
  std::mutex mutex_;
  std::condition_variable grew_;
  int count_ = 0;
};

// One event received: its id and the text of its message.
struct received_event {
  std::int64_t id = 0;
  std::string text;
};

// Holds `GET <target>` on a thread of its own as a browser does: after the
// stream ends, is cut or is refused, it comes back a moment later with
// Last-Event-ID set to the last id it got.
class event_reader {
public:
  // `after`: the Last-Event-ID of its first request, 0 for none.
  event_reader(int port, std::string target, std::int64_t after = 0);
  ~event_reader();
  event_reader(const event_reader&) = delete;
  event_reader& operator=(const event_reader&) = delete;

  // Until `count` streams were answered 200 (their head is through: the
  // stream listens), or `within` passed.
  bool wait_opened(int count, std::chrono::seconds within);
  // Until the reader got an event with an id of at least `id`, or `within` passed.
  bool wait_for(std::int64_t id, std::chrono::seconds within);
  // Stops reading; what it got stays.
  void stop();
  std::vector<received_event> events();
  int streams_opened();  // answered 200
  int attempts_failed(); // refused or never answered

private:
  void run();
  void take(const char* data, std::size_t size);

  std::string target_;
  httplib::Client client_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> finished_{false};
  std::mutex mutex_;
  std::condition_variable got_;
  std::vector<received_event> events_;
  std::string pending_;       // a line not yet complete
  std::int64_t event_id_ = 0; // of the event being read
  std::string event_data_;
  std::int64_t last_id_; // the last event's, for Last-Event-ID
  int opened_ = 0;
  int failed_ = 0;
  std::thread thread_;
};

// Copies the cluster's logs to a lasting folder named after `what`; its path.
std::filesystem::path keep_logs(const std::filesystem::path& cluster_folder, const std::string& what);

} // namespace mek::test
