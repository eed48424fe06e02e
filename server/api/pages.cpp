#include "common/text.h"
#include "common/wire.h"
#include "server/api/conversation_page.h"
#include "server/api/request_binding.h"
#include "server/api/responses.h"
#include "server/api/routes.h"
#include "server/chat/time_text.h"
#include "server/chat/token.h"

#include <boost/asio/post.hpp>

#include <algorithm>

namespace mek {

namespace {

namespace asio = boost::asio;
using json = nlohmann::json;

// Messages a page opens with, and loads each time its reader reaches the top.
constexpr std::size_t messages_per_slice = 100;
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

} // namespace

// The page token of a /c/ path.
std::string api_server::routes::page_token(const call_ptr& c) {
  const std::string_view rest = std::string_view(c->path).substr(page_prefix.size());
  return std::string(rest.substr(0, rest.find('/')));
}

void api_server::routes::show_page(const call_ptr& c) {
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
void api_server::routes::list_messages(const call_ptr& c) {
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

void api_server::routes::answer_messages(const call_ptr& c, const std::vector<message_record>& found,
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
void api_server::routes::wait_for_messages(const call_ptr& c, const page_grant& grant, std::int64_t after,
                                           std::size_t most, std::int64_t seconds) {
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
void api_server::routes::open_events(const call_ptr& c) {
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
void api_server::routes::catch_up(const page_grant& grant, std::int64_t after, event_stream& stream) {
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

} // namespace mek
