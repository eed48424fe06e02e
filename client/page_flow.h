#pragma once

#include "client/answer_wait.h"
#include "client/clock.h"
#include "client/companion_exchange.h"
#include "exchange/requests.h"

#include <optional>
#include <string>

namespace client {

// A conversation request from the click to the address of its page.
class page_flow {
public:
  page_flow(companion_exchange& exchange, const clock& clock);

  // Writes the recipient, sets the old address aside and starts get_url.exe.
  // False, starting nothing, when the recipient cannot be written.
  bool request(const exchange::page_request& request);

  // Looks for the answer once: the fresh address to load, as get_url.exe
  // wrote it; nothing while it has not answered, nor when the wait ran out
  // (the page then stays as it was).
  std::optional<std::string> check();

  // Whether get_url.exe has yet to answer: the window keeps looking.
  bool waiting() const { return waiting_; }

private:
  companion_exchange& exchange_;
  answer_wait answer_;
  bool waiting_ = false;
};

} // namespace client
