#include "tests/companions/fake_service.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <httplib.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

using nlohmann::json;

namespace {

void answer(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

void error(httplib::Response& res, int status, const char* text) {
  answer(res, status, {{"error", text}});
}

bool send_all(int connection, std::string_view data) {
  while (!data.empty()) {
    const ssize_t sent = ::send(connection, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent <= 0)
      return false;
    data.remove_prefix(std::size_t(sent));
  }
  return true;
}

std::string field(const json& body, const char* name) {
  return body.is_object() && body.contains(name) && body[name].is_string() ? body[name].get<std::string>()
                                                                           : "";
}

} // namespace

fake_service::fake_service() {
  // A companion may drop its connection while the fake still writes.
  std::signal(SIGPIPE, SIG_IGN);
  listen_on(0);
}

fake_service::~fake_service() {
  stop();
}

void fake_service::start() {
  listen_on(port_);
}

void fake_service::stop() {
  if (!server_)
    return;
  server_->stop();
  thread_.join();
  server_.reset();
}

void fake_service::listen_on(int port) {
  server_ = std::make_unique<httplib::Server>();
  server_->set_tcp_nodelay(true);
  add_routes();
  if (port == 0)
    port_ = server_->bind_to_any_port("127.0.0.1");
  else if (!server_->bind_to_port("127.0.0.1", port))
    throw std::runtime_error("cannot listen on the fake service's port again");
  thread_ = std::thread([server = server_.get()] { server->listen_after_bind(); });
  while (!server_->is_running())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void fake_service::add_account(const std::string& account, const std::string& password) {
  std::lock_guard lock(mutex_);
  passwords_[account] = password;
}

std::string fake_service::token_for(const std::string& account) {
  return std::string(64 - account.size(), 'a') + account;
}

std::string fake_service::device_token(int n) {
  const std::string number = std::to_string(n);
  return std::string(64 - number.size(), 'd') + number;
}

void fake_service::script_login(scripted answer) {
  std::lock_guard lock(mutex_);
  login_script_ = std::move(answer);
}

void fake_service::script_messages(std::vector<int> statuses) {
  std::lock_guard lock(mutex_);
  message_script_.assign(statuses.begin(), statuses.end());
}

void fake_service::lose_next_answer() {
  std::lock_guard lock(mutex_);
  lose_next_ = true;
}

void fake_service::delay_messages(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  delay_ = delay;
}

std::vector<fake_service::message> fake_service::stored() const {
  std::lock_guard lock(mutex_);
  return stored_;
}

std::vector<std::string> fake_service::posted_ids() const {
  std::lock_guard lock(mutex_);
  return posted_ids_;
}

int fake_service::logins() const {
  std::lock_guard lock(mutex_);
  return logins_;
}

std::optional<std::string> fake_service::last_login_password() const {
  std::lock_guard lock(mutex_);
  return last_password_;
}

std::string fake_service::last_login_device() const {
  std::lock_guard lock(mutex_);
  return last_device_;
}

std::vector<std::string> fake_service::conversation_peers() const {
  std::lock_guard lock(mutex_);
  return peers_;
}

std::optional<std::string> fake_service::account_of(const std::string& authorization) const {
  for (const auto& [account, password] : passwords_)
    if (authorization == "Bearer " + token_for(account))
      return account;
  return std::nullopt;
}

void fake_service::add_routes() {
  server_->Post("/api/login", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    ++logins_;
    const auto body = json::parse(req.body, nullptr, false);
    last_password_ = field(body, "password");
    last_device_ = field(body, "device");
    if (login_script_) {
      res.status = login_script_->status;
      res.set_content(login_script_->body, "application/json");
      login_script_.reset();
      return;
    }
    const auto known = passwords_.find(field(body, "account"));
    if (known == passwords_.end() || known->second != *last_password_)
      return error(res, 401, "wrong account or password");
    answer(res, 200, {{"token", token_for(known->first)}, {"device", device_token(logins_)}});
  });

  server_->Post("/api/conversations", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    if (!account_of(req.get_header_value("Authorization")))
      return error(res, 401, "not signed in");
    const std::string peer = field(json::parse(req.body, nullptr, false), "peer");
    peers_.push_back(peer);
    answer(res, 200, {{"path", "/c/page-" + peer}});
  });

  server_->Post("/api/messages", [this](const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(mutex_);
    if (delay_.count() > 0) {
      const auto delay = delay_;
      lock.unlock();
      std::this_thread::sleep_for(delay);
      lock.lock();
    }
    const auto body = json::parse(req.body, nullptr, false);
    posted_ids_.push_back(field(body, "id"));
    if (!message_script_.empty()) {
      const int status = message_script_.front();
      message_script_.pop_front();
      return error(res, status, "scripted");
    }
    const auto from = account_of(req.get_header_value("Authorization"));
    if (!from)
      return error(res, 401, "not signed in");
    const message m{field(body, "id"), *from, field(body, "to"), field(body, "text")};
    if (!passwords_.contains(m.to))
      return error(res, 404, "unknown recipient");
    if (m.text.empty())
      return error(res, 400, "empty text");
    const bool again = std::find_if(stored_.begin(), stored_.end(), [&](const message& s) {
                         return s.from == m.from && s.id == m.id;
                       }) != stored_.end();
    if (!again)
      stored_.push_back(m);
    if (std::exchange(lose_next_, false)) {
      // Headers go out, then the connection drops before the body.
      res.set_content_provider(64, "application/json",
                               [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
      return;
    }
    answer(res, again ? 200 : 201, {{"id", stored_.size()}, {"time", "2024-01-01T00:00:00Z"}});
  });
}

endless_answer::endless_answer(std::string head, std::string filler, std::chrono::milliseconds pause)
    : head_(std::move(head)), filler_(std::move(filler)), pause_(pause) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
    throw std::runtime_error("cannot listen for the endless answer");
  port_ = ntohs(address.sin_port);
  accepting_ = std::thread([this] { accept_all(); });
}

endless_answer::~endless_answer() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  stopping_.notify_all();
  ::shutdown(listener_, SHUT_RDWR); // wakes accept()
  accepting_.join();
  ::close(listener_);
  for (auto& thread : answering_)
    thread.join();
}

void endless_answer::accept_all() {
  for (;;) {
    const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) {
      if (errno == EINTR)
        continue;
      return;
    }
    ++connections_;
    std::lock_guard lock(mutex_);
    if (stopped_) {
      ::close(connection);
      return;
    }
    answering_.emplace_back([this, connection] { answer(connection); });
  }
}

void endless_answer::answer(int connection) {
  // The request's head is read; what follows it is never looked at.
  std::string request;
  char buffer[4096];
  while (request.find("\r\n\r\n") == std::string::npos) {
    const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
    if (got <= 0) {
      ::close(connection);
      return;
    }
    request.append(buffer, std::size_t(got));
  }
  constexpr std::size_t most = std::size_t(256) << 20;
  bool going = send_all(connection, head_);
  for (std::size_t sent = 0; going && sent < most; sent += filler_.size()) {
    {
      std::unique_lock lock(mutex_);
      going = !stopping_.wait_for(lock, pause_, [this] { return stopped_; });
    }
    going = going && send_all(connection, filler_);
  }
  ::close(connection);
}
