#include "bench/service/bare_stream_routes.h"

#include "common/wire.h"
#include "server/api/request_binding.h"
#include "server/api/responses.h"
#include "server/chat/password.h"
#include "server/chat/time_text.h"
#include "server/chat/token.h"
#include "server/events/event_hub.h"
#include "server/storage/conversation_key.h"

#include <algorithm>
#include <chrono>

namespace bench {

namespace {

namespace http = mek::http;

constexpr std::string_view page_prefix = "/c/";
constexpr std::string_view events_suffix = "/events";
// Bytes of a session token, as mek_server makes them.
constexpr std::size_t session_token_bytes = 32;

std::string pair_key(const std::string& a, const std::string& b) {
  const auto key = mek::conversation_key::of(a, b);
  return key.low + '/' + key.high;
}

std::int64_t now_seconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

void answer(mek::http_exchange& exchange, mek::http_response response) {
  exchange.reply->answer(std::move(response));
}

} // namespace

bare_stream_routes::bare_stream_routes(bare_stream_grants grants)
    : password_hash_(std::move(grants.password_hash)) {
  for (auto& [digest, grant] : grants.pages) {
    accounts_.insert(grant.owner);
    accounts_.insert(grant.peer);
    auto& talk = conversations_[pair_key(grant.owner, grant.peer)];
    if (!talk)
      talk = std::make_unique<conversation>();
    pages_.emplace(digest, std::pair(std::move(grant), talk.get()));
  }
}

void bare_stream_routes::handle(mek::http_exchange exchange) {
  const std::string_view target(exchange.request.target().data(), exchange.request.target().size());
  const std::string_view path = target.substr(0, target.find('?'));
  const auto method = exchange.request.method();
  if (method == http::verb::post && path == "/api/login")
    return login(exchange);
  if (method == http::verb::post && path == "/api/messages")
    return send(exchange);
  if (method == http::verb::get && path.starts_with(page_prefix) && path.ends_with(events_suffix) &&
      path.size() > page_prefix.size() + events_suffix.size())
    return open_events(
        exchange, path.substr(page_prefix.size(), path.size() - page_prefix.size() - events_suffix.size()));
  answer(exchange, mek::error_response(path, 404));
}

// The one password of the grants, for an account that has a page. At the
// cheapest cost the check takes microseconds, so it runs here.
void bare_stream_routes::login(mek::http_exchange& exchange) {
  const auto body = mek::json_object(exchange.request.body());
  const auto account = body ? mek::wire::string_field(*body, "account") : std::nullopt;
  const auto password = body ? mek::wire::string_field(*body, "password") : std::nullopt;
  if (!account || !password)
    return answer(exchange, mek::error_response("/api/login", 400,
                                                "expected {\"account\": string, \"password\": string}"));
  if (!accounts_.contains(*account) || !mek::verify_password(password_hash_, *password))
    return answer(exchange, mek::error_response("/api/login", 401, "wrong account or password"));
  std::string token = mek::random_hex(session_token_bytes);
  {
    std::lock_guard lock(sessions_mutex_);
    sessions_[token] = *account;
  }
  answer(exchange, mek::json_response(200, {{"token", std::move(token)}}));
}

// The stream's head is mek_server's; the HTTP core writes the opening
// "retry:" block. There is nothing to catch up on.
void bare_stream_routes::open_events(mek::http_exchange& exchange, std::string_view page_token) {
  const auto page = pages_.find(mek::token_digest(page_token));
  if (page == pages_.end())
    return answer(exchange, mek::error_response(page_prefix, 403));
  conversation& talk = *page->second.second;
  auto head = mek::make_response(200, "text/event-stream", {});
  head.set("X-Accel-Buffering", "no");
  const auto stream = exchange.reply->open_stream(std::move(head));
  std::int64_t last_id = 0;
  {
    std::lock_guard lock(talk.mutex);
    talk.streams.push_back(stream);
    last_id = talk.last_id;
  }
  stream->on_close([&talk, gone = stream.get()] {
    std::lock_guard lock(talk.mutex);
    std::erase_if(talk.streams, [gone](const auto& s) { return s.get() == gone; });
  });
  stream->start({}, last_id, false);
}

// Numbers the message in its conversation and pushes it, formatted as
// mek_server's event hub does, to the conversation's open streams.
void bare_stream_routes::send(mek::http_exchange& exchange) {
  auto sender = account_of(exchange.request);
  if (!sender) {
    auto response = mek::error_response("/api/messages", 401, "sign in first");
    response.set(http::field::www_authenticate, "Bearer");
    return answer(exchange, std::move(response));
  }
  const auto body = mek::json_object(exchange.request.body());
  auto request = body ? mek::wire::message_request_of(*body) : std::nullopt;
  if (!request)
    return answer(exchange,
                  mek::error_response("/api/messages", 400,
                                      "expected {\"id\": string, \"to\": string, \"text\": string}"));
  conversation* talk = find(*sender, request->to);
  if (!talk)
    return answer(exchange, mek::error_response("/api/messages", 404, "no page shows this conversation"));
  mek::message_record message{0, std::move(*sender), now_seconds(), std::move(request->text)};
  {
    // Under the lock, so that every stream gets the conversation's events in id order.
    std::lock_guard lock(talk->mutex);
    message.id = ++talk->last_id;
    const auto chunk = std::make_shared<const std::string>(mek::event_text(message));
    for (const auto& stream : talk->streams)
      stream->push(chunk, message.id);
  }
  answer(exchange, mek::json_response(201, {{"id", message.id}, {"time", mek::utc_iso_text(message.time)}}));
}

void bare_stream_routes::forget_streams() {
  for (auto& [key, talk] : conversations_) {
    std::lock_guard lock(talk->mutex);
    talk->streams.clear();
  }
}

std::optional<std::string> bare_stream_routes::account_of(const mek::http_request& request) {
  const auto header = request[http::field::authorization];
  constexpr std::string_view scheme = "bearer ";
  if (header.size() <= scheme.size() || mek::lower(std::string_view(header.data(), scheme.size())) != scheme)
    return std::nullopt;
  const std::string token(header.substr(scheme.size()));
  std::lock_guard lock(sessions_mutex_);
  const auto found = sessions_.find(token);
  if (found == sessions_.end())
    return std::nullopt;
  return found->second;
}

bare_stream_routes::conversation* bare_stream_routes::find(const std::string& a, const std::string& b) {
  const auto found = conversations_.find(pair_key(a, b));
  return found == conversations_.end() ? nullptr : found->second.get();
}

} // namespace bench
