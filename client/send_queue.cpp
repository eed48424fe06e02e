#include "client/send_queue.h"

#include "client/answer_wait.h"

namespace client {

send_queue::send_queue(companion_exchange& exchange, const clock& clock, std::function<std::string()> new_id)
    : exchange_(exchange), clock_(clock), new_id_(std::move(new_id)) {}

send_queue::taken send_queue::send(std::string text) {
  if (!sending_id_.empty()) {
    unsent_.push_back(std::move(text));
    return taken::waiting;
  }
  return hand_over(std::move(text)) ? taken::handed_over : taken::not_written;
}

// Even a send.exe that never confirms is served: after the patience of an
// answer the next message goes all the same.
send_queue::progress send_queue::check() {
  const auto receipt = exchange_.send_receipt();
  const auto outcome = receipt ? exchange::read_receipt(*receipt, sending_id_) : std::nullopt;
  if (!outcome && clock_.now() < deadline_)
    return {};
  sending_id_.clear();
  if (outcome == exchange::send_outcome::not_kept)
    return {true, take_back(std::move(sending_text_))};
  if (!unsent_.empty()) {
    std::string next = std::move(unsent_.front());
    unsent_.pop_front();
    if (!hand_over(next))
      return {true, take_back(std::move(next))};
  }
  return {true, {}};
}

// The request's id is the message's client id from here on: a request read
// twice is stored once.
bool send_queue::hand_over(std::string text) {
  std::string id = new_id_();
  if (!exchange_.write(exchange::send_request{id, text}))
    return false;
  exchange_.run(exchange::companion::send);
  sending_id_ = std::move(id);
  sending_text_ = std::move(text);
  deadline_ = clock_.now() + answer_wait::patience;
  return true;
}

// `first`, then every waiting message.
std::vector<std::string> send_queue::take_back(std::string first) {
  std::vector<std::string> back{std::move(first)};
  back.insert(back.end(), std::make_move_iterator(unsent_.begin()), std::make_move_iterator(unsent_.end()));
  unsent_.clear();
  return back;
}

} // namespace client
