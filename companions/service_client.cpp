#include "service_client.h"

#include <httplib.h>

namespace companion {
namespace {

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
  httplib::Headers headers;
  if (!token.empty())
    headers.emplace("Authorization", "Bearer " + std::string(token));
  const auto result =
      connection_->http.Post(url_.base_path + std::string(path), headers, body, "application/json");
  reply answer;
  if (!result) {
    answer.failure = failure_text(result.error());
    return answer;
  }
  answer.status = result->status;
  answer.body = result->body;
  answer.retry_after = result->get_header_value("Retry-After");
  return answer;
}

} // namespace companion
