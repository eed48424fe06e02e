/*
 * Handles posting a message and opening a conversation page. send_message checks the sender, the
 * JSON body and each field, then hands the message to the service, whose callback answers once it
 * is stored. With may_block false it may instead decline by returning false. open asks the service
 * for a page token under a rate limit, and answers with the page's path or with a 429 carrying
 * Retry-After.
 */
#include "common/account_number.h"
#include "common/text.h"
#include "common/wire.h"
#include "server/api/request_binding.h"
#include "server/api/responses.h"
#include "server/api/routes.h"
#include "server/chat/time_text.h"

namespace mek {

void api_server::routes::send(const call_ptr& c) {
  send_message(c, true);
}

// Answers a message request, or with `may_block` false, returns false
// having done nothing when it would have to wait for the database.
bool api_server::routes::send_message(const call_ptr& c, bool may_block) {
  // Without blocking, only the cached account for the bearer token is consulted. When there is no
  // sender the call returns may_block, so a cache miss reports false.
  const auto sender = may_block ? signed_in(c) : service.cached_account_for(bearer_token(c));
  if (!sender)
    return may_block;
  const auto body = json_object(c->request().body());
  const auto message = body ? wire::message_request_of(*body) : std::nullopt;
  if (!message)
    return refuse_message(c, 400, "expected {\"id\": string, \"to\": string, \"text\": string}");
  // The client id is compared in lower case, so ABC… and abc… name the same message; it must then
  // be exactly 32 hex digits.
  const std::string client_id = lower(message->id);
  if (!is_lower_hex(client_id, 32))
    return refuse_message(c, 400, "id must be 32 hex digits");
  if (!is_account_number(message->to))
    return refuse_message(c, 400, "to must be an account number");
  if (message->text.empty())
    return refuse_message(c, 400, "text is empty");
  if (message->text.size() > chat_service::max_text_bytes)
    return refuse_message(c, 413, "text is longer than 65536 bytes");

  // Without blocking, a recipient that account_known does not confirm also returns false before
  // anything is queued.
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
        // Only a newly created message is published to the hub and timed. A repeat of an id for
        // the same message answers 200 with the stored id and time.
        if (stored.created) {
          hub.stored(sender, to, stored.message, stored.previous);
          metrics->message_stored(std::chrono::steady_clock::now() - c->exchange.started);
        }
        answer(c, json_response(stored.created ? 201 : 200,
                                {{"id", stored.message.id}, {"time", utc_iso_text(stored.message.time)}}));
      });
  // The service declining to queue the message is answered as an unknown recipient.
  if (!queued)
    answer(c, error_response(c->path, 404, "no such recipient"));
  return true;
}

bool api_server::routes::refuse_message(const call_ptr& c, int status, std::string_view why) {
  answer(c, error_response(c->path, status, why));
  return true;
}

void api_server::routes::open(const call_ptr& c) {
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

} // namespace mek
