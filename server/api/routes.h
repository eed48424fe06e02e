#pragma once

#include "server/api/api_server.h"
#include "server/api/priority_work.h"
#include "server/events/event_hub.h"
#include "server/events/long_poll.h"

#include <boost/asio/thread_pool.hpp>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace mek {

constexpr std::string_view page_prefix = "/c/";

// One request on its way: what the handlers read, and where the answer goes.
struct call {
  http_exchange exchange;
  std::string path;
  std::string query;
  // Set when a limit of a route refuses the request: which one, for the log.
  std::string_view limit;
  // A long-poll waits on purpose: its time never makes it a slow request.
  bool waits = false;

  const http_request& request() const { return exchange.request; }
  template <typename Name> std::string_view header(Name name) const {
    const auto value = exchange.request[name];
    return {value.data(), value.size()};
  }
};
using call_ptr = std::shared_ptr<call>;

// What serves the API: the parts it is composed of (api_server.cpp), the
// router and the answers (router.cpp), and the handlers of sign-ins
// (sign_in.cpp), messages (messages.cpp) and pages (pages.cpp).
struct api_server::routes {
  routes(chat_service& service, http_options options);

  chat_service& service;
  const std::function<void(std::string_view)> log;
  const request_log_policy log_policy;
  const std::shared_ptr<service_metrics> metrics;
  const address_ranges metrics_from;
  event_hub hub;
  // News of messages other instances store; none on a database no other
  // instance shares unseen.
  std::unique_ptr<message_feed> feed;
  boost::asio::thread_pool database_work;
  long_poll_deadlines deadlines;
  boost::asio::thread_pool password_work;
  // Password checks, those of sign-ins from a known device first: under a
  // flood of guesses an owner's own device still gets in at once.
  priority_work password_queue;
  http_server server;
  std::once_flag stopped;

  // Ends open event streams whose page has expired or whose owner was
  // disabled since they opened, on a thread of its own: it reads the
  // database.
  const std::chrono::milliseconds stream_recheck;
  std::mutex recheck_mutex;
  std::condition_variable recheck_wake;
  bool stopping = false;
  std::thread rechecker;
  const trusted_proxies proxies;

  // The composition's own work.
  void recheck_streams();

  // Routing, answers and failures.
  std::string client_of(const call_ptr& c) const;
  void route(http_exchange exchange);
  void run(boost::asio::thread_pool& pool, call_ptr c, void (routes::*handler)(const call_ptr&));
  static std::string what(std::exception_ptr error);
  void fail(const call_ptr& c, std::exception_ptr error);
  void record_request(const call_ptr& c, int status);
  void answer(const call_ptr& c, http_response res);
  void answer_refusal(const call_ptr& c, std::string_view limit, http_response res);
  http_response refused(const http_refusal& r);
  bool metrics_reader(const call_ptr& c) const;
  void show_metrics(const call_ptr& c);
  std::optional<std::string> signed_in(const call_ptr& c);
  static std::string bearer_token(const call_ptr& c);

  // Sign-ins.
  void login(const call_ptr& c);
  void check_password(const call_ptr& c, const std::string& account, const std::string& password,
                      const std::string& device);
  void note_sign_in(const call_ptr& c, chat_service::login_result::outcome outcome);

  // Messages and conversations.
  void send(const call_ptr& c);
  bool send_message(const call_ptr& c, bool may_block);
  bool refuse_message(const call_ptr& c, int status, std::string_view why);
  void open(const call_ptr& c);

  // Pages, their messages and their event streams.
  static std::string page_token(const call_ptr& c);
  void show_page(const call_ptr& c);
  void list_messages(const call_ptr& c);
  void answer_messages(const call_ptr& c, const std::vector<message_record>& found, std::optional<bool> more);
  void wait_for_messages(const call_ptr& c, const page_grant& grant, std::int64_t after, std::size_t most,
                         std::int64_t seconds);
  void open_events(const call_ptr& c);
  void catch_up(const page_grant& grant, std::int64_t after, event_stream& stream);
};

} // namespace mek
