#include "http_api.h"

#include "account_number.h"
#include "conversation_page.h"
#include "event_hub.h"
#include "long_poll.h"
#include "priority_work.h"
#include "text.h"
#include "time_text.h"
#include "token.h"
#include "wire.h"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include <malloc.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>

namespace mek {

namespace {

using json = nlohmann::json;
namespace asio = boost::asio;

constexpr std::size_t nonce_bytes = 16;
// Messages a page opens with, and loads each time its reader reaches the top.
constexpr std::size_t messages_per_slice = 100;
constexpr std::string_view page_prefix = "/c/";
// The longest a request for new messages may wait for one.
constexpr std::int64_t longest_wait_seconds = 25;
// The most text one answer of messages carries (at least one message):
// 500 messages of 64 KiB would make 32 MB.
constexpr std::size_t max_answer_text_bytes = 1 << 20;
// Why a stream or a waiting request is refused when its owner holds too many.
constexpr std::string_view streams_limit = "too many event streams for the account";

// The oldest of `found` (oldest first) whose texts fit in one answer.
void keep_oldest(std::vector<message_record>& found) {
  std::size_t bytes = 0, keep = 0;
  while (keep < found.size() && (keep == 0 || bytes + found[keep].text.size() <= max_answer_text_bytes))
    bytes += found[keep++].text.size();
  found.resize(keep);
}

// The newest of `found` (oldest first) whose texts fit in one answer; true
// when older ones were left out.
bool keep_newest(std::vector<message_record>& found) {
  std::size_t bytes = 0, keep = 0;
  while (keep < found.size() &&
         (keep == 0 || bytes + found[found.size() - 1 - keep].text.size() <= max_answer_text_bytes))
    bytes += found[found.size() - 1 - keep++].text.size();
  const bool cut = keep < found.size();
  found.erase(found.begin(), found.end() - static_cast<std::ptrdiff_t>(keep));
  return cut;
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

http_response make_response(int status, std::string_view content_type, std::string body) {
  http_response res{static_cast<http::status>(status), 11};
  res.set(http::field::content_type, content_type);
  res.set(http::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  res.set("Referrer-Policy", "no-referrer");
  res.body() = std::move(body);
  return res;
}

http_response json_response(int status, const json& body) {
  return make_response(status, "application/json", wire::text_of(body));
}

http_response html_response(int status, const std::string& nonce, std::string html) {
  auto res = make_response(status, "text/html; charset=utf-8", std::move(html));
  res.set("Content-Security-Policy", page_security_policy(nonce));
  return res;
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
  case 408:
    return "request not complete in time";
  case 413:
    return "request body too large";
  case 415:
    return "unsupported content type or encoding";
  case 429:
    return "too many requests";
  case 431:
    return "request header fields too large";
  case 500:
    return "internal error";
  case 503:
    return "the service is unavailable for a moment; try again";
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
  case 408:
    return {"请求超时", "请求没有在规定的时间内送达。"};
  case 413:
    return {"请求过大", "请求的内容超过了服务允许的大小。"};
  case 415:
    return {"格式不受支持", "服务不接受这种格式的内容。"};
  case 429:
    return {"打开的对话过多", "同时打开的对话页面太多，请关闭一些后再试。"};
  case 431:
    return {"请求头过大", "请求头超过了服务允许的大小。"};
  case 500:
    return {"服务出错", "服务内部出错，请稍后再试。"};
  case 503:
    return {"服务暂时不可用", "服务暂时无法处理请求，请稍后再试。"};
  default:
    return {"请求无效", "服务无法处理这个请求。"};
  }
}

// An error answer: JSON under /api/, a short page elsewhere.
http_response error_response(std::string_view path, int status, std::string_view text = {}) {
  if (path.starts_with("/api/"))
    return json_response(status, {{"error", text.empty() ? api_error_text(status) : text}});
  const auto [heading, body] = page_error_text(status);
  const std::string nonce = random_hex(nonce_bytes);
  return html_response(status, nonce, render_notice(heading, body, nonce));
}

// Whether `text` nests arrays and objects no deeper than `most`: every body
// this service takes is one flat object, and a parse of deep nesting costs
// far more than this scan.
bool nests_at_most(std::string_view text, int most) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++depth > most)
        return false;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return true;
}

std::optional<json> json_object(const std::string& body) {
  if (!nests_at_most(body, 4))
    return std::nullopt;
  json parsed = json::parse(body, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object())
    return std::nullopt;
  return parsed;
}

// A message id as a client writes it: digits only, nothing when it is not.
std::optional<std::int64_t> parse_id(std::string_view text) {
  if (text.empty() || text.size() > 18 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return std::stoll(std::string(text));
}

// The value of `name` in a query string, undecoded; nothing when absent.
std::optional<std::string_view> query_value(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    if (pair.substr(0, eq) == name)
      return eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (amp == std::string_view::npos)
      break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

bool is_json_media_type(std::string_view content_type) {
  return lower(trim(content_type.substr(0, content_type.find(';')))) == "application/json";
}

} // namespace

void log_to_stderr(std::string_view line) {
  const std::string whole = std::string(line) + '\n';
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::fwrite(whole.data(), 1, whole.size(), stderr);
}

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

struct api_server::routes {
  routes(chat_service& service, http_options options)
      : service(service), log(options.log ? options.log : log_to_stderr), log_policy(options.log_policy),
        metrics(options.metrics ? options.metrics : std::make_shared<service_metrics>()),
        metrics_from(std::move(options.metrics_from)),
        hub(
            options.streams_per_account,
            [&service](const std::string& a, const std::string& b, std::int64_t after, std::size_t limit) {
              return service.messages_after({a, b}, after, limit);
            },
            [this](std::function<void()> task) { asio::post(database_work, std::move(task)); }),
        database_work(options.worker_threads), deadlines(database_work.get_executor()),
        password_work(std::max(2u, std::thread::hardware_concurrency())), password_queue(password_work),
        server(
            options.limits, options.io_threads, [this](http_exchange e) { route(std::move(e)); },
            [this](const http_refusal& r) { return refused(r); },
            [this](std::string_view line) { log(line); }, metrics.get()),
        stream_recheck(options.stream_recheck), proxies(std::move(options.proxies)) {}

  chat_service& service;
  const std::function<void(std::string_view)> log;
  const request_log_policy log_policy;
  const std::shared_ptr<service_metrics> metrics;
  const address_ranges metrics_from;
  event_hub hub;
  // News of messages other instances store; none on a database no other
  // instance shares unseen.
  std::unique_ptr<message_feed> feed;
  asio::thread_pool database_work;
  long_poll_deadlines deadlines;
  asio::thread_pool password_work;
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

  std::string client_of(const call_ptr& c) const {
    return client_address(c->exchange.remote_address, forwarded_for(c->request()), proxies);
  }

  void recheck_streams() {
    std::unique_lock lock(recheck_mutex);
    while (!recheck_wake.wait_for(lock, stream_recheck, [this] { return stopping; })) {
      lock.unlock();
      try {
        hub.retry_failed_reads();
        hub.close_ended([this](const std::string& token) { return service.page(token).has_value(); });
        // What a burst of requests took is given back to the system, not
        // kept by the allocator for the next one.
        malloc_trim(0);
      } catch (...) {
        log("error: rechecking the event streams: " + what(std::current_exception()));
      }
      lock.lock();
    }
  }

  // On an I/O thread: picks the handler and sends it to the threads that may
  // block.
  void route(http_exchange exchange) {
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
  void run(asio::thread_pool& pool, call_ptr c, void (routes::*handler)(const call_ptr&)) {
    asio::post(pool, [this, c = std::move(c), handler] {
      try {
        (this->*handler)(c);
      } catch (...) {
        fail(c, std::current_exception());
      }
    });
  }

  static std::string what(std::exception_ptr error) {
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
  void fail(const call_ptr& c, std::exception_ptr error) {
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
  void record_request(const call_ptr& c, int status) {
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

  void answer(const call_ptr& c, http_response res) {
    record_request(c, res.result_int());
    c->exchange.reply->answer(std::move(res));
  }

  // Answers a request that a limit refuses; `limit` names it in the log.
  void answer_refusal(const call_ptr& c, std::string_view limit, http_response res) {
    c->limit = limit;
    answer(c, std::move(res));
  }

  // What the server refused on its own is logged at every level.
  http_response refused(const http_refusal& r) {
    metrics->answered(r.status);
    metrics->refused(r.status, r.reason);
    const std::string_view target = r.target.substr(0, r.target.find('?'));
    log(request_log_line(std::chrono::system_clock::now(), r.remote_address,
                         r.method.empty() ? "-" : r.method, target.empty() ? "-" : target, r.status,
                         std::nullopt) +
        " (" + std::string(r.reason) + ")");
    return error_response(target, r.status, r.reason);
  }

  // Whether the request may read the metrics: from an address named for it,
  // and not relayed. A proxy on the same machine would pass anyone's request
  // on from a loopback address, so a forwarded one is refused whoever
  // forwards it; the forwarded address itself is never believed.
  bool metrics_reader(const call_ptr& c) const {
    const auto& request = c->request();
    return in_ranges(c->exchange.remote_address, metrics_from) &&
           request.find("X-Forwarded-For") == request.end() &&
           request.find(http::field::forwarded) == request.end();
  }

  void show_metrics(const call_ptr& c) {
    answer(c, make_response(200, "text/plain; version=0.0.4; charset=utf-8", metrics->text()));
  }

  // The account of the request's bearer token; answers 401 when there is none.
  std::optional<std::string> signed_in(const call_ptr& c) {
    auto account = service.account_for(bearer_token(c));
    if (!account) {
      auto res = error_response(c->path, 401, "sign in first");
      res.set(http::field::www_authenticate, "Bearer");
      answer(c, std::move(res));
    }
    return account;
  }

  // Reads the sign-in and queues its password check, ahead of others when
  // it comes from a device the account knows.
  void login(const call_ptr& c) {
    const auto body = json_object(c->request().body());
    auto account = body ? wire::string_field(*body, "account") : std::nullopt;
    auto password = body ? wire::string_field(*body, "password") : std::nullopt;
    std::optional<std::string> device;
    const bool device_well_typed =
        body && (!body->contains("device") || (device = wire::string_field(*body, "device")));
    if (!account || !password || !device_well_typed)
      return answer(
          c, error_response(c->path, 400,
                            "expected {\"account\": string, \"password\": string, \"device\"?: string}"));

    const bool known = device && service.recognises_device(*account, *device);
    password_queue.post(known, [this, c, account = std::move(*account), password = std::move(*password),
                                device = device.value_or("")] {
      try {
        check_password(c, account, password, device);
      } catch (...) {
        fail(c, std::current_exception());
      }
    });
  }

  void check_password(const call_ptr& c, const std::string& account, const std::string& password,
                      const std::string& device) {
    using outcome = chat_service::login_result::outcome;
    const auto result = service.login(account, password, client_of(c), device);
    note_sign_in(c, result.result);
    switch (result.result) {
    case outcome::signed_in:
      return answer(c, json_response(200, {{"token", result.token}, {"device", result.device}}));
    case outcome::refused:
      return answer(c, error_response(c->path, 401, "wrong account or password"));
    case outcome::too_many_attempts:
      auto res = error_response(c->path, 429, "too many sign-in attempts; try again later");
      res.set(http::field::retry_after, std::to_string(result.retry_after.count()));
      return answer(c, std::move(res));
    }
  }

  // Counts a sign-in's outcome. One refused by its limits is a refusal,
  // logged at every level.
  void note_sign_in(const call_ptr& c, chat_service::login_result::outcome outcome) {
    using outcome_type = chat_service::login_result::outcome;
    using counted = service_metrics::sign_in_outcome;
    const auto took = std::chrono::steady_clock::now() - c->exchange.started;
    switch (outcome) {
    case outcome_type::signed_in:
      return metrics->signed_in(counted::signed_in, took);
    case outcome_type::refused:
      return metrics->signed_in(counted::wrong_password, took);
    case outcome_type::too_many_attempts:
      c->limit = "too many sign-in attempts";
      return metrics->signed_in(counted::limited, took);
    }
  }

  static std::string bearer_token(const call_ptr& c) {
    const std::string_view header = c->header(http::field::authorization);
    constexpr std::string_view scheme = "bearer ";
    if (header.size() > scheme.size() && lower(header.substr(0, scheme.size())) == scheme)
      return std::string(header.substr(scheme.size()));
    return {};
  }

  void send(const call_ptr& c) { send_message(c, true); }

  // Answers a message request, or with `may_block` false, returns false
  // having done nothing when it would have to wait for the database.
  bool send_message(const call_ptr& c, bool may_block) {
    const auto sender = may_block ? signed_in(c) : service.cached_account_for(bearer_token(c));
    if (!sender)
      return may_block;
    const auto body = json_object(c->request().body());
    const auto message = body ? wire::message_request_of(*body) : std::nullopt;
    if (!message)
      return refuse_message(c, 400, "expected {\"id\": string, \"to\": string, \"text\": string}");
    const std::string client_id = lower(message->id);
    if (!is_lower_hex(client_id, 32))
      return refuse_message(c, 400, "id must be 32 hex digits");
    if (!is_account_number(message->to))
      return refuse_message(c, 400, "to must be an account number");
    if (message->text.empty())
      return refuse_message(c, 400, "text is empty");
    if (message->text.size() > chat_service::max_text_bytes)
      return refuse_message(c, 413, "text is longer than 65536 bytes");

    if (!may_block && !service.account_known(message->to))
      return false;
    // Answered from the writer thread once the message is durable; live
    // readers hear of it before the sender does.
    const bool queued = service.send(
        *sender, client_id, message->to, message->text,
        [this, c, sender = *sender, to = message->to](std::exception_ptr error, const store_outcome& stored) {
          if (error)
            return fail(c, error);
          if (stored.conflicting)
            return answer(c, error_response(c->path, 409, "this id was used for another message"));
          if (stored.created) {
            hub.stored(sender, to, stored.message, stored.previous);
            metrics->message_stored(std::chrono::steady_clock::now() - c->exchange.started);
          }
          answer(c, json_response(stored.created ? 201 : 200,
                                  {{"id", stored.message.id}, {"time", utc_iso_text(stored.message.time)}}));
        });
    if (!queued)
      answer(c, error_response(c->path, 404, "no such recipient"));
    return true;
  }

  bool refuse_message(const call_ptr& c, int status, std::string_view why) {
    answer(c, error_response(c->path, status, why));
    return true;
  }

  void open(const call_ptr& c) {
    const auto owner = signed_in(c);
    if (!owner)
      return;
    const auto body = json_object(c->request().body());
    const auto peer = body ? wire::string_field(*body, "peer") : std::nullopt;
    if (!peer || !is_account_number(*peer))
      return answer(c, error_response(c->path, 400, "expected {\"peer\": account number}"));
    std::int64_t retry_after = 0;
    const auto token = service.open_conversation(*owner, *peer, retry_after);
    if (!token) {
      auto res = error_response(c->path, 429, "too many conversations opened; try again later");
      res.set(http::field::retry_after, std::to_string(retry_after));
      return answer_refusal(c, "too many conversations opened", std::move(res));
    }
    answer(c, json_response(200, {{"path", "/c/" + *token}}));
  }

  // The page token of a /c/ path.
  static std::string page_token(const call_ptr& c) {
    const std::string_view rest = std::string_view(c->path).substr(page_prefix.size());
    return std::string(rest.substr(0, rest.find('/')));
  }

  void show_page(const call_ptr& c) {
    const auto grant = service.page(page_token(c));
    if (!grant)
      return answer(c, error_response(c->path, 403));
    conversation_view view{grant->owner, grant->peer, service.account_exists(grant->peer), {}};
    if (view.peer_exists) {
      // One more than is shown tells whether anything older is left.
      view.messages = service.latest_messages(*grant, messages_per_slice + 1);
      view.complete = view.messages.size() <= messages_per_slice;
      if (!view.complete)
        view.messages.erase(view.messages.begin());
    }
    const std::string nonce = random_hex(nonce_bytes);
    answer(c, html_response(200, nonce, render_conversation(view, nonce)));
  }

  // The messages after an id (oldest first, up to the limit), or the slice
  // just before one (the newest below it) with whether older ones are left.
  // With `wait`, a reader who has every message waits up to that many
  // seconds for the next one: the page's long-poll where the browser has no
  // event streams.
  void list_messages(const call_ptr& c) {
    const auto grant = service.page(page_token(c));
    if (!grant)
      return answer(c, error_response(c->path, 403));
    const auto after_text = query_value(c->query, "after");
    const auto before_text = query_value(c->query, "before");
    const auto limit_text = query_value(c->query, "limit");
    const auto wait_text = query_value(c->query, "wait");
    const auto after = after_text ? parse_id(*after_text) : std::optional<std::int64_t>(0);
    const auto before = before_text ? parse_id(*before_text) : std::nullopt;
    const auto limit = limit_text
                           ? parse_id(*limit_text)
                           : std::optional<std::int64_t>(before_text ? messages_per_slice
                                                                     : chat_service::max_messages_per_answer);
    const auto wait = wait_text ? parse_id(*wait_text) : std::optional<std::int64_t>(0);
    if (!after || (before_text && (!before || after_text || wait_text)) || !limit || *limit < 1 || !wait)
      return answer(c, error_response(c->path, 400));
    const auto most = std::min<std::size_t>(*limit, chat_service::max_messages_per_answer);

    if (before_text) {
      auto found = service.messages_before(*grant, *before, most + 1);
      bool more = found.size() > most;
      if (more)
        found.erase(found.begin());
      more = keep_newest(found) || more;
      return answer_messages(c, found, more);
    }
    if (*wait > 0)
      return wait_for_messages(c, *grant, *after, most, std::min(*wait, longest_wait_seconds));
    auto found = service.messages_after(*grant, *after, most);
    keep_oldest(found);
    answer_messages(c, found, std::nullopt);
  }

  void answer_messages(const call_ptr& c, const std::vector<message_record>& found,
                       std::optional<bool> more) {
    json body;
    if (more)
      body["more"] = *more;
    json messages = json::array();
    for (const auto& m : found)
      messages.push_back(wire::stored_message(m.id, m.sender, utc_iso_text(m.time), m.text));
    body["messages"] = std::move(messages);
    answer(c, json_response(200, body));
  }

  // Answers at once when there is news, else when the event hub hears of the
  // next message, the page is closed, or `seconds` have passed. A waiting
  // request takes one of the owner's stream places.
  void wait_for_messages(const call_ptr& c, const page_grant& grant, std::int64_t after, std::size_t most,
                         std::int64_t seconds) {
    const auto newest = service.latest_messages(grant, 1);
    if (!hub.reserve(grant.owner))
      return answer_refusal(c, streams_limit, error_response(c->path, 429));
    c->waits = true;
    const auto id = std::make_shared<std::uint64_t>(0);
    const auto poll = std::make_shared<long_poll>(after, [this, c, grant, after, most, id] {
      asio::post(database_work, [this, c, grant, after, most, id] {
        hub.remove(grant, *id);
        try {
          auto found = service.messages_after(grant, after, most);
          keep_oldest(found);
          answer_messages(c, found, std::nullopt);
        } catch (...) {
          fail(c, std::current_exception());
        }
      });
    });
    // Listening starts before the read below, so that a message stored in
    // between fires the poll either way.
    *id = hub.add(grant, page_token(c), poll, newest.empty() ? 0 : newest.back().id);
    poll->arm();
    deadlines.add(poll, std::chrono::steady_clock::now() + std::chrono::seconds(seconds));
    if (!service.messages_after(grant, after, 1).empty())
      poll->fire();
  }

  // The conversation's event stream: what the reader missed after its last
  // event id, then each message as it is stored.
  void open_events(const call_ptr& c) {
    const auto grant = service.page(page_token(c));
    if (!grant)
      return answer(c, error_response(c->path, 403));
    const std::string_view last_event = c->header("Last-Event-ID");
    const auto after_text =
        !last_event.empty() ? std::optional(trim(last_event)) : query_value(c->query, "after");
    const auto after = after_text ? parse_id(*after_text) : std::optional<std::int64_t>(0);
    if (!after)
      return answer(c, error_response(c->path, 400));
    const auto newest = service.latest_messages(*grant, 1);
    if (!hub.reserve(grant->owner))
      return answer_refusal(c, streams_limit, error_response(c->path, 429));

    auto head = make_response(200, "text/event-stream", {});
    head.set("X-Accel-Buffering", "no");
    std::shared_ptr<event_stream> stream;
    try {
      stream = c->exchange.reply->open_stream(std::move(head));
    } catch (...) {
      hub.release(grant->owner); // the place no stream took
      throw;
    }
    record_request(c, 200);
    // Listening starts before the catch-up is read, so that a message stored
    // in between comes either way; the stream writes each id once.
    const auto id = hub.add(*grant, page_token(c), stream, newest.empty() ? 0 : newest.back().id);
    stream->on_close([this, grant = *grant, id] { hub.remove(grant, id); });

    try {
      catch_up(*grant, *after, *stream);
    } catch (...) {
      stream->close();
      throw;
    }
  }

  // Starts `stream` with the messages after `after`. The catch-up is bounded;
  // a reader that missed more gets the rest when it comes back, from the last
  // event it got.
  void catch_up(const page_grant& grant, std::int64_t after, event_stream& stream) {
    const std::size_t most_bytes = server.limits().max_stream_backlog / 2;
    std::string events;
    std::int64_t last = after;
    bool more = true;
    while (more && events.size() < most_bytes) {
      const auto batch = service.messages_after(grant, last);
      more = batch.size() == chat_service::max_messages_per_answer;
      for (const auto& m : batch) {
        events += event_text(m);
        last = m.id;
        if (events.size() >= most_bytes) {
          more = true;
          break;
        }
      }
    }
    stream.start(std::move(events), last, more);
  }
};

namespace {

// What a request may carry: a message its text (64 KiB, which JSON may
// escape to six times that) and a little more; a sign-in or a conversation a
// few KiB; anything else nearly nothing.
std::size_t route_body_limit(http::verb method, std::string_view target) {
  if (method != http::verb::post)
    return 1024;
  return target.substr(0, target.find('?')) == "/api/messages" ? 6 * chat_service::max_text_bytes + 8192
                                                               : 8192;
}

// A balancer speaks for many clients: its connections count against no
// client address.
http_options with_service_limits(http_options options) {
  auto& uncapped = options.limits.uncapped;
  uncapped.insert(uncapped.end(), options.proxies.begin(), options.proxies.end());
  if (!options.limits.body_limit_of)
    options.limits.body_limit_of = route_body_limit;
  return options;
}

} // namespace

api_server::api_server(chat_service& service, http_options options)
    : routes_(std::make_shared<routes>(service, with_service_limits(std::move(options)))) {}

api_server::~api_server() {
  stop();
}

int api_server::bind(const std::string& host, int port) {
  return routes_->server.bind(host, port);
}

void api_server::start() {
  routes_->feed = routes_->service.listen([r = routes_.get()](const std::string& a, const std::string& b,
                                                              std::int64_t id) { r->hub.changed(a, b, id); },
                                          [r = routes_.get()] { r->hub.resync(); });
  routes_->server.start();
  routes_->rechecker = std::thread([r = routes_.get()] { r->recheck_streams(); });
}

void api_server::stop() {
  std::call_once(routes_->stopped, [r = routes_.get()] {
    {
      std::lock_guard lock(r->recheck_mutex);
      r->stopping = true;
    }
    r->recheck_wake.notify_all();
    if (r->rechecker.joinable())
      r->rechecker.join();
    r->server.stop();
    r->feed.reset();
    r->deadlines.stop();
    r->database_work.join();
    r->password_work.join();
    r->service.wait_for_writes();
    r->hub.close_all();
  });
}

} // namespace mek
