/*
 * Drives a page request: request writes the recipient and starts get_url.exe, and each check polls
 * the answer once.
 */
#include "client/page_flow.h"

namespace client {

page_flow::page_flow(companion_exchange& exchange, const clock& clock)
    : exchange_(exchange), answer_(exchange, clock, answer::page) {}

bool page_flow::request(const exchange::page_request& request) {
  if (!exchange_.write(request))
    return false;
  answer_.start();
  exchange_.run(exchange::companion::get_url);
  waiting_ = true;
  return true;
}

std::optional<std::string> page_flow::check() {
  auto answer = answer_.check();
  // An answer and a timeout both clear waiting_, so the window stops polling in either case.
  waiting_ = answer.state == answer_wait::outcome::waiting;
  if (answer.state != answer_wait::outcome::answered)
    return std::nullopt;
  return std::move(answer.line);
}

} // namespace client
