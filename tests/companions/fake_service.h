#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

// A stand-in for the service on 127.0.0.1: it answers the companions' routes
// as the service would, or with scripted answers, and records what it got.
class fake_service {
public:
  struct message {
    std::string id, from, to, text;
    bool operator==(const message&) const = default;
  };
  struct scripted {
    int status;
    std::string body;
  };

  fake_service();
  ~fake_service();
  fake_service(const fake_service&) = delete;
  fake_service& operator=(const fake_service&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Stops listening; the address then refuses connections until start().
  void stop();
  // Listens again on the same port.
  void start();

  void add_account(const std::string& account, const std::string& password);
  // The token the service hands out to `account` at login.
  static std::string token_for(const std::string& account);
  // The device token it hands out with the `n`th sign-in, counted from 1.
  static std::string device_token(int n);

  // The next login is answered with this instead of checking the password.
  void script_login(scripted answer);
  // The next message requests are answered with these statuses, in turn,
  // and nothing is stored for them.
  void script_messages(std::vector<int> statuses);
  // The next message request is stored, but its answer is cut off after the
  // headers, as when the connection drops before the answer arrives.
  void lose_next_answer();
  // Each message request waits this long before it is handled.
  void delay_messages(std::chrono::milliseconds delay);

  std::vector<message> stored() const;
  std::vector<std::string> posted_ids() const; // of every message request, in order
  int logins() const;
  std::optional<std::string> last_login_password() const;
  std::string last_login_device() const; // empty when none came
  std::vector<std::string> conversation_peers() const;

private:
  void listen_on(int port);
  void add_routes();
  std::optional<std::string> account_of(const std::string& authorization) const;

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mutex_;
  std::map<std::string, std::string> passwords_;
  std::optional<scripted> login_script_;
  std::deque<int> message_script_;
  bool lose_next_ = false;
  std::chrono::milliseconds delay_{0};
  std::vector<message> stored_;
  std::vector<std::string> posted_ids_;
  int logins_ = 0;
  std::string last_device_;
  std::optional<std::string> last_password_;
  std::vector<std::string> peers_;
};

// A service gone wrong, on 127.0.0.1: it answers every request with `head`,
// then sends `filler` again and again, `pause` apart, for as long as the
// companion listens. After 256 MiB it ends the answer, so that even a
// companion that takes it all comes to an end.
class endless_answer {
public:
  endless_answer(std::string head, std::string filler, std::chrono::milliseconds pause);
  ~endless_answer();
  endless_answer(const endless_answer&) = delete;
  endless_answer& operator=(const endless_answer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // How many connections companions have opened.
  int connections() const { return connections_; }

private:
  void accept_all();
  void answer(int connection);

  const std::string head_, filler_;
  const std::chrono::milliseconds pause_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<int> connections_ = 0;

  std::mutex mutex_;
  std::condition_variable stopping_;
  bool stopped_ = false;
  std::vector<std::thread> answering_;
  std::thread accepting_;
};
