/*
 * Drives a login: request writes the entries and starts init.exe, counting runs still owed an
 * answer, and check judges a wait's first outcome once.
 */
#include "client/login_flow.h"

namespace client {

login_flow::login_flow(companion_exchange& exchange, const clock& clock)
    : exchange_(exchange), answer_(exchange, clock, answer::login) {}

bool login_flow::request(const exchange::login_request& request) {
  if (!exchange_.write(request))
    return false;
  answer_.start();
  exchange_.run(exchange::companion::init);
  ++unanswered_;
  judged_ = false;
  return true;
}

login_flow::verdict login_flow::check() {
  const auto answer = answer_.check();
  if (answer.state == answer_wait::outcome::waiting)
    return verdict::none;
  const bool judge = !judged_;
  judged_ = true;

  const bool answered = answer.state == answer_wait::outcome::answered;
  // Example: two requests in one wait leave unanswered_ at 2, so the first answer restarts the
  // wait; the second, or any timeout, clears the count and blanks the password.
  if (answered && --unanswered_ > 0) {
    answer_.start();
  } else {
    unanswered_ = 0;
    exchange_.blank_password();
  }

  if (!judge)
    return verdict::none;
  return answered && exchange::is_login_accepted(answer.line) ? verdict::accepted : verdict::refused;
}

} // namespace client
