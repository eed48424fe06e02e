#include "server/api/request_binding.h"
#include "server/api/responses.h"
#include "server/api/routes.h"

#include <boost/asio/post.hpp>

namespace mek {

namespace asio = boost::asio;

std::string api_server::routes::client_of(const call_ptr& c) const {
  return client_address(c->exchange.remote_address, forwarded_for(c->request()), proxies);
}

// On an I/O thread: picks the handler and sends it to the threads that may
// block.
void api_server::routes::route(http_exchange exchange) {
  auto c = std::make_shared<call>();
  const std::string_view target(exchange.request.target().data(), exchange.request.target().size());
  const auto question = target.find('?');
  c->path = std::string(target.substr(0, question));
  if (question != std::string_view::npos)
    c->query = std::string(target.substr(question + 1));
  c->exchange = std::move(exchange);

  const auto method = c->request().method();
  const std::string& path = c->path;
  if (method == http::verb::get && path == "/healthz")
    return answer(c, make_response(200, "text/plain", "ok"));
  if (method == http::verb::get && path == "/metrics") {
    if (!metrics_reader(c))
      return answer(c, make_response(403, "text/plain", "forbidden"));
    return run(database_work, c, &routes::show_metrics);
  }
  if (method == http::verb::post && path.starts_with("/api/")) {
    void (routes::*handler)(const call_ptr&) = nullptr;
    if (path == "/api/login")
      handler = &routes::login;
    else if (path == "/api/messages")
      handler = &routes::send;
    else if (path == "/api/conversations")
      handler = &routes::open;
    if (handler && !is_json_media_type(c->header(http::field::content_type)))
      return answer(c, error_response(path, 415, "the body must be application/json"));
    // A send whose sender and recipient are known from memory needs no
    // database read: it goes straight to the writer from here.
    if (handler == &routes::send && send_message(c, false))
      return;
    if (handler)
      return run(database_work, c, handler);
  }
  if (method == http::verb::get && path.starts_with(page_prefix)) {
    const std::string_view rest = std::string_view(path).substr(page_prefix.size());
    const auto slash = rest.find('/');
    const std::string_view tail = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (slash != 0 && !rest.empty()) {
      if (tail.empty())
        return run(database_work, c, &routes::show_page);
      if (tail == "/messages")
        return run(database_work, c, &routes::list_messages);
      if (tail == "/events")
        return run(database_work, c, &routes::open_events);
    }
  }
  answer(c, error_response(path, 404));
}

// Runs a handler where it may block; a failure is logged and answered 500.
void api_server::routes::run(asio::thread_pool& pool, call_ptr c, void (routes::*handler)(const call_ptr&)) {
  asio::post(pool, [this, c = std::move(c), handler] {
    try {
      (this->*handler)(c);
    } catch (...) {
      fail(c, std::current_exception());
    }
  });
}

std::string api_server::routes::what(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

// Logs a failure and answers it: 503 while the database cannot be reached
// (the client tries again; a message it resends is stored once), else 500.
void api_server::routes::fail(const call_ptr& c, std::exception_ptr error) {
  log("error: " + std::string(c->request().method_string()) + " " + loggable_path(c->path) + ": " +
      what(error));
  try {
    std::rethrow_exception(error);
  } catch (const storage_unavailable&) {
    metrics->storage_failed();
    auto res = error_response(c->path, 503);
    res.set(http::field::retry_after, "1");
    answer(c, std::move(res));
  } catch (const storage_error&) {
    metrics->storage_failed();
    answer(c, error_response(c->path, 500));
  } catch (...) {
    answer(c, error_response(c->path, 500));
  }
}

// Counts the request's answer, and writes its line unless the log policy
// leaves it out; nothing of the line is formatted then.
void api_server::routes::record_request(const call_ptr& c, int status) {
  metrics->answered(status);
  if (!c->limit.empty())
    metrics->refused(status, c->limit);
  const auto elapsed = std::chrono::steady_clock::now() - c->exchange.started;
  if (!log_policy.keeps(status, c->waits ? elapsed.zero() : elapsed, !c->limit.empty()))
    return;
  std::string line =
      request_log_line(std::chrono::system_clock::now(), client_of(c),
                       std::string_view(c->request().method_string()), c->path, status, elapsed);
  if (!c->limit.empty())
    line += " (" + std::string(c->limit) + ")";
  log(line);
}

void api_server::routes::answer(const call_ptr& c, http_response res) {
  record_request(c, res.result_int());
  c->exchange.reply->answer(std::move(res));
}

// Answers a request that a limit refuses; `limit` names it in the log.
void api_server::routes::answer_refusal(const call_ptr& c, std::string_view limit, http_response res) {
  c->limit = limit;
  answer(c, std::move(res));
}

// What the server refused on its own is logged at every level.
http_response api_server::routes::refused(const http_refusal& r) {
  metrics->answered(r.status);
  metrics->refused(r.status, r.reason);
  const std::string_view target = r.target.substr(0, r.target.find('?'));
  log(request_log_line(std::chrono::system_clock::now(), r.remote_address, r.method.empty() ? "-" : r.method,
                       target.empty() ? "-" : target, r.status, std::nullopt) +
      " (" + std::string(r.reason) + ")");
  return error_response(target, r.status, r.reason);
}

// Whether the request may read the metrics: from an address named for it,
// and not relayed. A proxy on the same machine would pass anyone's request
// on from a loopback address, so a forwarded one is refused whoever
// forwards it; the forwarded address itself is never believed.
bool api_server::routes::metrics_reader(const call_ptr& c) const {
  const auto& request = c->request();
  return in_ranges(c->exchange.remote_address, metrics_from) &&
         request.find("X-Forwarded-For") == request.end() &&
         request.find(http::field::forwarded) == request.end();
}

void api_server::routes::show_metrics(const call_ptr& c) {
  answer(c, make_response(200, "text/plain; version=0.0.4; charset=utf-8", metrics->text()));
}

// The account of the request's bearer token; answers 401 when there is none.
std::optional<std::string> api_server::routes::signed_in(const call_ptr& c) {
  auto account = service.account_for(bearer_token(c));
  if (!account) {
    auto res = error_response(c->path, 401, "sign in first");
    res.set(http::field::www_authenticate, "Bearer");
    answer(c, std::move(res));
  }
  return account;
}

std::string api_server::routes::bearer_token(const call_ptr& c) {
  const std::string_view header = c->header(http::field::authorization);
  constexpr std::string_view scheme = "bearer ";
  if (header.size() > scheme.size() && lower(header.substr(0, scheme.size())) == scheme)
    return std::string(header.substr(scheme.size()));
  return {};
}

} // namespace mek
