#pragma once

#include "client/answer_wait.h"
#include "client/clock.h"
#include "client/companion_exchange.h"
#include "exchange/requests.h"

namespace client {

// A login from the click to the judgement of init.exe's answer.
class login_flow {
public:
  enum class verdict { none, accepted, refused };

  login_flow(companion_exchange& exchange, const clock& clock);

  // Writes the request, sets the old answer aside and starts init.exe. False,
  // starting nothing, when the request cannot be written: init.exe would sign
  // in with the account and password of an earlier request.
  bool request(const exchange::login_request& request);

  // Looks for the answer once. The first fresh answer of a wait, or the end
  // of the wait, is judged, once: accepted only for a fresh answer that says
  // so. The password is blanked in the information file as soon as no
  // init.exe started in this wait may still have to read it.
  verdict check();

  // Whether an init.exe started in this wait has yet to answer: the window
  // keeps looking.
  bool waiting() const { return unanswered_ > 0; }

private:
  companion_exchange& exchange_;
  answer_wait answer_;
  int unanswered_ = 0; // init.exe runs started in this wait, not yet answered
  bool judged_ = true; // whether this wait's answer has been acted on
};

} // namespace client
