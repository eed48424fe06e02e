#include "http_api.h"

#include "account_number.h"
#include "conversation_page.h"
#include "request_log.h"
#include "time_text.h"
#include "token.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <mutex>
#include <optional>

namespace mek {

namespace {

using json = nlohmann::json;
using httplib::Request;
using httplib::Response;

constexpr std::size_t max_body_bytes = std::size_t(1) << 20;
constexpr std::size_t nonce_bytes = 16;

// When this thread began the request it is serving; read by the request log.
thread_local std::optional<std::chrono::steady_clock::time_point> request_start;

bool is_api(const Request& req) {
  return req.path.starts_with("/api/");
}

std::string dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

void answer_json(Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(dump(body), "application/json");
}

void answer_error(Response& res, int status, const char* text) {
  answer_json(res, status, {{"error", text}});
}

void answer_html(Response& res, int status, const std::string& nonce, std::string html) {
  res.status = status;
  res.set_header("Content-Security-Policy", page_security_policy(nonce));
  res.set_content(std::move(html), "text/html; charset=utf-8");
}

const char* api_error_text(int status) {
  switch (status) {
  case 400:
    return "bad request";
  case 401:
    return "sign in first";
  case 403:
    return "forbidden";
  case 404:
    return "not found";
  case 413:
    return "request body too large";
  case 500:
    return "internal error";
  default:
    return "request failed";
  }
}

std::pair<const char*, const char*> page_error_text(int status) {
  switch (status) {
  case 403:
    return {"无法打开此对话", "链接无效或已过期，请从聊天窗口重新打开。"};
  case 404:
    return {"页面不存在", "找不到这个地址。"};
  case 413:
    return {"请求过大", "请求的内容超过了服务允许的大小。"};
  case 500:
    return {"服务出错", "服务内部出错，请稍后再试。"};
  default:
    return {"请求无效", "服务无法处理这个请求。"};
  }
}

// Fills in the body of an error answer that has none: JSON under /api/, a
// short page elsewhere.
httplib::Server::HandlerResponse fill_error(const Request& req, Response& res) {
  if (!res.body.empty())
    return httplib::Server::HandlerResponse::Unhandled;
  if (is_api(req)) {
    answer_error(res, res.status, api_error_text(res.status));
  } else {
    const auto [heading, text] = page_error_text(res.status);
    const std::string nonce = random_hex(nonce_bytes);
    answer_html(res, res.status, nonce, render_notice(heading, text, nonce));
  }
  return httplib::Server::HandlerResponse::Handled;
}

// Notes when the request began, for the request log.
httplib::Server::HandlerResponse begin_request(const Request&, Response&) {
  request_start = std::chrono::steady_clock::now();
  return httplib::Server::HandlerResponse::Unhandled;
}

std::optional<json> json_object(const Request& req) {
  json body = json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object())
    return std::nullopt;
  return body;
}

std::optional<std::string> string_field(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string())
    return std::nullopt;
  return it->get<std::string>();
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

class api_routes {
public:
  api_routes(chat_service& service, std::function<void(std::string_view)> log)
      : service_(service), log_(std::move(log)) {}

  // Every handler holds the routes object, so it lives as long as the server.
  static void install(httplib::Server& server, const std::shared_ptr<api_routes>& routes) {
    server.Post("/api/login", [routes](const Request& req, Response& res) { routes->login(req, res); });
    server.Post("/api/messages", [routes](const Request& req, Response& res) { routes->send(req, res); });
    server.Post("/api/conversations",
                [routes](const Request& req, Response& res) { routes->open(req, res); });
    server.Get("/c/([^/]+)", [routes](const Request& req, Response& res) { routes->show_page(req, res); });
    server.Get("/c/([^/]+)/messages",
               [routes](const Request& req, Response& res) { routes->list_messages(req, res); });
    server.Get("/healthz", [](const Request&, Response& res) { res.set_content("ok", "text/plain"); });
    server.set_exception_handler([routes](const Request& req, Response& res, std::exception_ptr error) {
      routes->fail(req, res, error);
    });
    server.set_logger([routes](const Request& req, const Response& res) { routes->log(req, res); });
  }

private:
  void log(const Request& req, const Response& res) {
    std::optional<std::chrono::steady_clock::duration> elapsed;
    if (request_start)
      elapsed = std::chrono::steady_clock::now() - *request_start;
    request_start.reset();
    log_(request_log_line(std::chrono::system_clock::now(), req.remote_addr, req.method, req.path, res.status,
                          elapsed));
  }

  void fail(const Request& req, Response& res, std::exception_ptr error) {
    std::string what = "unknown failure";
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    log_("error: " + req.method + " " + loggable_path(req.path) + ": " + what);
    res.status = 500;
    res.body.clear();
  }

  // The account of the request's bearer token; answers 401 when there is none.
  std::optional<std::string> signed_in(const Request& req, Response& res) {
    const std::string header = req.get_header_value("Authorization");
    constexpr std::string_view scheme = "bearer ";
    std::optional<std::string> account;
    if (header.size() > scheme.size() && lower(header.substr(0, scheme.size())) == scheme)
      account = service_.account_for(header.substr(scheme.size()));
    if (!account) {
      res.set_header("WWW-Authenticate", "Bearer");
      answer_error(res, 401, "sign in first");
    }
    return account;
  }

  void login(const Request& req, Response& res) {
    const auto body = json_object(req);
    const auto account = body ? string_field(*body, "account") : std::nullopt;
    const auto password = body ? string_field(*body, "password") : std::nullopt;
    if (!account || !password)
      return answer_error(res, 400, "expected {\"account\": string, \"password\": string}");

    using outcome = chat_service::login_result::outcome;
    const auto result = service_.login(*account, *password, req.remote_addr);
    switch (result.result) {
    case outcome::signed_in:
      return answer_json(res, 200, {{"token", result.token}});
    case outcome::refused:
      return answer_error(res, 401, "wrong account or password");
    case outcome::too_many_attempts:
      res.set_header("Retry-After", std::to_string(result.retry_after.count()));
      return answer_error(res, 429, "too many sign-in attempts; try again later");
    }
  }

  void send(const Request& req, Response& res) {
    const auto sender = signed_in(req, res);
    if (!sender)
      return;
    const auto body = json_object(req);
    const auto id = body ? string_field(*body, "id") : std::nullopt;
    const auto to = body ? string_field(*body, "to") : std::nullopt;
    const auto text = body ? string_field(*body, "text") : std::nullopt;
    if (!id || !to || !text)
      return answer_error(res, 400, "expected {\"id\": string, \"to\": string, \"text\": string}");
    const std::string client_id = lower(*id);
    if (!is_lower_hex(client_id, 32))
      return answer_error(res, 400, "id must be 32 hex digits");
    if (!is_account_number(*to))
      return answer_error(res, 400, "to must be an account number");
    if (text->empty())
      return answer_error(res, 400, "text is empty");
    if (text->size() > chat_service::max_text_bytes)
      return answer_error(res, 413, "text is longer than 65536 bytes");

    const auto stored = service_.send(*sender, client_id, *to, *text);
    if (!stored)
      return answer_error(res, 404, "no such recipient");
    answer_json(res, stored->created ? 201 : 200,
                {{"id", stored->message.id}, {"time", utc_iso_text(stored->message.time)}});
  }

  void open(const Request& req, Response& res) {
    const auto owner = signed_in(req, res);
    if (!owner)
      return;
    const auto body = json_object(req);
    const auto peer = body ? string_field(*body, "peer") : std::nullopt;
    if (!peer || !is_account_number(*peer))
      return answer_error(res, 400, "expected {\"peer\": account number}");
    answer_json(res, 200, {{"path", "/c/" + service_.open_conversation(*owner, *peer)}});
  }

  void show_page(const Request& req, Response& res) {
    const auto grant = service_.page(req.matches[1]);
    if (!grant) {
      res.status = 403;
      return;
    }
    conversation_view view{grant->owner, grant->peer, service_.account_exists(grant->peer), {}};
    if (view.peer_exists)
      view.messages = service_.latest_messages(*grant);
    const std::string nonce = random_hex(nonce_bytes);
    answer_html(res, 200, nonce, render_conversation(view, nonce));
  }

  void list_messages(const Request& req, Response& res) {
    const auto grant = service_.page(req.matches[1]);
    if (!grant) {
      res.status = 403;
      return;
    }
    const auto after = parse_after(req);
    if (!after) {
      res.status = 400;
      return;
    }
    json messages = json::array();
    for (const auto& m : service_.messages_after(*grant, *after))
      messages.push_back(
          {{"id", m.id}, {"from", m.sender}, {"time", utc_iso_text(m.time)}, {"text", m.text}});
    answer_json(res, 200, {{"messages", std::move(messages)}});
  }

  // The `after` parameter: a message id, 0 when absent.
  static std::optional<std::int64_t> parse_after(const Request& req) {
    if (!req.has_param("after"))
      return 0;
    const std::string text = req.get_param_value("after");
    if (text.empty() || text.size() > 18 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    return std::stoll(text);
  }

  chat_service& service_;
  std::function<void(std::string_view)> log_;
};

} // namespace

void log_to_stderr(std::string_view line) {
  const std::string whole = std::string(line) + '\n';
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::fwrite(whole.data(), 1, whole.size(), stderr);
}

int bind_http_server(httplib::Server& server, const std::string& host, int port) {
  // cpp-httplib sets SO_REUSEPORT, which lets a second service take the same
  // port unnoticed, and listens with a backlog of 5.
  auto listening = std::make_shared<socket_t>(INVALID_SOCKET);
  server.set_socket_options([listening](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    *listening = sock;
  });
  const int bound = port == 0 ? server.bind_to_any_port(host) : server.bind_to_port(host, port) ? port : -1;
  if (bound > 0)
    ::listen(*listening, SOMAXCONN);
  return bound;
}

void configure_http_server(httplib::Server& server, std::size_t workers) {
  server.set_tcp_nodelay(true);
  server.set_keep_alive_max_count(1000);
  server.new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
}

void install_http_api(httplib::Server& server, chat_service& service, http_options options) {
  api_routes::install(server,
                      std::make_shared<api_routes>(service, options.log ? options.log : log_to_stderr));

  configure_http_server(server, options.worker_threads);
  server.set_payload_max_length(max_body_bytes);
  server.set_default_headers({{"Cache-Control", "no-store"},
                              {"X-Content-Type-Options", "nosniff"},
                              {"Referrer-Policy", "no-referrer"}});
  server.set_pre_routing_handler(begin_request);
  server.set_error_handler(httplib::Server::HandlerWithResponse(fill_error));
}

} // namespace mek
