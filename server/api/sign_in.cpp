/*
 * Handles sign-ins. login validates the JSON body, then hands the password check to a priority
 * queue on the password threads. There check_password asks the chat service and turns its outcome
 * into a 200 with a token and device, a 401, or a 429 with Retry-After. note_sign_in runs before
 * each of these answers is sent.
 */
#include "common/wire.h"
#include "server/api/request_binding.h"
#include "server/api/responses.h"
#include "server/api/routes.h"

namespace mek {

// Reads the sign-in and queues its password check, ahead of others when
// it comes from a device the account knows.
void api_server::routes::login(const call_ptr& c) {
  const auto body = json_object(c->request().body());
  auto account = body ? wire::string_field(*body, "account") : std::nullopt;
  auto password = body ? wire::string_field(*body, "password") : std::nullopt;
  std::optional<std::string> device;
  // An absent device is allowed; one that is present must come out of string_field as a value, or
  // the body is refused with 400.
  const bool device_well_typed =
      body && (!body->contains("device") || (device = wire::string_field(*body, "device")));
  if (!account || !password || !device_well_typed)
    return answer(
        c, error_response(c->path, 400,
                          "expected {\"account\": string, \"password\": string, \"device\"?: string}"));

  const bool known = device && service.recognises_device(*account, *device);
  // The task owns copies of the fields and a share of the call, which outlives this handler. It is
  // not started through run, so it catches its own failures and sends them to fail.
  password_queue.post(known, [this, c, account = std::move(*account), password = std::move(*password),
                              device = device.value_or("")] {
    try {
      check_password(c, account, password, device);
    } catch (...) {
      fail(c, std::current_exception());
    }
  });
}

void api_server::routes::check_password(const call_ptr& c, const std::string& account,
                                        const std::string& password, const std::string& device) {
  using outcome = chat_service::login_result::outcome;
  const auto result = service.login(account, password, client_of(c), device);
  // This comes before answering: note_sign_in may set the call's limit, and record_request, called
  // by answer, reads it to count and log the refusal.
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
void api_server::routes::note_sign_in(const call_ptr& c, chat_service::login_result::outcome outcome) {
  using outcome_type = chat_service::login_result::outcome;
  using counted = service_metrics::sign_in_outcome;
  const auto took = std::chrono::steady_clock::now() - c->exchange.started;
  switch (outcome) {
  case outcome_type::signed_in:
    return metrics->signed_in(counted::signed_in, took);
  case outcome_type::refused:
    return metrics->signed_in(counted::wrong_password, took);
  case outcome_type::too_many_attempts:
    // A non-empty limit makes record_request count the answer as refused and pass it to the log
    // policy as a refusal.
    c->limit = "too many sign-in attempts";
    return metrics->signed_in(counted::limited, took);
  }
}

} // namespace mek
