/*
 * Sends JSON POST requests through cpp-httplib on one client made for the origin and kept alive
 * between requests, with short timeouts and no redirects set once in the constructor. post_json
 * caps the body through a content receiver and bounds the whole request with a watch thread. Flags
 * set by those two choose the failure text when send returns no result.
 */
#include "companions/service_client.h"

#include <condition_variable>
#include <cstdint>
#include <httplib.h>
#include <mutex>
#include <thread>

namespace companion {
namespace {

// Gives the same short texts as the WinHTTP client for the common errors; any other error falls
// back to the library's name for it.
std::string failure_text(httplib::Error error) {
  switch (error) {
  case httplib::Error::Connection:
    return "could not connect";
  case httplib::Error::ConnectionTimeout:
    return "the connection timed out";
  case httplib::Error::Read:
    return "the answer was cut off or late";
  case httplib::Error::Write:
    return "the request could not be sent";
  case httplib::Error::SSLConnection:
  case httplib::Error::SSLLoadingCerts:
  case httplib::Error::SSLServerVerification:
    return "the secure connection failed";
  default:
    return httplib::to_string(error);
  }
}

} // namespace

struct service_client::connection {
  explicit connection(const std::string& origin) : http(origin) {}
  httplib::Client http;
};

service_client::service_client(const service_url& url)
    : url_(url), connection_(std::make_unique<connection>(url.origin)) {
  auto& http = connection_->http;
  http.set_connection_timeout(1);
  http.set_read_timeout(3);
  http.set_write_timeout(3);
  http.set_keep_alive(true);
  http.set_tcp_nodelay(true);
  http.set_follow_location(false);
}

service_client::~service_client() = default;

reply service_client::post_json(std::string_view path, const std::string& body, std::string_view token) {
  httplib::Request request;
  request.method = "POST";
  request.path = url_.base_path + std::string(path);
  if (!token.empty())
    request.headers.emplace("Authorization", "Bearer " + std::string(token));
  request.headers.emplace("Content-Type", "application/json");
  request.body = body;

  reply answer;
  bool too_long = false;
  // Returning false aborts the read before the body passes answer_limit, and send then returns an
  // error.
  request.content_receiver = [&](const char* data, std::size_t size, std::uint64_t, std::uint64_t) {
    too_long = answer.body.size() + size > answer_limit;
    if (!too_long)
      answer.body.append(data, size);
    return !too_long;
  };

  // The library's timeouts bound each wait for the service, not the whole
  // answer: at the deadline a watch ends the request with stop(), which the
  // library lets another thread call while a request is under way.
  auto& http = connection_->http;
  bool late = false;
  const httplib::Result result = [&] {
    // If send returns first, the jthread's destructor requests stop, which wakes the wait and
    // skips stop(). The predicate is always false, so only that stop request or the deadline ends
    // the wait.
    std::jthread watch([&, until = std::chrono::steady_clock::now() + deadline](std::stop_token returned) {
      std::mutex mutex;
      std::condition_variable_any wake;
      std::unique_lock lock(mutex);
      if (!wake.wait_until(lock, returned, until, [] { return false; }) && !returned.stop_requested()) {
        late = true;
        http.stop();
      }
    });
    return http.send(request);
  }();

  // too_long is checked first because an oversized answer aborts itself; any partly read body is
  // cleared.
  if (!result) {
    if (too_long)
      answer.failure = "the answer is longer than " + std::to_string(answer_limit >> 20) + " MiB";
    else if (late)
      answer.failure = "no whole answer within " + std::to_string(deadline.count()) + " s";
    else
      answer.failure = failure_text(result.error());
    answer.body.clear();
    return answer;
  }
  answer.status = result->status;
  answer.retry_after = result->get_header_value("Retry-After");
  return answer;
}

} // namespace companion
