#pragma once

#include "client/clock.h"
#include "client/companion_exchange.h"

#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace client {

// The chat window's messages on their way to send.exe, one at a time: a
// message is written only once send.exe has confirmed the one before, so
// that no request overwrites one that has not been read.
class send_queue {
public:
  enum class taken {
    handed_over, // written, and send.exe started
    waiting,     // behind the message being handed over
    not_written, // the entries could not be written; nothing started
  };
  struct progress {
    // Whether the message handed over is done with: confirmed, not kept by
    // send.exe, or unconfirmed past the patience of an answer.
    bool settled = false;
    // Messages that were not handed over, oldest first, for the box again.
    std::vector<std::string> returned;
  };

  // `new_id` makes each request's id: 32 hex digits, never the same twice.
  send_queue(companion_exchange& exchange, const clock& clock, std::function<std::string()> new_id);

  // A message from the box: handed over now when none is under way, else it
  // waits in order.
  taken send(std::string text);

  // Looks at send.exe's receipt once. Once the message is settled, the next
  // waiting one goes. When send.exe could not keep the message, or the next
  // one's entries cannot be written, every message not yet handed over comes
  // back.
  progress check();

  // Whether messages are still to be handed over (or confirmed).
  bool sending() const { return !sending_id_.empty() || !unsent_.empty(); }

private:
  bool hand_over(std::string text);
  std::vector<std::string> take_back(std::string first);

  companion_exchange& exchange_;
  const clock& clock_;
  std::function<std::string()> new_id_;
  std::string sending_id_; // the message send.exe has not yet confirmed, if any
  std::string sending_text_;
  clock::time_point deadline_{};
  std::deque<std::string> unsent_; // oldest first
};

} // namespace client
